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
import { performance } from "node:perf_hooks";

export const STATE_FILE = "state.json";
export const JOURNAL_FILE = "state.journal";
// The journal is folded into the state file once it holds this much, or as much as the file.
const JOURNAL_LIMIT = 4 << 20;
// A fold writes the state file in slices of this much, or this long, a turn of the event loop apart.
const FOLD_SLICE_BYTES = 1 << 20;
const FOLD_SLICE_MS = 8;
const FOLD_SYNC_BYTES = 8 << 20;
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
// room and group chat, and every other field whole; and the lists kept in order (the IM history,
// reports, the notes of problems, each account's waiting IMs, each chat's messages) as runs of
// entries, each under the key of the place in the list where it starts. A save appends the
// sections that changed (and the keys of those gone) as one line, synced; the state file itself is
// written whole only now and then, when the journal has grown, and at start and stop. Each line and
// the state file carry a number that grows by one a line, so lines the state file already holds
// are skipped, and a line out of its place is damage.
//
// A save walks the small records, but not the lists: what it wrote of each list is remembered
// (the list, its length, its first and last entry, the place of its first entry and its last run),
// and a list that was only added to since gets what was added: its last run written again longer
// while that is small (so that a line lost costs no entry a later line holds), or a run of its
// own. One that lost entries at its head (a list kept to its newest few hundred) says where it
// starts now. Entries of these lists are never changed in place: a list is added to, loses
// entries at its head, or is replaced (a new array, or one whose last written entry is gone), and
// is then written again after its old end, its start moved there. So a place's entry never
// changes, and runs that overlap agree; places only grow until the state file is written whole
// with an empty journal after it.
//
// Keys: "=<field>" a field whole; "accounts/<number>", "media/<id>", "rooms/<name>",
// "groupChats/<id>" a record; "groupChats" the mark that chats are kept one by one; and for a list
// <list> ("imHistory", "reports", "problems", "offline/<number>" or "chatMessages/<chat>"):
// "<list>/<i>" the run from place 32·i, "<list>/@<n>" the run from place n (n not a multiple of
// 32), "<list>/from" the place the list starts at (0 if missing). Runs wholly before the start are
// left over from before it and not read; a list goes with its owner, and with its field set whole.

// A run holds at most this many entries; the last one written is written again longer while it
// holds less than this many bytes.
const RUN = 32;
const RUN_BYTES = 2048;
// Top-level fields kept as lists in runs.
const PIECED = new Set(["imHistory", "reports", "problems"]);
// Lists kept per owner: an account's waiting IMs, a chat's messages.
const OWNED = { offline: "accounts", chatMessages: "groupChats" };
// Fields a journal line may set whole.
const FIELDS = new Set([
  "format", "nextNumber", "nextMessageId", "peakOnline", "peakAt", "invites", "starter", "offers", "groupChats", "nextGroupChat",
  ...PIECED, "pushKey", "gameRecords",
]);
const RECORDS = new Set(["accounts", "media", "rooms", "groupChats"]);
const PLACE = /^(0|[1-9]\d*)$/;

const runKey = (list, start) => (start % RUN === 0 ? `${list}/${start / RUN}` : `${list}/@${start}`);

// What a section's key names: {kind: "=", field} | {kind: "mark"} | {kind: <record kind>, id} |
// {kind: "run", list, start} | {kind: "from", list}; null for a key of no section.
function keyOf(key) {
  if (key.startsWith("=")) return { kind: "=", field: key.slice(1) };
  if (key === "groupChats") return { kind: "mark" };
  const slash = key.indexOf("/");
  if (slash < 1) return null;
  const kind = key.slice(0, slash);
  if (RECORDS.has(kind)) return { kind, id: key.slice(slash + 1) };
  let list = kind;
  if (Object.hasOwn(OWNED, kind)) {
    list = key.slice(0, key.lastIndexOf("/"));
    if (list.length <= slash + 1) return null;
  } else if (!PIECED.has(kind)) return null;
  const part = key.slice(list.length + 1);
  if (part === "from") return { kind: "from", list };
  const place = part.startsWith("@") ? part.slice(1) : part;
  if (!PLACE.test(place)) return null;
  const start = part.startsWith("@") ? Number(place) : Number(place) * RUN;
  return Number.isSafeInteger(start) ? { kind: "run", list, start } : null;
}

// The owner's key of an owned list ("offline/1001" -> "accounts/1001"), null for a top-level one.
function ownerOf(list) {
  const slash = list.indexOf("/");
  return slash < 0 ? null : `${OWNED[list.slice(0, slash)]}/${list.slice(slash + 1)}`;
}

// A list as runs of RUN entries from `from` on.
function setPieces(sections, prefix, list, from = 0) {
  if (from) sections.set(`${prefix}/from`, String(from));
  for (let i = 0; i < list.length; i += RUN) sections.set(runKey(prefix, from + i), JSON.stringify(list.slice(i, i + RUN)));
}

// A state record (a state file's) as sections. Its lists start where `listStarts` says (a state
// file written while the journal went on has the places the journal's lines count from).
function sectionsOf(state) {
  const sections = new Map();
  const starts = state.listStarts && typeof state.listStarts === "object" ? state.listStarts : {};
  const from = (list) => (Number.isSafeInteger(starts[list]) && starts[list] > 0 ? starts[list] : 0);
  for (const [field, value] of Object.entries(state)) {
    if (field === "accounts") {
      for (const { offline, ...a } of value) {
        sections.set(`accounts/${a.number}`, JSON.stringify(a));
        setPieces(sections, `offline/${a.number}`, offline ?? [], from(`offline/${a.number}`));
      }
    } else if (field === "media") for (const m of value) sections.set(`media/${m.id}`, JSON.stringify(m));
    else if (field === "rooms") for (const r of value) sections.set(`rooms/${String(r.name).trim().toLowerCase()}`, JSON.stringify(r));
    else if (PIECED.has(field) && Array.isArray(value)) setPieces(sections, field, value, from(field));
    else if (field === "groupChats" && value?.$ === "m") {
      sections.set("groupChats", "[]");
      for (const [id, { messages, ...chat }] of value.v) {
        sections.set(`groupChats/${id}`, JSON.stringify([id, chat]));
        setPieces(sections, `chatMessages/${id}`, messages ?? [], from(`chatMessages/${id}`));
      }
    } else if (field !== "journal" && field !== "listStarts") sections.set(`=${field}`, JSON.stringify(value));
  }
  return sections;
}

// A list from its runs and start: the runs that reach past the start leave no gap, the first
// holding the start. Runs may overlap (a run written again longer, a state file cut otherwise):
// a place's entry never changes, so either holds it.
function joined(name, { runs, from }) {
  if (!Number.isSafeInteger(from) || from < 0) throw new Error(`its ${name} starts at ${JSON.stringify(from)}`);
  const live = [];
  for (const run of runs) {
    if (!Array.isArray(run[1]) || !run[1].length) throw new Error(`its ${name} has a run that is not a list of entries`);
    if (run[0] + run[1].length > from) live.push(run);
  }
  if (!live.length) return [];
  live.sort((a, b) => a[0] - b[0]);
  if (live[0][0] > from) throw new Error(`its ${name} has nothing from ${from} to ${live[0][0]}`);
  const out = [];
  let end = live[0][0];
  for (const [start, entries] of live) {
    if (start > end) throw new Error(`its ${name} has nothing from ${end} to ${start}`);
    for (let i = end - start; i < entries.length; i++) out.push(entries[i]);
    end = Math.max(end, start + entries.length);
  }
  return from > live[0][0] ? out.slice(from - live[0][0]) : out;
}

// Sections back into a state record. Throws on a section it does not know, a list with a gap, or
// one whose owner it does not hold.
function stateOf(sections) {
  const state = { accounts: [], media: [], rooms: [] };
  const chats = [];
  let oneByOne = false;
  const lists = new Map();
  const listOf = (name) => {
    if (!lists.has(name)) lists.set(name, { runs: [], from: 0 });
    return lists.get(name);
  };
  for (const [key, text] of sections) {
    const k = keyOf(key);
    if (!k) throw new Error(`it holds a section ${key} it does not know`);
    if (k.kind === "mark") {
      oneByOne = true;
      continue;
    }
    const value = JSON.parse(text);
    if (k.kind === "=") state[k.field] = value;
    else if (k.kind === "groupChats") chats.push(value);
    else if (k.kind === "run") listOf(k.list).runs.push([k.start, value]);
    else if (k.kind === "from") listOf(k.list).from = value;
    else state[k.kind].push(value);
  }
  const take = (name) => {
    const list = lists.get(name);
    lists.delete(name);
    return list ? joined(name, list) : [];
  };
  for (const account of state.accounts) account.offline = take(`offline/${account.number}`);
  for (const [id, chat] of chats) chat.messages = take(`chatMessages/${id}`);
  for (const name of PIECED) if (lists.has(name)) state[name] = take(name);
  for (const name of lists.keys()) throw new Error(`it holds ${name} without its owner`);
  if (oneByOne) state.groupChats = { $: "m", v: chats };
  else if (chats.length) throw new Error("it holds group chats one by one without their mark");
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

// What a save remembers of a list it wrote: `from` is the place of its first entry, `open` the
// last run it wrote ({start, count, bytes}), while that may still be written again longer.
const tracked = (list, from = 0, open = null) => ({ list, length: list.length, first: list[0], last: list.at(-1), from, open });

// How many entries `list` lost at its head since `before` was written of it (added to at its end
// or not), or -1 where it was replaced otherwise. The same array is taken at its word, entries
// being never changed in place; a new one (the list filtered) is compared with the old, where that
// is still as it was written.
function headDropped(before, list) {
  if (!before) return -1;
  const was = before.list;
  if (was === list) {
    if (!before.length || (list[0] === before.first && list.length > before.length && list[before.length - 1] === before.last)) return 0;
    for (let p = Math.min(list.length, before.length - 1) - 1; p >= 0; p--) if (list[p] === before.last) return before.length - 1 - p;
    return -1;
  }
  if (!before.length || was.length !== before.length || was[0] !== before.first || was.at(-1) !== before.last) return -1;
  for (let p = Math.min(list.length, before.length) - 1; p >= 0; p--) {
    if (list[p] !== before.last) continue;
    const dropped = before.length - 1 - p;
    for (let i = 0; i < p; i++) if (list[i] !== was[dropped + i]) return -1;
    return dropped;
  }
  return -1;
}

// The sections that changed since `written` and `trackers` (what the last write left on disk):
// {set, gone, trackers} with the trackers as they are once this is written.
function changesOf(parts, written, trackers, encode) {
  const set = {};
  const gone = [];
  for (const [key, text] of parts.small) if (written.get(key) !== text) set[key] = text;
  for (const key of written.keys()) if (!parts.small.has(key)) gone.push(key);
  const next = new Map();
  const entryText = (entry) => JSON.stringify(encode(entry) ?? null);
  for (const [prefix, list] of parts.lists) {
    const before = trackers.get(prefix);
    if (before?.list === list && list.length === before.length && (!list.length || (list[0] === before.first && list.at(-1) === before.last))) {
      next.set(prefix, before);
      continue;
    }
    const dropped = headDropped(before, list);
    // Replaced: written again after its old end, its start moved there.
    let from = before ? before.from + before.length : 0;
    let added = list.length;
    let open = null;
    if (dropped >= 0) {
      from = before.from + dropped;
      added = list.length - (before.length - dropped);
      open = before.open;
    }
    if (before && from !== before.from) set[`${prefix}/from`] = String(from);
    if (added > 0) {
      const first = list.length - added;
      const texts = list.slice(first).map(entryText);
      let start = from + first;
      let run = [];
      let bytes = 0;
      if (open && open.start >= from && open.count < RUN && open.bytes + texts[0].length <= RUN_BYTES) {
        // The last run written is still small: it is written again with what follows, so that a
        // line lost costs no entry a later line holds.
        run = list.slice(open.start - from, first).map(entryText);
        ({ start, bytes } = open);
      }
      for (const text of texts) {
        if (run.length && (run.length >= RUN || bytes + text.length > RUN_BYTES)) {
          set[runKey(prefix, start)] = `[${run.join(",")}]`;
          start += run.length;
          run = [];
          bytes = 0;
        }
        run.push(text);
        bytes += text.length + 1;
      }
      set[runKey(prefix, start)] = `[${run.join(",")}]`;
      open = { start, count: run.length, bytes };
    }
    next.set(prefix, tracked(list, from, open));
  }
  // A list gone with its owner, or with its field now set whole, leaves nothing to write.
  return { set, gone, trackers: next };
}

// A journal line as a record {at, set, values, gone, fields} (`values`: each set section's text
// read), or null when it cannot be read whole.
function journalEntry(line) {
  try {
    const entry = JSON.parse(line);
    if (!entry || typeof entry !== "object" || Array.isArray(entry) || !Number.isSafeInteger(entry.at)) return null;
    const set = entry.set ?? {};
    const gone = entry.gone ?? [];
    if (typeof set !== "object" || Array.isArray(set) || !Array.isArray(gone)) return null;
    if (gone.some((key) => typeof key !== "string")) return null;
    const values = new Map();
    for (const [key, text] of Object.entries(set)) {
      if (typeof text !== "string") return null;
      values.set(key, JSON.parse(text));
    }
    return { at: entry.at, set, values, gone, fields: Object.keys(entry) };
  } catch {
    return null;
  }
}

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const nameKey = (name) => name.trim().toLowerCase();

// Why a section's value cannot be what its key says, or null. `has(key)`: whether a section is
// there once the line is in.
function misfitValue(key, k, value, has) {
  switch (k.kind) {
    case "=":
      if (!FIELDS.has(k.field)) return "a field it does not keep";
      return k.field === "format" && value !== FORMAT ? `format ${JSON.stringify(value)}` : null;
    case "mark":
      return Array.isArray(value) && !value.length ? null : "not the mark it should be";
    case "accounts":
      return isRecord(value) && Number.isSafeInteger(value.number) && String(value.number) === k.id && typeof value.name === "string" ? null : "not that account";
    case "media":
      return isRecord(value) && String(value.id) === k.id ? null : "not that picture";
    case "rooms":
      return isRecord(value) && typeof value.name === "string" && nameKey(value.name) === k.id ? null : "not that room";
    case "groupChats":
      return Array.isArray(value) && value.length === 2 && String(value[0]) === k.id && isRecord(value[1]) ? null : "not that chat";
    case "from":
    case "run": {
      if (k.kind === "from" ? !Number.isSafeInteger(value) || value < 0 : !Array.isArray(value) || !value.length || runKey(k.list, k.start) !== key) {
        return k.kind === "from" ? "not a place in a list" : "not a run of entries";
      }
      const owner = ownerOf(k.list);
      return owner && !has(owner) ? `kept for ${owner}, which it does not hold` : null;
    }
    default:
      return "a section it does not know";
  }
}

// The first account or picture a value names that is not there once the line is in (as the
// state's reader would decode it), or a kind of value it does not know; null when none.
function unnamed(value, has) {
  if (value === null || typeof value !== "object") return null;
  if (Array.isArray(value)) {
    for (const item of value) {
      const found = unnamed(item, has);
      if (found) return found;
    }
    return null;
  }
  if (Object.hasOwn(value, "$")) {
    switch (value.$) {
      case "b":
        return null;
      case "a":
        return has(`accounts/${value.v}`) ? null : `it names account ${value.v}, which it does not hold`;
      case "p":
        return has(`media/${value.v}`) ? null : `it names picture ${value.v}, which it does not hold`;
      case "m":
      case "s":
        return Array.isArray(value.v) ? unnamed(value.v, has) : `it holds a ${value.$ === "m" ? "map" : "set"} that is not a list`;
      case "o":
        return isRecord(value.v) ? unnamed(Object.values(value.v), has) : "it holds a record that is not one";
      default:
        return `it holds a value of a kind it does not know (${JSON.stringify(value.$)})`;
    }
  }
  for (const item of Object.values(value)) {
    const found = unnamed(item, has);
    if (found) return found;
  }
  return null;
}

// The sections being replayed, with what a line is checked against: who holds which name, and the
// keys of each list (a list goes with its owner, or with its field set whole).
class Replayed {
  constructor(state) {
    this.sections = sectionsOf(state);
    this.names = new Map();
    this.numbers = new Map();
    this.lists = new Map();
    for (const a of Array.isArray(state.accounts) ? state.accounts : []) {
      if (typeof a?.name === "string") this.named(String(a.number), nameKey(a.name));
    }
    for (const key of this.sections.keys()) this.listed(key);
  }

  named(id, name) {
    const old = this.numbers.get(id);
    if (old !== undefined && this.names.get(old) === id) this.names.delete(old);
    this.numbers.delete(id);
    if (name !== null) {
      this.names.set(name, id);
      this.numbers.set(id, name);
    }
  }

  listed(key) {
    const k = keyOf(key);
    if (k?.kind !== "run" && k?.kind !== "from") return;
    if (!this.lists.has(k.list)) this.lists.set(k.list, new Set());
    this.lists.get(k.list).add(key);
  }

  drop(key) {
    this.sections.delete(key);
    const k = keyOf(key);
    if (k?.kind === "run" || k?.kind === "from") this.lists.get(k.list)?.delete(key);
  }

  dropList(list) {
    for (const key of this.lists.get(list) ?? []) this.sections.delete(key);
    this.lists.delete(list);
  }

  // Why `entry` does not fit what comes before it, or null.
  misfit({ set, values, gone, fields }) {
    if (fields.length !== 3 || !["at", "set", "gone"].every((field) => fields.includes(field))) return `it has the fields ${fields.join(", ")}`;
    const sections = this.sections;
    const going = new Set(gone);
    const has = (key) => Object.hasOwn(set, key) || (sections.has(key) && !going.has(key));
    for (const key of gone) {
      if (!keyOf(key)) return `it removes ${key}, a section it does not know`;
      if (!sections.has(key)) return `it removes ${key}, which it does not hold`;
      if (Object.hasOwn(set, key)) return `it both sets and removes ${key}`;
    }
    const renamed = new Map();
    for (const key of gone) if (keyOf(key).kind === "accounts") renamed.set(keyOf(key).id, null);
    for (const [key, value] of values) {
      const k = keyOf(key);
      const wrong = k ? misfitValue(key, k, value, has) : "a section it does not know";
      if (wrong) return `its ${key} is ${wrong}`;
      const found = unnamed(value, has);
      if (found) return found;
      if (k.kind === "accounts") renamed.set(k.id, nameKey(value.name));
    }
    // No two accounts under one name.
    const taken = new Map();
    for (const [id, name] of renamed) {
      if (name === null) continue;
      const holder = this.names.get(name);
      if (taken.has(name) || (holder !== undefined && holder !== id && !renamed.has(holder))) return `it gives account ${id} the name of another`;
      taken.set(name, id);
    }
    return null;
  }

  put({ set, values, gone }) {
    for (const [key, text] of Object.entries(set)) {
      const k = keyOf(key);
      // A list kept in runs may come as one field (from an older server): the one replaces the other.
      if (k.kind === "=" && PIECED.has(k.field)) this.dropList(k.field);
      if (k.kind === "run" || k.kind === "from") {
        if (PIECED.has(k.list)) this.sections.delete(`=${k.list}`);
        this.listed(key);
      }
      if (k.kind === "accounts") this.named(k.id, nameKey(values.get(key).name));
      this.sections.set(key, text);
    }
    for (const key of gone) {
      const k = keyOf(key);
      this.drop(key);
      if (k.kind === "accounts") {
        this.named(k.id, null);
        this.dropList(`offline/${k.id}`);
      } else if (k.kind === "groupChats") this.dropList(`chatMessages/${k.id}`);
    }
  }
}

// The state file's record with the journal's lines after it put in, each checked first against
// what comes before it; lines from number `until` on are not looked at. Returns {sections,
// applied (the numbers of the lines put in), damaged (lines that cannot be read), torn, stop (the
// first line that reads but does not fit: {line, reason}), count (the journal's lines)}. A last
// line cut short (`torn`, no newline after it) is a save that was never answered; the lines after
// one that cannot be read are put in all the same.
function replay(state, journal, { until = Infinity } = {}) {
  const replayed = new Replayed(state);
  const since = Number.isInteger(state.journal) ? state.journal : 0;
  const raw = Array.isArray(journal) ? journal : journal.split("\n");
  const applied = [];
  const damaged = [];
  let torn = false;
  let stop = null;
  let count = 0;
  // The number the next line carries, once a line has been read; lines not read before that.
  let next = null;
  let unread = 0;
  for (let i = 0; i < raw.length; i++) {
    if (!raw[i]) continue;
    count += 1;
    const number = i + 1;
    if (stop || number >= until) continue;
    const entry = journalEntry(raw[i]);
    if (!entry) {
      if (i === raw.length - 1) torn = true;
      else damaged.push(number);
      if (next === null) unread += 1;
      else next += 1;
      continue;
    }
    if (next === null ? entry.at > since + 1 + unread : entry.at !== next) {
      stop = { line: number, reason: `it is numbered ${entry.at} where ${next ?? since + 1 + unread} comes next` };
      continue;
    }
    next = entry.at + 1;
    if (entry.at <= since) continue;
    const reason = replayed.misfit(entry);
    if (reason) {
      stop = { line: number, reason };
      continue;
    }
    replayed.put(entry);
    applied.push(number);
  }
  return { sections: replayed.sections, applied, damaged, torn, stop, count };
}

// Puts into `server` the state file's record with every line of the journal that fits what comes
// before it. A line that reads but does not fit (out of its place, a section it does not know or
// a value not of its key, something named that is not there, a name taken twice, or a state the
// server would refuse) is damage: it and what follows it are left out. After a line that cannot be
// read, what follows may name what it made: where a later one does not fit, only what comes before
// the unread line is kept. Returns the replay put in, with `cut` ({line, reason, unread}) where
// lines were left out; throws only where the state file itself cannot be put in.
function settle(server, state, journal, options) {
  const load = (replayed, into = server) => restore(into, stateOf(replayed.sections), into === server ? options : {});
  const upTo = (line) => replay(state, journal, { until: line });
  let replayed = replay(state, journal);
  let cut = replayed.stop && { ...replayed.stop, unread: false };
  if (cut && replayed.damaged.length && replayed.damaged[0] < cut.line) {
    cut = { line: replayed.damaged[0], reason: cut.reason, unread: true };
    replayed = upTo(cut.line);
  }
  let failure;
  try {
    load(replayed);
    return { ...replayed, cut };
  } catch (error) {
    failure = error;
  }
  if (!cut && replayed.damaged.length) {
    const line = replayed.damaged[0];
    replayed = upTo(line);
    try {
      load(replayed);
      return { ...replayed, cut: { line, reason: failure.message, unread: true } };
    } catch (error) {
      failure = error;
    }
  }
  // The state breaks somewhere in what is left: the first line after which it does (the state
  // file alone must hold, or it is the file that is damaged).
  const { applied } = replayed;
  const prefix = (count) => upTo(count ? applied[count - 1] + 1 : (applied[0] ?? 0));
  let kept = prefix(0);
  load(kept, {});
  let low = 0;
  let high = applied.length;
  while (high - low > 1) {
    const middle = (low + high) >> 1;
    const tried = prefix(middle);
    try {
      load(tried, {});
      low = middle;
      kept = tried;
    } catch (error) {
      high = middle;
      failure = error;
    }
  }
  load(kept);
  return { ...kept, cut: { line: applied[high - 1], reason: failure.message, unread: false } };
}

// The state file's text in pieces, from what a save wrote: the small records' texts as they are,
// each list's entries encoded as they are reached and put in their record. `lists`: each list as it
// was then; `starts`: the places the journal counts lists from, where not 0.
function* stateText(small, lists, encode, journal, starts = new Map()) {
  yield `{"journal":${journal}`;
  if (starts.size) yield `,"listStarts":${JSON.stringify(Object.fromEntries(starts))}`;
  const records = { accounts: [], media: [], rooms: [], groupChats: [] };
  for (const [key, text] of small) {
    if (key.startsWith("=")) yield `,${JSON.stringify(key.slice(1))}:${text}`;
    else if (key !== "groupChats") records[key.slice(0, key.indexOf("/"))].push([key.slice(key.indexOf("/") + 1), text]);
  }
  yield ',"accounts":[';
  for (let i = 0; i < records.accounts.length; i++) {
    const [number, text] = records.accounts[i];
    if (i) yield ",";
    yield* withList(text, "offline", lists.get(`offline/${number}`), encode);
  }
  for (const kind of ["media", "rooms"]) {
    yield `],${JSON.stringify(kind)}:[`;
    for (let i = 0; i < records[kind].length; i++) yield `${i ? "," : ""}${records[kind][i][1]}`;
  }
  yield "]";
  if (small.has("groupChats")) {
    yield ',"groupChats":{"$":"m","v":[';
    for (let i = 0; i < records.groupChats.length; i++) {
      const [id, text] = records.groupChats[i];
      const [key, chat] = JSON.parse(text);
      yield `${i ? "," : ""}[${JSON.stringify(key)},`;
      yield* withList(JSON.stringify(chat), "messages", lists.get(`chatMessages/${id}`), encode);
      yield "]";
    }
    yield "]}";
  }
  for (const name of PIECED) {
    if (!lists.has(name)) continue;
    yield `,${JSON.stringify(name)}:`;
    yield* entriesText(lists.get(name), encode);
  }
  yield "}";
}

// A record's JSON text with `field` set to `list`, in pieces.
function* withList(record, field, list = [], encode) {
  if (record.startsWith('{"$":')) {
    // A record wrapped for a "$" field of its own: rare and small, so put together whole.
    const wrapped = JSON.parse(record);
    wrapped.v[field] = list.map((entry) => encode(entry) ?? null);
    yield JSON.stringify(wrapped);
    return;
  }
  yield `${record.slice(0, -1)}${record === "{}" ? "" : ","}${JSON.stringify(field)}:`;
  yield* entriesText(list, encode);
  yield "}";
}

function* entriesText(list, encode) {
  yield "[";
  for (let i = 0; i < list.length; i++) yield `${i ? "," : ""}${JSON.stringify(encode(list[i]) ?? null)}`;
  yield "]";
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
    // Whether the folder has been synced since the journal was put in place.
    this.folderSynced = true;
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
    // Past this many journal bytes a fold is tried again after one failed (see `foldFailed`).
    this.foldAfter = 0;
    // The fold under way, if any (see `startFold`), and whether the next save folds.
    this.folding = null;
    this.foldNow = false;
  }

  // Reads the state file, if any. A file that cannot be read is renamed aside and said so; a
  // journal with a line that cannot be read, or that does not fit, is kept aside and said so (see
  // `settle`). A state that cannot be written back (a full disk) is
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
    let settled = null;
    let starts = false;
    try {
      const state = parsePieces(text, 0, text.length, this.pieceBytes);
      const since = Number.isInteger(state.journal) ? state.journal : 0;
      starts = Object.keys(state.listStarts ?? {}).length > 0;
      if (!journal) {
        restore(this.server, state, { roomPicture: this.roomPicture });
        this.writes = since;
      } else {
        settled = settle(this.server, state, journal, { roomPicture: this.roomPicture });
        // Past every line the journal holds, read or not: should the fold below be cut short,
        // none of them is read again after the state file it writes.
        this.writes = since + settled.count;
      }
    } catch (error) {
      const aside = `${this.file}.damaged-${stamp}`;
      fs.renameSync(this.file, aside);
      if (journal !== null) fs.renameSync(this.journalFile, `${this.journalFile}.damaged-${stamp}`);
      this.log(`kindrell-server: ${this.file} could not be read (${error.message}); it was set aside as ${aside} and the server starts empty.`);
      return false;
    }
    if (settled?.damaged.length || settled?.cut) this.keepDamagedJournal(settled, stamp);
    this.stateBytes = text.length;
    // A journal is folded in at once, so that the state file holds everything again; without
    // one, changes go to a journal at once, and the first of them costs no whole write. A state
    // file whose lists start further on (written while changes went on to the journal) is
    // written again too, so that a new journal counts from its start.
    try {
      if (journal || starts) this.writeWhole();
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
    this.folderSynced = true;
    this.remember(partsOf(this.server, encoder(this.server)));
  }

  // What is on disk now is the server as it is: `parts` of it.
  remember(parts) {
    this.written = parts.small;
    this.trackers = new Map([...parts.lists].map(([prefix, list]) => [prefix, tracked(list)]));
  }

  // A journal with lines that cannot be read, or that do not fit, is kept beside itself as it was,
  // and said so.
  keepDamagedJournal({ damaged, applied, cut }, stamp) {
    const aside = `${this.journalFile}.damaged-${stamp}`;
    // A second name for the same file needs no space; the journal itself is only ever replaced.
    try {
      fs.linkSync(this.journalFile, aside);
    } catch {
      fs.copyFileSync(this.journalFile, aside);
    }
    const lines = applied.length;
    const unread = `line${damaged.length > 1 ? "s" : ""} ${damaged.join(", ")} that could not be read`;
    let said;
    if (cut?.unread) said = `has line ${cut.line} that could not be read; the lines after it were left out (${cut.reason}), and ${lines} before it were read`;
    else if (cut) said = `has line ${cut.line} that does not fit what comes before it (${cut.reason}); it and the lines after it were left out, and the ${lines} before it were read`;
    else said = `has ${unread}; the ${lines} readable line${lines === 1 ? "" : "s"} around ${damaged.length > 1 ? "them" : "it"} were read`;
    this.log(`kindrell-server: ${this.journalFile} ${said}; the journal as it was is kept as ${aside}.`);
  }

  // Writes the state file whole and starts an empty journal after it.
  writeWhole() {
    this.stopFold();
    const disk = this.disk;
    const at = this.writes + 1;
    const encode = encoder(this.server);
    const parts = partsOf(this.server, encode);
    const bytes = writeAtomically(this.file, stateText(parts.small, parts.lists, encode, at), disk);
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
    this.folderSynced = true;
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
      // A journal put in place whose folder is not synced yet may lose its name to a crash: no
      // line goes to it alone, answered, before that is done.
      if (!this.folderSynced) {
        syncFolder(this.folder, this.disk);
        this.folderSynced = true;
      }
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
    // A fold under way starts its journal again with what came after the state it writes.
    this.folding?.tail.push(line);
    return line.length;
  }

  closeJournal() {
    this.stopFold();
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
  // worker threads while every answer waits for it. A journal grown past the state file (and the
  // limit) starts a fold once its line is written.
  save() {
    clearImmediate(this.soon);
    this.soon = null;
    const upTo = this.changes;
    try {
      if (this.journal === null) this.writeWhole();
      else this.writeChanges();
    } catch (error) {
      this.failing(error, "what waits for it is held until a save succeeds");
      return false;
    }
    if (this.journal !== null && !this.folding && (this.foldNow || this.journalBytes > Math.max(JOURNAL_LIMIT, this.stateBytes, this.foldAfter))) {
      this.startFold();
    }
    this.kept(upTo);
    // Changes made by what was let go come with the next save.
    if (this.pending) this.schedule();
    return true;
  }

  // Saves what waits and folds the journal into the state file; resolves once the fold has ended
  // (one under way is not started again).
  fold() {
    if (!this.folding) {
      this.foldNow = true;
      try {
        this.save();
      } finally {
        this.foldNow = false;
      }
    }
    return this.folding?.done ?? Promise.resolve();
  }

  // Folds the journal into the state file without holding up answers. The state as of the line
  // just written is taken at once (the small records' texts that save wrote, a copy of each list
  // as it stood) and written in slices, a turn of the event loop apart, to a temporary file that
  // is synced off the event loop; then, in one turn, it is renamed over the state file, the
  // folder synced, and the journal started again with the lines written meanwhile. The state file
  // says which line it holds up to and where each list's places start, so the journal's lines
  // after it, in the old journal or the new one, read the same over it: a kill at any moment
  // leaves a state file and a journal that hold what was answered. Where the fold fails, changes
  // go on to the journal as ever (the old one until the new one has its name, the new one from
  // then on), so one kind of failure never refuses every change; folding is tried again once the
  // journal has grown as much again.
  startFold() {
    const encode = encoder(this.server);
    const lists = new Map();
    const starts = new Map();
    for (const [prefix, { list, length, from }] of this.trackers) {
      // A copy: a list may lose entries at its head meanwhile.
      lists.set(prefix, list.slice(0, length));
      if (from) starts.set(prefix, from);
    }
    const folding = {
      tail: [],
      stopped: false,
      done: null,
      // The state file and the journal being written, and whether each is in place.
      fd: null,
      temporary: temporaryFor(this.file),
      renamed: false,
      journal: null,
      journalTemporary: temporaryFor(this.file),
      journalRenamed: false,
    };
    try {
      folding.fd = this.disk.openSync(folding.temporary, "w", 0o600);
    } catch (error) {
      this.foldFailed(error);
      return;
    }
    this.folding = folding;
    const pieces = stateText(this.written, lists, encode, this.writes, starts);
    folding.done = this.writeFold(folding, pieces)
      .then(
        () => {
          if (!folding.stopped) this.foldAfter = 0;
        },
        (error) => {
          if (!folding.stopped) this.foldFailed(error);
        },
      )
      .finally(() => this.endFold(folding));
  }

  async writeFold(folding, pieces) {
    const disk = this.disk;
    const sync = (fd, call = disk.fsync) => new Promise((resolve, reject) => call(fd, (error) => (error ? reject(error) : resolve())));
    let bytes = 0;
    let synced = 0;
    for (let done = false; !done; ) {
      // A slice per turn: up to a megabyte, or a few milliseconds of encoding.
      const began = performance.now();
      const batch = [];
      let size = 0;
      while (size < FOLD_SLICE_BYTES && performance.now() - began < FOLD_SLICE_MS) {
        const next = pieces.next();
        if (next.done) {
          done = true;
          break;
        }
        batch.push(next.value);
        size += next.value.length;
      }
      const chunk = batch.join("");
      disk.writeFileSync(folding.fd, chunk);
      bytes += Buffer.byteLength(chunk);
      // What is written goes to the disk every few megabytes, off the event loop: a save's sync
      // of its line then never waits behind hundreds of megabytes of it.
      if (bytes - synced >= FOLD_SYNC_BYTES) {
        synced = bytes;
        await sync(folding.fd, disk.fdatasync);
      } else await new Promise((resolve) => setImmediate(resolve));
      if (folding.stopped) return;
    }
    await sync(folding.fd);
    if (folding.stopped) return;
    disk.closeSync(folding.fd);
    folding.fd = null;
    this.replace(folding.temporary, this.file);
    folding.renamed = true;
    this.stateBytes = bytes;
    // Until the new journal is in place the old one serves: its lines up to the state file's are
    // skipped, and the others are the new one's.
    const folder = disk.openSync(this.folder, "r");
    try {
      await sync(folder);
    } finally {
      disk.closeSync(folder);
    }
    if (folding.stopped) return;
    // The new journal: the lines written since the state was taken, synced off the event loop;
    // then, in one turn, those written meanwhile, synced, and the journal put in place, the
    // folder synced before any line goes to it alone.
    folding.journal = disk.openSync(folding.journalTemporary, APPEND, 0o600);
    let lines = 0;
    let journalBytes = 0;
    const add = () => {
      for (; lines < folding.tail.length; lines++) {
        disk.writeFileSync(folding.journal, folding.tail[lines]);
        journalBytes += folding.tail[lines].length;
      }
    };
    add();
    await sync(folding.journal);
    if (folding.stopped) return;
    if (lines < folding.tail.length) {
      add();
      disk.fsyncSync(folding.journal);
    }
    this.replace(folding.journalTemporary, this.journalFile);
    folding.journalRenamed = true;
    // From here the old journal has no name: whatever follows, lines go to the new one, which the
    // next start reads.
    const old = this.journal;
    this.journal = folding.journal;
    folding.journal = null;
    this.journalBytes = journalBytes;
    this.folderSynced = false;
    try {
      disk.closeSync(old);
    } catch {
      // Closing fails only for a descriptor already gone.
    }
    try {
      syncFolder(this.folder, disk);
      this.folderSynced = true;
    } catch {
      // The next line syncs it before it is answered (see `writeChanges`).
    }
  }

  // Renames `temporary` over `file`. The old file, kept under a second name meanwhile, is let go
  // off the event loop: dropping its last name would free its blocks on it.
  replace(temporary, file) {
    const disk = this.disk;
    const old = temporaryFor(this.file);
    let kept = true;
    try {
      disk.linkSync(file, old);
    } catch {
      // No old file, or no second names on this disk: the rename lets it go.
      kept = false;
    }
    try {
      disk.renameSync(temporary, file);
    } catch (error) {
      // The second name goes too: left, it would hold the old file's blocks once it is replaced.
      try {
        if (kept) disk.rmSync(old, { force: true });
      } catch {
        // A disk that takes no change now: the next start clears it.
      }
      throw error;
    }
    if (kept) disk.unlink(old, () => {});
  }

  foldFailed(error) {
    if (!this.foldAfter) this.log(`kindrell-server: could not write ${this.file} whole (${error.message}); changes go on to ${this.journalFile}.`);
    this.foldAfter = this.journalBytes * 2;
  }

  // A fold over: what it leaves behind goes.
  endFold(folding) {
    for (const [fd, temporary, renamed] of [["fd", "temporary", "renamed"], ["journal", "journalTemporary", "journalRenamed"]]) {
      if (folding[fd] !== null) {
        try {
          this.disk.closeSync(folding[fd]);
        } catch {
          // Closing fails only for a descriptor already gone.
        }
        folding[fd] = null;
      }
      if (!folding[renamed]) {
        try {
          fs.rmSync(folding[temporary], { force: true });
        } catch {
          // A disk that takes no change now: the next start clears it.
        }
      }
    }
    if (this.folding === folding) this.folding = null;
  }

  // The fold under way, if any, is given up: the state file is about to be written whole, or the
  // journal it would start again is closed.
  stopFold() {
    const folding = this.folding;
    if (!folding) return;
    folding.stopped = true;
    this.endFold(folding);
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
