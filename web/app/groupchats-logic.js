// Group chats' rules without a page: titles, the lines history entries become, merging a history
// page into what is shown, matching the server's echo of your own message, read marks and the
// people a dialog picked. Everything here takes plain records, so it is tested in Node.

export const MAX_MEMBERS = 20;
export const NAME_LIMIT = 48;
export const EARLIER_NOTE = "Earlier messages aren't shown.";

const isText = (v) => typeof v === "string";
export const lower = (v) => String(v ?? "").toLowerCase();
export const chatKey = (id) => `chat:${lower(id)}`;

// The chat's name, or the other members' names, or "Just you".
export function chatTitle(chat, me) {
  if (isText(chat?.name) && chat.name) return chat.name;
  const others = (Array.isArray(chat?.members) ? chat.members : [])
    .map((m) => m?.name)
    .filter((name) => isText(name) && lower(name) !== lower(me));
  return others.length ? others.join(", ") : "Just you";
}

// A chat record from the server, kept only when it has an id; lists that are missing become empty.
export function cleanChat(chat) {
  if (!chat || typeof chat !== "object" || !isText(chat.id) || !chat.id) return null;
  const members = (Array.isArray(chat.members) ? chat.members : [])
    .filter((m) => m && isText(m.name))
    .map((m) => ({ name: m.name, online: m.online === true, avatar: isText(m.avatar) ? m.avatar : "🙂" }));
  const invited = (Array.isArray(chat.invited) ? chat.invited : []).filter((m) => m && isText(m.name)).map((m) => ({ name: m.name }));
  return {
    ...chat,
    name: isText(chat.name) ? chat.name : "",
    members,
    invited,
    muted: chat.muted === true,
    unread: Number.isInteger(chat.unread) && chat.unread > 0 ? chat.unread : 0,
    lastAt: Number.isFinite(chat.lastAt) ? chat.lastAt : undefined,
  };
}

// A history entry as the server sends it, or null when it lacks what ordering needs.
export function cleanMessage(message) {
  if (!message || typeof message !== "object" || !isText(message.chat)) return null;
  if (!Number.isInteger(message.seq) || message.id == null) return null;
  return {
    ...message,
    kind: isText(message.kind) ? message.kind : "message",
    from: isText(message.from) ? message.from : "",
    text: isText(message.text) ? message.text : "",
    at: Number.isFinite(message.at) ? message.at : Date.now(),
  };
}

export function systemText(m) {
  switch (m.kind) {
    case "joined":
      return `${m.from} joined`;
    case "left":
      return `${m.from} left`;
    case "declined":
      return `${m.from} said no thanks`;
    case "invited":
      return isText(m.target) && m.target ? `${m.from} invited ${m.target}` : `${m.from} invited someone`;
    case "renamed":
      return m.text ? `${m.from} named the chat “${m.text}”` : `${m.from} cleared the chat's name`;
    default:
      return `${m.from}: ${m.text}`;
  }
}

// The chat line for a history entry.
export function lineFor(m) {
  if (m.kind === "message") {
    const line = { from: m.from, text: m.text, kind: "message", time: m.at, serverId: m.id, seq: m.seq };
    if (m.style && typeof m.style === "object") line.style = m.style;
    return line;
  }
  return { kind: "system", text: systemText(m), time: m.at, serverId: m.id, seq: m.seq };
}

// Lines in history order: the "earlier messages" note stays first, then lines by seq, then lines
// without one (yours still being sent); equal keys keep their order.
export function sortLines(lines) {
  const rank = (line) => (line.earlierNote ? 0 : Number.isInteger(line.seq) ? 1 : 2);
  return lines
    .map((line, index) => ({ line, index }))
    .sort((a, b) => {
      const ra = rank(a.line);
      const rb = rank(b.line);
      if (ra !== rb) return ra - rb;
      if (ra === 1 && a.line.seq !== b.line.seq) return a.line.seq - b.line.seq;
      return a.index - b.index;
    })
    .map((entry) => entry.line);
}

// The entries of a history page not shown yet: malformed ones, ones already shown and repeats
// within the page are left out; the rest come in seq order.
export function newEntries(lines, messages) {
  const seen = new Set(lines.filter((l) => l.serverId != null).map((l) => String(l.serverId)));
  const out = [];
  for (const raw of Array.isArray(messages) ? messages : []) {
    const m = cleanMessage(raw);
    if (!m || seen.has(String(m.id))) continue;
    seen.add(String(m.id));
    out.push(m);
  }
  return out.sort((a, b) => a.seq - b.seq);
}

// The lines shown with a server id but no seq (yours, once the send's reply came) that these
// entries number: [line, seq] pairs.
export function numbersFor(lines, messages) {
  const unnumbered = new Map(lines.filter((l) => l.serverId != null && !Number.isInteger(l.seq)).map((l) => [String(l.serverId), l]));
  const out = [];
  for (const raw of Array.isArray(messages) ? messages : []) {
    const m = cleanMessage(raw);
    const line = m && unnumbered.get(String(m.id));
    if (!line) continue;
    unnumbered.delete(String(m.id));
    out.push([line, m.seq]);
  }
  return out;
}

// Your line still being sent that the server's echo of `message` stands for: the first of yours
// in "sending" with the same text and no server id. The echo can come before the send's reply.
export function pendingEcho(lines, message, me) {
  if (message.kind !== "message" || lower(message.from) !== lower(me)) return null;
  return lines.find((l) => l.delivery === "sending" && l.serverId == null && lower(l.from) === lower(me) && l.text === message.text) ?? null;
}

// The seq a read mark may go up to: never past the newest line shown.
export function readLimit(lines, seq) {
  if (!Number.isInteger(seq)) return null;
  let newest = null;
  for (const line of lines) if (Number.isInteger(line.seq) && (newest === null || line.seq > newest)) newest = line.seq;
  return newest === null ? null : Math.min(seq, newest);
}

// Messages from others shown after a read mark: what stays unread once it is sent.
export function unreadAfter(lines, through, me) {
  return lines.filter((l) => l.kind === "message" && Number.isInteger(l.seq) && l.seq > through && lower(l.from) !== lower(me)).length;
}

// The typing line for these names.
export function typingText(names) {
  const list = [...names];
  if (!list.length) return "";
  if (list.length === 1) return `${list[0]} is typing…`;
  return `${list.join(", ")} are typing…`;
}

// Chats for the buddy list: newest message first (none counts as 0).
export function chatsByRecent(chats) {
  return [...chats].sort((a, b) => (b.lastAt ?? 0) - (a.lastAt ?? 0));
}

// The people a dialog picked: ticked names then typed ones (comma separated), trimmed, empty ones
// dropped, each person once (compared without case) so the "couldn't be invited" count is right.
export function pickedPeople(ticked, typed) {
  const out = [];
  const seen = new Set();
  for (const name of [...ticked, ...String(typed ?? "").split(",")]) {
    const n = String(name).trim();
    if (!n || seen.has(lower(n))) continue;
    seen.add(lower(n));
    out.push(n);
  }
  return out;
}

export const peopleCount = (count) => `${count} ${count === 1 ? "person" : "people"}`;

export function couldNotInvite(count) {
  if (count <= 0) return "";
  return count === 1 ? "One person couldn't be invited." : `${count} people couldn't be invited.`;
}

// Buddies the picker offers: not already in the chat or invited, not pending; online first, then
// by name.
export function pickable(buddies, exclude) {
  const out = new Set([...exclude].map(lower));
  return [...buddies]
    .filter((b) => b && isText(b.name) && !b.pending && !out.has(lower(b.name)))
    .sort((a, b) => {
      const oa = a.status === "offline" ? 1 : 0;
      const ob = b.status === "offline" ? 1 : 0;
      return oa - ob || a.name.localeCompare(b.name);
    });
}
