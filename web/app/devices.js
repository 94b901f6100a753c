// Several devices on one account: where you are signed on (and signing one off), IMs you sent from
// elsewhere, your away state and read marks kept alike on every device, and the recent IMs of
// any device loaded into a conversation, also after a reconnect.
import * as app from "./app";
import { state, hooks, connection, isLooking, reportFault } from "./app-state";
import { h } from "./dom";
import { answeredByHistory, deviceShown, lostAnswersSince, newDevice, mergeHistory, newestIM, pageMovesOn, otherParty } from "./devices-logic";

const lower = (name) => String(name ?? "").toLowerCase();
const granted = (name) => Boolean(state.me?.capabilities?.includes(name));
const imKey = (name) => `im:${lower(name)}`;

// Catching up never asks for more pages than this in one go.
export const CATCH_UP_PAGES = 20;

let devices = [];
let listEl = null;
const markedRead = new Map(); // conversation key -> ms read through

// ---- The device list --------------------------------------------------------------------------

const sinceFormat = () => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

function deviceList() {
  const list = h("div.device-list");
  for (const device of devices) {
    const notes = [`Since ${Number.isFinite(device.since) ? sinceFormat().format(device.since) : "a while"}`];
    if (device.background) notes.push("in the background");
    else if (device.idle) notes.push("idle");
    list.append(
      h(
        "div.blocked-row",
        {},
        h("div", {}, h("b", {}, device.current ? "This device" : deviceShown(device)), h("div.fine", {}, notes.join(" · "))),
        device.current
          ? null
          : h("button.button", { type: "button", onclick: () => connection.send({ signOffDevice: { device: device.id } }) }, "Sign Off"),
      ),
    );
  }
  return list;
}

export function openDevices() {
  listEl = deviceList();
  let dialog;
  dialog = app.openModal(
    "Where You're Signed On",
    [
      h(
        "p",
        {},
        "Your buddies see you once, wherever you are. IMs and your away message reach every one of these. If you don't recognize one, sign it off and change your password.",
      ),
      listEl,
    ],
    [{ label: "Done", primary: true, action: () => app.closeModal(dialog) }],
    { window: app.ownWindow("panel:devices") },
  );
  return dialog;
}

function devicesChanged(list) {
  const next = Array.isArray(list) ? list.filter((d) => d && typeof d.id === "string") : [];
  const added = newDevice(devices, next);
  if (added) {
    app.showBanner(
      `Also signed on from ${deviceShown(added)} just now. If that wasn't you, sign it off in your status menu and change your password.`,
      "info",
    );
  }
  devices = next;
  if (listEl?.isConnected) {
    const fresh = deviceList();
    listEl.replaceWith(fresh);
    listEl = fresh;
  }
}

// ---- Your IMs from elsewhere, away state and read marks ---------------------------------------

function sentElsewhere(body) {
  if (typeof body.to !== "string" || typeof body.text !== "string" || !state.me) return;
  const convo = app.openIM(body.to, false);
  if (!convo) return;
  if (body.id != null && convo.lines.some((line) => line.serverId === body.id)) return;
  const at = Number.isFinite(body.at) ? body.at : Date.now();
  const line = {
    from: state.me.name,
    text: body.text,
    kind: "message",
    time: at,
    serverId: body.id,
    delivery: body.stored ? "stored" : "delivered",
  };
  if (body.style) line.style = body.style;
  if (body.action) line.action = body.action;
  app.addLine(convo, line);
  markedRead.set(convo.key, Math.max(markedRead.get(convo.key) ?? 0, at));
}

function presenceElsewhere(body) {
  const me = state.me;
  const presence = body.presence;
  if (!me || !presence) return;
  const away = presence.status === "away";
  const message = typeof presence.awayMessage === "string" ? presence.awayMessage : null;
  if (away && me.status === "away" && (me.awayMessage ?? null) === message) return;
  if (!away && me.status !== "away") return;
  me.status = away ? "away" : "online";
  me.awayMessage = away ? message : null;
  app.renderMe?.();
  app.renderToolbar?.();
}

function readElsewhere(body) {
  if (typeof body.with !== "string" || !Number.isFinite(body.through)) return;
  const key = imKey(body.with);
  markedRead.set(key, Math.max(markedRead.get(key) ?? 0, body.through));
  const convo = state.conversations.get(key);
  if (!convo || !convo.unread) return;
  // Only what came after the other device read stays unread.
  const after = convo.lines.filter((line) => !line.quiet && !app.isMine?.(line) && line.kind === "message" && line.time > body.through);
  app.setUnread(convo, Math.min(convo.unread, after.length));
}

export function markRead(convo) {
  if (!convo || convo.kind !== "im" || !granted("devices") || devices.length < 2) return;
  let newest = null;
  for (let i = convo.lines.length - 1; i >= 0; i--) {
    const line = convo.lines[i];
    if (line.serverId != null && Number.isFinite(line.time)) {
      newest = line;
      break;
    }
  }
  if (!newest || newest.time <= (markedRead.get(convo.key) ?? 0)) return;
  markedRead.set(convo.key, newest.time);
  connection.send({ markRead: { with: convo.title, through: newest.time } });
}

// ---- History ----------------------------------------------------------------------------------

function merge(convo, messages) {
  // Your IMs whose answer the link lost, which the history shows arrived.
  for (const [line, m] of answeredByHistory(convo.lines, messages, state.me?.number)) {
    line.serverId = m.id;
    line.delivery = "delivered";
    delete line.answerLost;
    app.updateLine(line);
  }
  const lines = mergeHistory(convo.lines, messages, state.me?.number);
  if (!lines.length) return;
  for (const line of lines) app.addLine(convo, { ...line, quiet: true });
  // A stable sort: lines of one time keep their order.
  convo.lines = convo.lines.map((line, index) => ({ line, index })).sort((a, b) => (a.line.time ?? 0) - (b.line.time ?? 0) || a.index - b.index).map((e) => e.line);
  app.drawLog(convo);
}

export async function catchUp(since) {
  const seen = new Set();
  for (const convo of state.conversations.values()) for (const line of convo.lines) if (line.serverId != null) seen.add(line.serverId);
  let from = since;
  for (let page = 0; page < CATCH_UP_PAGES; page++) {
    let reply;
    try {
      reply = await connection.request({ getIMHistory: { since: from } });
    } catch {
      return;
    }
    if (reply.name !== "imHistory" || !state.me) return;
    const messages = Array.isArray(reply.body?.messages) ? reply.body.messages.filter((m) => m && typeof m.from === "string") : [];
    const moves = pageMovesOn(messages, from, seen);
    const groups = new Map();
    for (const m of messages) {
      const key = imKey(otherParty(m, state.me.number));
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(m);
    }
    for (const [key, list] of groups) {
      const convo = state.conversations.get(key);
      if (convo) merge(convo, list);
    }
    for (const m of messages) if (m.id != null) seen.add(m.id);
    // A page that brings nothing new, or does not move forward, ends it.
    if (reply.body?.more !== true || !moves) return;
    from = Number(messages[messages.length - 1].at);
  }
}

async function loadHistory(convo) {
  if (convo.kind !== "im" || !granted("imHistory")) return;
  let reply;
  try {
    reply = await connection.request({ getIMHistory: { with: convo.title, limit: 50 } });
  } catch {
    return;
  }
  if (reply.name !== "imHistory" || state.conversations.get(convo.key) !== convo) return;
  const messages = Array.isArray(reply.body?.messages) ? reply.body.messages : [];
  merge(convo, messages);
}

// ---- Loading the module -----------------------------------------------------------------------

hooks.onMessage.push((frame) => {
  const body = frame.body ?? {};
  switch (frame.name) {
    case "devices":
      devicesChanged(body.list);
      break;
    case "sentIM":
      sentElsewhere(body);
      break;
    case "myPresence":
      presenceElsewhere(body);
      break;
    case "read":
      readElsewhere(body);
      break;
    default:
      break;
  }
});
// Your IMs whose answer the link lost and that the history did not show: they failed.
function failLostAnswers() {
  for (const convo of state.conversations.values()) {
    for (const line of convo.lines) {
      if (!line.answerLost || line.delivery !== "sending") continue;
      delete line.answerLost;
      line.delivery = "failed";
      line.reason = app.CONNECTION_LOST;
      app.updateLine(line);
    }
  }
}

hooks.onWelcome.push((reconnected) => {
  if (!reconnected || !granted("imHistory")) return failLostAnswers();
  const newest = newestIM(state.conversations.values());
  const lost = lostAnswersSince(state.conversations.values());
  const since = lost === null ? newest : newest ? Math.min(newest, lost) : lost;
  (since ? catchUp(since) : Promise.resolve()).then(failLostAnswers).catch(reportFault);
});
hooks.conversationAdded.push((convo) => {
  loadHistory(convo);
});
hooks.onActivate.push((key) => markRead(state.conversations.get(key)));
hooks.lineAdded.push((convo, line) => {
  if (line.serverId != null && isLooking(convo)) markRead(convo);
});
hooks.statusMenu.push(() => (devices.length > 1 ? [{ label: `Signed On at ${devices.length} Places…`, action: () => openDevices() }] : []));
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && state.active) markRead(state.conversations.get(state.active));
  });
}
connection.addEventListener("signedOff", () => {
  failLostAnswers();
  devices = [];
  markedRead.clear();
  listEl = null;
});
