// Other networks in the client: AIM accounts beside the Kindrell account. Each account drives an
// OSCAR or TOC session over connections the host opens, and shows its buddies at the bottom of
// the buddy list, its IMs in conversations of their own, and its state in the connection bar.
// Runs only inside the desktop program; the desktop module calls startNetworks.
import { h, append, clear } from "./dom";
import { connection, hooks, prefs, state } from "./app-state";
import { showMenu, openModal, closeModal, ask } from "./app-menus";
import { renderBuddyList } from "./app-buddylist";
import { openConversation, addLine, updateLine, setTyping, activate } from "./app-conversations";
import { play } from "./sounds";
import { mediaPath } from "./scene";
import { checkedPicture, decodableData } from "./picture-check";
import { NINA_HOST, Session, normalize } from "./oscar";
import { TOCSession } from "./toc";
import { base64FromBytes, base64Into, bytesFromBase64, joinBytes } from "./base64";
import { MAX_REMEMBERED, PROFILE_MAX } from "./aim-session";
import { Recent } from "./recent";
import {
  IM_DEADLINE,
  INFO_DEADLINE,
  KEEP_ALIVE,
  SIGN_ON_DEADLINE,
  buddyStatusText,
  clientVersion,
  convoKey,
  defaultPort,
  editsElsewhereText,
  effective,
  groupNames,
  hexOf,
  iconURL,
  idleShort,
  isNina,
  listOwner,
  movedEdits,
  look,
  mergedEntry,
  parseKey,
  protocolOf,
  randomID,
  readAccounts,
  remember,
  retryDelay,
  rowStatus,
  serviceName,
  stateText,
} from "./networks-logic";

const ACCOUNTS_KEY = "kindrell.networks.accounts";
const ICONS_KEY = "kindrell.networks.icons";
const PLUGIN_KEY = "kindrell.plugins.aim";
const COLLAPSED_KEY = "kindrell.networks.collapsed";
const NINA_DOMAIN = "nina.chat";
const ASK_PASSWORD = "Enter this account's password in Settings.";
// Sign-ons the server refuses before it gives up being asked.
const SIGN_ON_REFUSALS = 3;
// Buddies whose last-seen state an account keeps (for the sounds of coming and going).
const LAST_ONLINE_MAX = 50000;
// How long reads may hold the page in one turn, and the least and most bytes of a read handed to
// the session at a time (see `drain`).
const READ_BUDGET_MS = 10;
const SLICE_MIN = 2048;
const SLICE_MAX = 16384;
// The engine's own base64 decoder, where it has one (WebKit does): it decodes a whole read into
// the account's buffer several times faster than base64Into decodes it a slice at a time.
const NATIVE_BASE64 = typeof Uint8Array.prototype.setFromBase64 === "function";

// The page's turns as reads see them. A turn is what runs between the page's chances to do
// anything else: the host's events may come one after another with nothing between, and they
// share one turn; a turn ends when a timer has had its chance (the one set when it began), or
// when reads give the page its turn on purpose (`nextTask`). Reads use at most READ_BUDGET_MS
// of each.
let turnEnds = 0;
let turnCloser = null;
function turnLeft() {
  if (turnCloser === null) {
    turnEnds = performance.now() + READ_BUDGET_MS;
    turnCloser = setTimeout(() => {
      turnCloser = null;
    }, 0);
  }
  return turnEnds - performance.now();
}
function newTurn() {
  clearTimeout(turnCloser);
  turnCloser = null;
  return turnLeft();
}

// Runs `then` in a task of its own, soon: in the page, a message to itself, which goes round no
// other process and pays no timer's clamp (a timer set from a timer's task waits at least 4 ms
// once they nest five deep, and reads that keep coming nest them for ever); timers and drawing
// still take their turns among such tasks. Elsewhere (the tests' engine), a timer.
const tasks = [];
const TASK_TAG = "kindrell.reads";
let taskListener = false;
function nextTask(then) {
  if (typeof window === "undefined" || typeof window.postMessage !== "function") return void setTimeout(then, 0);
  if (!taskListener) {
    taskListener = true;
    window.addEventListener("message", (event) => {
      if (event.source === window && event.data === TASK_TAG) tasks.shift()?.();
    });
  }
  tasks.push(then);
  window.postMessage(TASK_TAG, "/");
}

let native = null;
export const accounts = [];
const sockets = new Map(); // host connection id → handler
const early = new Map(); // host connection id → events that came before anyone claimed it
let kindrellOn = false;
const product = { awayMessage: null, invisible: false };
let idleSince = null;
let myIcon = null;
let myIconSource;
// The address your icon for the other networks is made from (null for none).
export const kindrellIconSource = () => myIconSource ?? null;
export const iconCache = new Map();
let collapsed = new Set();
let bar = null;
let infoView = null;
const settingsRefreshers = new Set();
// Set once a password could not be given to a keyring: the account form then says so.
let keyringMissing = false;
// Set when the Kindrell picture could not be made into a buddy icon.
let iconTrouble = null;
// The session calls a kept buddy-list edit may name.
const EDITS = new Set(["addBuddy", "moveBuddy", "renameGroup", "removeBuddy"]);
const ICON_TROUBLE = "Kindrell couldn't use your picture as your buddy icon, so none is sent for now.";

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export const pluginOn = () => stored(PLUGIN_KEY) !== "off";

// Every saved record, without any password: passwords live in the keyring (or in memory).
export function save() {
  store(ACCOUNTS_KEY, JSON.stringify(accounts.map((a) => a.saved)));
}

// ---------------------------------------------------------------------------------------------
// Host connections

function route(event) {
  const handler = sockets.get(event.id);
  if (handler) return handler(event);
  if (!early.has(event.id)) early.set(event.id, []);
  early.get(event.id).push(event);
  setTimeout(() => early.delete(event.id), 30000);
}

export function claim(id, handler) {
  sockets.set(id, handler);
  const waiting = early.get(id) ?? [];
  early.delete(id);
  for (const event of waiting) handler(event);
}

// A data event's bytes: base64 text from the host. The host reads no more of a connection while a
// limited number of its bytes are on their way here, and counts them as handled once the
// listener (this module's route) has returned, or once the promise it returned has resolved.
export const bytesOf = (data) => bytesFromBase64(data);

// Queues bytes for host connection `id` on `owner.sendChain`, where the host's commands go one at
// a time and in order. Bytes written while the connection's last command still waits for its turn
// join it: a busy session writes thousands of small requests, and each command is a round trip
// to the host. A batch stays well inside what one command may carry. The bytes are copied: a
// session may write into the same buffer again. `failed` hears a command's error.
const SEND_BATCH = 256 << 10;
export function queueSend(owner, id, bytes, failed) {
  const open = owner.sendBatch;
  if (open && open.id === id && open.size + bytes.length <= SEND_BATCH) {
    open.parts.push(bytes.slice());
    open.size += bytes.length;
    return;
  }
  const batch = { id, parts: [bytes.slice()], size: bytes.length };
  owner.sendBatch = batch;
  owner.sendChain = owner.sendChain.then(() => {
    if (owner.sendBatch === batch) owner.sendBatch = null;
    return native.oscarSend(id, base64FromBytes(joinBytes(batch.parts))).catch(failed);
  });
}

// ---------------------------------------------------------------------------------------------
// Accounts

export class Account {
  constructor(saved, password = "") {
    this.saved = saved;
    this.state = "offline";
    this.status = "";
    this.retryAt = null;
    this.retryAttempt = 0;
    this.refusals = 0;
    this.retryTimer = null;
    this.deadline = null;
    this.problem = null;
    this.session = null;
    this.socket = null;
    this.token = null;
    this.sendChain = Promise.resolve();
    this.sendBatch = null;
    this.sending = new Map();
    this.screenName = saved.screenName;
    this.password = password;
    this.away = null;
    this.invisible = false;
    this.links = new Map();
    this.icons = new Map();
    this.infos = new Map();
    this.iconsAsked = new Recent(MAX_REMEMBERED);
    this.keepAlive = null;
    this.wakeTimer = null;
    // Answers the server owes, by the tag the session gives the request: per tag, oldest first,
    // {ms, expired, timer}; the timer runs once the request has left the session's rate queue.
    this.expected = new Map();
    // Buddy-list edits from an earlier session that the server never took, waiting for this
    // session's sign-on; they and the session's own belong to the list of `editsOwner`.
    this.carried = [];
    this.editsOwner = null;
    this.quietUntil = 0;
    this.lastOnline = new Recent(LAST_ONLINE_MAX);
    this.inbox = []; // the main connection's events still to handle, oldest first
    this.scratch = null; // where reads (or their slices) are decoded
    this.readRate = 2000; // bytes a millisecond the session has lately handled
  }

  get service() {
    return serviceName(this.saved.host);
  }

  get canBeInvisible() {
    return protocolOf(this.saved) !== "toc";
  }

  get logName() {
    return `${this.saved.screenName} (${this.service})`;
  }

  get trying() {
    return this.state === "online" || this.state === "connecting" || (this.state === "failed" && this.retryAt != null);
  }

  get online() {
    return this.state === "online" && this.session !== null;
  }

  // ----- carrying out a session's outputs -----

  perform(outputs) {
    for (const o of outputs ?? []) {
      try {
        if (o.connect) this.open(o.connect.host, o.connect.port);
        else if (o.send) this.write(o.send);
        else if (o.close) this.closeSocket();
        else if (o.openLink) this.openLink(o.openLink.id, o.openLink.host, o.openLink.port);
        else if (o.sendLink) this.writeLink(o.sendLink.id, o.sendLink.data);
        else if (o.closeLink) this.closeLink(o.closeLink.id);
        else if (o.event) this.handle(o.event);
        else if (o.wake != null) this.wakeIn(o.wake);
        else if (o.leftQueue != null) this.leftQueue(o.leftQueue);
      } catch (error) {
        // A fault in drawing one event must not drop the protocol outputs after it.
        console.error("Kindrell: an AIM event failed.", error);
      }
    }
  }

  // The session waits for a rate class: it is woken when what it holds back may go.
  wakeIn(ms) {
    clearTimeout(this.wakeTimer);
    const session = this.session;
    this.wakeTimer = setTimeout(() => {
      if (this.session !== session || !session) return;
      this.perform(session.tick());
      if (this.saved.unsentEdits) this.keepEdits();
    }, ms);
  }

  // A buddy-list edit (a session call and its arguments). Edits wait for their rate class, and a
  // long run of them takes minutes to go: the ones the server has not been sent are kept in the
  // saved record, so that a sign-off or a quit before then sends them at the next sign-on
  // rather than losing them (each call does nothing where its change is already made).
  edit(call, ...args) {
    if (!this.session) return;
    this.perform(this.session[call](...args));
    this.keepEdits();
  }

  // The edits still owed to the list the account names: those carried into this session and
  // those its session has not sent; with no session, those kept in the record.
  owedEdits() {
    if (!this.session) return Array.isArray(this.saved.unsentEdits) ? this.saved.unsentEdits : [];
    if (this.editsOwner !== listOwner(this.saved)) return [];
    return [...this.carried, ...(this.session.unsentEdits?.() ?? [])];
  }

  keepEdits() {
    // Made on a list the account no longer names (its screen name, server or protocol changed):
    // `updateAccount` has put them aside for that list; never kept for the list it names now.
    if (this.editsOwner !== listOwner(this.saved)) {
      this.carried = [];
      return;
    }
    const unsent = [...this.carried, ...(this.session?.unsentEdits?.() ?? [])];
    const before = JSON.stringify(this.saved.unsentEdits ?? []);
    if (JSON.stringify(unsent) === before) return;
    if (unsent.length > 0) this.saved.unsentEdits = unsent;
    else delete this.saved.unsentEdits;
    save();
  }

  // An answer the server owes (an IM's, a profile's) is given up on `ms` after the request has
  // left the session's rate queue: a request may wait there for its class far longer than the
  // server takes to answer. The session says when one leaves ({leftQueue: tag}); one that is not
  // waiting has left already.
  expectBy(tag, ms, expired) {
    const waiting = this.expected.get(tag) ?? [];
    const entry = { ms, expired, timer: null };
    waiting.push(entry);
    this.expected.set(tag, waiting);
    if (!this.session?.isWaiting?.(tag)) this.startDeadline(tag, entry);
  }

  // Requests of one tag leave in the order they were made: the oldest not yet timed has left.
  leftQueue(tag) {
    const entry = this.expected.get(tag)?.find((e) => e.timer === null);
    if (entry) this.startDeadline(tag, entry);
  }

  startDeadline(tag, entry) {
    entry.timer = setTimeout(() => {
      this.forgetExpected(tag, entry);
      entry.expired();
    }, entry.ms);
  }

  forgetExpected(tag, entry = this.expected.get(tag)?.[0]) {
    const waiting = this.expected.get(tag);
    const at = waiting?.indexOf(entry) ?? -1;
    if (at < 0) return;
    clearTimeout(entry.timer);
    waiting.splice(at, 1);
    if (waiting.length === 0) this.expected.delete(tag);
  }

  open(host, port) {
    this.closeSocket();
    const token = {};
    this.token = token;
    native.oscarConnect(host, port).then(
      (id) => {
        if (this.token !== token) {
          native.oscarClose(id).catch(() => {});
          return;
        }
        this.socket = id;
        claim(id, (event) => this.socketEvent(token, event));
      },
      (error) => {
        if (this.token === token && this.session) this.perform(this.session.connectionClosed(String(error)));
      },
    );
  }

  // The main connection's events are handled in order. A read is handled at once while the
  // page's turn has time left, the rest of it (and whatever comes meanwhile) in tasks of its own
  // (see `drain`). The answer is nothing for an event handled at once; else a promise that
  // resolves once it has been handled: the host reads no more of the connection meanwhile than
  // its window allows.
  socketEvent(token, event) {
    if (this.token !== token || !this.session) return;
    const text = event.kind === "data" ? (typeof event.data === "string" ? event.data : "") : null;
    // at and end: how far the read is handled, in characters of its text, or in bytes once it
    // has been decoded whole (bytes).
    const item = { token, event, text, at: 0, end: text?.length ?? 0, bytes: null, done: false, resolve: null };
    this.inbox.push(item);
    if (this.inbox.length === 1) {
      if (turnLeft() > 0) this.drain();
      else this.drainSoon();
    }
    if (item.done) return;
    return new Promise((resolve) => {
      item.resolve = resolve;
    });
  }

  drainSoon() {
    nextTask(() => {
      newTurn();
      this.drain();
    });
  }

  // One read holds up to 64 KiB, which may be thousands of presence notices, and a flood brings
  // read after read: handled whole, reads held the page for hundreds of milliseconds. So the
  // bytes go to the session a slice at a time, as many as the turn has time left for (by the
  // rate the last slices went at), and the page gets its turn once it has none. The slices are
  // decoded into one buffer the session only borrows (it copies what it keeps). Events of a
  // connection that was replaced are dropped.
  drain() {
    const inbox = this.inbox;
    while (inbox.length > 0) {
      const item = inbox[0];
      const live = item.token === this.token && this.session;
      if (live && item.text === null) this.socketEventNow(item.event);
      else if (live) this.readSlice(item);
      if (live && item.text !== null && item.at < item.end && this.token === item.token && this.session) {
        if (turnLeft() <= 0) return this.drainSoon();
        continue;
      }
      inbox.shift();
      item.done = true;
      item.resolve?.();
      if (inbox.length > 0 && turnLeft() <= 0) return this.drainSoon();
    }
  }

  readSlice(item) {
    const left = turnLeft();
    const bytes = Math.min(SLICE_MAX, Math.max(SLICE_MIN, Math.floor(this.readRate * left)));
    let piece;
    try {
      piece = this.nextSlice(item, bytes);
    } catch (error) {
      console.error("Kindrell: the host sent a read that is not base64.", error);
      item.at = item.end;
      return;
    }
    const started = performance.now();
    this.perform(this.session.received(piece));
    const took = performance.now() - started;
    // Down at once, up by halves: a slice sized by a fast one (frames the session skips) must not
    // hold the page long if the next is slow (a notice for each buddy).
    if (piece.length >= SLICE_MIN) {
      const rate = piece.length / Math.max(took, 0.05);
      this.readRate = rate < this.readRate ? rate : (this.readRate + rate) / 2;
    }
    // Answers to edits carried from an earlier session come in reads: what is still owed
    // is saved as it shrinks.
    if (this.saved.unsentEdits && this.session) this.keepEdits();
  }

  // The next `bytes` (or fewer) of a read. With the engine's decoder the read is decoded whole
  // into the account's buffer first, else a slice of it at a time into a smaller one. Throws on
  // text that is not base64.
  nextSlice(item, bytes) {
    const text = item.text;
    if (NATIVE_BASE64) {
      if (item.bytes === null) {
        const need = Math.ceil(text.length / 4) * 3;
        if (this.scratch === null || this.scratch.length < need) this.scratch = new Uint8Array(need);
        const { read, written } = this.scratch.setFromBase64(text);
        if (read !== text.length) throw new SyntaxError("not base64");
        item.bytes = this.scratch.subarray(0, written);
        item.at = 0;
        item.end = written;
      }
      const piece = item.bytes.subarray(item.at, Math.min(item.end, item.at + bytes));
      item.at += piece.length;
      return piece;
    }
    // Whole groups of four characters, three bytes each.
    const end = Math.min(text.length, item.at + Math.ceil(bytes / 3) * 4);
    const scratch = (this.scratch ??= new Uint8Array(Math.ceil(SLICE_MAX / 3) * 3));
    const piece = scratch.subarray(0, base64Into(text, item.at, end, scratch));
    item.at = end;
    return piece;
  }

  socketEventNow(event) {
    if (event.kind === "open") this.perform(this.session.connected());
    else if (event.kind === "closed") {
      sockets.delete(event.id);
      this.socket = null;
      this.token = null;
      this.perform(this.session.connectionClosed(event.error ?? null));
    }
  }

  // Writes go to the host one at a time, in order. One that fails means the connection is gone:
  // the session hears so, rather than the failure being swallowed.
  write(bytes) {
    const id = this.socket;
    if (id === null) return;
    const token = this.token;
    queueSend(this, id, bytes, (error) => {
      if (this.token !== token || !this.session) return;
      this.closeSocket();
      this.perform(this.session.connectionClosed(String(error)));
    });
  }

  closeSocket() {
    const id = this.socket;
    this.token = null;
    this.socket = null;
    if (id === null) return;
    sockets.delete(id);
    this.sendChain = this.sendChain.then(() => native.oscarClose(id).catch(() => {}));
  }

  openLink(id, host, port) {
    this.closeLink(id);
    const link = { socket: null };
    this.links.set(id, link);
    native.oscarConnect(host, port).then(
      (socket) => {
        if (this.links.get(id) !== link) {
          native.oscarClose(socket).catch(() => {});
          return;
        }
        link.socket = socket;
        claim(socket, (event) => this.linkEvent(id, link, event));
      },
      (error) => {
        if (this.links.get(id) !== link) return;
        this.links.delete(id);
        if (this.session) this.perform(this.session.linkClosed(id, String(error)));
      },
    );
  }

  linkEvent(id, link, event) {
    if (this.links.get(id) !== link || !this.session) return;
    if (event.kind === "open") this.perform(this.session.linkOpened(id));
    else if (event.kind === "data") this.perform(this.session.linkReceived(id, bytesOf(event.data)));
    else if (event.kind === "closed") {
      sockets.delete(event.id);
      this.links.delete(id);
      this.perform(this.session.linkClosed(id, event.error ?? null));
    }
  }

  writeLink(id, bytes) {
    const link = this.links.get(id);
    if (!link || link.socket === null) return;
    const data = base64FromBytes(bytes);
    const socket = link.socket;
    this.sendChain = this.sendChain.then(() => native.oscarSend(socket, data).catch(() => {}));
  }

  closeLink(id) {
    const link = this.links.get(id);
    if (!link) return;
    this.links.delete(id);
    if (link.socket === null) return;
    sockets.delete(link.socket);
    const socket = link.socket;
    this.sendChain = this.sendChain.then(() => native.oscarClose(socket).catch(() => {}));
  }

  // ----- signing on and off -----

  signOn(password) {
    if (password !== undefined) this.password = password;
    if (!this.password) {
      this.fail(ASK_PASSWORD, false);
      return;
    }
    this.stop();
    const { major, minor, point } = clientVersion(connection.client);
    const account = { host: this.saved.host, port: this.saved.port, screenName: this.saved.screenName, password: this.password };
    const client = { name: connection.client || "Kindrell", major, minor, point };
    this.session = protocolOf(this.saved) === "toc" ? new TOCSession(account, client) : new Session(account, client);
    this.applyStatus();
    this.session.setProfile(this.saved.profile || null);
    this.session.setIcon(this.saved.sendIcon === false ? null : myIcon);
    this.editsOwner = listOwner(this.saved);
    this.carried = Array.isArray(this.saved.unsentEdits) ? this.saved.unsentEdits : [];
    this.screenName = this.saved.screenName;
    // A server that never finishes the sign-on is given up on, and tried again later.
    const session = this.session;
    this.deadline = setTimeout(() => {
      if (this.session === session && session.phase !== "online") this.perform(session.timedOut());
    }, SIGN_ON_DEADLINE);
    this.perform(this.session.start());
  }

  signOff() {
    clearTimeout(this.retryTimer);
    this.retryAt = null;
    this.retryAttempt = 0;
    if (this.session) this.perform(this.session.signOff());
    this.stop();
    this.state = "offline";
    this.status = "";
    this.refreshPanes();
    changed();
  }

  // `reason`: what the IMs still waiting for the server's answer are marked failed with.
  stop(reason = "Signed off.") {
    clearInterval(this.keepAlive);
    clearTimeout(this.deadline);
    clearTimeout(this.wakeTimer);
    for (const waiting of this.expected.values()) for (const entry of waiting) clearTimeout(entry.timer);
    this.expected.clear();
    this.keepAlive = null;
    this.closeSocket();
    for (const id of [...this.links.keys()]) this.closeLink(id);
    this.iconsAsked.clear();
    if (this.session) {
      this.carried = [...this.carried, ...(this.session.unsentEdits?.() ?? [])];
      this.session = null;
      this.keepEdits();
    }
    this.session = null;
    this.problem = null;
    this.tellSlow(null);
    for (const { line } of this.sending.values()) {
      line.delivery = "failed";
      line.reason = reason;
      updateLine(line);
    }
    this.sending.clear();
  }

  // The IM panes of this account's conversations show its state: no one types to an account
  // that is off, and the status line says it is off.
  refreshPanes() {
    const prefix = `aim:${this.saved.id}:`;
    for (const [key, convo] of state.conversations) {
      if (!key.startsWith(prefix)) continue;
      if (this.state !== "online") setTyping(convo, false);
      refreshAimHeader(convo);
    }
  }

  fail(reason, retry) {
    // IMs waiting when the link fails say what happened to it: nobody signed off.
    this.stop(reason);
    this.state = "failed";
    this.status = reason;
    this.retryAt = null;
    clearTimeout(this.retryTimer);
    if (retry) {
      const delay = retryDelay(this.retryAttempt);
      this.retryAttempt += 1;
      this.retryAt = Date.now() + delay;
      this.retryTimer = setTimeout(() => {
        if (this.retryAt !== null) this.signOn();
      }, delay);
    }
    this.refreshPanes();
    changed();
  }

  applyStatus() {
    const { away, invisible } = effective(this.saved, product);
    this.away = away;
    this.invisible = invisible && this.canBeInvisible;
    if (this.session) {
      this.perform(this.session.setAway(this.away));
      this.perform(this.session.setInvisible(this.invisible));
    }
  }

  // ----- what the session reports -----

  handle(event) {
    switch (event.type) {
      case "progress":
        this.state = "connecting";
        this.status = event.text;
        return changed();
      case "signedOn": {
        clearTimeout(this.deadline);
        this.screenName = event.screenName;
        this.state = "online";
        this.status = "";
        this.retryAttempt = 0;
        this.refusals = 0;
        this.retryAt = null;
        this.quietUntil = Date.now() + 5000;
        if (idleSince !== null) this.perform(this.session.setIdle(idleSince));
        clearInterval(this.keepAlive);
        this.keepAlive = setInterval(() => {
          if (this.session) this.perform(this.session.keepAlive());
        }, KEEP_ALIVE);
        const carried = this.editsOwner === listOwner(this.saved) ? this.carried : [];
        this.carried = [];
        for (const [call, ...args] of carried) {
          if (EDITS.has(call)) this.perform(this.session[call](...args));
        }
        this.keepEdits();
        this.refreshPanes();
        return changed();
      }
      case "buddyList":
        return changedSoon();
      case "buddy": {
        const b = event.buddy;
        const key = event.key ?? normalize(b.name);
        const was = this.lastOnline.get(key);
        // Kept across sessions, the latest change last: a server naming ever new people must not
        // grow it without end. The same state again leaves the entry where it is, so a storm of
        // repeated notices rebuilds nothing.
        if (was !== b.online) this.lastOnline.touch(key, b.online);
        if (Date.now() > this.quietUntil) {
          if (!was && b.online) play.doorOpen?.();
          if (was && !b.online) play.doorClose?.();
        }
        const convo = state.conversations.get(convoKey(this.saved.id, key));
        if (!b.online && convo) setTyping(convo, false);
        if (b.online) this.iconChanged(b, key);
        changedSoon();
        return refreshAimHeader(convo);
      }
      case "message": {
        const convo = this.conversation(event.from, false);
        setTyping(convo, false);
        addLine(convo, {
          from: event.from,
          text: event.text,
          kind: event.autoResponse ? "auto" : "message",
          time: event.sentAt ?? Date.now(),
          offline: event.sentAt != null ? true : undefined,
          asTyped: true,
        });
        return play.imReceived?.();
      }
      case "typing": {
        const convo = state.conversations.get(convoKey(this.saved.id, event.from));
        if (convo) setTyping(convo, event.state === "typing");
        return;
      }
      case "sent":
      case "notSent": {
        const pending = this.sending.get(event.id);
        if (!pending) return;
        this.sending.delete(event.id);
        this.forgetExpected(event.id);
        const line = pending.line;
        if (event.type === "notSent") {
          line.delivery = "failed";
          line.reason = event.reason;
        } else {
          // TOC never confirms delivery: its IMs are shown as sent, not delivered.
          line.delivery = event.stored ? "stored" : event.unconfirmed ? "sent" : "delivered";
        }
        return updateLine(line);
      }
      case "autoResponseSent": {
        const convo = this.conversation(event.to, false);
        return addLine(convo, { from: this.screenName, text: event.text, kind: "auto", mine: true, asTyped: true });
      }
      case "problem":
        if (event.slow) return this.tellSlow(event.text, event.to);
        this.problem = event.text;
        return changed();
      case "caughtUp":
        return this.tellSlow(null);
      case "info":
        this.infos.set(normalize(event.info.name), { info: event.info });
        return infoChanged(this, normalize(event.info.name));
      case "infoUnavailable":
        this.infos.set(normalize(event.name), { reason: event.reason });
        return infoChanged(this, normalize(event.name));
      case "buddyIcon":
        return this.iconArrived(event.hash, event.data);
      case "signedOff": {
        if (event.reason === null) return;
        // A server that refuses the sign-on itself is asked again only a few times.
        // (The count starts again for the person's own next Sign On.)
        if (this.session?.refusedSignOn) this.refusals += 1;
        const given = this.refusals >= SIGN_ON_REFUSALS;
        if (given) this.refusals = 0;
        return this.fail(event.reason, Boolean(this.session?.canRetry) && Boolean(this.password) && !given);
      }
      default:
    }
  }

  iconArrived(hash, data) {
    const url = iconURL(hash, data);
    if (url === null) return;
    const hex = hexOf(hash);
    remember(iconCache, hex, url);
    if (!store(ICONS_KEY, JSON.stringify([...iconCache]))) {
      // Storage is full: the cache is kept for this run only.
    }
    for (const [key, b] of this.session?.buddies ?? []) {
      if (b.iconHash && hexOf(b.iconHash) === hex) {
        this.icons.set(key, url);
        refreshAimHeader(state.conversations.get(convoKey(this.saved.id, key)));
      }
    }
    changedSoon();
  }

  iconChanged(b, key = normalize(b.name)) {
    if (!b.iconHash) {
      this.icons.delete(key);
      return;
    }
    const hex = hexOf(b.iconHash);
    const cached = iconCache.get(hex);
    if (cached) {
      this.icons.set(key, cached);
      return;
    }
    if (this.session?.canShowIcons && !this.iconsAsked.has(hex)) {
      this.iconsAsked.touch(hex);
      this.perform(this.session.fetchIcon(b.name, b.iconHash));
    }
  }

  conversation(name, focus) {
    const key = convoKey(this.saved.id, name);
    return openConversation(key, "aim", this.displayName(normalize(name), name), focus);
  }

  // "Too fast" is told in the conversations whose IMs are held back, where they were typed, and
  // taken back from them (null) once none waits. TOC holds none back: its session names whom
  // the IMs went to (`to`).
  tellSlow(text, to = null) {
    const keys = text === null ? [...state.conversations.keys()].filter((k) => parseKey(k)?.id === this.saved.id) : [...this.sending.values()].map((p) => convoKey(this.saved.id, p.key));
    if (text !== null && to != null) keys.push(convoKey(this.saved.id, normalize(to)));
    for (const key of new Set(keys)) {
      const convo = state.conversations.get(key);
      if (convo) showNotice(convo, text);
    }
  }

  displayName(key, fallback) {
    return this.session?.buddies.get(key)?.name ?? state.conversations.get(convoKey(this.saved.id, key))?.title ?? fallback ?? key;
  }

  sendIM(key, text) {
    const convo = this.conversation(this.displayName(key), false);
    // AIM carries plain text: the line shows the marks the buddy gets, not emphasis they never see.
    const line = { from: this.screenName, text, kind: "message", delivery: "sending", mine: true, asTyped: true };
    if (!this.online) {
      line.delivery = "failed";
      line.reason = `You're not signed on to ${this.service}.`;
      addLine(convo, line);
      return;
    }
    const { id, outputs } = this.session.sendIM(this.displayName(key), text);
    this.sending.set(id, { key, line });
    addLine(convo, line);
    play.imSent?.();
    this.perform(outputs);
    if (this.sending.has(id)) {
      this.expectBy(id, IM_DEADLINE, () => {
        this.handle({ type: "notSent", id, reason: "The server didn't answer. It may not have been sent." });
      });
    }
  }

  fetchInfo(key) {
    if (!this.online) {
      this.infos.set(key, { reason: `You're not signed on to ${this.service}.` });
    } else {
      const asked = { loading: true };
      this.infos.set(key, asked);
      const name = this.displayName(key);
      this.perform(this.session.fetchInfo(name));
      if (this.infos.get(key) === asked) {
        this.expectBy(`info:${key}`, INFO_DEADLINE, () => {
          if (this.infos.get(key) !== asked) return;
          this.infos.set(key, { reason: `Couldn't get ${name}'s profile. The server didn't answer.` });
          infoChanged(this, key);
        });
      }
    }
    infoChanged(this, key);
  }
}

// ---------------------------------------------------------------------------------------------
// Following the product

export function setKindrellIcon(url) {
  if (url === myIconSource) return;
  myIconSource = url;
  const done = (bytes) => {
    if (myIconSource !== url) return;
    myIcon = bytes;
    for (const a of accounts) {
      if (a.session) a.perform(a.session.setIcon(a.saved.sendIcon === false ? null : myIcon));
    }
  };
  if (!url) return done(null);
  makeIcon(url).then((bytes) => {
    iconTrouble = null;
    done(bytes);
  }, () => {
    if (myIconSource !== url) return;
    // Said where the choice is made rather than failing quietly. The choice itself stays: a
    // passing fault must not turn it off for good, and the next picture is tried again.
    iconTrouble = ICON_TROUBLE;
    for (const a of accounts) {
      if (a.saved.sendIcon !== false && a.online) a.problem = ICON_TROUBLE;
    }
    done(null);
    changed();
  });
}

// The product picture as a 48 × 48 JPEG, white behind it (JPEG has no transparency). Loaded as
// a picture the server allows to be read (CORS), as pictures from the server may be loaded: a
// picture read without its leave would keep the canvas from giving up its pixels.
async function makeIcon(url) {
  // Your approved picture still comes from the server: its size is read before it is decoded.
  const checked = await checkedPicture(url);
  if (!checked) throw new Error("refused");
  const picture = new Image();
  picture.crossOrigin = "anonymous";
  picture.src = checked;
  await picture.decode();
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 48;
  const g = canvas.getContext("2d");
  g.fillStyle = "#fff";
  g.fillRect(0, 0, 48, 48);
  g.drawImage(picture, 0, 0, 48, 48);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
  if (!blob) throw new Error("no JPEG");
  return new Uint8Array(await blob.arrayBuffer());
}

function meChanged(me) {
  // Only the approved picture goes to AIM (never your own preview), fetched from the server.
  setKindrellIcon(mediaPath(me?.icon) ?? null);
  const away = me?.status === "away" ? me.awayMessage || "Away" : null;
  const invisible = Boolean(me?.invisible || me?.status === "invisible");
  if (away !== product.awayMessage || invisible !== product.invisible) {
    product.awayMessage = away;
    product.invisible = invisible;
    for (const a of accounts) a.applyStatus();
  }
  renderBar();
  const idle = state.idle ? (idleSince ?? Date.now() - 60000 * (prefs.idleMinutes || 10)) : null;
  if ((idle === null) !== (idleSince === null)) {
    idleSince = idle;
    for (const a of accounts) if (a.session) a.perform(a.session.setIdle(idleSince));
  }
}

export function signOnAutomatically() {
  if (!kindrellOn || !pluginOn()) return;
  for (const a of accounts) if (a.saved.autoSignOn && !a.trying) a.signOn();
}

export function signOffAll() {
  for (const a of accounts) a.signOff();
}

// ---------------------------------------------------------------------------------------------
// Passwords: the keyring through the host

// The password of a saved account, from the keyring (or what the host keeps in memory). The
// sign-on waits for it at most PASSWORD_WAIT: a keyring that does not answer leaves that
// account asking for its password, and holds back no other. One that answers later still
// signs the account on, if it is waiting for nothing else.
const PASSWORD_WAIT = 3000;

function lookupPassword(account) {
  if (!account.saved.savedPassword) return Promise.resolve();
  const answer = Promise.resolve()
    .then(() => native.secretLookup(account.saved.id))
    .then(
      (found) => {
        if (typeof found !== "string" || account.password) return;
        account.password = found;
        // Only an account that stopped for want of it: any other failure stands.
        if (kindrellOn && pluginOn() && account.saved.autoSignOn && account.status === ASK_PASSWORD) account.signOn();
      },
      () => {
        // No keyring: the account asks for its password when it signs on.
      },
    );
  return Promise.race([answer, new Promise((resolve) => setTimeout(resolve, PASSWORD_WAIT))]);
}

async function keepPassword(account, password, remembered) {
  try {
    if (!remembered || !password) {
      await native.secretClear(account.saved.id);
      return;
    }
    const answer = await native.secretStore(account.saved.id, `Kindrell: AIM password for ${account.saved.screenName}`, password);
    if (answer?.saved === false) keyringMissing = true;
  } catch {
    keyringMissing = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Views

export function changed() {
  cancelChange();
  lastChanged = performance.now();
  renderBuddyList();
  renderBar();
  for (const refresh of [...settingsRefreshers]) refresh();
}

// The same, once, in the next frame (or soon, in a window that draws none): a server can report
// thousands of buddies coming and going a second, and drawing the list for each took the page
// minutes behind. While changes keep coming it is drawn at most every CHANGES_EVERY_MS: each
// drawing of the list and its layout took a good part of every frame of a flood.
const CHANGES_EVERY_MS = 250;
let lastChanged = -Infinity;
let changeSoon = null;
function cancelChange() {
  if (!changeSoon) return;
  if (changeSoon.frame != null) cancelAnimationFrame(changeSoon.frame);
  clearTimeout(changeSoon.timer);
  clearTimeout(changeSoon.wait);
  changeSoon = null;
}
function changedSoon() {
  if (changeSoon) return;
  const soon = (changeSoon = { frame: null, timer: null, wait: null });
  const inFrame = () => {
    soon.frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(changed) : null;
    soon.timer = setTimeout(changed, 100);
  };
  const wait = lastChanged + CHANGES_EVERY_MS - performance.now();
  if (wait > 0) soon.wait = setTimeout(inFrame, wait);
  else inFrame();
}

function badge(text, title) {
  return h("span.network-badge", { title }, text);
}

function iconEl(url, buddy, size = 18) {
  const emoji = !buddy || buddy.online ? (buddy?.mobile ? "📱" : "🏃") : "💤";
  if (!url) return h("span.icon", {}, emoji);
  const img = h("img.aim-icon", { src: url, width: size, height: size, alt: "" });
  img.addEventListener("error", () => img.replaceWith(h("span.icon", {}, emoji)));
  return img;
}

function sameServiceCount(account) {
  return accounts.filter((a) => a.online && a.service === account.service).length;
}

// Each account's drawn rows, by buddy key: a flood of presence notices brings a new record for
// the same buddy again and again, and building every row each frame kept the page busy for a
// tenth of a second at a time. A buddy's row is kept and only its parts that changed are set; its
// handlers read the newest record and group names from `live`.
const aimRows = new WeakMap(); // account → Map(key → [{el, parts, live, pass}])
let rowPass = 0;

function buddyRow(account, b, names) {
  const key = normalize(b.name);
  const status = rowStatus(b);
  const note = b.away && b.awayMessage ? b.awayMessage : b.online && b.idleSince != null ? `Idle ${idleShort(b.idleSince)}`.trim() : null;
  const icon = account.icons.get(key) ?? null;
  const parts = {
    status,
    title: b.awayMessage ?? "",
    icon: `${icon ?? ""}\u0001${b.online ? 1 : 0}${b.mobile ? 1 : 0}`,
    name: `${b.name}\u0001${b.online && b.warning ? b.warning : ""}\u0001${account.service}\u0001${account.screenName}`,
    note,
    away: Boolean(b.away),
  };
  let rows = aimRows.get(account);
  if (!rows) aimRows.set(account, (rows = new Map()));
  let kept = rows.get(key);
  if (!kept) rows.set(key, (kept = []));
  // A buddy listed in two groups has a row in each: the first not yet used in this pass.
  const entry = kept.find((e) => e.pass !== rowPass);
  if (!entry) {
    const live = { b, names };
    const el = makeBuddyRow(account, key, b, status, note, icon, live);
    kept.push({ el, parts, live, pass: rowPass });
    return el;
  }
  entry.live.b = b;
  entry.live.names = names;
  entry.pass = rowPass;
  patchBuddyRow(entry.el, entry.parts, parts, account, b, icon);
  entry.parts = parts;
  return entry.el;
}

// Children of a row: icon, name, then the note and the away mark when it has them.
function rowNote(row) {
  const el = row.children[2];
  return el?.classList.contains("note") ? el : null;
}

function patchBuddyRow(row, was, now, account, b, icon) {
  if (was.status !== now.status) row.classList.replace(was.status, now.status);
  if (was.title !== now.title) row.title = now.title;
  if (was.icon !== now.icon) row.children[0].replaceWith(iconEl(icon, b));
  if (was.name !== now.name) row.children[1].replaceWith(nameEl(account, b));
  if (was.note !== now.note) {
    const noteEl = rowNote(row);
    if (now.note === null) noteEl?.remove();
    else if (noteEl) noteEl.textContent = now.note;
    else row.children[1].after(h("span.note", {}, now.note));
  }
  if (was.away !== now.away) {
    if (now.away) row.append(awayMark());
    else row.querySelector(":scope > .away")?.remove();
  }
}

// The badge beside the name, not in it: a name cut short to fit keeps its badge.
function nameEl(account, b) {
  return h(
    "span.name",
    {},
    h("span.who", {}, b.name, b.online && b.warning ? h("span.warning", { title: `Warning level: ${b.warning}%` }, ` (${b.warning}%)`) : null),
    " ",
    badge(account.service, `AIM, on ${account.service} (${account.screenName})`),
  );
}

function awayMark() {
  return h("span.away", { title: "Away" }, "📝");
}

// Rows not drawn in the last pass are let go.
function forgetUnusedRows(account) {
  const rows = aimRows.get(account);
  if (!rows) return;
  for (const [key, kept] of rows) {
    const used = kept.filter((e) => e.pass === rowPass);
    if (used.length === 0) rows.delete(key);
    else if (used.length !== kept.length) rows.set(key, used);
  }
}

function makeBuddyRow(account, key, b, status, note, icon, live) {
  const row = h(
    `div.buddy.${status}`,
    { tabindex: "0", role: "button", title: b.awayMessage ?? "", dataset: { aim: `${account.saved.id}:${key}` } },
    iconEl(icon, b),
    nameEl(account, b),
    note ? h("span.note", {}, note) : null,
    b.away ? awayMark() : null,
  );
  const openIt = () => activate(account.conversation(live.b.name, true).key);
  row.addEventListener("dblclick", openIt);
  row.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target === row) openIt();
  });
  row.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    event.stopPropagation();
    const { b, names } = live;
    const moves = names.length
      ? [
          "-",
          { label: "Move to", disabled: true },
          ...names.map((name) => {
            const inIt = account.session?.groups.some((g) => g.name.toLowerCase() === name.toLowerCase() && g.buddies.some((x) => normalize(x) === key));
            return { label: `   ${name}`, disabled: inIt, action: () => account.edit("moveBuddy", b.name, name) };
          }),
        ]
      : [];
    showMenu(event, [
      { label: "Send Instant Message", action: openIt },
      { label: "Get Info", action: () => showInfo(account, key) },
      ...moves,
      "-",
      { label: "Remove Buddy", action: () => account.edit("removeBuddy", b.name) },
    ]);
  });
  return row;
}

function merged() {
  if (!pluginOn()) return [];
  const online = accounts.filter((a) => a.online);
  for (const a of accounts) if (!a.online) aimRows.delete(a);
  const names = groupNames(state.groups ?? [], online.map((a) => a.session.groups));
  rowPass++;
  return online.map((account) => {
    const entry = mergedEntry(account.session, (b) => buddyRow(account, b, names));
    forgetUnusedRows(account);
    // From a group's header: that group, which the account's list gains if it lacks it.
    entry.menu = (groupName) => {
      const who = sameServiceCount(account) > 1 ? ` (${account.screenName})` : "";
      return [{ label: `Add Buddy on ${account.service}${who}…`, action: () => addBuddyDialog(account, groupName ?? null) }];
    };
    return entry;
  });
}

function toggle(key) {
  if (collapsed.has(key)) collapsed.delete(key);
  else collapsed.add(key);
  store(COLLAPSED_KEY, JSON.stringify([...collapsed]));
  renderBuddyList();
}

// Sign On as the person asks it. Without a password in memory (none was saved) the sign-on
// stops at asking for one, so the account's settings open with the password field to type in;
// saving them signs on.
function signOnByHand(account) {
  account.signOn();
  if (!account.password) editAccount(account, { focus: "password" });
}

// While a retry waits the account is still trying: like Settings and the bar, the list offers
// Sign Off then, which stops the retries.
function accountMenu(account) {
  if (account.online) return [{ label: `Add Buddy on ${account.service}…`, action: () => addBuddyDialog(account) }, "-", { label: `Sign Off ${account.screenName}`, action: () => account.signOff() }];
  if (account.trying) return [{ label: `Sign Off ${account.saved.screenName}`, action: () => account.signOff() }];
  return [{ label: `Sign On ${account.saved.screenName}`, action: () => signOnByHand(account) }];
}

function at(ms) {
  return new Date(ms).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
}

function sections() {
  if (!pluginOn()) return [];
  return accounts.map((account) => {
    const key = `aim:${account.saved.id}:`;
    const body = [];
    let title = account.screenName;
    if (!account.online) {
      title = account.saved.screenName;
      let text = "Signed off";
      if (account.state === "connecting") text = account.status;
      else if (account.state === "failed") text = account.retryAt != null ? `${account.status} Trying again at ${at(account.retryAt)}.` : account.status;
      body.push(h("div.network-status", {}, text));
      if (account.state === "failed" && account.trying) body.push(h("button.button", { type: "button", onclick: () => account.signOff() }, "Sign Off"));
      else if (account.state !== "connecting") body.push(h("button.button", { type: "button", onclick: () => signOnByHand(account) }, "Sign On"));
    } else if (account.session.groups.length === 0) {
      body.push(h("button.link", { type: "button", onclick: () => addBuddyDialog(account) }, "Add a buddy…"));
    }
    if (account.online && account.problem) {
      body.push(
        h(
          "div.network-status.problem",
          {
            onclick: () => {
              account.problem = null;
              changed();
            },
          },
          `⚠️ ${account.problem}`,
        ),
      );
    }
    const header = h(
      "div.group-header",
      { tabindex: "0", role: "button", "aria-expanded": collapsed.has(key) ? "false" : "true" },
      "▾ ",
      title,
      " ",
      badge(account.service, `AIM, on ${account.service}`),
    );
    header.addEventListener("click", () => toggle(key));
    header.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        toggle(key);
      }
    });
    header.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      event.stopPropagation();
      showMenu(event, accountMenu(account));
    });
    const el = h("div.group.network", { dataset: { group: key } }, header, body);
    if (collapsed.has(key)) el.classList.add("collapsed");
    return el;
  });
}

function groupRenamed(name, newName) {
  for (const a of accounts) if (a.online) a.edit("renameGroup", name, newName);
}

// ----- the connection bar -----

export function renderBar() {
  if (typeof document === "undefined") return;
  if (!bar) bar = h("div#network-bar", { role: "toolbar", "aria-label": "Connections" });
  if (!bar.isConnected) {
    const footer = document.getElementById("stats-footer");
    if (footer) footer.before(bar);
    else document.getElementById("app")?.append(bar);
  }
  clear(bar);
  const shown = pluginOn() && accounts.length > 0;
  bar.classList.toggle("hidden", !shown);
  if (!shown) return;
  const me = state.me;
  let light = "online";
  let status = "Available";
  if (connection.state === "reconnecting") [light, status] = ["connecting", "Reconnecting…"];
  else if (me?.invisible) [light, status] = ["invisible", "Appearing offline"];
  else if (me?.status === "away") [light, status] = ["away", `Away: ${me.awayMessage ?? ""}`];
  append(bar, h("span.connection", { title: `${me?.name ?? "You"} on Kindrell: ${status}` }, h(`span.light.${light}`), "Kindrell"));
  for (const account of accounts) {
    const many = accounts.filter((a) => a.service === account.service).length > 1;
    const button = h(
      "button.connection",
      { type: "button", "aria-haspopup": "menu", title: `${account.screenName} on ${account.service}: ${stateText(account, at)}` },
      h(`span.light.${look(account)}`),
      many ? account.screenName : account.service,
    );
    const open = (event) => {
      event.preventDefault();
      showMenu(event, statusMenu(account));
    };
    button.addEventListener("click", open);
    button.addEventListener("contextmenu", open);
    bar.append(button);
  }
}

function setStatus(account, status, away) {
  account.saved.status = status;
  if (status === "away") account.saved.away = away;
  else delete account.saved.away;
  account.applyStatus();
  save();
  changed();
}

function statusMenu(account) {
  const current = account.saved.status || "kindrell";
  const mark = (status, label) => (current === status ? `✓ ${label}` : label);
  const toc = protocolOf(account.saved) === "toc";
  return [
    { label: `${account.screenName} on ${account.service}: ${stateText(account, at)}`, disabled: true },
    account.trying ? { label: "Sign Off", action: () => account.signOff() } : { label: "Sign On", action: () => signOnByHand(account) },
    "-",
    { label: mark("kindrell", "Same as Kindrell"), action: () => setStatus(account, "kindrell") },
    { label: mark("available", "Available"), action: () => setStatus(account, "available") },
    {
      label: mark("away", "Away…"),
      action: () =>
        ask(`Away on ${account.service}`, `Just for ${account.screenName}. Your other accounts keep their status.`, account.saved.away || stored("kindrell.away") || "brb", "Away message").then((text) => {
          if (text === null) return;
          setStatus(account, "away", (text.trim() || "Away").slice(0, 1000));
        }),
    },
    toc ? { label: "Invisible (not on TOC)", disabled: true } : { label: mark("invisible", "Invisible"), action: () => setStatus(account, "invisible") },
  ];
}

// ----- Get Info -----

function showInfo(account, key) {
  let dialog;
  const body = h("div.aim-info");
  dialog = openModal(`${account.displayName(key)}: Info (${account.service})`, body, [
    {
      label: "Send Message",
      action: () => {
        closeModal(dialog);
        activate(account.conversation(account.displayName(key), true).key);
      },
    },
    { label: "Close", primary: true, action: () => closeModal(dialog) },
  ]);
  infoView = { account, key, body };
  account.fetchInfo(key);
}

function infoChanged(account, key) {
  if (!infoView || infoView.account !== account || infoView.key !== key || !infoView.body.isConnected) return;
  const body = infoView.body;
  clear(body);
  const found = account.infos.get(key);
  if (!found || found.loading) return append(body, h("p.fine", {}, "Getting their profile…"));
  if (found.reason) return append(body, h("p", {}, found.reason));
  const info = found.info;
  const b = account.session?.buddies.get(key);
  const status = info.away ? "Away" : info.idleSince != null ? (idleShort(info.idleSince) ? `Idle for ${idleShort(info.idleSince)}` : "Idle") : info.mobile ? "Online, on their phone" : "Online";
  append(
    body,
    h(
      "div.aim-info-top",
      {},
      iconEl(account.icons.get(key), b ?? { online: true }, 64),
      h(
        "div",
        {},
        h("div", {}, status),
        info.onlineSince ? h("div", {}, `Signed on ${new Date(info.onlineSince).toLocaleString([], { dateStyle: "medium", timeStyle: "short" })}`) : null,
        info.warning ? h("div", {}, `Warning level: ${info.warning}%`) : null,
      ),
    ),
    info.awayMessage ? [h("h3", {}, "Away Message"), h("p.plain", {}, info.awayMessage)] : null,
    h("h3", {}, "Profile"),
    info.profile ? h("p.plain", {}, info.profile) : h("p.fine", {}, "No profile."),
  );
}

// ----- Add Buddy -----

function addBuddyDialog(account, groupName = null) {
  const input = h("input", { placeholder: "AIM screen name", "aria-label": "AIM screen name" });
  const groups = account.session?.groups.map((g) => g.name) ?? [];
  if (groupName && !groups.some((g) => g.toLowerCase() === groupName.toLowerCase())) groups.push(groupName);
  const select = groups.length ? h("select", {}, groups.map((g) => h("option", { value: g, selected: g === groupName }, g))) : null;
  let dialog;
  const add = () => {
    const name = input.value.trim();
    if (!name || !account.session) return;
    closeModal(dialog);
    account.edit("addBuddy", name, select ? select.value : null);
  };
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      add();
    }
  });
  dialog = openModal(`Add a Buddy on ${account.service}`, [h("label", {}, "Screen name", input), select ? h("label", {}, "Group", select) : null], [
    { label: "Cancel", action: () => closeModal(dialog) },
    { label: "Add", primary: true, action: add },
  ]);
  input.focus();
}

// ----- IM panes -----

function refreshAimHeader(convo) {
  if (!convo?.aimHeader) return;
  const parsed = parseKey(convo.key);
  const account = accounts.find((a) => a.saved.id === parsed?.id);
  const service = account ? account.service : "AIM";
  const b = account?.session?.buddies.get(parsed.key);
  convo.aimHeader.subtitle.textContent = `${buddyStatusText(account, b, account?.service)} · AIM on ${service}`;
  const url = account?.icons.get(parsed.key);
  clear(convo.aimHeader.iconBox);
  if (url) convo.aimHeader.iconBox.append(iconEl(url, b, 32));
}

function showNotice(convo, text) {
  convo.notice = text;
  if (!convo.noticeEl) return;
  convo.noticeEl.textContent = text ?? "";
  convo.noticeEl.hidden = !text;
}

function renderPane(convo) {
  const parsed = parseKey(convo.key);
  const account = () => accounts.find((a) => a.saved.id === parsed?.id);
  const a = account();
  convo.reply = (text) => account()?.sendIM(parsed.key, text);
  convo.logAs = a?.logName;
  convo.me = a?.screenName;
  const subtitle = h("div.subtitle");
  const iconBox = h("div.aim-icon-box");
  const header = h(
    "header.strip.aim-header",
    {},
    h("div.title", {}, convo.title, " ", badge(a ? a.service : "AIM")),
    subtitle,
    iconBox,
    a ? h("button", { type: "button", title: "Get Info", "aria-label": "Get Info", onclick: () => showInfo(account(), parsed.key) }, "ⓘ") : null,
  );
  const log = h("div.log", { role: "log", "aria-live": "polite" });
  const typingNote = h("div.typing");
  const notice = h("div.aim-notice", { role: "status" });
  const input = h("input.messagebox", { placeholder: "Say something…", maxlength: 2000, "aria-label": `Message ${convo.title}` });
  let typing = false;
  const tell = (now) => {
    typing = now;
    const acc = account();
    if (acc?.session) acc.perform(acc.session.setTyping(acc.displayName(parsed.key), now ? "typing" : "none"));
  };
  input.addEventListener("input", () => {
    const now = input.value.length > 0;
    if (now !== typing) tell(now);
  });
  const form = h(
    "form.compose",
    {
      onsubmit: (event) => {
        event.preventDefault();
        const text = input.value.trim();
        if (!text) return;
        input.value = "";
        tell(false);
        account()?.sendIM(parsed.key, text);
      },
    },
    input,
    h("button.button.primary", { type: "submit" }, "Send"),
  );
  Object.assign(convo, { headerEl: header, logEl: log, typingEl: typingNote, noticeEl: notice, inputEl: input, aimHeader: { subtitle, iconBox } });
  showNotice(convo, convo.notice ?? null);
  const pane = h("section.pane", { role: "tabpanel" }, header, log, notice, typingNote, form);
  refreshAimHeader(convo);
  return pane;
}

// ----- Settings -----

function accountList() {
  const list = h("div.aim-accounts");
  const draw = () => {
    if (!list.isConnected && list.dataset.drawn) {
      settingsRefreshers.delete(draw);
      return;
    }
    list.dataset.drawn = "1";
    clear(list);
    for (const account of accounts) {
      let line = account.online ? (account.invisible ? "Signed on, invisible" : account.away ? "Signed on, away" : "Signed on") : account.status || (account.saved.autoSignOn ? "Signs on with Kindrell" : "Signed off");
      append(
        list,
        h(
          "div.aim-account",
          {},
          h("b", {}, account.saved.screenName),
          " ",
          badge(account.service),
          protocolOf(account.saved) === "toc" ? h("span.fine", {}, " TOC") : null,
          h("div.fine", {}, line),
          editsElsewhereText(account.saved).map((text) => h("div.fine", {}, text)),
          h("button.button", { type: "button", onclick: () => (account.trying ? account.signOff() : signOnByHand(account)) }, account.trying ? "Sign Off" : "Sign On"),
          h("button.button", { type: "button", onclick: () => editAccount(account) }, "Edit…"),
        ),
      );
    }
  };
  settingsRefreshers.add(draw);
  draw();
  return list;
}

function settingsSection() {
  const body = h("div.aim-settings-body", {}, accountList(), h("button.button", { type: "button", onclick: () => editAccount(null) }, "Add an AIM Account…"), h("p.fine", {}, "AIM connections aren't encrypted (OSCAR servers like NINA don't offer it). A saved password is kept in your desktop's keyring, not in Kindrell's settings. Use a password you don't use anywhere else."));
  body.classList.toggle("hidden", !pluginOn());
  const box = h("input", { type: "checkbox", checked: pluginOn() });
  box.addEventListener("change", () => {
    store(PLUGIN_KEY, box.checked ? "on" : "off");
    body.classList.toggle("hidden", !box.checked);
    if (box.checked) signOnAutomatically();
    else signOffAll();
    changed();
  });
  return h(
    "section.aim-settings",
    {},
    h("hr"),
    h("h3", {}, "Other networks"),
    h("label.check", {}, box, ` AIM, on NINA (${NINA_DOMAIN}) and other OSCAR or TOC servers`),
    h("p.fine", {}, "Sign on to AIM revival networks alongside Kindrell, with your AIM buddies at the bottom of your buddy list. Turned off, Kindrell makes no AIM connections."),
    body,
  );
}

// An account's record as the dialog saved it (`typed`: a new password, or ""). An account meant
// to be on (on, trying, or stopped by a failed sign-on) signs on again when its screen name,
// server, port, protocol or password changed: the old failure was about the old details.
export function updateAccount(existing, record, typed = "") {
  const old = existing.saved;
  // Edits kept for the next sign-on belong to the list they were made on: those now kept go
  // aside for it, and those kept for the list the record names come back. Taken from the
  // account, not the dialog's copy of the record, which is from when it opened.
  for (const [field, value] of Object.entries(movedEdits(old, record, existing.owedEdits()))) {
    if (value === undefined) delete record[field];
    else record[field] = value;
  }
  const secret = typed || existing.password || "";
  existing.saved = record;
  existing.password = secret;
  if (existing.session) {
    existing.perform(existing.session.setProfile(record.profile || null));
    existing.perform(existing.session.setIcon(record.sendIcon === false ? null : myIcon));
  }
  const moved = ["screenName", "host", "port", "protocol"].some((k) => old[k] !== record[k]) || typed !== "";
  if (moved && (existing.trying || existing.state === "failed")) {
    existing.signOff();
    existing.signOn();
  }
  keepPassword(existing, secret, record.savedPassword);
}

export function editAccount(existing, { focus = "screenName" } = {}) {
  const saved = existing?.saved ?? { id: randomID(), screenName: "", host: NINA_HOST, port: 5190, protocol: "oscar", autoSignOn: true };
  const server = h("select", { "aria-label": "Server" }, h("option", { value: "nina" }, `NINA (${NINA_DOMAIN})`), h("option", { value: "other" }, "Another AIM server"));
  server.value = isNina(saved.host) ? "nina" : "other";
  const protocol = h("select", { "aria-label": "Protocol" }, h("option", { value: "oscar" }, "OSCAR (AIM 5, recommended)"), h("option", { value: "toc" }, "TOC (TiK, TIC)"));
  protocol.value = protocolOf(saved);
  const host = h("input", { value: isNina(saved.host) ? "" : saved.host, placeholder: "aim.example.net", "aria-label": "Host" });
  const port = h("input", { type: "number", value: String(saved.port ?? 5190), "aria-label": "Port" });
  const hostRow = h("div.aim-host", {}, h("label", {}, "Host", host), h("label", {}, "Port", port));
  const tocNote = h("p.fine", {}, "TOC is simpler than OSCAR: it can't tell you an IM got there, save one for a buddy who's signed off, or show buddies' away messages or icons. Use it for servers that only offer TOC.");
  const name = h("input", { value: saved.screenName, autocomplete: "off", "aria-label": "Screen name" });
  const password = h("input", { type: "password", placeholder: existing ? "Unchanged" : "", "aria-label": "Password" });
  const remember = h("input", { type: "checkbox", checked: existing ? Boolean(saved.savedPassword) : true });
  const rememberNote = h("p.fine", {}, keyringMissing ? "No keyring answered on this desktop, so the password is kept only until Kindrell quits." : "");
  const auto = h("input", { type: "checkbox", checked: saved.autoSignOn !== false });
  // A new account starts unticked once the picture is known not to work.
  const icon = h("input", { type: "checkbox", checked: saved.sendIcon !== false && !(iconTrouble && !existing) });
  const iconRow = h("div", {}, h("label.check", {}, icon, " Use my Kindrell picture as my buddy icon"), iconTrouble ? h("p.fine", { role: "status" }, iconTrouble) : null);
  const profile = h("textarea", { rows: 3, maxlength: PROFILE_MAX, placeholder: "What AIM users see when they Get Info on you", "aria-label": "Profile" });
  profile.value = saved.profile ?? "";
  const ninaNote = h("p.fine", {}, `No NINA screen name yet? Get one at ${NINA_DOMAIN}.`);
  const error = h("p.error.hidden", { role: "alert" });
  const sync = () => {
    const nina = server.value === "nina";
    hostRow.classList.toggle("hidden", nina);
    ninaNote.classList.toggle("hidden", !nina);
    tocNote.classList.toggle("hidden", protocol.value !== "toc");
    iconRow.classList.toggle("hidden", protocol.value === "toc");
  };
  let lastProtocol = protocol.value;
  protocol.addEventListener("change", () => {
    if (Number(port.value) === defaultPort(lastProtocol)) port.value = String(defaultPort(protocol.value));
    lastProtocol = protocol.value;
    sync();
  });
  server.addEventListener("change", sync);
  sync();
  let dialog;
  const fail = (text) => {
    error.textContent = text;
    error.classList.remove("hidden");
    // The form may be scrolled away from its last line.
    error.scrollIntoView?.({ block: "nearest" });
  };
  const submit = () => {
    const screenName = name.value.trim();
    const typed = password.value;
    const portNumber = Number(port.value);
    const nina = server.value === "nina";
    if (!screenName) return fail("Enter your AIM screen name.");
    if (!existing && !typed) return fail("Enter your password.");
    if (!nina && (!host.value.trim() || !Number.isInteger(portNumber) || portNumber < 1 || portNumber > 65535)) return fail("Enter the server's host and port.");
    const record = {
      ...saved,
      screenName,
      autoSignOn: auto.checked,
      sendIcon: icon.checked,
      profile: profile.value.trim(),
      host: nina ? NINA_HOST : host.value.trim(),
      protocol: protocol.value,
      port: nina ? defaultPort(protocol.value) : portNumber,
      savedPassword: remember.checked,
    };
    delete record.password;
    const secret = typed || existing?.password || "";
    closeModal(dialog);
    if (existing) {
      updateAccount(existing, record, typed);
    } else {
      const account = new Account(record, secret);
      accounts.push(account);
      keepPassword(account, secret, record.savedPassword);
      if (kindrellOn && record.autoSignOn && pluginOn()) account.signOn();
    }
    save();
    changed();
  };
  name.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submit();
    }
  });
  const buttons = [];
  if (existing) {
    buttons.push({
      label: "Remove Account",
      action: () => {
        existing.signOff();
        accounts.splice(accounts.indexOf(existing), 1);
        keepPassword(existing, "", false);
        save();
        closeModal(dialog);
        changed();
      },
    });
  }
  buttons.push({ label: "Cancel", action: () => closeModal(dialog) }, { label: existing ? "Save" : "Add", primary: true, action: submit });
  dialog = openModal(
    existing ? "AIM Account" : "Add an AIM Account",
    h(
      "div.aim-account-form",
      {},
      h("label", {}, "Server", server),
      h("label", {}, "Protocol", protocol),
      hostRow,
      tocNote,
      h("label", {}, "Screen name", name),
      h("label", {}, "Password", password),
      h("label.check", {}, remember, " Save the password on this computer"),
      rememberNote,
      h("label.check", {}, auto, " Sign on when I sign on to Kindrell"),
      iconRow,
      h("label", {}, "Profile", profile),
      ninaNote,
      error,
    ),
    buttons,
  );
  (focus === "password" ? password : name).focus();
  return dialog;
}

// ---------------------------------------------------------------------------------------------
// Start

let ready = Promise.resolve();

export function startNetworks(nativeSide) {
  if (native) return ready;
  native = nativeSide;
  const records = readAccounts(stored(ACCOUNTS_KEY));
  if (records === null) store(`${ACCOUNTS_KEY}.unreadable`, stored(ACCOUNTS_KEY) ?? "");
  for (const record of records ?? []) {
    // A password never stays in the settings: one found there is moved to the keyring.
    const legacy = typeof record.password === "string" ? record.password : "";
    delete record.password;
    const account = new Account(record, legacy);
    if (legacy) {
      record.savedPassword = true;
      keepPassword(account, legacy, true);
    }
    accounts.push(account);
  }
  save();
  try {
    // Read again before anything is drawn: a cache written by an older version took any size.
    for (const [hex, url] of JSON.parse(stored(ICONS_KEY) ?? "[]")) {
      if (typeof url === "string" && url.startsWith("data:image/") && decodableData(url)) iconCache.set(hex, url);
    }
  } catch {
    iconCache.clear();
  }
  try {
    collapsed = new Set(JSON.parse(stored(COLLAPSED_KEY) ?? "[]"));
  } catch {
    collapsed = new Set();
  }
  native.listen("oscar", route);
  hooks.renderPane.aim = renderPane;
  hooks.buddyListBottom.push(sections);
  hooks.buddyListMerged.push(merged);
  hooks.groupRenamed.push(groupRenamed);
  hooks.settingsSections.push(settingsSection);
  ready = Promise.all(accounts.map(lookupPassword));
  connection.addEventListener("welcome", () => {
    kindrellOn = true;
    ready.then(signOnAutomatically);
  });
  connection.addEventListener("state", () => renderBar());
  renderBar();
  connection.addEventListener("signedOff", () => {
    if (!kindrellOn) return;
    kindrellOn = false;
    product.awayMessage = null;
    product.invisible = false;
    idleSince = null;
    signOffAll();
    for (const a of accounts) {
      if (a.saved.status === "away") {
        a.saved.status = "kindrell";
        delete a.saved.away;
        a.applyStatus();
      }
    }
    save();
    renderBar();
  });
  hooks.meChanged.push(meChanged);
  addEventListener("pagehide", () => {
    for (const a of accounts) {
      if (!a.session) continue;
      a.keepEdits();
      a.perform(a.session.signOff());
    }
  });
  // A welcome that came before this module loaded still signs the accounts on.
  if (connection.state === "signedOn") {
    kindrellOn = true;
    ready.then(signOnAutomatically);
  }
  return ready;
}
