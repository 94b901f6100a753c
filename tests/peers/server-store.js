// Where the local Kindrell server run by hand keeps what it is told: one JSON file in a data
// folder, replaced atomically (a temporary file written and synced, renamed over the old one,
// the folder synced) so a kill at any moment leaves the last good state, and a journal of the
// changes since, beside it. A change is written with the next save, which starts once the
// frames of this turn of the event loop are handled, so a burst of changes costs one append and
// one sync; what the server sends meanwhile waits for the save that holds the change
// (`afterSave`), so nothing acknowledged is lost to a kill. A failed save is tried again. A file
// that cannot be read is set aside beside itself, never emptied. Only lasting things are kept:
// who is signed on, who stands in which room and one-time tickets start afresh.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const STATE_FILE = "state.json";
export const JOURNAL_FILE = "state.journal";
// The journal is folded into the state file once it holds this much, or as much as the file.
const JOURNAL_LIMIT = 4 << 20;
const FORMAT = 1;
// How long a failed save waits before it is tried again.
const RETRY_MS = 1000;

// The default data folder: $XDG_DATA_HOME/kindrell-local-server (~/.local/share when unset).
export function defaultDataFolder(env = process.env) {
  const base = env.XDG_DATA_HOME && path.isAbsolute(env.XDG_DATA_HOME) ? env.XDG_DATA_HOME : path.join(os.homedir(), ".local", "share");
  return path.join(base, "kindrell-local-server");
}

// Messages that change nothing lasting: they are not followed by a save.
export const READS = new Set([
  "ping", "getStats", "typing", "groupChatTyping", "move", "markRead", "getProfile", "searchMembers", "randomPartner",
  "listRooms", "getRoomPeople", "getWardrobe", "getIMHistory", "getGroupChatHistory", "getInvites", "getClassicPassword",
  "setBackground", "setActivity",
]);

// Session-only fields of an account: timers, what a client shares while signed on.
const ACCOUNT_TRANSIENT = new Set(["warnTimer", "activity"]);
// An account's waiting IMs are kept as a list of their own in the journal.
const ACCOUNT_KEPT_APART = new Set([...ACCOUNT_TRANSIENT, "offline"]);
// Session-only fields of a room: who is in it now, and the closure showing its picture.
const ROOM_TRANSIENT = new Set(["occupants", "picture"]);

// --- values to JSON and back: Maps, Sets, bytes, and references to accounts and pictures ---

function encoder(server) {
  const accounts = new Set(server.accounts.values());
  const pictures = new Set(server.media?.values() ?? []);
  const encode = (value, top = false) => {
    if (value === null || typeof value !== "object") return typeof value === "function" || typeof value === "symbol" ? undefined : value;
    if (Buffer.isBuffer(value) || value instanceof Uint8Array) return { $: "b", v: Buffer.from(value).toString("base64") };
    if (!top && accounts.has(value)) return { $: "a", v: value.number };
    if (!top && pictures.has(value)) return { $: "p", v: value.id };
    // A deleted account still named somewhere (a chat's member list) is not kept.
    if (value.deleted === true && Buffer.isBuffer(value.hash)) return undefined;
    if (value instanceof Map) return { $: "m", v: [...value].map(([k, v]) => [encode(k), encode(v)]) };
    if (value instanceof Set) return { $: "s", v: [...value].map((v) => encode(v)) };
    if (Array.isArray(value)) return value.map((v) => encode(v) ?? null);
    const proto = Object.getPrototypeOf(value);
    // Timers and other live objects are not state.
    if (proto !== Object.prototype && proto !== null) return undefined;
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      const encoded = encode(v);
      if (encoded !== undefined) out[k] = encoded;
    }
    // A plain record that happens to have a "$" field (a style someone sent) is wrapped.
    return Object.hasOwn(out, "$") ? { $: "o", v: out } : out;
  };
  return encode;
}

function decoder(resolve) {
  const decode = (value) => {
    if (value === null || typeof value !== "object") return value;
    if (Array.isArray(value)) return value.map(decode);
    if (Object.hasOwn(value, "$")) {
      switch (value.$) {
        case "b": return Buffer.from(String(value.v), "base64");
        case "a": return resolve.account(value.v);
        case "p": return resolve.picture(value.v);
        case "m": return new Map(value.v.map(([k, v]) => [decode(k), decode(v)]));
        case "s": return new Set(value.v.map(decode));
        case "o": return Object.fromEntries(Object.entries(value.v).map(([k, v]) => [k, decode(v)]));
        default: throw new Error(`unknown tag ${value.$}`);
      }
    }
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, decode(v)]));
  };
  return decode;
}

const without = (record, transient) => Object.fromEntries(Object.entries(record).filter(([k]) => !transient.has(k)));

// Everything worth keeping, as JSON text.
export function snapshot(server) {
  return JSON.stringify(snapshotRecord(server));
}

function snapshotRecord(server) {
  const encode = encoder(server);
  const state = {
    format: FORMAT,
    nextNumber: server.nextNumber,
    nextMessageId: server.nextMessageId,
    peakOnline: server.peakOnline,
    peakAt: server.peakAt,
    invites: [...server.invites],
    accounts: [...server.accounts.values()].map((a) => encode(without(a, ACCOUNT_TRANSIENT), true)),
    media: [...(server.media?.values() ?? [])].map((record) => encode(record, true)),
    starter: encode(server.starter ?? null),
    offers: encode(server.offers ?? null),
    // Rooms made by walking into them close when empty: none is kept.
    rooms: [...(server.rooms?.values() ?? [])].filter((r) => !r.passing).map((r) => encode(without(r, ROOM_TRANSIENT), true)),
    groupChats: encode(server.groupChats ?? null),
    nextGroupChat: server.nextGroupChat ?? null,
    imHistory: encode(server.imHistory ?? null),
    reports: encode(server.reports ?? null),
    problems: encode(server.problems ?? null),
    pushKey: server.pushKey ?? null,
    gameRecords: encode(server.appsState?.records ?? null),
  };
  return state;
}

// --- the journal: what changed since the state file, a line per save ---
//
// A state record is cut into sections, each one JSON text under its own key: each account, picture,
// room and group chat, and every other field whole; and the lists that only grow (the IM history,
// reports, each account's waiting IMs, each chat's messages) in pieces of a few dozen entries.
// A save appends the sections that changed (and the keys of those gone) as one line, synced; the
// state file itself is written whole only now and then, when the journal has grown, and at start
// and stop. Each line and the state file carry a number that only grows, so lines the state file
// already holds are skipped.
//
// A save walks the small records, but not the lists: what it wrote of each list is remembered
// (the list, its length, its first and last entry), and a list that was only added to since is
// written from its last piece on. Entries of these lists are never changed in place: a list is
// added to, or replaced (a new array, or one whose first or last written entry is no longer in
// its place), and then written whole again.

const HISTORY_PIECE = 32;
// Top-level fields kept as pieced lists.
const PIECED = new Set(["imHistory", "reports"]);

// A list that grows at its end as pieces, so that only its last piece changes when it grows.
function setPieces(sections, prefix, list) {
  for (let i = 0; i * HISTORY_PIECE < list.length; i++) {
    sections.set(`${prefix}/${i}`, JSON.stringify(list.slice(i * HISTORY_PIECE, (i + 1) * HISTORY_PIECE)));
  }
}

function sectionsOf(state) {
  const sections = new Map();
  for (const [field, value] of Object.entries(state)) {
    if (field === "accounts") {
      for (const { offline, ...a } of value) {
        sections.set(`accounts/${a.number}`, JSON.stringify(a));
        setPieces(sections, `offline/${a.number}`, offline ?? []);
      }
    } else if (field === "media") for (const m of value) sections.set(`media/${m.id}`, JSON.stringify(m));
    else if (field === "rooms") for (const r of value) sections.set(`rooms/${String(r.name).trim().toLowerCase()}`, JSON.stringify(r));
    else if (PIECED.has(field) && Array.isArray(value)) setPieces(sections, field, value);
    else if (field === "groupChats" && value?.$ === "m") {
      sections.set("groupChats", "[]");
      for (const [id, { messages, ...chat }] of value.v) {
        sections.set(`groupChats/${id}`, JSON.stringify([id, chat]));
        setPieces(sections, `chatMessages/${id}`, messages ?? []);
      }
    } else if (field !== "journal") sections.set(`=${field}`, JSON.stringify(value));
  }
  return sections;
}

function stateOf(sections) {
  const state = { accounts: [], media: [], rooms: [] };
  const top = { imHistory: [], reports: [] };
  const chats = [];
  // "<kind>/<owner>/<piece>" -> the pieces of each owner's list.
  const pieces = { offline: new Map(), chatMessages: new Map() };
  for (const [key, text] of sections) {
    if (key === "groupChats") continue;
    const value = JSON.parse(text);
    const kind = key.startsWith("=") ? "=" : key.slice(0, key.indexOf("/"));
    if (kind === "=") state[key.slice(1)] = value;
    else if (kind === "accounts" || kind === "media" || kind === "rooms") state[kind].push(value);
    else if (PIECED.has(kind)) top[kind][Number(key.slice(kind.length + 1))] = value;
    else if (kind === "offline" || kind === "chatMessages") {
      const owner = key.slice(kind.length + 1, key.lastIndexOf("/"));
      if (!pieces[kind].has(owner)) pieces[kind].set(owner, []);
      pieces[kind].get(owner)[Number(key.slice(key.lastIndexOf("/") + 1))] = value;
    } else if (kind === "groupChats") chats.push(value);
    else throw new Error(`it holds a section ${key} it does not know`);
  }
  for (const account of state.accounts) account.offline = (pieces.offline.get(String(account.number)) ?? []).flat();
  for (const [id, chat] of chats) chat.messages = (pieces.chatMessages.get(String(id)) ?? []).flat();
  for (const [field, list] of Object.entries(top)) if (list.length) state[field] = list.flat();
  if (sections.has("groupChats")) state.groupChats = { $: "m", v: chats };
  return state;
}

// What a save compares with what it wrote: the small records as JSON text by section key, and
// the lists by key prefix, not yet encoded. Walks every account, room, chat and picture, never
// the lists' entries.
function partsOf(server, encode) {
  const small = new Map();
  const lists = new Map();
  const field = (name, value) => small.set(`=${name}`, JSON.stringify(value));
  field("format", FORMAT);
  field("nextNumber", server.nextNumber);
  field("nextMessageId", server.nextMessageId);
  field("peakOnline", server.peakOnline);
  field("peakAt", server.peakAt);
  field("invites", [...server.invites]);
  for (const account of server.accounts.values()) {
    small.set(`accounts/${account.number}`, JSON.stringify(encode(without(account, ACCOUNT_KEPT_APART), true)));
    lists.set(`offline/${account.number}`, account.offline ?? []);
  }
  for (const record of server.media?.values() ?? []) small.set(`media/${record.id}`, pictureText(record, encode));
  field("starter", encode(server.starter ?? null));
  field("offers", encode(server.offers ?? null));
  for (const room of server.rooms?.values() ?? []) {
    if (!room.passing) small.set(`rooms/${String(room.name).trim().toLowerCase()}`, JSON.stringify(encode(without(room, ROOM_TRANSIENT), true)));
  }
  if (server.groupChats instanceof Map) {
    small.set("groupChats", "[]");
    for (const [id, { messages, ...chat }] of server.groupChats) {
      small.set(`groupChats/${id}`, JSON.stringify([encode(id), encode(chat)]));
      lists.set(`chatMessages/${id}`, messages ?? []);
    }
  } else field("groupChats", encode(server.groupChats ?? null));
  field("nextGroupChat", server.nextGroupChat ?? null);
  for (const name of PIECED) {
    if (Array.isArray(server[name])) lists.set(name, server[name]);
    else field(name, encode(server[name] ?? null));
  }
  field("problems", encode(server.problems ?? null));
  field("pushKey", server.pushKey ?? null);
  field("gameRecords", encode(server.appsState?.records ?? null));
  return { small, lists };
}

// A picture's bytes are encoded again only when they or its other fields changed.
const pictureTexts = new WeakMap();
function pictureText(record, encode) {
  const light = JSON.stringify(encode({ ...record, bytes: null }, true));
  const known = pictureTexts.get(record);
  if (known && known.light === light && known.bytes === record.bytes) return known.text;
  const text = JSON.stringify(encode(record, true));
  pictureTexts.set(record, { light, bytes: record.bytes, text });
  return text;
}

// What a save remembers of a list it wrote.
const tracked = (list) => ({ list, length: list.length, first: list[0], last: list.at(-1), pieces: Math.ceil(list.length / HISTORY_PIECE) });

// The sections that changed since `written` and `trackers` (what the last write left on disk):
// {set, gone, trackers} with the trackers as they are once this is written.
function changesOf(parts, written, trackers, encode) {
  const set = {};
  const gone = [];
  for (const [key, text] of parts.small) if (written.get(key) !== text) set[key] = text;
  for (const key of written.keys()) if (!parts.small.has(key)) gone.push(key);
  const next = new Map();
  for (const [prefix, list] of parts.lists) {
    const before = trackers.get(prefix);
    const added =
      before && before.list === list && list.length >= before.length && (before.length === 0 || (list[0] === before.first && list[before.length - 1] === before.last));
    if (added && list.length === before.length) {
      next.set(prefix, before);
      continue;
    }
    const now = tracked(list);
    for (let i = added ? Math.floor(before.length / HISTORY_PIECE) : 0; i < now.pieces; i++) {
      set[`${prefix}/${i}`] = JSON.stringify(list.slice(i * HISTORY_PIECE, (i + 1) * HISTORY_PIECE).map((entry) => encode(entry) ?? null));
    }
    for (let i = now.pieces; i < (before?.pieces ?? 0); i++) gone.push(`${prefix}/${i}`);
    next.set(prefix, now);
  }
  for (const [prefix, before] of trackers) {
    if (!parts.lists.has(prefix)) for (let i = 0; i < before.pieces; i++) gone.push(`${prefix}/${i}`);
  }
  return { set, gone, trackers: next };
}

// A journal line as a record {at, set, gone}, or null when it cannot be read whole.
function journalEntry(line) {
  let entry;
  try {
    entry = JSON.parse(line);
    if (!entry || typeof entry !== "object" || !Number.isInteger(entry.at)) return null;
    const set = entry.set ?? {};
    const gone = entry.gone ?? [];
    if (typeof set !== "object" || Array.isArray(set) || !Array.isArray(gone)) return null;
    for (const text of Object.values(set)) JSON.parse(text);
    if (gone.some((key) => typeof key !== "string")) return null;
    return { at: entry.at, set, gone };
  } catch {
    return null;
  }
}

// A list kept in pieces may come as one field (from an older server): the one replaces the other.
function setSection(sections, key, text) {
  const field = key.startsWith("=") ? key.slice(1) : key.slice(0, key.indexOf("/"));
  if (PIECED.has(field)) {
    if (!key.startsWith("=")) sections.delete(`=${field}`);
    else {
      for (const other of [...sections.keys()]) if (other.startsWith(`${field}/`)) sections.delete(other);
    }
  }
  sections.set(key, text);
}

// The state file's record with the journal's lines after it put in: {state, lines, damaged, torn}.
// A last line cut short (`torn`, no newline after it) is a save that was never answered. Any other
// line that cannot be read is `damaged` (its numbers, from 1): the lines after it are put in all
// the same, unless `upToDamage`.
function withJournal(state, journalText, { upToDamage = false } = {}) {
  const sections = sectionsOf(state);
  const since = Number.isInteger(state.journal) ? state.journal : 0;
  const raw = Array.isArray(journalText) ? journalText : journalText.split("\n");
  let lines = 0;
  let torn = false;
  const damaged = [];
  for (let i = 0; i < raw.length; i++) {
    if (!raw[i]) continue;
    const entry = journalEntry(raw[i]);
    if (!entry) {
      if (i === raw.length - 1) torn = true;
      else damaged.push(i + 1);
      if (torn || upToDamage) break;
      continue;
    }
    if (entry.at <= since) continue;
    for (const [key, text] of Object.entries(entry.set)) setSection(sections, key, text);
    for (const key of entry.gone) sections.delete(key);
    lines += 1;
  }
  return { state: stateOf(sections), lines, damaged, torn };
}

// Puts a snapshot (its text, or the record) back into a fresh server. Throws on anything it cannot read.
export function restore(server, text, { roomPicture } = {}) {
  const state = typeof text === "string" ? JSON.parse(text) : text;
  if (!state || typeof state !== "object" || state.format !== FORMAT || !Array.isArray(state.accounts)) {
    throw new Error("it is not a state file of this server");
  }
  const byNumber = new Map();
  const pictures = new Map();
  const decode = decoder({
    account: (number) => {
      const account = byNumber.get(number);
      if (!account) throw new Error(`it names account ${number}, which it does not hold`);
      return account;
    },
    picture: (id) => {
      const record = pictures.get(id);
      if (!record) throw new Error(`it names picture ${id}, which it does not hold`);
      return record;
    },
  });
  // Pictures first (accounts' wardrobes name them), then accounts (rooms and chats name them).
  for (const raw of state.media ?? []) {
    const record = decode(raw);
    pictures.set(record.id, record);
  }
  const accounts = new Map();
  for (const raw of state.accounts) {
    const account = decode(raw);
    if (typeof account.name !== "string" || !Number.isInteger(account.number)) throw new Error("it holds an account without a name");
    account.status = "online";
    accounts.set(account.name.trim().toLowerCase(), account);
    byNumber.set(account.number, account);
  }
  const rooms = new Map();
  for (const raw of state.rooms ?? []) {
    const room = decode(raw);
    room.occupants = new Map();
    room.picture = room.backdropMedia && roomPicture ? roomPicture(room.backdropMedia) : null;
    rooms.set(room.name.trim().toLowerCase(), room);
  }
  const optional = (value) => (value == null ? undefined : decode(value));
  const starter = optional(state.starter);
  const offers = optional(state.offers);
  const groupChats = optional(state.groupChats);
  for (const chat of groupChats?.values() ?? []) {
    chat.members = chat.members.filter(Boolean);
    chat.invited = chat.invited.filter(Boolean);
  }
  const lists = Object.fromEntries(["imHistory", "reports", "problems"].map((field) => [field, optional(state[field])]));
  const records = optional(state.gameRecords);
  // Nothing is put in place until the whole file has been read: a damaged file leaves the
  // server empty, as its message says, not half filled.
  server.accounts = accounts;
  // Numbers never go back, even where the counters were lost.
  const highest = Math.max(1000, ...byNumber.keys());
  server.nextNumber = Number.isInteger(state.nextNumber) && state.nextNumber > highest ? state.nextNumber : highest + 1;
  server.nextMessageId = Number.isInteger(state.nextMessageId) ? Math.max(server.nextMessageId, state.nextMessageId) : server.nextMessageId;
  server.peakOnline = state.peakOnline ?? 0;
  server.peakAt = state.peakAt ?? null;
  server.invites = new Set(state.invites ?? []);
  if (pictures.size) {
    server.media = pictures;
    server.previews = new Map([...pictures.values()].map((r) => [r.previewURL, r]));
  }
  if (starter) server.starter = starter;
  if (offers) server.offers = offers;
  server.rooms = rooms;
  if (groupChats) server.groupChats = groupChats;
  if (state.nextGroupChat != null) server.nextGroupChat = state.nextGroupChat;
  for (const [field, value] of Object.entries(lists)) if (value) server[field] = value;
  if (state.pushKey) server.pushKey = state.pushKey;
  if (records) server.appsState = { tickets: new Map(), challenges: new Map(), records, nextId: 1 };
}

// JSON text of `value` in pieces, as JSON.stringify would write it whole: a state past the
// engine's longest string is still written. Lists and records are cut down to this depth.
function* jsonPieces(value, depth = 6) {
  if (depth === 0 || value === null || typeof value !== "object" || typeof value.toJSON === "function") {
    yield JSON.stringify(value);
    return;
  }
  if (Array.isArray(value)) {
    yield "[";
    for (let i = 0; i < value.length; i++) {
      if (i) yield ",";
      const item = value[i];
      if (item === undefined || typeof item === "function" || typeof item === "symbol") yield "null";
      else yield* jsonPieces(item, depth - 1);
    }
    yield "]";
    return;
  }
  yield "{";
  let first = true;
  for (const [k, v] of Object.entries(value)) {
    if (v === undefined || typeof v === "function" || typeof v === "symbol") continue;
    yield `${first ? "" : ","}${JSON.stringify(k)}:`;
    first = false;
    yield* jsonPieces(v, depth - 1);
  }
  yield "}";
}

// JSON text of bytes[start, end) read back in pieces, so that a file past the engine's longest
// string is still read: a list or record longer than `piece` bytes is cut at its own commas.
function parsePieces(bytes, start = 0, end = bytes.length, piece = 64 << 20) {
  while (start < end && bytes[start] <= 0x20) start++;
  while (end > start && bytes[end - 1] <= 0x20) end--;
  const open = bytes[start];
  if (end - start <= piece || (open !== 0x5b && open !== 0x7b)) return JSON.parse(bytes.toString("utf8", start, end));
  // The items' bounds at the top level, and for a record where each key ends.
  const items = [];
  let from = start + 1;
  let colon = -1;
  let depth = 0;
  let inText = false;
  for (let i = start + 1; i < end - 1; i++) {
    const c = bytes[i];
    if (inText) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inText = false;
    } else if (c === 0x22) inText = true;
    else if (c === 0x5b || c === 0x7b) depth++;
    else if (c === 0x5d || c === 0x7d) depth--;
    else if (depth === 0 && c === 0x3a && colon < 0) colon = i;
    else if (depth === 0 && c === 0x2c) {
      items.push([from, colon, i]);
      from = i + 1;
      colon = -1;
    }
  }
  if (from < end - 1) items.push([from, colon, end - 1]);
  if (open === 0x5b) return items.map(([a, , b]) => parsePieces(bytes, a, b, piece));
  const record = {};
  for (const [a, c, b] of items) {
    if (c < 0) throw new SyntaxError("a record's field has no value");
    // Defined, not assigned: a field named "__proto__" stays a field, as JSON.parse makes it.
    const value = parsePieces(bytes, c + 1, b, piece);
    Object.defineProperty(record, JSON.parse(bytes.toString("utf8", a, c)), { value, enumerable: true, writable: true, configurable: true });
  }
  return record;
}

let temporaries = 0;
const temporaryFor = (file) => `${file}.${process.pid}-${++temporaries}.tmp`;

// Writes `text` (or its pieces, in order) as `file` so that a reader finds either the old file or
// the new one, whole. `disk`: the file calls to write with (tests give failing ones). Returns the
// bytes written.
export function writeAtomically(file, text, disk = fs) {
  const temporary = temporaryFor(file);
  const fd = disk.openSync(temporary, "w", 0o600);
  let bytes = 0;
  try {
    try {
      // writeFileSync on a descriptor goes on after a short write; a lone writeSync would not,
      // and a cut-short file would then be renamed over the good one.
      const put = (chunk) => {
        disk.writeFileSync(fd, chunk);
        bytes += Buffer.byteLength(chunk);
      };
      if (typeof text === "string") put(text);
      else {
        // Pieces gathered into writes of about a megabyte.
        let batch = [];
        let size = 0;
        for (const piece of text) {
          batch.push(piece);
          size += piece.length;
          if (size >= 1 << 20) {
            put(batch.join(""));
            batch = [];
            size = 0;
          }
        }
        if (batch.length) put(batch.join(""));
      }
      disk.fsyncSync(fd);
    } finally {
      disk.closeSync(fd);
    }
    disk.renameSync(temporary, file);
  } catch (error) {
    // A save that failed leaves nothing behind (a disk filling up would only fill faster).
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  syncFolder(path.dirname(file), disk);
  return bytes;
}

// A file made or renamed in `folder` is there after a crash only once the folder is synced.
function syncFolder(folder, disk = fs) {
  const fd = disk.openSync(folder, "r");
  try {
    disk.fsyncSync(fd);
  } finally {
    disk.closeSync(fd);
  }
}

const stampNow = () => new Date().toISOString().replace(/[:.]/g, "-");

// Opened for appending only: after a failed write the file is cut back to its last whole line,
// and the next line still goes at its end.
const APPEND = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_APPEND;

// Keeps `server` in `folder`: loads what is there, then saves after each change.
export class ServerStore {
  constructor(server, folder, { roomPicture, log = (line) => console.error(line), disk = fs, pieceBytes = 64 << 20 } = {}) {
    this.server = server;
    this.folder = folder;
    this.file = path.join(folder, STATE_FILE);
    this.journalFile = path.join(folder, JOURNAL_FILE);
    this.roomPicture = roomPicture;
    this.disk = disk;
    // Files longer than this are read in pieces.
    this.pieceBytes = pieceBytes;
    // The journal open for appending (null: the next save writes the state file whole), the bytes
    // of its whole lines, the size of the state file, and the number of the last write.
    this.journal = null;
    this.journalBytes = 0;
    this.stateBytes = 0;
    this.writes = 0;
    // What is on disk (state file and journal): the small sections' texts, and what was written
    // of each list (see `changesOf`).
    this.written = new Map();
    this.trackers = new Map();
    this.log = log;
    // Changes counted as they are made, and how many of them are on disk.
    this.changes = 0;
    this.saved = 0;
    // [{upTo, fn}]: what waits for the first `upTo` changes to be on disk, in order.
    this.waiting = [];
    // Entries of `waiting` let go (see `drop`); whether `kept` is going through the line.
    this.dropped = 0;
    this.draining = false;
    this.soon = null;
    this.retry = null;
    // The last save failed: the server takes no new changes until one succeeds.
    this.failed = false;
    // Past this many journal bytes a fold is tried again after one failed (see `fold`).
    this.foldAfter = 0;
  }

  // Reads the state file, if any. A file that cannot be read is renamed aside and said so; so is a
  // journal with a line that cannot be read. A state that cannot be written back (a full disk) is
  // said so, left as it is on disk, and tried again.
  load() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    for (const name of fs.readdirSync(this.folder)) {
      // What a save cut short left behind (gone with the next save where the disk refuses now).
      if (!name.startsWith(`${STATE_FILE}.`) || !name.endsWith(".tmp")) continue;
      try {
        fs.rmSync(path.join(this.folder, name), { force: true });
      } catch {
        // A disk that takes no change now: the next save that succeeds clears it.
      }
    }
    // Read as bytes: either file may be longer than the engine's longest string.
    const read = (file) => {
      try {
        return fs.readFileSync(file);
      } catch (error) {
        if (error.code === "ENOENT") return null;
        throw error;
      }
    };
    const text = read(this.file);
    const bytes = read(this.journalFile);
    // The journal's lines, each one string (a line is one save's changes).
    let journal = bytes;
    if (bytes !== null) {
      if (bytes.length <= this.pieceBytes) journal = bytes.toString("utf8");
      else {
        journal = [];
        for (let from = 0; from <= bytes.length; ) {
          const end = bytes.indexOf(0x0a, from);
          journal.push(bytes.toString("utf8", from, end < 0 ? bytes.length : end));
          from = end < 0 ? bytes.length + 1 : end + 1;
        }
      }
    }
    // A journal goes with the state file it follows: without one it is left over, and goes.
    if (text === null) {
      if (journal !== null) fs.rmSync(this.journalFile, { force: true });
      return false;
    }
    const stamp = stampNow();
    let merged = null;
    try {
      const state = parsePieces(text, 0, text.length, this.pieceBytes);
      this.writes = Number.isInteger(state.journal) ? state.journal : 0;
      if (!journal) restore(this.server, state, { roomPicture: this.roomPicture });
      else {
        merged = withJournal(state, journal);
        try {
          restore(this.server, merged.state, { roomPicture: this.roomPicture });
        } catch (error) {
          // What follows a damaged line may name what the line made: then only what comes before it.
          if (!merged.damaged.length) throw error;
          merged = { ...withJournal(state, journal, { upToDamage: true }), dropped: error.message };
          restore(this.server, merged.state, { roomPicture: this.roomPicture });
        }
      }
    } catch (error) {
      const aside = `${this.file}.damaged-${stamp}`;
      fs.renameSync(this.file, aside);
      if (journal !== null) fs.renameSync(this.journalFile, `${this.journalFile}.damaged-${stamp}`);
      this.log(`kindrell-server: ${this.file} could not be read (${error.message}); it was set aside as ${aside} and the server starts empty.`);
      return false;
    }
    if (merged?.damaged.length) this.keepDamagedJournal(merged, stamp);
    this.stateBytes = text.length;
    // A journal is folded in at once, so that the state file holds everything again; without
    // one, changes go to a journal at once, and the first of them costs no whole write.
    try {
      if (journal) this.writeWhole();
      else this.startJournal();
    } catch (error) {
      this.closeJournal();
      this.failing(error, `${this.file}${journal ? ` and ${this.journalFile}` : ""} stay as they are`);
    }
    return true;
  }

  // Opens an empty journal after a state file that holds everything.
  startJournal() {
    const fd = this.disk.openSync(this.journalFile, APPEND, 0o600);
    this.journal = fd;
    this.disk.ftruncateSync(fd, 0);
    this.disk.fsyncSync(fd);
    syncFolder(this.folder, this.disk);
    this.journalBytes = 0;
    this.remember(partsOf(this.server, encoder(this.server)));
  }

  // What is on disk now is the server as it is: `parts` of it.
  remember(parts) {
    this.written = parts.small;
    this.trackers = new Map([...parts.lists].map(([prefix, list]) => [prefix, tracked(list)]));
  }

  // A journal with lines that cannot be read is kept beside itself as it was, and said so.
  keepDamagedJournal({ damaged, lines, dropped }, stamp) {
    const aside = `${this.journalFile}.damaged-${stamp}`;
    // A second name for the same file needs no space; the journal itself is only ever replaced.
    try {
      fs.linkSync(this.journalFile, aside);
    } catch {
      fs.copyFileSync(this.journalFile, aside);
    }
    const which = `line${damaged.length > 1 ? "s" : ""} ${damaged.join(", ")}`;
    const after = dropped
      ? `the lines after it were left out (${dropped}), and ${lines} before it were read`
      : `the ${lines} readable line${lines === 1 ? "" : "s"} around ${damaged.length > 1 ? "them" : "it"} were read`;
    this.log(`kindrell-server: ${this.journalFile} has ${which} that could not be read; ${after}; the journal as it was is kept as ${aside}.`);
  }

  // Writes the state file whole and starts an empty journal after it.
  writeWhole() {
    const disk = this.disk;
    const at = this.writes + 1;
    const record = { ...snapshotRecord(this.server), journal: at };
    const parts = partsOf(this.server, encoder(this.server));
    const bytes = writeAtomically(this.file, jsonPieces(record), disk);
    this.writes = at;
    this.stateBytes = bytes;
    this.closeJournal();
    // Replaced only now: a kill before this leaves lines the state file already holds, skipped.
    // A new file, not the old one emptied, since the old one may be kept aside under another name.
    disk.rmSync(this.journalFile, { force: true });
    const fd = disk.openSync(this.journalFile, APPEND, 0o600);
    try {
      disk.fsyncSync(fd);
      syncFolder(this.folder, disk);
    } catch (error) {
      disk.closeSync(fd);
      throw error;
    }
    this.journal = fd;
    this.journalBytes = 0;
    this.remember(parts);
  }

  // Appends what changed since the last write as one line, synced. Returns the bytes written.
  writeChanges() {
    const encode = encoder(this.server);
    const parts = partsOf(this.server, encode);
    const { set, gone, trackers } = changesOf(parts, this.written, this.trackers, encode);
    if (!gone.length && !Object.keys(set).length) return 0;
    const at = this.writes + 1;
    const line = Buffer.from(`${JSON.stringify({ at, set, gone })}\n`);
    try {
      this.disk.writeFileSync(this.journal, line);
      this.disk.fdatasyncSync(this.journal);
    } catch (error) {
      // Part of the line may be on disk: cut back to the last whole line, or, where even that
      // fails, the next save writes the state file whole instead.
      try {
        this.disk.ftruncateSync(this.journal, this.journalBytes);
      } catch {
        this.closeJournal();
      }
      throw error;
    }
    this.writes = at;
    this.journalBytes += line.length;
    this.written = parts.small;
    this.trackers = trackers;
    return line.length;
  }

  closeJournal() {
    if (this.journal === null) return;
    try {
      fs.closeSync(this.journal);
    } catch {
      // Closing fails only for a descriptor already gone.
    }
    this.journal = null;
  }

  // Whether a change is not on disk yet.
  get pending() {
    return this.saved < this.changes;
  }

  // Something changed: it goes into the next save.
  touch() {
    this.changes += 1;
    this.schedule();
  }

  // Runs `fn` once every change made so far is on disk: at once when there is none waiting.
  // Returns its entry in the line while it waits (null when it ran), for `drop`.
  afterSave(fn) {
    if (!this.pending && !this.waiting.length) {
      fn();
      return null;
    }
    const entry = { upTo: this.changes, fn };
    this.waiting.push(entry);
    return entry;
  }

  // What waits will never be wanted (a frame for a socket that closed): it is let go now, and the
  // line compacted once mostly such entries, so that none is kept until the disk is back.
  drop(entry) {
    if (!entry?.fn) return;
    entry.fn = null;
    this.dropped += 1;
    if (!this.draining && this.dropped > 64 && this.dropped * 2 > this.waiting.length) {
      this.waiting = this.waiting.filter((e) => e.fn);
      this.dropped = 0;
    }
  }

  // A save starts once the frames that came in this turn of the event loop have made their
  // changes, unless a failed one waits to be tried again.
  schedule() {
    if (this.soon || this.retry) return;
    this.soon = setImmediate(() => {
      this.soon = null;
      this.save();
    });
  }

  // Written on the event loop itself, so that a save never waits behind password hashes on the
  // worker threads while every answer waits for it.
  save() {
    clearImmediate(this.soon);
    this.soon = null;
    const upTo = this.changes;
    try {
      if (this.journal === null) this.writeWhole();
      else if (this.journalBytes > Math.max(JOURNAL_LIMIT, this.stateBytes, this.foldAfter)) this.fold();
      else this.writeChanges();
    } catch (error) {
      this.failing(error, "what waits for it is held until a save succeeds");
      return false;
    }
    this.kept(upTo);
    // Changes made by what was let go come with the next save.
    if (this.pending) this.schedule();
    return true;
  }

  // Folds the journal into the state file. Where that fails and the journal is still open (the
  // state could not be written whole: too large, a write refused), the changes go to the journal
  // as ever, so one kind of failure never refuses every change; folding is tried again once the
  // journal has grown as much again.
  fold() {
    try {
      this.writeWhole();
      this.foldAfter = 0;
    } catch (error) {
      if (this.journal === null) throw error;
      if (!this.foldAfter) this.log(`kindrell-server: could not write ${this.file} whole (${error.message}); changes go on to ${this.journalFile}.`);
      this.foldAfter = this.journalBytes * 2;
      this.writeChanges();
    }
  }

  // A save failed: said once per run of failures, in one line, and tried again. The last good
  // files stay in place and what waits for the save goes on waiting, since it is not kept yet.
  failing(error, what) {
    if (!this.failed) this.log(`kindrell-server: could not save to ${this.file}: ${error.message}; ${what}, and changes are refused meanwhile.`);
    this.failed = true;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.save();
    }, RETRY_MS);
  }

  // The first `upTo` changes are on disk: what waited for them goes.
  kept(upTo) {
    this.saved = Math.max(this.saved, upTo);
    if (this.failed) this.log(`kindrell-server: saved to ${this.file} again.`);
    this.failed = false;
    // What runs may add to the line (taken in this same pass when it waits for nothing more) but
    // never starts another pass; the line is cut once at the end, in time linear in its length.
    if (this.draining) return;
    this.draining = true;
    let done = 0;
    try {
      while (done < this.waiting.length && this.waiting[done].upTo <= this.saved) {
        const entry = this.waiting[done++];
        const { fn } = entry;
        entry.fn = null;
        if (!fn) {
          this.dropped -= 1;
          continue;
        }
        try {
          fn();
        } catch (error) {
          this.log(`kindrell-server: after a save: ${error.stack ?? error}`);
        }
      }
    } finally {
      this.waiting.splice(0, done);
      this.draining = false;
    }
  }

  // Saves now if anything waits to be saved, the journal folded into the state file; for stopping.
  flush() {
    if (this.pending || this.waiting.length || this.journalBytes || this.failed) {
      this.closeJournal();
      this.save();
    }
    clearTimeout(this.retry);
    this.retry = null;
  }
}
