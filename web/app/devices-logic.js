// The rules of several devices and IM history that need no page.

// How a device reads: its client and its platform, those present, or "another device".
export function deviceShown(device) {
  const parts = [device?.client, device?.platform].filter((part) => typeof part === "string" && part.trim() !== "");
  return parts.length ? parts.join(" on ") : "another device";
}

// The newest device in `next` that `previous` did not hold and that is not this one; null for the
// first list, which only tells where this device is.
export function newDevice(previous, next) {
  if (!Array.isArray(previous) || !previous.length || !Array.isArray(next)) return null;
  const known = new Set(previous.map((d) => d?.id));
  let found = null;
  for (const device of next) if (device && !device.current && !known.has(device.id)) found = device;
  return found;
}

const lower = (name) => String(name ?? "").toLowerCase();

// How far apart a line on its way and the history IM it became may lie: the line keeps the time
// it was sent, the server the time it took it.
const SAME_LINE_MS = 60 * 1000;

// The line without a server id, still on its way, that already shows this history IM: same
// sender, same text, close in time. It is taken from `idless`, so one line stands for one history
// IM at most. Lines read back from the chat log never stand for one: the history's line, with its
// id, replaces them wherever they are.
function takeShownWithoutId(idless, m) {
  const at = Number(m.at);
  const found = idless.findIndex(
    (line) => line.text === m.text && lower(line.from) === lower(m.from) && Math.abs(Number(line.time) - at) < SAME_LINE_MS,
  );
  if (found < 0) return false;
  idless.splice(found, 1);
  return true;
}

// Chat lines for the history IMs not shown yet, in the order given: none whose id a line carries,
// none that a line without an id already shows.
export function mergeHistory(lines, messages, myNumber) {
  const shown = new Set((lines ?? []).map((line) => line?.serverId).filter((id) => id != null));
  const idless = (lines ?? []).filter((line) => line && line.serverId == null && !line.fromLog && (line.kind === "message" || line.kind === undefined));
  const out = [];
  for (const m of messages ?? []) {
    if (!m || m.id == null || typeof m.text !== "string" || typeof m.from !== "string" || shown.has(m.id)) continue;
    if (takeShownWithoutId(idless, m)) continue;
    shown.add(m.id);
    const line = { from: m.from, text: m.text, kind: "message", time: Number(m.at) || 0, serverId: m.id };
    if (m.style) line.style = m.style;
    if (m.action) line.action = m.action;
    if (myNumber != null && m.fromNumber === myNumber) {
      line.mine = true;
      line.delivery = "delivered";
    }
    out.push(line);
  }
  return out;
}

// Your lines whose answer the link lost (still "sending", `answerLost`) that these history IMs
// show arrived: [line, history IM] pairs, each line and each IM at most once. Same text, sent by
// you, close in time.
export function answeredByHistory(lines, messages, myNumber) {
  const waiting = (lines ?? []).filter((line) => line?.answerLost && line.delivery === "sending");
  const out = [];
  for (const m of messages ?? []) {
    if (!waiting.length) break;
    if (!m || m.id == null || myNumber == null || m.fromNumber !== myNumber || typeof m.text !== "string") continue;
    const found = waiting.findIndex((line) => line.text === m.text && Math.abs(Number(line.time) - Number(m.at)) < SAME_LINE_MS);
    if (found < 0) continue;
    out.push([waiting[found], m]);
    waiting.splice(found, 1);
  }
  return out;
}

// Where a catch-up must start to find the IMs whose answers were lost: early enough for the
// earliest of them (their times are this device's, the history's the server's); null for none.
export function lostAnswersSince(conversations) {
  let earliest = null;
  for (const convo of conversations ?? []) {
    for (const line of convo?.lines ?? []) {
      if (line.answerLost && line.delivery === "sending" && Number.isFinite(line.time)) earliest = Math.min(earliest ?? line.time, line.time);
    }
  }
  return earliest === null ? null : Math.max(0, earliest - SAME_LINE_MS);
}

// The latest time among server lines of the IM conversations; 0 for none.
export function newestIM(conversations) {
  let newest = 0;
  for (const convo of conversations ?? []) {
    if (convo?.kind !== "im") continue;
    for (const line of convo.lines ?? []) {
      if (line.serverId != null && Number.isFinite(line.time) && line.time > newest) newest = line.time;
    }
  }
  return newest;
}

// Whether a history page moves the catch-up on: it brought an id not seen before and its last
// message is later than where it started. A server that repeats a page, or puts a whole page at
// one time, would otherwise be asked for the same page for ever.
export function pageMovesOn(messages, since, seenIds) {
  const list = Array.isArray(messages) ? messages : [];
  if (!list.length) return false;
  const last = list[list.length - 1];
  const fresh = list.some((m) => m && m.id != null && !seenIds.has(m.id));
  return fresh && Number(last?.at) > since;
}

// The other person of a history IM: the recipient when you sent it, else the sender.
export function otherParty(message, myNumber) {
  return message.fromNumber === myNumber ? message.to : message.from;
}
