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
// room and group chat, the IM history, each account's waiting IMs and each chat's messages in
// pieces of a few dozen, and every other field whole.
// A save appends the sections that changed (and the keys of those gone) as one line, synced; the
// state file itself is written whole only now and then, when the journal has grown, and at start
// and stop. Each line and the state file carry a number that only grows, so lines the state file
// already holds are skipped.

const HISTORY_PIECE = 32;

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
    else if (field === "imHistory" && Array.isArray(value)) setPieces(sections, "imHistory", value);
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
  const history = [];
  const chats = [];
  // "<kind>/<owner>/<piece>" -> the pieces of each owner's list.
  const pieces = { offline: new Map(), chatMessages: new Map() };
  for (const [key, text] of sections) {
    if (key === "groupChats") continue;
    const value = JSON.parse(text);
    const kind = key.startsWith("=") ? "=" : key.slice(0, key.indexOf("/"));
    if (kind === "=") state[key.slice(1)] = value;
    else if (kind === "accounts" || kind === "media" || kind === "rooms") state[kind].push(value);
    else if (kind === "imHistory") history[Number(key.slice(kind.length + 1))] = value;
    else if (kind === "offline" || kind === "chatMessages") {
      const owner = key.slice(kind.length + 1, key.lastIndexOf("/"));
      if (!pieces[kind].has(owner)) pieces[kind].set(owner, []);
      pieces[kind].get(owner)[Number(key.slice(key.lastIndexOf("/") + 1))] = value;
    } else if (kind === "groupChats") chats.push(value);
    else throw new Error(`it holds a section ${key} it does not know`);
  }
  for (const account of state.accounts) account.offline = (pieces.offline.get(String(account.number)) ?? []).flat();
  for (const [id, chat] of chats) chat.messages = (pieces.chatMessages.get(String(id)) ?? []).flat();
  if (history.length) state.imHistory = history.flat();
  if (sections.has("groupChats")) state.groupChats = { $: "m", v: chats };
  return state;
}

// The state file's record with the journal's lines after it put in: {state, lines, torn}.
function withJournal(state, journalText) {
  const sections = sectionsOf(state);
  const since = Number.isInteger(state.journal) ? state.journal : 0;
  let lines = 0;
  let torn = false;
  for (const line of journalText.split("\n")) {
    if (!line) continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch {
      // The last line of a save cut short; it was never answered, and nothing follows it.
      torn = true;
      break;
    }
    if (!Number.isInteger(entry.at) || entry.at <= since) continue;
    for (const [key, text] of Object.entries(entry.set ?? {})) sections.set(key, text);
    for (const key of entry.gone ?? []) sections.delete(key);
    lines += 1;
  }
  return { state: stateOf(sections), lines, torn };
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

let temporaries = 0;
const temporaryFor = (file) => `${file}.${process.pid}-${++temporaries}.tmp`;

// Writes `text` as `file` so that a reader finds either the old file or the new one, whole.
export function writeAtomically(file, text) {
  const temporary = temporaryFor(file);
  const fd = fs.openSync(temporary, "w", 0o600);
  try {
    try {
      // writeFileSync on a descriptor goes on after a short write; a lone writeSync would not,
      // and a cut-short file would then be renamed over the good one.
      fs.writeFileSync(fd, text);
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, file);
  } catch (error) {
    // A save that failed leaves nothing behind (a disk filling up would only fill faster).
    fs.rmSync(temporary, { force: true });
    throw error;
  }
  syncFolder(path.dirname(file));
}

// A file made or renamed in `folder` is there after a crash only once the folder is synced.
function syncFolder(folder) {
  const fd = fs.openSync(folder, "r");
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Keeps `server` in `folder`: loads what is there, then saves after each change.
export class ServerStore {
  constructor(server, folder, { roomPicture, log = (line) => console.error(line) } = {}) {
    this.server = server;
    this.folder = folder;
    this.file = path.join(folder, STATE_FILE);
    this.journalFile = path.join(folder, JOURNAL_FILE);
    this.roomPicture = roomPicture;
    // The journal open for appending (null: the next save writes the state file whole), how much
    // it holds, the sections on disk (state file and journal), and the number of the last write.
    this.journal = null;
    this.journalBytes = 0;
    this.stateBytes = 0;
    this.written = new Map();
    this.writes = 0;
    this.log = log;
    // Changes counted as they are made, and how many of them are on disk.
    this.changes = 0;
    this.saved = 0;
    // [{upTo, fn}]: what waits for the first `upTo` changes to be on disk, in order.
    this.waiting = [];
    this.soon = null;
    this.retry = null;
    this.failed = false;
  }

  // Reads the state file, if any. A file that cannot be read is renamed aside and said so.
  load() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    for (const name of fs.readdirSync(this.folder)) {
      // What a save cut short left behind.
      if (name.startsWith(`${STATE_FILE}.`) && name.endsWith(".tmp")) fs.rmSync(path.join(this.folder, name), { force: true });
    }
    const read = (file) => {
      try {
        return fs.readFileSync(file, "utf8");
      } catch (error) {
        if (error.code === "ENOENT") return null;
        throw error;
      }
    };
    const text = read(this.file);
    const journal = read(this.journalFile);
    // A journal goes with the state file it follows: without one it is left over, and goes.
    if (text === null) {
      if (journal !== null) fs.rmSync(this.journalFile, { force: true });
      return false;
    }
    let stateRecord;
    try {
      const state = JSON.parse(text);
      stateRecord = journal ? withJournal(state, journal).state : state;
      this.writes = Number.isInteger(state.journal) ? state.journal : 0;
      restore(this.server, stateRecord, { roomPicture: this.roomPicture });
    } catch (error) {
      const stamp = new Date().toISOString().replace(/[:.]/g, "-");
      const aside = `${this.file}.damaged-${stamp}`;
      fs.renameSync(this.file, aside);
      if (journal !== null) fs.renameSync(this.journalFile, `${this.journalFile}.damaged-${stamp}`);
      this.log(`kindrell-server: ${this.file} could not be read (${error.message}); it was set aside as ${aside} and the server starts empty.`);
      return false;
    }
    // The journal is folded in at once: the state file holds everything again.
    if (journal) this.writeWhole(stateRecord);
    return true;
  }

  // Writes the state file whole and starts an empty journal after it.
  writeWhole(state) {
    const at = this.writes + 1;
    const text = JSON.stringify({ ...state, journal: at });
    writeAtomically(this.file, text);
    this.writes = at;
    this.stateBytes = text.length;
    this.closeJournal();
    // Emptied only now: a kill before this leaves lines the state file already holds, skipped.
    const fd = fs.openSync(this.journalFile, "w", 0o600);
    try {
      fs.fsyncSync(fd);
      syncFolder(this.folder);
    } catch (error) {
      fs.closeSync(fd);
      throw error;
    }
    this.journal = fd;
    this.journalBytes = 0;
    this.written = sectionsOf(state);
  }

  // Appends what changed since the last write as one line, synced.
  writeChanges(state) {
    const sections = sectionsOf(state);
    const set = {};
    let changed = false;
    for (const [key, text] of sections) {
      if (this.written.get(key) !== text) {
        set[key] = text;
        changed = true;
      }
    }
    const gone = [...this.written.keys()].filter((key) => !sections.has(key));
    if (!changed && !gone.length) return;
    const at = this.writes + 1;
    const line = `${JSON.stringify({ at, set, gone })}\n`;
    try {
      fs.writeFileSync(this.journal, line);
      fs.fdatasyncSync(this.journal);
    } catch (error) {
      // Part of a line may be on disk: the next save writes the state file whole instead.
      this.closeJournal();
      throw error;
    }
    this.writes = at;
    this.journalBytes += line.length;
    this.written = sections;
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
  afterSave(fn) {
    if (!this.pending && !this.waiting.length) fn();
    else this.waiting.push({ upTo: this.changes, fn });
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
      const state = snapshotRecord(this.server);
      if (this.journal === null || this.journalBytes > Math.max(JOURNAL_LIMIT, this.stateBytes)) this.writeWhole(state);
      else this.writeChanges(state);
    } catch (error) {
      // Loud, once per run of failures; the last good file stays in place and what waits for
      // the save goes on waiting, since it is not kept yet.
      if (!this.failed) this.log(`kindrell-server: could not save to ${this.file}: ${error.message}`);
      this.failed = true;
      clearTimeout(this.retry);
      this.retry = setTimeout(() => {
        this.retry = null;
        this.schedule();
      }, RETRY_MS);
      return false;
    }
    this.kept(upTo);
    // Changes made by what was let go come with the next save.
    if (this.pending) this.schedule();
    return true;
  }

  // The first `upTo` changes are on disk: what waited for them goes.
  kept(upTo) {
    this.saved = Math.max(this.saved, upTo);
    if (this.failed) this.log(`kindrell-server: saved to ${this.file} again.`);
    this.failed = false;
    while (this.waiting.length && this.waiting[0].upTo <= this.saved) {
      const { fn } = this.waiting.shift();
      try {
        fn();
      } catch (error) {
        this.log(`kindrell-server: after a save: ${error.stack ?? error}`);
      }
    }
  }

  // Saves now if anything waits to be saved, the journal folded into the state file; for stopping.
  flush() {
    if (this.pending || this.waiting.length || this.journalBytes) {
      this.closeJournal();
      this.save();
    }
    clearTimeout(this.retry);
    this.retry = null;
  }
}
