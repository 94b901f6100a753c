// Warning someone who messaged you lately, named or anonymously, and being warned: only where the
// server grants "warnings". The server decides whom a warning may reach and how fast levels fall.
import * as app from "./app";
import { state, hooks, connection } from "./app-state";
import { h } from "./dom";

const granted = () => Boolean(state.me?.capabilities?.includes("warnings"));

// The banner after a warning went through.
export function warnSentText(name, level, anonymous) {
  return `You warned ${name}${anonymous ? " anonymously" : ""}. Their warning level is now ${level}%.`;
}

// The banner when you were warned.
export function warnedText(by, level) {
  const who = typeof by === "string" && by ? `You have been warned by ${by}.` : "You have been warned anonymously.";
  return `${who} Your warning level is now ${level}%. It slows how fast you can send messages, and comes down over time.`;
}

const level = (value) => (Number.isFinite(value) && value > 0 ? Math.round(value) : 0);

export async function warn(name, anonymous) {
  let reply;
  try {
    reply = await connection.request({ warn: { name, anonymous } });
  } catch {
    return; // never reached the server
  }
  if (reply.name === "warnSent") {
    const body = reply.body ?? {};
    app.showBanner(warnSentText(body.name ?? name, level(body.level), anonymous), "info");
  } else {
    app.showBanner(reply.body?.message || "Couldn't warn them.");
  }
}

export function openWarnDialog(name) {
  let dialog;
  const go = (anonymous) => {
    app.closeModal(dialog);
    warn(name, anonymous);
  };
  dialog = app.openModal(
    `Warn ${name}?`,
    [
      h("p", {}, "Warning raises their warning level, which slows down how fast they can send messages."),
      h("p.fine", {}, "A named warning counts for more; an anonymous one doesn't tell them it was you."),
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Warn Anonymously", action: () => go(true) },
      { label: "Warn", primary: true, action: () => go(false) },
    ],
  );
  return dialog;
}

hooks.personMenu.push(({ name }) => (granted() ? [{ label: `Warn ${name}…`, action: () => openWarnDialog(name) }] : []));
hooks.onMessage.push((frame) => {
  if (!state.me || !granted()) return;
  const body = frame.body ?? {};
  if (frame.name === "warned") {
    state.me.warning = level(body.level);
    app.showBanner(warnedText(body.by, state.me.warning));
    app.renderMe?.();
  } else if (frame.name === "warningLevel") {
    state.me.warning = level(body.level);
    app.renderMe?.();
  }
});
