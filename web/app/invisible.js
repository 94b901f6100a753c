// Appearing offline: everyone but the people on your Visible To list sees you signed off. Only
// where the server grants "invisible". A change the server refuses, or that never reaches it, is
// undone and the reason shown: you must never believe you are hidden while you are not.
import * as app from "./app";
import { state, hooks, connection } from "./app-state";
import { h } from "./dom";

const lower = (name) => String(name ?? "").toLowerCase();
const granted = () => Boolean(state.me?.capabilities?.includes("invisible"));

let listEl = null; // the Visible To dialog's list while it is open
let problemEl = null; // and its problem line

export function onVisibleList(name) {
  return (state.me?.visibleTo ?? []).some((p) => lower(p?.name) === lower(name));
}

function redraw() {
  app.renderMe?.();
  app.renderBuddyList?.();
  if (listEl?.isConnected) {
    const fresh = visibleList();
    listEl.replaceWith(fresh);
    listEl = fresh;
  }
}

// Applies an `invisibility` body, a reply or a push.
function apply(body) {
  if (!state.me) return;
  state.me.invisible = body?.invisible === true;
  state.me.visibleTo = Array.isArray(body?.visibleTo) ? body.visibleTo.filter((p) => p && typeof p.name === "string") : [];
  redraw();
}

export async function setInvisible(on) {
  if (!state.me || !granted()) return;
  const before = state.me.invisible === true;
  state.me.invisible = Boolean(on);
  app.renderMe?.();
  let reply;
  try {
    reply = await connection.request({ setInvisible: { invisible: Boolean(on) } });
  } catch (failure) {
    if (state.me) state.me.invisible = before;
    app.renderMe?.();
    // The reasons end their own sentence ("Not connected."); a full stop only where one is missing.
    const reason = failure?.reason || "not connected";
    app.showBanner(`${on ? "Couldn't appear offline" : "Couldn't stop appearing offline"}: ${/[.!?…]$/u.test(reason) ? reason : `${reason}.`}`);
    return;
  }
  if (reply.name === "invisibility") {
    apply(reply.body);
    return;
  }
  if (state.me) state.me.invisible = before;
  app.renderMe?.();
  app.showBanner(reply.body?.message || (on ? "Couldn't appear offline." : "Couldn't stop appearing offline."));
}

async function setVisibleTo(name, visible) {
  if (problemEl) problemEl.textContent = "";
  let reply;
  try {
    reply = await connection.request({ setVisibleTo: { name, visible } });
  } catch {
    return;
  }
  if (reply.name === "invisibility") apply(reply.body);
  else if (reply.name === "error" && problemEl?.isConnected) problemEl.textContent = reply.body?.message || "";
}

function visibleList() {
  const list = h("div.visible-to");
  const people = state.me?.visibleTo ?? [];
  if (!people.length) list.append(h("p.fine", {}, "Nobody yet."));
  for (const person of people) {
    list.append(
      h(
        "div.blocked-row",
        {},
        h("span", {}, `${person.avatar ?? "🙂"} ${person.name}`),
        h("button.button", { type: "button", onclick: () => setVisibleTo(String(person.number), false) }, "Remove"),
      ),
    );
  }
  return list;
}

export function openVisibleTo() {
  if (!state.me) return null;
  const box = h("input", { type: "checkbox", checked: state.me.invisible === true, onchange: (event) => setInvisible(event.target.checked) });
  const field = h("input", { type: "text", placeholder: "Screen name or Kin #", "aria-label": "Screen name or Kin #", autocomplete: "off" });
  const add = () => {
    const name = field.value.trim();
    if (!name) return;
    field.value = "";
    setVisibleTo(name, true);
  };
  field.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      add();
    }
  });
  listEl = visibleList();
  problemEl = h("p.fine.visible-problem", { role: "alert" });
  let dialog;
  dialog = app.openModal(
    "Visible To",
    [
      h(
        "p",
        {},
        "While you appear offline, these people still see you online, and can buzz and challenge you. Everyone else sees you signed off.",
      ),
      h("label.check", {}, box, " Appear Offline"),
      listEl,
      h("div.visible-add", {}, field, h("button.button", { type: "button", onclick: add }, "Add")),
      problemEl,
    ],
    [{ label: "Done", primary: true, action: () => app.closeModal(dialog) }],
    { window: app.ownWindow("panel:visible-to") },
  );
  return dialog;
}

hooks.statusMenu.push(() =>
  granted()
    ? [
        { label: `${state.me.invisible ? "✓ " : ""}Appear Offline`, action: () => setInvisible(!state.me.invisible) },
        { label: "Visible To…", action: () => openVisibleTo() },
      ]
    : [],
);
hooks.available.push(() => {
  if (granted() && state.me?.invisible) setInvisible(false);
});
hooks.buddyMenu.push((presence) => {
  if (!granted() || presence.pending) return [];
  const on = onVisibleList(presence.name);
  return [
    {
      label: `${on ? "✓ " : ""}Visible When I Appear Offline`,
      action: () => {
        const listed = (state.me?.visibleTo ?? []).find((p) => lower(p.name) === lower(presence.name));
        setVisibleTo(on && listed?.number != null ? String(listed.number) : presence.name, !on);
      },
    },
  ];
});
hooks.onMessage.push((frame) => {
  if (frame.name === "invisibility" && state.me && granted()) apply(frame.body);
});
