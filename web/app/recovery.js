// Account recovery codes: the code shown once when the server hands one out, a new one made from
// Settings or the reminder, and the reminder at the top of the buddy list for accounts without one.
import { closeModal, connection, hooks, openModal, renderBuddyList, state } from "./app";
import { h } from "./dom";
import { codeGroups, putOffKey, reminderDue } from "./recovery-logic";

let showing = null; // {dialog, code}
let waiting = [];
let needed = false;

// Runs fn once the code on show has been seen; at once when none shows.
export function afterRecoveryCode(fn) {
  if (showing?.dialog) waiting.push(fn);
  else fn();
}

function release() {
  showing = null;
  const queued = waiting;
  waiting = [];
  for (const fn of queued) {
    try {
      fn();
    } catch (error) {
      console.error(error);
    }
  }
}

export function copyButton(text) {
  let button;
  button = h("button.button", {
    type: "button",
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(text());
        button.textContent = "Copied";
      } catch {
        // No clipboard: nothing changes.
      }
    },
  }, "Copy");
  return button;
}

// Selects the whole secret with one click, so it copies whole.
export function selectAll(event) {
  const range = document.createRange();
  range.selectNodeContents(event.currentTarget);
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

const groupsOf = (text) => codeGroups(text).map((group) => h("span.code-group", {}, group));

export function showRecoveryCode(code) {
  const text = String(code ?? "");
  // A second showing of a code already on screen (the reply after the push) keeps the one dialog.
  if (showing?.dialog?.isConnected || showing?.queued) {
    if (showing.code === text) return showing.dialog;
    showing.code = text;
    showing.dialog.querySelector(".recovery-code").replaceChildren(...groupsOf(text));
    return showing.dialog;
  }
  const entry = { dialog: null, code: text };
  const dialog = openModal(
    "Save your recovery code",
    [
      h("p", {}, "If you ever forget your password, this code gets you back in at Forgot your password? on the sign-on screen. Keep it in a password manager, or write it down. It's shown only now."),
      h("p.recovery-code", { onclick: selectAll }, groupsOf(text)),
      h("p.fine", {}, "Each code works once, and you get a new one when you use it."),
      copyButton(() => entry.code),
    ],
    [{ label: "I've saved it", primary: true, action: () => closeModal(dialog) }],
    {
      keep: true,
      // However it closes, what waits for the code goes on.
      onClose: () => {
        if (showing !== entry) return;
        needed = false;
        renderBuddyList();
        release();
      },
    },
  );
  entry.dialog = dialog;
  entry.queued = !dialog.isConnected;
  showing = entry;
  return dialog;
}

export function passwordField(onEnter) {
  return h("input", {
    type: "password",
    placeholder: "Password",
    "aria-label": "Password",
    autocomplete: "current-password",
    onkeydown: (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        onEnter();
      }
    },
  });
}

export function errorLine() {
  return h("p.error.hidden", { role: "alert" });
}

export function showError(line, text) {
  line.textContent = text;
  line.classList.remove("hidden");
  line.scrollIntoView({ block: "nearest" });
}

export function makeRecoveryCode() {
  let dialog;
  const error = errorLine();
  const submit = async () => {
    let reply = null;
    try {
      reply = await connection.request({ makeRecoveryCode: { password: field.value } });
    } catch {
      reply = null;
    }
    if (reply?.name === "recoveryCode") {
      closeModal(dialog);
      showRecoveryCode(reply.body.code);
      return;
    }
    showError(error, (reply?.name === "error" && reply.body.message) || "Couldn't make a code. Try again.");
  };
  const field = passwordField(submit);
  dialog = openModal(
    "New recovery code",
    [
      h("p", {}, "A recovery code gets you back in if you forget your password. Making a new one replaces the old one."),
      h("label", {}, "Password", field),
      error,
    ],
    [
      { label: "Cancel", action: () => closeModal(dialog) },
      { label: "Make a code", primary: true, action: submit },
    ],
  );
  field.focus();
  return dialog;
}

function storageKey() {
  return state.me?.number != null ? putOffKey(state.me.number) : null;
}

function reminded() {
  let stored = null;
  try {
    stored = localStorage.getItem(storageKey());
  } catch {
    stored = null;
  }
  needed = reminderDue(stored, Date.now());
  renderBuddyList();
}

function putOff() {
  needed = false;
  try {
    localStorage.setItem(storageKey(), String(Date.now()));
  } catch {
    // Not stored: hidden for this page's life only.
  }
  renderBuddyList();
}

function reminder() {
  if (!needed) return null;
  return h(
    "div.banner.recovery-nudge",
    { role: "status" },
    h("span", {}, "🔑 Save a recovery code, so you can get back in if you forget your password."),
    h("button.button", { type: "button", onclick: () => makeRecoveryCode() }, "Make one"),
    h("button.button", { type: "button", "aria-label": "Not now", title: "Not now", onclick: putOff }, "✕"),
  );
}

function settingsSection() {
  if (!state.me?.capabilities?.includes("recovery")) return [];
  return [
    h("hr.settings-rule"),
    h("h3", {}, "Recovery code"),
    h("p.fine", {}, "A code that gets you back in if you forget your password."),
    h("button.button", {
      type: "button",
      onclick: (event) => {
        closeModal(event.currentTarget.closest(".modal"));
        makeRecoveryCode();
      },
    }, "Make a new recovery code"),
  ];
}

hooks.onMessage.push((frame) => {
  if (frame.name === "recoveryCode") showRecoveryCode(frame.body.code);
  else if (frame.name === "recoveryNeeded" && frame.re == null) reminded();
});
hooks.onWelcome.push(() => {
  needed = false;
});
hooks.buddyListTop.unshift(reminder);
hooks.settingsSections.push(settingsSection);
