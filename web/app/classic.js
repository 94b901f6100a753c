// Passwords for classic AIM and ICQ clients: a separate password for the server's AIM gateway,
// made and shown once, or turned off, from Settings.
import { closeModal, connection, hooks, openModal, state } from "./app";
import { serverOrigin } from "./connection";
import { h } from "./dom";
import { classicAddress } from "./recovery-logic";
import { copyButton, errorLine, passwordField, selectAll, showError } from "./recovery";

export function address(info, defaultHost = "this server") {
  let origin = "";
  try {
    origin = serverOrigin();
  } catch {
    origin = "";
  }
  return classicAddress(info, origin, defaultHost);
}

const isOn = (info) => Boolean(info && info.made);

function statusText(info) {
  if (!info) return "";
  if (!isOn(info)) return "Off: classic clients can't sign on as you.";
  const made = new Date(typeof info.made === "number" ? info.made : String(info.made));
  const date = Number.isNaN(made.getTime()) ? String(info.made) : made.toLocaleDateString(undefined, { dateStyle: "medium" });
  return `On since ${date}. Classic clients connect to ${address(info)}.`;
}

async function ask(message) {
  try {
    const reply = await connection.request(message);
    return reply;
  } catch {
    return null;
  }
}

function settingsSection() {
  if (!state.me?.capabilities?.includes("classicPasswords")) return [];
  const status = h("p.fine.classic-status", { "aria-live": "polite" }, "…");
  const buttons = h("div.classic-buttons");
  const fill = (info) => {
    status.textContent = statusText(info);
    buttons.replaceChildren(
      h("button.button", {
        type: "button",
        onclick: (event) => {
          closeModal(event.currentTarget.closest(".modal"));
          makeClassicPassword(isOn(info));
        },
      }, isOn(info) ? "Make a new classic password" : "Make a classic password"),
      ...(isOn(info)
        ? [
            h("button.button", {
              type: "button",
              onclick: async () => {
                const reply = await ask({ revokeClassicPassword: {} });
                if (reply?.name === "classicPassword") fill(reply.body);
              },
            }, "Turn off"),
          ]
        : []),
    );
  };
  fill(null);
  status.textContent = "…";
  ask({ getClassicPassword: {} }).then((reply) => {
    if (reply?.name === "classicPassword") fill(reply.body);
    else status.textContent = "";
  });
  return [h("hr.settings-rule"), h("h3", {}, "Classic AIM and ICQ clients"),
    h("p.fine", {}, "Sign on from an old AIM or ICQ client, like AIM, ICQ or TiK, with a separate password. Classic clients don't encrypt anything, so your IMs and that password cross the internet readable. Your real password never works there."),
    status, buttons];
}

export function makeClassicPassword(exists) {
  let dialog;
  const error = errorLine();
  const submit = async () => {
    const reply = await ask({ makeClassicPassword: { password: field.value } });
    if (reply?.name === "classicPassword" && reply.body.password) {
      closeModal(dialog);
      showClassicPassword(reply.body);
      return;
    }
    showError(error, (reply?.name === "error" && reply.body.message) || "Couldn't make one. Try again.");
  };
  const field = passwordField(submit);
  dialog = openModal(
    exists ? "New classic password" : "Classic password",
    [
      h("p", {}, exists
        ? "A new classic password replaces the old one, and classic clients using it are signed off."
        : "Enter your Kindrell password to make a classic password."),
      h("label", {}, "Password", field),
      error,
    ],
    [
      { label: "Cancel", action: () => closeModal(dialog) },
      { label: "Make one", primary: true, action: submit },
    ],
  );
  field.focus();
  return dialog;
}

export function showClassicPassword(info) {
  const password = String(info.password ?? "");
  const number = state.me?.number != null ? ` (${state.me.number})` : "";
  let dialog;
  dialog = openModal(
    "Your classic password",
    [
      h("p", {}, `In your classic AIM client, sign on with your screen name and this password. In ICQ, your ICQ number is your Kin #${number}, and ICQ takes only the password's first 8 characters, highlighted. Set the client's server to ${address(info)}.`),
      h("p.recovery-code", { onclick: selectAll },
        h("span.first-eight", { title: "ICQ uses only these 8" }, password.slice(0, 8)),
        password.slice(8)),
      h("p.fine", {}, "It's shown only now. It works only in classic clients, and you can make a new one or turn it off in Settings."),
      copyButton(() => password),
    ],
    [{ label: "Done", primary: true, action: () => closeModal(dialog) }],
    { keep: true },
  );
  return dialog;
}

hooks.settingsSections.push(settingsSection);
