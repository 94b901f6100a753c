// What the OSCAR and TOC sessions share: the life of a connection (closing, timing out, keeping
// alive, signing off), the automatic replies while away, and the rules of a buddy's record.
// The sessions differ in their wire; these rules must not differ between them. (The OSCAR
// module builds on this one.)
import { Recent } from "./recent";

export const AUTO_RESPONSE_INTERVAL = 5 * 60 * 1000;
// An idle time the server restates within this of the one known is the same one: the server
// counts in minutes, and a record that moved by a minute each time would flicker.
export const IDLE_TOLERANCE = 90 * 1000;
// The longest profile sent, in characters: well inside one frame however it is written out (the
// Profile box takes no more). A longer one saved earlier is cut to it.
export const PROFILE_MAX = 4000;
// Caps on what a server or a flood of senders can make a session remember.
export const MAX_REMEMBERED = 4096;

const EMPTY = new Uint8Array(0);

export function ev(type, fields) {
  return { event: { type, ...fields } };
}

// The text's first `max` characters, a pair of surrogates kept whole.
export function cut(text, max) {
  if (text == null) return text;
  const value = String(text);
  if (value.length <= max) return value;
  const end = value.charCodeAt(max - 1) >= 0xd800 && value.charCodeAt(max - 1) <= 0xdbff ? max - 1 : max;
  return value.slice(0, end);
}

export function blank(text) {
  return text == null || String(text).trim() === "" ? null : String(text);
}

// The idle start to record: the known one while the server's figure stays within the tolerance.
export function keptIdleSince(old, since) {
  return old?.idleSince != null && Math.abs(old.idleSince - since) <= IDLE_TOLERANCE ? old.idleSince : since;
}

// Keeps a name→time map small: entries older than the reply interval no longer matter, and the
// oldest go first when it is full.
function remember(map, key, now) {
  map.delete(key);
  if (map.size >= MAX_REMEMBERED) {
    for (const [k, t] of map) {
      if (now - t >= AUTO_RESPONSE_INTERVAL || map.size >= MAX_REMEMBERED) map.delete(k);
      else break;
    }
  }
  map.set(key, now);
}

// The buddies by normalized screen name: a Map's interface (get, has, set, delete, clear, size,
// and keys, values, entries, forEach and iteration in the order the names came). It is kept in
// Maps of at most CHUNK names each, filled in that order: a Map of more than about 4,000 entries
// lives in memory of its own that is mapped afresh whenever it grows, which costs a 10,000-buddy
// sign-on more than reading its whole list.
const CHUNK = 4000;

export class BuddyTable {
  #chunks = [new Map()];
  // The chunk of the last name looked up (null: none has it), for the set that usually follows
  // a get or has; #lastKey is undefined when nothing is remembered.
  #lastKey = undefined;
  #lastChunk = null;

  #chunkOf(key) {
    if (key === this.#lastKey && key !== undefined) return this.#lastChunk;
    const chunks = this.#chunks;
    let found = null;
    for (let i = 0; i < chunks.length && found === null; i++) if (chunks[i].has(key)) found = chunks[i];
    this.#lastKey = key;
    this.#lastChunk = found;
    return found;
  }

  get size() {
    let n = 0;
    for (const c of this.#chunks) n += c.size;
    return n;
  }

  // One lookup per chunk asked, not two: a value is looked for first (the sessions keep no
  // undefined values; one kept is still found by the has below).
  get(key) {
    if (key === this.#lastKey && key !== undefined) return this.#lastChunk?.get(key);
    const chunks = this.#chunks;
    for (let i = 0; i < chunks.length; i++) {
      const value = chunks[i].get(key);
      if (value !== undefined) {
        this.#lastKey = key;
        this.#lastChunk = chunks[i];
        return value;
      }
    }
    return this.#chunkOf(key)?.get(key);
  }

  has(key) {
    return this.#chunkOf(key) !== null;
  }

  set(key, value) {
    let chunk = this.#chunkOf(key);
    if (chunk === null) {
      chunk = this.#chunks[this.#chunks.length - 1];
      if (chunk.size >= CHUNK) this.#chunks.push((chunk = new Map()));
      this.#lastChunk = chunk;
    }
    chunk.set(key, value);
    return this;
  }

  // A chunk emptied is dropped (the last stays, new names go there): a server naming ever new
  // people, each record soon let go, would otherwise leave empty chunks that every lookup of a
  // name not held goes through.
  delete(key) {
    const chunk = this.#chunkOf(key);
    this.#lastKey = undefined;
    this.#lastChunk = null;
    if (chunk === null || !chunk.delete(key)) return false;
    const chunks = this.#chunks;
    if (chunk.size === 0 && chunk !== chunks[chunks.length - 1]) chunks.splice(chunks.indexOf(chunk), 1);
    return true;
  }

  clear() {
    this.#chunks = [new Map()];
    this.#lastKey = undefined;
    this.#lastChunk = null;
  }

  *entries() {
    for (const c of this.#chunks) yield* c.entries();
  }

  *keys() {
    for (const c of this.#chunks) yield* c.keys();
  }

  *values() {
    for (const c of this.#chunks) yield* c.values();
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  forEach(fn, thisArg) {
    for (const [k, v] of this.entries()) fn.call(thisArg, v, k, this);
  }
}

// The session's base: a subclass keeps `decoder` (a FlapDecoder), makes a frame to send with
// frame(channel, payload), reads one where it lies in readFrame(buffer, at, out), and closes its
// side links in closeLinks(out).
export class AimSession {
  // account: {host, port, screenName, password}, the host and port defaulting to the
  // protocol's; what the protocol can do: canBeInvisible, canShowIcons.
  constructor(account, { host, port, canBeInvisible, canShowIcons }) {
    this.account = {
      host: account.host || host,
      port: account.port || port,
      screenName: account.screenName ?? "",
      password: account.password ?? "",
    };
    this.phase = "idle";
    this.screenName = this.account.screenName;
    this.buddies = new BuddyTable();
    this.strangers = new Recent(MAX_REMEMBERED);
    this.groups = [];
    this.canRetry = false;
    this.canBeInvisible = canBeInvisible;
    this.canShowIcons = canShowIcons;
    this.now = () => Date.now();
    this.awayMessage = null;
    this.profile = null;
    this.autoResponded = new Map();
    this.lastLinkID = 0;
  }

  get isOnline() {
    return this.phase === "online";
  }

  // A sign-on begins in this phase, with an empty list; false while one is under way.
  begin(phase) {
    if (this.phase !== "idle" && this.phase !== "signedOff") return false;
    this.phase = phase;
    this.canRetry = false;
    this.buddies = new BuddyTable();
    this.strangers = new Recent(MAX_REMEMBERED);
    this.groups = [];
    return true;
  }

  // A server may report the presence of anyone, and a flood of ever new names would grow the
  // session without end: records of people not on the list are kept for the MAX_REMEMBERED most
  // recently reported only. Called after a presence notice stored the record of `key`; `known`:
  // there was a record before.
  reported(key, known) {
    const strangers = this.strangers;
    if (known && !strangers.has(key)) return;
    const oldest = strangers.touch(key);
    if (oldest !== undefined) this.buddies.delete(oldest);
  }

  // `key` is on the list (again): its record stays.
  listed(key) {
    this.strangers.delete(key);
  }

  // What start() asks of its driver.
  connecting() {
    return [
      ev("progress", { text: "Connecting…" }),
      { connect: { host: this.account.host, port: this.account.port } },
    ];
  }

  received(bytes) {
    const out = [];
    if (this.phase === "idle" || this.phase === "signedOff") return out;
    try {
      this.decoder.append(bytes);
      const decoder = this.decoder;
      for (let at = decoder.nextAt(); at >= 0; at = decoder.nextAt()) {
        this.readFrame(decoder.buffer, at, out);
        // After a sign-off, and after a change of connection (the old decoder is dropped with
        // whatever else it held), nothing more is read from these bytes.
        if (this.phase === "signedOff" || this.decoder !== decoder) break;
      }
    } catch (error) {
      this.fail(out, `The server sent something Kindrell couldn't read (${error.message}).`);
    }
    return out;
  }

  connectionClosed(error) {
    const out = [];
    if (this.phase === "idle" || this.phase === "signedOff") return out;
    const reason =
      error != null && error !== ""
        ? `Couldn't reach the server: ${error}`
        : "The connection to the server was lost.";
    this.fail(out, reason, { close: false });
    this.canRetry = true;
    return out;
  }

  // The driver's sign-on deadline passed with the sign-on unfinished: a server that accepts and
  // then says nothing (or stalls halfway) must not leave the account "connecting" for ever.
  timedOut() {
    const out = [];
    if (this.phase === "idle" || this.phase === "signedOff" || this.phase === "online") return out;
    this.fail(out, "The server stopped answering. Kindrell will try again.");
    this.canRetry = true;
    return out;
  }

  keepAlive() {
    if (this.phase !== "signingOn" && this.phase !== "online") return [];
    return [this.frame(5, EMPTY)];
  }

  signOff() {
    if (this.phase === "idle" || this.phase === "signedOff") return [];
    const out = [];
    if (this.phase === "online") out.push(this.frame(4, EMPTY));
    this.phase = "signedOff";
    this.closeLinks(out);
    out.push({ close: true }, ev("signedOff", { reason: null }));
    return out;
  }

  fail(out, reason, { close = true } = {}) {
    if (this.phase === "signedOff") return;
    this.phase = "signedOff";
    this.canRetry = false;
    this.closeLinks(out);
    if (close) out.push({ close: true });
    out.push(ev("signedOff", { reason }));
  }

  // Takes a new away message (blank is none); true when it changed and the server is to be told.
  // A new away message starts its automatic replies afresh.
  awayChanged(message) {
    const value = blank(message);
    if (value === this.awayMessage) return false;
    this.awayMessage = value;
    this.autoResponded.clear();
    return this.phase === "online";
  }

  // Takes a new profile (blank is none); true when it changed and the server is to be told.
  profileChanged(text) {
    const value = blank(cut(text, PROFILE_MAX));
    if (value === this.profile) return false;
    this.profile = value;
    return this.phase === "online";
  }

  // The seconds idle to tell the server, from when idleness began (none: 0).
  idleSeconds(since) {
    return since == null ? 0 : Math.max(0, Math.floor((this.now() - since) / 1000));
  }

  // Whether an IM from the sender of this key (a normalized name) gets the away message now:
  // online and away, and no automatic reply to that sender within the interval. A yes is
  // remembered as a reply sent now.
  autoReplyDue(key) {
    if (this.phase !== "online" || this.awayMessage === null) return false;
    const now = this.now();
    const last = this.autoResponded.get(key);
    if (last !== undefined && now - last < AUTO_RESPONSE_INTERVAL) return false;
    remember(this.autoResponded, key, now);
    return true;
  }
}
