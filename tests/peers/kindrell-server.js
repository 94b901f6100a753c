#!/usr/bin/env node
// A local Kindrell server: accounts in memory, sign-on and registration, stats, buddy lists and
// presence, IMs routed between signed-on clients. It speaks only what the client sends and
// reads, on 127.0.0.1, and serves web/ the way the host does so a plain browser can use it.
// Tests drive it through its API: push any frame, leave requests unanswered, refuse a sign-on,
// close sockets, announce a shutdown. New messages are added to the `handlers` table.
//
//   node tests/peers/kindrell-server.js --port 8190 [--data DIR | --memory]
//   const server = await startKindrellServer({ port: 0 });
import http from "node:http";
import crypto from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { WebSocketServer } from "ws";
import { contentType, fileForPath, pagePolicy } from "../browser/harness.js";
import { BUDDY_HANDLERS, heldFor } from "./handlers-buddies.js";
import { FEATURE_HANDLERS, featuresAfterWelcome, isNewMember, startBadge } from "./handlers-features.js";
import { ROOM_HANDLERS, addRoom, roomsAfterClose } from "./handlers-rooms.js";
import { LIVE_HANDLERS, liveAfterClose } from "./handlers-live.js";
import { TEXT_LIMIT, relayEmoji, relayStyle, sentStyle } from "./relay-limits.js";
import { PUSH_HANDLERS } from "./handlers-push.js";
import { SAFETY_HANDLERS, safetyAfterWelcome, safetyPresence, safetyAfterClose } from "./handlers-safety.js";
import { GROUPCHAT_HANDLERS, groupChatsAfterClose, groupChatsAfterWelcome } from "./handlers-groupchats.js";
import { RECOVERY_HANDLERS, accountPages } from "./handlers-recovery.js";
import { newcomersAfterWelcome } from "./handlers-newcomers.js";
import { APPS_HANDLERS, startParlor } from "./handlers-apps.js";
import { PROP_HANDLERS, approveMedia, autoApprove, roomPicture, serveMedia } from "./handlers-props.js";
import { ICON_HANDLERS, iconApproved, iconPresence, iconsAfterWelcome } from "./handlers-icons.js";
import { READS, ServerStore, defaultDataFolder } from "./server-store.js";
import { Guesses, KNOWN_DEVICES, NEW_PASSWORD, SIGN_UP, hashTurn } from "./password-checks.js";

export const VERSION = "kindrell-local 1";

// An away member's message goes back to each sender at most once in this long, as AIM did.
export const AUTO_RESPONSE_EVERY_MS = 5 * 60 * 1000;

// What the server grants at sign-on unless told otherwise.
export const DEFAULT_CAPABILITIES = Object.freeze([
  "buddies", "im", "typing", "away", "stats", "offline", "buzz", "richText", "richSpans", "customStatus",
]);

// A refusal: becomes an `error` reply (or push) with this code and text.
export class Refusal extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const key = (name) => String(name).trim().toLowerCase();

// scrypt's cost for new hashes. An account keeps the cost its hash was made with; one kept without
// it was made at N=1024, and is hashed again at this cost when its password next proves right.
export const PASSWORD_COST = Object.freeze({ N: 16384, r: 8, p: 1 });
const OLD_COST = Object.freeze({ N: 1024, r: 8, p: 1 });
const costOf = (account) => (account.scrypt && Number.isInteger(account.scrypt.N) ? account.scrypt : OLD_COST);
const scryptOptions = ({ N, r, p }) => ({ N, r, p, maxmem: 256 * N * r + (1 << 20) });

function hashPassword(password, salt, cost = PASSWORD_COST) {
  return crypto.scryptSync(String(password), salt, 32, scryptOptions(cost));
}

// The same off the event loop: a hash takes tens of milliseconds, and every socket waits on the
// loop.
function scryptLater(password, salt, cost) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(String(password), salt, 32, scryptOptions(cost), (error, hash) => (error ? reject(error) : resolve(hash)));
  });
}

// A new password's hash, once its turn comes (see password-checks.js): `kind` and `line` say
// whose it is.
function hashPasswordLater(password, salt, kind, line) {
  return hashTurn(kind, line, () => scryptLater(password, salt, PASSWORD_COST));
}

// The key a name's wrong passwords are counted under, the same for every way of writing it: a
// number as `#number`, a name as it would be looked up. A name and its account's number are
// counted apart, or a refusal at one after guesses at the other would tell whose number it is.
function triedKey(name) {
  if (typeof name !== "string" && typeof name !== "number") return "?";
  const text = String(name).trim();
  const digits = /^#?(\d+)$/.exec(text);
  return digits ? `#${BigInt(digits[1])}` : key(text);
}

export const digest = (text) => crypto.createHash("sha256").update(String(text)).digest("hex");

// Whether the account has signed on from `device` before (it keeps the ids' digests only).
const knownDevice = (account, device) => Array.isArray(account.knownDevices) && account.knownDevices.includes(digest(device));

// Remembers a device the account signed on from, the latest `KNOWN_DEVICES` kept.
function rememberDevice(account, device) {
  const known = Array.isArray(account.knownDevices) ? account.knownDevices.filter((d) => typeof d === "string") : [];
  const id = digest(device);
  account.knownDevices = [...known.filter((d) => d !== id), id].slice(-KNOWN_DEVICES);
}

// The origin of the desktop program's own pages.
export const APP_ORIGIN = "kindrell://localhost";

// IMs that may wait for one person, and of those, how many one sender may leave and how many
// all senders not on the person's buddy list together: past them the sender is refused, one
// sender can't take a whole inbox, and strangers (new accounts cost nothing) can't fill it so
// that the person's buddies are refused. Waiting IMs go out in frames of at most this many bytes
// of JSON, the next once the last is acknowledged, so that an inbox of any size never meets the
// bounds on what a socket may leave unread.
export const WAITING_PER_PERSON = 500;
export const WAITING_PER_SENDER = 100;
export const WAITING_FROM_STRANGERS = 250;
export const WAITING_FRAME_BYTES = 512 << 10;

// Frames nest no deeper than this; what a client sends is a few levels deep at most.
const DEPTH_LIMIT = 16;
// Bytes of frames that may wait for a save (while the disk refuses writes) before sockets close.
const HELD_LIMIT = 64 << 20;

// The refusal of a change while the disk takes none.
export const CANT_SAVE = Object.freeze({ code: "cantSave", message: "The server can't save changes right now." });

// Frames a socket may send while one of its requests is still being worked on.
const BACKLOG_LIMIT = 256;

// Whether a parsed frame nests deeper than `limit`, walked without recursion. On the way, a record
// with a field named "toString" is refused: handlers turn fields into text and numbers, and such a
// record cannot be turned into either.
function tooDeep(value, limit = DEPTH_LIMIT) {
  const stack = [[value, 1]];
  while (stack.length) {
    const [item, depth] = stack.pop();
    if (item === null || typeof item !== "object") continue;
    if (depth > limit) return true;
    if (Object.hasOwn(item, "toString")) throw new Refusal("badRequest", `No field may be named "toString".`);
    for (const child of Object.values(item)) if (child !== null && typeof child === "object") stack.push([child, depth + 1]);
  }
  return false;
}

// The bytes of the frames held back that way: for each socket, and for all sockets together.
const BACKLOG_BYTES = 4 << 20;
const BACKLOGS_BYTES = 64 << 20;
// What the script API keeps of received frames for tests to read: the newest ones, this many and
// at most these bytes of frame text.
const RECEIVED_KEPT = 10000;
const RECEIVED_BYTES = 32 << 20;
// Bytes of answers a socket may leave unread before it is closed.
const UNREAD_BYTES = 16 << 20;
// How long an IM may wait to go out on a socket that reads nothing before the socket is closed
// and the IM kept for later: well within the time a sender waits for its answer.
const WRITE_DEADLINE_MS = 20000;

export class KindrellServer {
  constructor(options = {}) {
    this.capabilities = [...(options.capabilities ?? DEFAULT_CAPABILITIES)];
    this.motd = options.motd ?? "Welcome to the local Kindrell server.";
    this.inviteOnly = options.inviteOnly ?? false;
    this.invites = new Set(options.invites ?? []);
    this.minimumAge = options.minimumAge ?? 13;
    this.extra = options.extra ?? null;
    // The paired apps every welcome lists.
    this.apps = [...(options.apps ?? [])];
    this.accounts = new Map(); // lowercased name -> account
    this.clients = new Set();
    this.nextNumber = 1001;
    this.nextMessageId = 1;
    this.peakOnline = 0;
    this.peakAt = null;
    // The clock auto-responses are timed by; tests give one of their own.
    this.now = options.now ?? Date.now;
    // Away account number -> (sender number -> when its away message last went back).
    this.autoResponded = new Map();
    // The numbers last pushed to everyone signed on, so a change goes out at once.
    this.statsPushed = "";
    // Script: names whose requests go unanswered, and refusals waiting for the next request.
    this.silenced = new Set();
    this.refusals = new Map();
    // Received frames, kept for tests to read (see `waitFor`); the server run by hand keeps none.
    this.record = options.record ?? true;
    this.received = [];
    this.receivedSizes = [];
    this.receivedBytes = 0;
    this.backlogged = 0;
    this.waiters = new Set();
    // Wrong passwords lately, by account and by source address.
    this.guesses = new Guesses({ now: () => this.now() });
    // Hashed in place of a password for a name nobody has.
    this.standIn = { salt: crypto.randomBytes(16) };
    // Status, custom status, renames and removals come from their own table.
    this.handlers = {
      ...BASE_HANDLERS,
      ...BUDDY_HANDLERS,
      ...FEATURE_HANDLERS,
      ...ROOM_HANDLERS,
      ...LIVE_HANDLERS,
      ...PUSH_HANDLERS,
      ...SAFETY_HANDLERS,
      ...GROUPCHAT_HANDLERS,
      ...RECOVERY_HANDLERS,
      ...APPS_HANDLERS,
      ...PROP_HANDLERS,
      ...ICON_HANDLERS,
    };
    // HTTP paths the server answers itself before the client files: (req, res) -> handled.
    this.routes = [serveMedia];
    // Pushes that follow every welcome, after the buddy list: (client, account), `this` the server.
    this.afterWelcome = [featuresAfterWelcome, safetyAfterWelcome, groupChatsAfterWelcome, newcomersAfterWelcome];
    // Presence filters: (presence, account, viewer) -> presence; and what follows a socket's close.
    this.presenceFilters = [safetyPresence];
    this.afterClose = [safetyAfterClose, liveAfterClose, roomsAfterClose];
    // Buddy icons: the icon after each welcome, in presences once approved (before the safety
    // filter, which leaves it out where it hides someone), and at approval.
    this.afterWelcome.push(iconsAfterWelcome);
    // Group chats show who of their members is connected as they come and go.
    this.afterClose.push(groupChatsAfterClose);
    this.presenceFilters.unshift(iconPresence);
    this.approvedHooks = [iconApproved];
    // Where the state is kept (run by hand); tests keep it in memory only.
    this.store = null;
    // Bytes of frames waiting for a save, and how many may wait; whether what is sent now goes
    // out at once while saves fail (see `respond`).
    this.held = 0;
    this.unheld = false;
    this.heldLimit = options.heldLimit ?? HELD_LIMIT;
    this.writeDeadlineMs = options.writeDeadlineMs ?? WRITE_DEADLINE_MS;
    // Page origins whose sockets are served besides the server's own (see `originAllowed`).
    this.origins = new Set([APP_ORIGIN, ...(options.origins ?? [])]);
  }

  // Something lasting may have changed: the store (if any) saves it soon.
  touch() {
    this.store?.touch();
  }

  // --- accounts ---

  // `extra.salt` and `extra.hash`: a password hashed already (at PASSWORD_COST).
  addAccount(name, password, extra = {}) {
    if (this.accounts.has(key(name))) throw new Error(`${name} exists`);
    const salt = extra.salt ?? crypto.randomBytes(16);
    const account = {
      name,
      number: this.nextNumber++,
      salt,
      hash: extra.hash ?? hashPassword(password, salt),
      scrypt: { ...PASSWORD_COST },
      avatar: extra.avatar ?? "😎",
      buddies: [...(extra.buddies ?? [])],
      status: "online",
      awayMessage: null,
      custom: null,
      offline: [],
    };
    this.accounts.set(key(name), account);
    return account;
  }

  findAccount(nameOrNumber) {
    // Names and numbers only: anything else names nobody.
    if (typeof nameOrNumber !== "string" && typeof nameOrNumber !== "number") return null;
    const text = String(nameOrNumber).trim();
    const digits = /^#?(\d+)$/.exec(text);
    if (digits) {
      const number = Number(digits[1]);
      for (const account of this.accounts.values()) if (account.number === number) return account;
      return null;
    }
    return this.accounts.get(key(text)) ?? null;
  }

  // Resolves once the account holds the new password's hash.
  async setPassword(account, password) {
    const salt = crypto.randomBytes(16);
    const hash = await hashPasswordLater(password, salt, NEW_PASSWORD, account.number);
    Object.assign(account, { salt, hash, scrypt: { ...PASSWORD_COST } });
  }

  // Resolves true when `password` is the account's; a hash made at a lower cost is made again.
  // `account` may be null (no such name): a stand-in is hashed and counted the same, so that
  // neither the answer nor its time tells whether `name` exists. Wrong passwords are counted
  // against the name as written and the socket's `source`, unless the socket is signed on to the
  // account (`client`) or comes from a device the account has signed on from (`device`); each of
  // those has a budget of its own. Past a budget the check is refused with a `Refusal`, unhashed,
  // and so is one whose socket (`client`) has closed by its turn.
  async checkPassword(account, password, { name = account?.name, source, device, client } = {}) {
    if (account && (!Buffer.isBuffer(account.hash) || !Buffer.isBuffer(account.salt))) return false;
    const check = { name: triedKey(name), account: account ? `#${account.number}` : undefined };
    if (client?.account && client.account === account) check.connection = true;
    else if (account && typeof device === "string" && knownDevice(account, device)) check.device = digest(device);
    else if (source !== undefined) check.source = source;
    const refuse = () => {
      const refusal = this.guesses.refusal(check);
      if (refusal) throw refusal;
    };
    refuse();
    let done = null;
    // What the password is checked against: a change while it waits is the next check's.
    const { salt, hash: stored } = account ?? this.standIn;
    const cost = account ? costOf(account) : PASSWORD_COST;
    const given = String(password ?? "");
    let stronger = null;
    const work = async () => {
      // Nobody is left to answer: the place goes to the next.
      if (client && client.ws.readyState !== 1) throw new Refusal("gone", "The connection closed.");
      // Others' wrong passwords may have spent a budget while it waited.
      refuse();
      done = this.guesses.started(check);
      const hash = await scryptLater(given, salt, cost);
      const right = !!account && typeof password === "string" && hash.length === stored.length && crypto.timingSafeEqual(hash, stored);
      // A hash made at a lower cost is made again when it proves right, and a wrong one takes as
      // long, in the same turn: a wrong answer takes alike for every name.
      if (cost.N < PASSWORD_COST.N) {
        const fresh = crypto.randomBytes(16);
        const again = await scryptLater(given, right ? fresh : this.standIn.salt, PASSWORD_COST);
        if (right) stronger = { salt: fresh, hash: again };
      }
      return right;
    };
    const { kind, key: line, rank } = this.guesses.turn(check);
    let right;
    try {
      right = await hashTurn(kind, line, work, { rank });
    } catch (error) {
      // Refused, or failed: not a wrong password.
      done?.(false);
      throw error;
    }
    done(!right);
    // Unless the password changed meanwhile.
    if (stronger && account.hash === stored) {
      Object.assign(account, { ...stronger, scrypt: { ...PASSWORD_COST } });
      this.touch();
    }
    return right;
  }

  clientsOf(target) {
    if (target == null) return [...this.clients].filter((c) => c.account);
    if (typeof target === "object") return [target];
    const account = this.findAccount(target);
    return [...this.clients].filter((c) => c.account && c.account === account);
  }

  online(account) {
    return [...this.clients].some((c) => c.account === account);
  }

  presenceOf(account) {
    const online = this.online(account);
    const p = { name: account.name, number: account.number, avatar: account.avatar };
    if (!online) return { ...p, status: "offline" };
    p.status = account.status;
    if (account.status === "away" && account.awayMessage) p.awayMessage = account.awayMessage;
    if (account.status === "idle") p.idleSince = account.idleSince;
    if (account.custom) p.custom = account.custom;
    if (account.activity) p.activity = account.activity;
    if (isNewMember(account)) p.newMember = true;
    return p;
  }

  // How `account` shows to `viewer`: its presence after every filter (blocks, appearing offline).
  presenceFor(account, viewer) {
    let presence = this.presenceOf(account);
    for (const filter of this.presenceFilters) presence = filter.call(this, presence, account, viewer);
    return presence;
  }

  buddyList(account) {
    return account.buddies
      .map((name) => this.findAccount(name))
      .filter(Boolean)
      .map((buddy) => this.presenceFor(buddy, account));
  }

  // Tells everyone who lists this account how it is now.
  announce(account) {
    this.touch();
    if (account.status !== "away") this.autoResponded.delete(account.number);
    for (const client of this.clients) {
      if (!client.account || client.account === account) continue;
      if (client.account.buddies.some((n) => this.findAccount(n) === account)) {
        // While saves fail the change itself is refused; what is told then (who came or went)
        // records nothing to wait for.
        this.send(client, { presence: { buddy: this.presenceFor(account, client.account) } }, { unheld: true });
      }
    }
  }

  stats() {
    const on = new Set([...this.clients].filter((c) => c.account).map((c) => c.account));
    return {
      online: on.size,
      chatting: this.chatting(on),
      accounts: this.accounts.size,
      peakOnline: this.peakOnline,
      ...(this.peakAt ? { peakAt: this.peakAt } : {}),
      server: VERSION,
      minimumAge: this.minimumAge,
      inviteOnly: this.inviteOnly,
    };
  }

  // Who of those signed on is chatting: standing in a room, or in a group chat with someone else
  // who is signed on.
  chatting(on) {
    const chatting = new Set();
    for (const room of this.rooms?.values() ?? []) {
      for (const entry of room.occupants.values()) if (on.has(entry.account)) chatting.add(entry.account);
    }
    for (const chat of this.groupChats?.values() ?? []) {
      const here = chat.members.filter((a) => on.has(a));
      if (here.length > 1) for (const a of here) chatting.add(a);
    }
    return chatting.size;
  }

  // Tells everyone signed on the new numbers when who is on or chatting changed, rather than
  // leaving them to the next minute's ask.
  pushStatsIfChanged() {
    const current = this.stats();
    const numbers = `${current.online} ${current.chatting}`;
    if (numbers === this.statsPushed) return;
    this.statsPushed = numbers;
    // Numbers of who is on record no change: while saves fail they go out at once.
    this.push(null, { stats: { current } }, { unheld: true });
  }

  // Whether an away member's message goes back to this sender now: once every few minutes each.
  // A new away message starts afresh, as does coming back (see `announce`).
  autoRespondsTo(away, sender) {
    const now = this.now();
    let spell = this.autoResponded.get(away.number);
    if (spell?.message !== away.awayMessage) {
      spell = { message: away.awayMessage, sent: new Map() };
      this.autoResponded.set(away.number, spell);
    }
    const last = spell.sent.get(sender.number);
    if (last !== undefined && now - last < AUTO_RESPONSE_EVERY_MS) return false;
    spell.sent.set(sender.number, now);
    return true;
  }

  // --- script API ---

  // Writes a frame to one socket. While a change is not yet on disk, what is sent waits for it
  // (in order, closes included): nobody is told of a change that a kill could still undo.
  // `unheld`: a frame that tells of no change goes out at once while saves are failing. What is
  // held is bounded: a socket whose frames would take it past `heldLimit` is closed instead.
  send(client, message, { unheld = this.unheld } = {}) {
    if (client.ws.readyState !== 1) return false;
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      console.error(`kindrell-server: a frame could not be written: ${error.message}`);
      return false;
    }
    if (!this.store?.pending && !this.store?.waiting.length) return this.write(client, text);
    if (unheld && this.store.failed) return this.write(client, text);
    if (this.held + text.length > this.heldLimit) {
      this.letGo(client);
      client.ws.terminate();
      return false;
    }
    client.held = (client.held ?? 0) + text.length;
    this.held += text.length;
    const frame = { text };
    (client.heldFrames ??= new Set()).add(frame);
    // Reads the text through `frame` only, so that a frame let go holds no memory; its place in
    // the store's line goes with it.
    frame.entry = this.whenKept(() => {
      const held = frame.text;
      if (held === null) return;
      client.heldFrames.delete(frame);
      client.held -= held.length;
      this.held -= held.length;
      if (client.ws.readyState === 1) this.write(client, held);
    });
    return true;
  }

  // A socket closed, or closed for holding too much: what it held will never be sent, and is let
  // go at once rather than when the save it waits for succeeds.
  letGo(client) {
    this.held -= client.held ?? 0;
    client.held = 0;
    for (const frame of client.heldFrames ?? []) {
      frame.text = null;
      this.store?.drop(frame.entry);
    }
    client.heldFrames?.clear();
  }

  // Writes frame text to an open socket, unless the socket has left so much unread that it is
  // closed instead: what waits to go out on a socket that reads nothing stays bounded.
  write(client, text, done) {
    if (client.ws.bufferedAmount > UNREAD_BYTES) {
      client.ws.terminate();
      done?.(new Error("closed"));
      return false;
    }
    client.ws.send(text, done);
    return true;
  }

  // Closes a socket once what was sent to it before has gone out.
  closeSocket(client, code = 1000) {
    this.whenKept(() => client.ws.close(code));
  }

  // Runs `fn` once every change made so far is on disk (at once without a store). Returns what
  // the store keeps of it while it waits, if it waits.
  whenKept(fn) {
    if (this.store) return this.store.afterSave(fn);
    fn();
    return null;
  }

  // Resolves once every change made so far is on disk.
  kept() {
    return new Promise((resolve) => this.whenKept(resolve));
  }

  // Pushes a frame to a screen name's sockets, one client, or (null) everyone signed on.
  push(target, message, options) {
    for (const client of this.clientsOf(target)) this.send(client, message, options);
  }

  // Sends raw text or bytes, for frames the client must skip.
  sendRaw(target, data, { binary = false } = {}) {
    for (const client of this.clientsOf(target)) client.ws.send(data, { binary });
  }

  // Leaves requests of this name unanswered until `answer(name)`.
  silence(name) {
    this.silenced.add(name);
  }

  answer(name) {
    this.silenced.delete(name);
  }

  // The next request of this name is refused with {code, reason/message}.
  refuseNext(name, error) {
    this.refusals.set(name, error);
  }

  // Closes sockets at once, without a closing handshake (a lost link).
  drop(target) {
    for (const client of this.clientsOf(target)) client.ws.terminate();
  }

  // Closes every socket, also those not signed on.
  dropAll() {
    for (const client of this.clients) client.ws.terminate();
  }

  kick(target, code = "kicked", message = "You were signed off by an operator.") {
    for (const client of this.clientsOf(target)) {
      this.send(client, { error: { code, message } });
      this.closeSocket(client, 1000);
    }
  }

  announceShutdown({ close = true } = {}) {
    for (const client of this.clients) {
      this.send(client, { error: { code: "serverShuttingDown", message: "The server is restarting." } });
      if (close) this.closeSocket(client, 1001);
    }
  }

  // Resolves with the first received frame (past or future) that `test` accepts. `since` counts
  // from the oldest frame still kept (the newest 10,000 and 32 MB are).
  waitFor(test, { timeout = 10000, since = 0 } = {}) {
    const found = this.received.slice(since).find(test);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { test, resolve };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error("No such frame arrived in time."));
      }, timeout);
      waiter.resolve = (frame) => {
        clearTimeout(timer);
        resolve(frame);
      };
      this.waiters.add(waiter);
    });
  }

  // Keeps a received frame for tests, dropping the oldest past the bounds a quarter at a time.
  keepReceived(record, size) {
    this.received.push(record);
    this.receivedSizes.push(size);
    this.receivedBytes += size;
    if (this.received.length <= RECEIVED_KEPT && this.receivedBytes <= RECEIVED_BYTES) return;
    let drop = 0;
    let dropped = 0;
    while (drop < this.received.length && (drop < this.received.length >> 2 || this.receivedBytes - dropped > RECEIVED_BYTES)) {
      dropped += this.receivedSizes[drop++];
    }
    this.receivedBytes -= dropped;
    this.receivedSizes.splice(0, drop);
    this.received.splice(0, drop);
  }

  // An operator approves an uploaded picture by its id.
  approveMedia(id) {
    return approveMedia(this, id);
  }

  // --- wire ---

  connected(ws, req) {
    const client = { ws, account: null, device: null, source: req?.socket.remoteAddress ?? "" };
    this.clients.add(client);
    ws.on("message", (data, isBinary) => this.receive(client, data, isBinary));
    ws.on("close", () => this.disconnected(client));
    ws.on("error", () => {});
  }

  disconnected(client) {
    this.clients.delete(client);
    this.letGo(client);
    // What it sent behind a request still being worked on has nobody to answer: let it go now.
    if (client.backlog) {
      this.backlogged -= client.backlogBytes;
      client.backlog = [];
      client.backlogBytes = 0;
    }
    const account = client.account;
    client.account = null;
    if (!account) return;
    this.left(client, account);
    this.touch();
    this.pushStatsIfChanged();
  }

  // A connection of `account` ended, closed or signed off: when it was the last one, the account
  // is last seen now and whoever lists it is told; then what follows a close (its activity ends).
  left(client, account) {
    if (!this.online(account)) {
      account.lastSeen = Date.now();
      this.announce(account);
    }
    for (const after of this.afterClose) after.call(this, client, account);
  }

  receive(client, data, isBinary) {
    if (isBinary) return;
    // A socket that reads nothing of its answers is sent no more: they would wait in memory.
    if (client.ws.bufferedAmount > UNREAD_BYTES) {
      client.ws.terminate();
      return;
    }
    // A request still being worked on (a password being checked) holds the socket's next frames
    // back, so that they are handled in the order they came.
    if (client.backlog) {
      const full = client.backlog.length >= BACKLOG_LIMIT || client.backlogBytes + data.length > BACKLOG_BYTES;
      if (full || this.backlogged + data.length > BACKLOGS_BYTES) client.ws.terminate();
      else {
        client.backlog.push(data);
        client.backlogBytes += data.length;
        this.backlogged += data.length;
      }
      return;
    }
    let frame;
    try {
      frame = JSON.parse(data.toString("utf8"));
    } catch {
      return;
    }
    if (frame === null || typeof frame !== "object" || Array.isArray(frame)) return;
    const id = Number.isInteger(frame.id) ? frame.id : null;
    const name = Object.keys(frame).find((k) => k !== "id");
    if (!name) return;
    const body = frame[name] && typeof frame[name] === "object" ? frame[name] : {};
    const record = { client, account: client.account?.name ?? null, id, name, body };
    if (this.record) this.keepReceived(record, data.length);
    for (const waiter of [...this.waiters]) {
      if (waiter.test(record)) {
        this.waiters.delete(waiter);
        waiter.resolve(record);
      }
    }
    if (this.silenced.has(name)) return;

    let reply;
    try {
      const refusal = this.refusals.get(name);
      if (refusal) {
        this.refusals.delete(name);
        reply = { error: refusal };
      } else {
        const handler = Object.hasOwn(this.handlers, name) ? this.handlers[name] : null;
        if (!handler) throw new Refusal("unknownMessage", `The server does not know "${name}".`);
        if (!client.account && !PUBLIC.has(name)) throw new Refusal("notSignedOn", "Sign on first.");
        // Nothing deeper than a frame can be is kept, relayed or even looked at.
        if (tooDeep(frame)) throw new Refusal("badRequest", "That message is nested too deeply.");
        // While the disk takes no change, a change is refused at once rather than held for good.
        // Signing on changes only what may be lost (when it was last seen, the peak): a link
        // that drops meanwhile comes back rather than being signed off by a refusal.
        // An acknowledgement of waiting IMs is taken and answered once saved (see `ackOffline`).
        if (this.store?.failed && !READS.has(name) && name !== "signOn" && name !== "ackOffline") throw new Refusal(CANT_SAVE.code, CANT_SAVE.message);
        // Marked before the handler runs, so that everything it sends waits for the save; a
        // socket not yet signed on changes nothing before its wait (and costs no save).
        if (!READS.has(name) && !PUBLIC.has(name)) this.touch();
        // What a read pushes (typing, moves) records no change: while saves fail it goes out at once.
        const unheld = this.unheld;
        this.unheld = unheld || READS.has(name);
        try {
          reply = handler.call(this, client, body, id);
        } finally {
          this.unheld = unheld;
        }
      }
    } catch (error) {
      reply = failure(name, error);
    }
    if (reply && typeof reply.then === "function") {
      client.backlog = [];
      client.backlogBytes = 0;
      reply
        .catch((error) => failure(name, error))
        .then((answer) => {
          // What the handler changed after its wait is saved before the answer goes out.
          if (!READS.has(name) && !answer?.error) this.touch();
          this.respond(client, id, answer, name);
          if (!READS.has(name)) this.pushStatsIfChanged();
          const backlog = client.backlog;
          client.backlog = null;
          this.backlogged -= client.backlogBytes;
          for (const held of backlog) this.receive(client, held, false);
        });
      return;
    }
    this.respond(client, id, reply, name);
    if (!READS.has(name)) this.pushStatsIfChanged();
  }

  // Sends a handler's reply (if any), then what it left to follow the reply. An answer to a read,
  // a refusal and a welcome (with what follows it) tell of no change that must be kept: while
  // saves fail they go out at once, not behind the save.
  respond(client, id, reply, name) {
    const unheld = READS.has(name) || !!reply?.error || name === "signOn";
    if (reply) this.send(client, id !== null ? { re: id, ...reply } : reply, { unheld });
    const follow = client.followUps;
    client.followUps = null;
    this.unheld = unheld;
    try {
      for (const fn of follow ?? []) {
        try {
          fn();
        } catch (error) {
          console.error("kindrell-server: a push after a reply failed:", error);
        }
      }
    } finally {
      this.unheld = false;
    }
  }

  // Runs `fn` right after the reply to the request being handled for `client`.
  afterReply(client, fn) {
    (client.followUps ??= []).push(fn);
  }

  // --- lifecycle ---

  async listen(port = 0, host = "127.0.0.1") {
    this.http = http.createServer((req, res) => this.serveHTTP(req, res));
    const verifyClient = ({ req }, done) => (this.originAllowed(req.headers.origin) ? done(true) : done(false, 403, "Forbidden"));
    this.wss = new WebSocketServer({ server: this.http, path: "/ws", maxPayload: 1 << 20, verifyClient });
    this.wss.on("connection", (ws, req) => this.connected(ws, req));
    await new Promise((resolve, reject) => {
      this.http.once("error", reject);
      this.http.listen(port, host, resolve);
    });
    this.port = this.http.address().port;
    this.host = host;
    this.url = `http://${host}:${this.port}`;
    this.socketURL = `ws://${host}:${this.port}/ws`;
    return this;
  }

  // Whether a socket sent with this `Origin` is served. A browser names the page that opens it:
  // only the server's own pages and the desktop program's are served, so that a page from
  // elsewhere can't sign on or guess passwords through the person's browser. Programs that are not
  // browsers send none. A deployment that serves the client from another address lists it in
  // `origins`.
  originAllowed(origin) {
    if (origin === undefined) return true;
    if (this.origins.has(origin)) return true;
    let url;
    try {
      url = new URL(origin);
    } catch {
      return false;
    }
    // Loopback names only, never the name the request came in under: a page may rebind its own
    // name to this address.
    const own = ["localhost", "127.0.0.1", "[::1]", this.host];
    return url.protocol === "http:" && own.includes(url.hostname) && Number(url.port || 80) === this.port && url.origin === origin;
  }

  async serveHTTP(req, res) {
    if (req.method !== "GET" && req.method !== "HEAD") {
      if (this.store?.failed) {
        res.writeHead(503, { "content-type": "text/plain; charset=utf-8", "retry-after": "5" }).end(CANT_SAVE.message);
        return;
      }
      this.touch();
    }
    if (this.extra && (await this.extra(req, res))) return;
    for (const route of this.routes) if (await route.call(this, req, res)) return;
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { allow: "GET, HEAD" }).end();
      return;
    }
    let servedPath;
    try {
      servedPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const file = fileForPath(servedPath);
    let bytes = null;
    try {
      bytes = file && (await fs.readFile(file));
    } catch {
      bytes = null;
    }
    if (!bytes) {
      res.writeHead(404, { "content-type": "text/plain; charset=utf-8" }).end("Not found.");
      return;
    }
    res.writeHead(200, {
      "content-type": contentType(servedPath),
      "content-security-policy": pagePolicy,
      "cache-control": "no-store",
    });
    res.end(req.method === "HEAD" ? undefined : bytes);
  }

  async close() {
    for (const client of this.clients) client.ws.terminate();
    await new Promise((resolve) => this.wss.close(resolve));
    // Kept-alive page loads would hold the close open for good.
    const closed = new Promise((resolve) => this.http.close(resolve));
    this.http.closeAllConnections();
    await closed;
  }

  // --- helpers for handlers ---

  welcome(client, account, body) {
    // Signing on again from the same device replaces that device's old connection.
    const device = typeof body.device === "string" ? body.device : null;
    if (device) {
      for (const other of this.clients) {
        if (other !== client && other.account === account && other.device === device) {
          other.account = null;
          this.closeSocket(other, 1000);
        }
      }
    }
    const wasOnline = this.online(account);
    client.account = account;
    client.device = device;
    if (device) rememberDevice(account, device);
    // Only what the session uses of the sign-on, checked already.
    client.signOn = Object.fromEntries(["client", "platform", "capabilities"].filter((k) => body[k] !== undefined).map((k) => [k, body[k]]));
    const online = this.stats().online;
    if (online > this.peakOnline) {
      this.peakOnline = online;
      this.peakAt = Math.floor(Date.now() / 1000);
    }
    // Replies go out first; what follows them is pushed once the welcome is on its way.
    this.afterReply(client, () => {
      this.send(client, { buddies: { list: this.buddyList(account) } });
      for (const push of this.afterWelcome) push.call(this, client, account);
      client.offlineSent = new Set();
      if (account.offline.length) this.sendWaiting(client);
      if (!wasOnline) this.announce(account);
    });
    return {
      welcome: {
        name: account.name,
        number: account.number,
        avatar: account.avatar,
        capabilities: [...this.capabilities],
        apps: this.apps.map((app) => structuredClone(app)),
        motd: this.motd,
        server: VERSION,
      },
    };
  }

  // Sends the next frame of the IMs waiting for the client's account that it was not sent yet:
  // as many as fit in the frame's bytes as written, wrapping and commas counted (one at least).
  sendWaiting(client) {
    const list = [];
    let bytes = Buffer.byteLength(JSON.stringify({ offlineMessages: { list } }));
    for (const im of client.account.offline) {
      if (client.offlineSent.has(im.id)) continue;
      const size = Buffer.byteLength(JSON.stringify(im)) + (list.length ? 1 : 0);
      if (list.length && bytes + size > WAITING_FRAME_BYTES) break;
      list.push(im);
      bytes += size;
      client.offlineSent.add(im.id);
    }
    if (list.length) this.send(client, { offlineMessages: { list } });
  }

  // Refuses an IM that would wait past the bounds for its recipient, saying what the sender can do.
  mayWait(from, to) {
    const later = "Send it again once they have signed on and read them.";
    if (to.offline.length >= WAITING_PER_PERSON) {
      throw new Refusal("inboxFull", `${to.name} has too many IMs waiting for them to take more. ${later}`);
    }
    // Whoever is on the recipient's buddy list now counts as a buddy, for what waits already too.
    const buddies = new Set(to.buddies.map((name) => this.findAccount(name)?.number));
    let mine = 0;
    let strangers = 0;
    for (const im of to.offline) {
      if (im.fromNumber === from.number) mine += 1;
      if (!buddies.has(im.fromNumber)) strangers += 1;
    }
    if (mine >= WAITING_PER_SENDER) {
      throw new Refusal("tooManyWaiting", `${to.name} has too many of your IMs waiting. ${later}`);
    }
    if (!buddies.has(from.number) && strangers >= WAITING_FROM_STRANGERS) {
      throw new Refusal("inboxFull", `${to.name} has too many IMs waiting from people not on their buddy list. ${later}`);
    }
  }

  deliver(from, to, message) {
    const open = () => this.clientsOf(to.name).filter((c) => c.ws.readyState === 1);
    if (!open().length) this.mayWait(from, to);
    // Times never repeat: a catch-up asks for what came after the newest time it holds, and a
    // second IM of the same millisecond would never come.
    const at = Math.max(Date.now(), (this.lastMessageAt ?? 0) + 1);
    this.lastMessageAt = at;
    const im = {
      id: this.nextMessageId++,
      from: from.name,
      fromNumber: from.number,
      text: message.text,
      at,
      ...(relayStyle(message.style) ? { style: relayStyle(message.style) } : {}),
    };
    // Delivered means gone out on an open socket of the recipient, which happens only once the
    // save the IM waits for is done: a socket that closes meanwhile, or before the frame is
    // written, takes nothing, and then the IM is kept for their next sign-on like any other. A
    // close the recipient sent before the frame was written may still wait unread: the socket
    // counts once a turn of reading has passed after the write and it is still open (a client
    // takes no frame after its own close).
    if (!open().length) {
      to.offline.push(im);
      return { im, stored: Promise.resolve(true) };
    }
    const text = JSON.stringify({ im });
    const stored = new Promise((resolve) => {
      // Sockets tried already: when none of them took the IM, any the recipient opened meanwhile
      // (another device signing on) are tried before it is kept for later.
      const tried = new Set();
      const attempt = () => {
        const sockets = open().filter((c) => !tried.has(c));
        if (!sockets.length) {
          to.offline.push(im);
          this.touch();
          resolve(true);
          return;
        }
        let left = sockets.length;
        let done = false;
        const written = (error) => {
          left -= 1;
          if (done || (error && left > 0)) return;
          done = true;
          if (error) attempt();
          else resolve(false);
        };
        for (const client of sockets) {
          tried.add(client);
          // A socket whose program reads nothing would leave the IM sending for good: past the
          // deadline it is closed, and the IM goes to another socket or is kept for later.
          let settled = false;
          const settle = (error) => {
            if (settled) return;
            settled = true;
            written(error);
          };
          const deadline = setTimeout(() => {
            client.ws.terminate();
            settle(new Error("not read"));
          }, this.writeDeadlineMs);
          deadline.unref?.();
          this.write(client, text, (error) => {
            clearTimeout(deadline);
            if (error) return settle(error);
            setImmediate(() => setImmediate(() => settle(client.ws.readyState === 1 ? null : new Error("closed"))));
          });
        }
      };
      this.whenKept(attempt);
    });
    return { im, stored };
  }

  // Answers a request once `answer` (a promise of the reply) settles, without holding the
  // socket's next requests back meanwhile; the reply still waits for the save like any other.
  answerLater(client, id, answer) {
    answer
      .catch((error) => failure("answer", error))
      .then((reply) => {
        if (reply) this.send(client, id !== null ? { re: id, ...reply } : reply, { unheld: !!reply.error });
      });
  }
}

// A handler's failure as the reply: a refusal as it says, any other fault as an internal error,
// loud, but without taking the server down.
function failure(name, error) {
  if (error instanceof Refusal) return { error: { code: error.code, message: error.message } };
  console.error(`kindrell-server: "${name}" failed:`, error);
  return { error: { code: "internal", message: "The server failed to handle that." } };
}

// Messages a socket may send before it signs on.
const PUBLIC = new Set(["signOn", "register", "ping", "getStats"]);

const NAME_RULE = /^[A-Za-z][A-Za-z0-9 ]{2,15}$/;

export function badRequest(message) {
  throw new Refusal("badRequest", message);
}

function text(value, field) {
  if (typeof value !== "string") throw new Refusal("badRequest", `"${field}" must be text.`);
  return value;
}

// What a sign-on says of the client is kept for the session and shown on the account's other
// devices: each field of its type, or the sign-on is refused, and cut to a sane length (a system's
// full name can run long). Gives the body with the fields cut.
const SIGN_ON_TEXT_LIMIT = 128;
const CAPABILITIES_LIMIT = 256;
const CAPABILITY_LIMIT = 64;
function signOnFields(body) {
  const cut = { ...body };
  for (const field of ["device", "client", "platform"]) {
    if (body[field] === undefined) continue;
    if (typeof body[field] !== "string") throw new Refusal("badRequest", `"${field}" must be text.`);
    cut[field] = cutText(body[field], SIGN_ON_TEXT_LIMIT);
  }
  if (body.capabilities !== undefined) {
    const list = body.capabilities;
    if (!Array.isArray(list) || list.some((c) => typeof c !== "string")) {
      throw new Refusal("badRequest", `"capabilities" must be a list of names.`);
    }
    cut.capabilities = list.slice(0, CAPABILITIES_LIMIT).map((c) => cutText(c, CAPABILITY_LIMIT));
  }
  return cut;
}

// The text cut to at most `limit` UTF-16 units, never inside a character.
function cutText(value, limit) {
  if (value.length <= limit) return value;
  const end = /[\uD800-\uDBFF]/.test(value[limit - 1]) ? limit - 1 : limit;
  return value.slice(0, end);
}

// name -> (client, body, id) -> reply message or nothing; `this` is the server.
const BASE_HANDLERS = {
  async signOn(client, body) {
    if (client.account) throw new Refusal("alreadySignedOn", "This connection is already signed on.");
    body = signOnFields(body);
    const account = this.findAccount(body.name);
    const right = await this.checkPassword(account, body.password, { name: body.name, source: client.source, device: body.device, client });
    // Deleted, or signed on by another request of this socket, while the password was checked.
    if (!right || account.deleted) return { error: { code: "badCredentials", reason: "Incorrect screen name or password." } };
    if (client.ws.readyState !== 1) return undefined;
    if (client.account) throw new Refusal("alreadySignedOn", "This connection is already signed on.");
    if (relayEmoji(body.avatar)) account.avatar = relayEmoji(body.avatar);
    return this.welcome(client, account, body);
  },

  async register(client, body) {
    if (client.account) throw new Refusal("alreadySignedOn", "This connection is already signed on.");
    body = signOnFields(body);
    const name = text(body.name, "name").trim();
    const password = text(body.password, "password");
    const invite = body.invite == null ? "" : text(body.invite, "invite").toUpperCase();
    // Checked before and after the password is hashed: another sign-up may take the name meanwhile.
    const refused = () => {
      if (client.account) throw new Refusal("alreadySignedOn", "This connection is already signed on.");
      if (!NAME_RULE.test(name)) {
        return { error: { code: "badName", reason: "Screen names are 3 to 16 letters, digits and spaces, starting with a letter." } };
      }
      if (password.length < 4) return { error: { code: "badPassword", reason: "Pick a password of at least 4 characters." } };
      if (this.findAccount(name) || heldFor(this, name)) return { error: { code: "nameTaken", reason: "That screen name is taken." } };
      if (this.inviteOnly && !this.invites.has(invite)) {
        return { error: { code: "inviteRequired", reason: "Signing up here needs a valid invite code." } };
      }
      if (body.agreed !== true) return { error: { code: "mustAgree", reason: "Please agree to the house rules." } };
      return null;
    };
    if (refused()) return refused();
    // Each address makes only so many accounts; a sign-up counts from the moment it waits.
    const tooMany = this.guesses.signUpRefusal(client.source);
    if (tooMany) throw tooMany;
    const made = this.guesses.signingUp(client.source);
    let account = null;
    try {
      const salt = crypto.randomBytes(16);
      const hash = await hashPasswordLater(password, salt, SIGN_UP, client.source);
      const late = refused();
      if (late) return late;
      if (this.inviteOnly) this.invites.delete(invite);
      account = this.addAccount(name, null, { avatar: relayEmoji(body.avatar) ?? undefined, salt, hash });
    } finally {
      made(account !== null);
    }
    // Its first welcome is a newcomer's, and it shows as new for a while.
    account.newcomer = true;
    startBadge(account);
    return this.welcome(client, account, body);
  },

  ping() {
    return { pong: {} };
  },

  getStats() {
    return { stats: { current: this.stats() } };
  },

  signOff(client) {
    const account = client.account;
    client.account = null;
    this.closeSocket(client, 1000);
    if (account) this.left(client, account);
  },

  setStatus(client, body) {
    const account = client.account;
    const status = ["online", "away", "idle"].includes(body.status) ? body.status : "online";
    account.status = status;
    account.awayMessage = status === "away" ? String(body.message ?? "") : null;
    account.idleSince = status === "idle" ? Date.now() : undefined;
    this.announce(account);
  },

  setAvatar(client, body) {
    client.account.avatar = text(body.avatar, "avatar");
    this.announce(client.account);
  },

  setCustomStatus(client, body) {
    const given = body.status && typeof body.status === "object" ? body.status : null;
    // Only the record's own fields, each of its type, the emoji one grapheme.
    const status = given && {
      ...(typeof given.text === "string" ? { text: given.text.slice(0, 100) } : {}),
      ...(relayEmoji(given.emoji) ? { emoji: relayEmoji(given.emoji) } : {}),
      ...(given.busy === true ? { busy: true } : {}),
      ...(Number.isFinite(given.until) ? { until: given.until } : {}),
    };
    client.account.custom = status;
    this.announce(client.account);
    return { customStatus: { status } };
  },

  addBuddy(client, body) {
    const buddy = this.findAccount(body.name);
    if (!buddy) throw new Refusal("noSuchMember", `There's nobody called ${String(body.name ?? "")}.`);
    const account = client.account;
    if (!account.buddies.some((n) => this.findAccount(n) === buddy)) account.buddies.push(buddy.name);
    this.push(account.name, { buddies: { list: this.buddyList(account) } });
  },

  removeBuddy(client, body) {
    const account = client.account;
    const gone = this.findAccount(body.name);
    account.buddies = account.buddies.filter((n) => this.findAccount(n) !== gone && key(n) !== key(body.name ?? ""));
    this.push(account.name, { buddies: { list: this.buddyList(account) } });
    return { ok: {} };
  },

  im(client, body, id) {
    const to = this.findAccount(body.to);
    if (!to) throw new Refusal("noSuchMember", `There's nobody called ${String(body.to ?? "")}.`);
    const message = { text: text(body.text, "text"), style: sentStyle(body.style, badRequest) };
    if (message.text.length > TEXT_LIMIT) throw new Refusal("tooLong", "That message is too long.");
    const { im, stored: outcome } = this.deliver(client.account, to, message);
    this.answerLater(
      client,
      id,
      outcome.then((stored) => {
        if (!stored && to.status === "away" && to.awayMessage && this.autoRespondsTo(to, client.account)) {
          // An id taken after the save: the frame waits for the save that holds the counter.
          this.touch();
          this.send(client, {
            im: { id: this.nextMessageId++, from: to.name, fromNumber: to.number, text: to.awayMessage, at: Date.now(), autoResponse: true },
          });
        }
        return { sent: { id: im.id, at: im.at, stored } };
      }),
    );
  },

  typing(client, body) {
    const to = this.findAccount(body.to);
    if (to) this.push(to.name, { typing: { from: client.account.name, isTyping: body.isTyping === true } });
  },

  buzz(client, body) {
    const to = this.findAccount(body.to);
    if (!to || !this.online(to)) throw new Refusal("offline", `${to?.name ?? String(body.to ?? "")} is offline.`);
    this.push(to.name, { buzz: { from: client.account.name } });
    return { ok: {} };
  },

  // Taken even while the disk refuses writes, its answer and the next frame held until the save:
  // a client asks once and leaves a refusal alone, so a refused one would stop the rest of the
  // inbox until the next sign-on, and a frame offered again would show IMs twice.
  ackOffline(client, body) {
    const ids = new Set(Array.isArray(body.ids) ? body.ids : []);
    client.account.offline = client.account.offline.filter((m) => !ids.has(m.id));
    // The next frame of what waits, after this answer.
    if (client.offlineSent) this.afterReply(client, () => this.sendWaiting(client));
    return { ok: {} };
  },
};

export async function startKindrellServer({ port = 0, host = "127.0.0.1", ...options } = {}) {
  const server = new KindrellServer(options);
  return server.listen(port, host);
}

const EVERYTHING = Object.freeze([
  ...DEFAULT_CAPABILITIES,
  "groupChats", "warnings", "invisible", "devices", "imHistory", "invites", "recovery", "classicPasswords",
  "newcomers",
  "challenges",
  "topicRooms",
  "media",
  "icons",
]);

const USAGE = `Usage: node tests/peers/kindrell-server.js [--port PORT] [--data DIR | --memory]

Runs a local Kindrell server on 127.0.0.1.
  --port PORT   the port to listen on (default 8190; 0 picks a free one)
  --data DIR    the folder its accounts and history are kept in (default ${defaultDataFolder()})
  --memory      keep nothing once it stops
  --help        show this and exit`;

async function main(argv) {
  let port = 8190;
  let data = defaultDataFolder();
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port") port = Number(argv[++i]);
    else if (argv[i].startsWith("--port=")) port = Number(argv[i].slice(7));
    else if (argv[i] === "--data" || argv[i].startsWith("--data=")) {
      data = argv[i] === "--data" ? argv[++i] : argv[i].slice(7);
      if (!data) {
        console.error("kindrell-server: --data needs a folder");
        process.exit(2);
      }
    } else if (argv[i] === "--memory") data = null;
    else if (argv[i] === "--help" || argv[i] === "-h") {
      console.log(USAGE);
      process.exit(0);
    } else {
      console.error(`kindrell-server: unknown argument ${argv[i]} (--help shows the arguments)`);
      process.exit(2);
    }
  }
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error("kindrell-server: --port needs a number from 0 to 65535");
    process.exit(2);
  }
  // Run by hand, the server offers everything the client can do, with a few rooms to walk into.
  // What was kept is back before the first socket is taken.
  const server = new KindrellServer({ capabilities: EVERYTHING, extra: accountPages, record: false });
  if (data) {
    server.store = new ServerStore(server, path.resolve(data), { roomPicture });
    server.store.load();
  }
  autoApprove(server);
  const rooms = [
    { name: "The Lobby", topic: "Say hi", scene: "lobby", category: "Hangouts" },
    { name: "Arcade", topic: "High scores", scene: "arcade", category: "Games" },
    { name: "Rooftop", topic: "Now spinning", scene: "rooftop", category: "Music" },
  ];
  for (const room of rooms) if (!server.rooms?.has(room.name.toLowerCase())) addRoom(server, room);
  await server.listen(port);
  const parlor = await startParlor(server);
  console.log(`Kindrell server on ${server.url} (sign on with Server: localhost:${server.port})`);
  console.log(data ? `Data kept in ${path.resolve(data)}` : "Data kept in memory only");
  console.log(`Paired app Game Parlor on ${parlor.url}`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    server.store?.flush();
    // Closing the sockets marks who was still on as last seen now: that is saved too.
    await Promise.all([server.close(), parlor.close()]);
    server.store?.flush();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv.slice(2)).catch((error) => {
    console.error(`kindrell-server: ${error.message}`);
    process.exit(1);
  });
}
