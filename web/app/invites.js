// Invite a Friend: the member's invite codes, made, shared and cancelled.
import { closeModal, connection, hooks, openModal, ownWindow, state } from "./app";
import { serverOrigin } from "./connection";
import { h } from "./dom";
import { countLine, inviteAddress, inviteStatus } from "./invites-logic";

let latest = null; // the last myInvites
let listEl = null;

const coarseShare = () =>
  typeof navigator.share === "function" && Boolean(globalThis.matchMedia?.("(pointer: coarse)").matches);

function shareButton(invite) {
  const address = inviteAddress(invite, serverOrigin());
  if (coarseShare()) {
    return h("button.button", {
      type: "button",
      title: `Copies ${address}`,
      onclick: () =>
        navigator
          .share({ title: "Join me on Kindrell", text: `Here's an invite to Kindrell, a retro instant messenger: ${invite.code}`, url: address })
          .catch(() => {}),
    }, "Share");
  }
  let button;
  button = h("button.button", {
    type: "button",
    title: `Copies ${address}`,
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(address);
        button.textContent = "Copied";
      } catch {
        // No clipboard: the link shows selected in its place, in whichever window the list is.
        const field = h("input.invite-link", { type: "text", readonly: true, value: address, "aria-label": "Copy this link" });
        button.replaceWith(field);
        field.focus();
        field.select();
      }
    },
  }, "Copy Link");
  return button;
}

function inviteRow(invite) {
  const available = invite.status === "available";
  return h(
    "div.invite-row",
    {},
    h("div.text", {}, h("div.code", {}, String(invite.code ?? "")), h("div.fine", {}, inviteStatus(invite))),
    available ? shareButton(invite) : null,
    available
      ? h("button.link", {
          type: "button",
          title: "Stops it from working. It doesn't come back to this month's invites.",
          onclick: () => connection.send({ cancelInvite: { code: invite.code } }),
        }, "Cancel")
      : null,
  );
}

function draw() {
  if (!listEl?.isConnected || !latest) return;
  const error = h("p.error.hidden", { role: "alert" });
  const remaining = Number.isInteger(latest.remaining) ? latest.remaining : 0;
  const make = h("button.button.primary", {
    type: "button",
    disabled: remaining <= 0,
    onclick: async () => {
      let reply;
      try {
        reply = await connection.request({ createInvite: {} });
      } catch {
        return;
      }
      if (reply?.name === "error") {
        error.textContent = String(reply.body.message ?? "");
        error.classList.remove("hidden");
      }
    },
  }, "Make an Invite");
  const invites = Array.isArray(latest.list) ? latest.list.filter((i) => i && typeof i === "object") : [];
  listEl.replaceChildren(
    h("div.invite-count", {}, h("b", {}, countLine(remaining, latest.refillsAt)), make),
    error,
    ...(invites.length ? invites.map(inviteRow) : [h("p.fine", {}, "Invites you make show up here.")]),
  );
}

export function openInvites() {
  listEl = h("div.invite-list", {}, "Loading…");
  let dialog;
  dialog = openModal(
    "Invite a Friend",
    [
      h("p.fine", {}, "Kindrell grows by invitation. Each invite lets one person sign up within 30 days, and you'll show as the one who invited them. Only invite people you know."),
      listEl,
    ],
    [{ label: "Done", primary: true, action: () => closeModal(dialog) }],
    { window: ownWindow("panel:invite") },
  );
  connection.send({ getInvites: {} });
  return dialog;
}

hooks.toolbar.push({
  icon: "✉️",
  label: "Invite a Friend",
  when: () => Boolean(state.me?.capabilities?.includes("invites")),
  action: () => openInvites(),
});
hooks.onMessage.push((frame) => {
  if (frame.name !== "myInvites") return;
  latest = frame.body;
  draw();
});
