// A fake OSCAR service for tests: an authorizer, a BOS server and an icon (BART) server on
// 127.0.0.1 at free ports. It keeps accounts, their server-stored buddy lists, presence (away,
// idle, invisible, profiles, icons) and IMs stored for offline users, and routes IMs and typing
// notices between signed-on clients, also to TOC clients of tests/peers/toc-server.js on the
// same accounts. It encodes and decodes on its own (not with the client's wire module), so the
// two check each other.
//
// It can be told to misbehave: per server `misbehave` {auth, bos, bart}: "silent", "drop" or
// "garbage" at accept; `stallAfter` "group/sub" (decimal, e.g. "1/6"): answer nothing from
// that SNAC on; and, at any time, `sendBrokenFrame`, `sendMalformedIM`, `rateLimit`, `kick`,
// `shutdown`, `dropAll`.
import net from "node:net";
import { createHash, randomBytes } from "node:crypto";

const SIGN_ON_SALT = "AOL Instant Messenger (SM)";
const FAMILIES = [0x01, 0x02, 0x03, 0x04, 0x09, 0x13];
const ASCII_MIME = 'text/aolrtf; charset="us-ascii"';

export const normalize = (name) => String(name).toLowerCase().replaceAll(" ", "");
const md5 = (...parts) => {
  const h = createHash("md5");
  for (const p of parts) h.update(p);
  return h.digest();
};

// ---------------------------------------------------------------------------------------------
// Encoding

export const u16 = (v) => Buffer.from([(v >> 8) & 0xff, v & 0xff]);
export const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
};
export const str8 = (text) => {
  const b = Buffer.from(text, "utf8");
  return Buffer.concat([Buffer.from([b.length]), b]);
};
const str16 = (bytes) => Buffer.concat([u16(bytes.length), Buffer.from(bytes)]);

export function tlv(tag, value = Buffer.alloc(0)) {
  const v = typeof value === "string" ? Buffer.from(value, "utf8") : Buffer.from(value);
  return Buffer.concat([u16(tag), u16(v.length), v]);
}

export function flap(channel, sequence, payload) {
  const p = Buffer.from(payload);
  if (p.length > 0xffff) throw new Error("a frame over 64 KiB");
  return Buffer.concat([Buffer.from([0x2a, channel]), u16(sequence), u16(p.length), p]);
}

export function snac(group, sub, requestID, body = Buffer.alloc(0), flags = 0) {
  return Buffer.concat([u16(group), u16(sub), u16(flags), u32(requestID), Buffer.from(body)]);
}

export function userInfo(screenName, tlvList = [], warning = 0) {
  return Buffer.concat([str8(screenName), u16(warning), u16(tlvList.length), ...tlvList]);
}

// The IM text block: the capabilities fragment, then the text as ASCII or UTF-16BE.
export function fragments(text) {
  const ascii = /^[\x00-\x7f]*$/.test(text);
  const body = ascii
    ? Buffer.concat([u16(0), u16(0), Buffer.from(text, "latin1")])
    : Buffer.concat([u16(2), u16(0), Buffer.from(text, "utf16le").swap16()]);
  return Buffer.concat([Buffer.from([5, 1, 0, 1, 1, 1, 1]), u16(body.length), body]);
}

// The text of an IM text block (fragment 1), or null when there is none.
export function fragmentText(block) {
  const c = new Cursor(block);
  while (c.left >= 4) {
    const id = c.u8();
    c.u8();
    const content = c.take(c.u16());
    if (id !== 1) continue;
    const charset = content.readUInt16BE(0);
    const bytes = Buffer.from(content.subarray(4));
    return charset === 2 ? bytes.swap16().toString("utf16le") : bytes.toString("utf8");
  }
  return null;
}

// A buddy-list item: {name, groupID, itemID, classID, attributes: [Buffer TLV]}.
export function item({ name, groupID, itemID, classID, attributes = [] }) {
  const attrs = Buffer.concat(attributes);
  const head = [str16(Buffer.from(name, "utf8")), u16(groupID), u16(itemID), u16(classID)];
  return Buffer.concat([...head, u16(attrs.length), attrs]);
}

// The rate classes as AIM servers send them: five classes, the IMs, away messages and Get Info
// in class 3, most of the rest in class 1 (levels as a real server gives them); the levels of
// classes 2, 4 and 5, and which families they hold, are made up in the same shape. Levels are
// the moving average, over `window` SNACs, of the milliseconds between SNACs of the class.
export const RATE_CLASSES = [
  { id: 1, window: 80, clear: 2500, alert: 2000, limit: 1500, disconnect: 800, current: 5850, max: 6000 },
  { id: 2, window: 80, clear: 3000, alert: 2000, limit: 1500, disconnect: 1000, current: 6000, max: 6000 },
  { id: 3, window: 20, clear: 5100, alert: 5000, limit: 4000, disconnect: 3000, current: 6000, max: 6000 },
  { id: 4, window: 20, clear: 5500, alert: 5300, limit: 4200, disconnect: 3000, current: 8000, max: 8000 },
  { id: 5, window: 10, clear: 5500, alert: 5300, limit: 4200, disconnect: 3000, current: 8000, max: 8000 },
];
const LEVELS = ["window", "clear", "alert", "limit", "disconnect", "current", "max"];
// [family, subtypes 1..n]: 220 pairs in all.
const RATED_FAMILIES = [
  [0x01, 33], [0x02, 21], [0x03, 12], [0x04, 20], [0x06, 3], [0x07, 9], [0x08, 2], [0x09, 11], [0x0a, 3],
  [0x0b, 4], [0x0c, 3], [0x0d, 9], [0x0e, 16], [0x10, 6], [0x13, 40], [0x15, 4], [0x17, 24],
];
const IM_CLASS = new Set(["4/6", "4/8", "2/5", "2/21"]);
function classOfPair(family, sub) {
  if (IM_CLASS.has(`${family}/${sub}`)) return 3;
  if (family === 0x0d || family === 0x0e) return 2;
  if (family === 0x15) return 4;
  if (family === 0x17) return 5;
  return 1;
}
// Family/subtype (family << 16 | subtype) → class id.
export const RATE_PAIRS = new Map(
  RATED_FAMILIES.flatMap(([family, n]) => Array.from({ length: n }, (_, i) => [(family << 16) | (i + 1), classOfPair(family, i + 1)])),
);

// The body of the rate-limits reply (SNAC 1/7): the class count, one entry per class (id, the
// seven levels, then `entrySize` - 30 more bytes: in the 35-byte form servers send, the last
// time (u32) and a state byte), then one group per class (id, pair count, the pairs).
export function rateReplyBody(classes = RATE_CLASSES, pairs = RATE_PAIRS, entrySize = 35) {
  const extra = (c) => {
    const b = Buffer.alloc(entrySize - 30);
    if (entrySize === 35) b.writeUInt32BE(0x6a3b1c20);
    return b;
  };
  const entries = classes.map((c) => Buffer.concat([u16(c.id), ...LEVELS.map((k) => u32(c[k])), extra(c)]));
  const groups = classes.map((c) => {
    const own = [...pairs].filter(([, id]) => id === c.id).map(([pair]) => u32(pair));
    return Buffer.concat([u16(c.id), u16(own.length), ...own]);
  });
  return Buffer.concat([u16(classes.length), ...entries, ...groups]);
}

const order = (ids) => tlv(0xc8, Buffer.concat(ids.map(u16)));

// A list with one group holding the given buddies: the root group's order names the group,
// the group's order names the buddies.
export function simpleFeedbag(groupName, buddies) {
  const buddyIDs = buddies.map((_, i) => i + 1);
  return [
    { name: "", groupID: 0, itemID: 0, classID: 1, attributes: [order([1])] },
    { name: groupName, groupID: 1, itemID: 0, classID: 1, attributes: [order(buddyIDs)] },
    ...buddies.map((name, i) => ({ name, groupID: 1, itemID: buddyIDs[i], classID: 0 })),
  ];
}

// The groups of a stored list in order, as [{name, buddies: [names]}]: what a test checks.
export function groupsOf(items) {
  const ids = (i) => {
    const v = (i.attributes ?? []).map((a) => Buffer.from(a)).find((a) => a.readUInt16BE(0) === 0xc8);
    const out = [];
    if (v) for (let at = 4; at + 1 < v.length; at += 2) out.push(v.readUInt16BE(at));
    return out;
  };
  const root = items.find((i) => i.classID === 1 && i.groupID === 0);
  const groups = items.filter((i) => i.classID === 1 && i.groupID !== 0);
  const rank = (list, id) => (list.indexOf(id) < 0 ? Infinity : list.indexOf(id));
  const rootOrder = root ? ids(root) : [];
  groups.sort((a, b) => rank(rootOrder, a.groupID) - rank(rootOrder, b.groupID));
  return groups.map((g) => {
    const members = items.filter((i) => i.classID === 0 && i.groupID === g.groupID);
    const o = ids(g);
    members.sort((a, b) => rank(o, a.itemID) - rank(o, b.itemID));
    return { name: g.name, buddies: members.map((m) => m.name) };
  });
}

// ---------------------------------------------------------------------------------------------
// Decoding (strict: a short read throws, and the connection that sent it is dropped)

export class Cursor {
  constructor(bytes) {
    this.b = Buffer.from(bytes);
    this.at = 0;
  }
  get left() {
    return this.b.length - this.at;
  }
  take(n) {
    if (n > this.left) throw new Error("short message from the client");
    const out = this.b.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  u8() {
    return this.take(1)[0];
  }
  u16() {
    return this.take(2).readUInt16BE();
  }
  u32() {
    return this.take(4).readUInt32BE();
  }
  tlvs() {
    const out = [];
    while (this.left > 0) {
      const tag = this.u16();
      out.push({ tag, value: this.take(this.u16()) });
    }
    return out;
  }
  item() {
    const name = this.take(this.u16()).toString("utf8");
    const groupID = this.u16();
    const itemID = this.u16();
    const classID = this.u16();
    const attrs = new Cursor(this.take(this.u16()));
    const attributes = attrs.tlvs().map((t) => tlv(t.tag, t.value));
    return { name, groupID, itemID, classID, attributes };
  }
}

export const findTLV = (list, tag) => list.find((t) => t.tag === tag)?.value;

// ---------------------------------------------------------------------------------------------
// Connections

class Link {
  constructor(server, socket, role) {
    this.server = server;
    this.socket = socket;
    this.role = role; // "auth", "bos" or "bart"
    this.sequence = Math.floor(Math.random() * 0x8000);
    this.buffer = Buffer.alloc(0);
    this.session = null;
    this.stalled = false;
    socket.setNoDelay(true);
    socket.on("data", (chunk) => this.received(chunk));
    socket.on("error", () => {});
    socket.on("close", () => server.linkClosed(this));
  }

  send(channel, payload) {
    if (this.socket.destroyed) return;
    this.socket.write(flap(channel, this.sequence, payload));
    this.sequence = (this.sequence + 1) & 0xffff;
  }

  sendSNAC(group, sub, requestID, body, flags) {
    this.send(2, snac(group, sub, requestID, body, flags));
  }

  received(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    try {
      while (this.buffer.length >= 6) {
        if (this.buffer[0] !== 0x2a) throw new Error("not a FLAP frame");
        const length = this.buffer.readUInt16BE(4);
        if (this.buffer.length < 6 + length) break;
        const frame = {
          channel: this.buffer[1],
          sequence: this.buffer.readUInt16BE(2),
          payload: this.buffer.subarray(6, 6 + length),
        };
        this.buffer = this.buffer.subarray(6 + length);
        this.server.frame(this, frame);
      }
    } catch (error) {
      this.server.log.push({ role: this.role, error: error.message });
      this.socket.destroy();
    }
  }

  // What the world asks of a signed-on OSCAR client.
  deliverIM({ from, text, auto = false, storedAt = null, cookie = randomBytes(8) }) {
    const list = [tlv(0x02, fragments(text))];
    if (auto) list.push(tlv(0x04));
    if (storedAt !== null) list.push(tlv(0x16, u32(storedAt)));
    const sender = this.server.infoOf(from);
    this.sendSNAC(0x04, 0x07, 0, Buffer.concat([cookie, u16(1), sender, ...list]));
  }

  typing(from, code) {
    const name = this.server.accounts.get(normalize(from))?.screenName ?? from;
    this.sendSNAC(0x04, 0x14, 0, Buffer.concat([Buffer.alloc(8), u16(1), str8(name), u16(code)]));
  }

  presence(name) {
    const visible = this.server.isVisible(name);
    this.sendSNAC(0x03, visible ? 0x0b : 0x0c, 0, this.server.infoOf(name));
  }

  listChanged() {}

  kick(code) {
    this.send(4, tlv(0x09, this.server.oneByteReasons ? Buffer.from([code]) : u16(code)));
    this.socket.end();
  }
}

export class OscarServer {
  // accounts: {screenName: password}; key: the sign-on key's bytes (any bytes, also not UTF-8);
  // rateEntrySize: 35 (as servers send), 34 or 39; feedbagParts: how many replies the buddy list
  // is cut into; noFeedbag: the server offers no family 0x13; noIcons: no icon service;
  // refuseEdits: every buddy-list change gets a non-zero result; silentAcks: IMs are routed but
  // never acknowledged; rateClasses: the classes' levels (RATE_CLASSES, as servers give them);
  // rateScale: every level but the window multiplied by it (0 leaves nothing to keep to);
  // enforceRates: as servers do, a SNAC under its class's limit is dropped without an answer and
  // one under the disconnect level ends the session; oneByteReasons: a sign-off's reason (TLV
  // 0x09) is sent in one byte, not two.
  constructor({
    accounts = {},
    key = randomBytes(10).toString("hex"),
    rateEntrySize = 35,
    misbehave = {},
    stallAfter = null,
    feedbagParts = 1,
    noFeedbag = false,
    noIcons = false,
    refuseEdits = false,
    silentAcks = false,
    rateClasses = RATE_CLASSES,
    rateScale = 1,
    enforceRates = true,
    oneByteReasons = false,
  } = {}) {
    this.accounts = new Map();
    for (const [name, password] of Object.entries(accounts)) this.addAccount(name, password);
    this.key = Buffer.from(key);
    this.rateEntrySize = rateEntrySize;
    this.misbehave = misbehave;
    this.stallAfter = stallAfter;
    this.feedbagParts = feedbagParts;
    this.noFeedbag = noFeedbag;
    this.noIcons = noIcons;
    this.refuseEdits = refuseEdits;
    this.silentAcks = silentAcks;
    const scaled = (c) => Object.fromEntries(Object.entries(c).map(([k, v]) => [k, k === "id" || k === "window" ? v : Math.round(v * rateScale)]));
    this.rateClasses = rateClasses.map(scaled);
    this.enforceRates = enforceRates;
    this.oneByteReasons = oneByteReasons;
    this.lowestLevel = new Map(); // class id -> the lowest level any session took it to
    this.feedbags = new Map(); // normalized name -> items
    this.cookies = new Map(); // cookie hex -> {name, role}
    this.online = new Map(); // normalized name -> a client (OSCAR link or TOC client)
    this.states = new Map(); // normalized name -> {away, profile, idleSince, invisible, icon, signedOnAt}
    this.offlineIMs = new Map(); // normalized name -> [{from, text, storedAt}]
    this.icons = new Map(); // md5 hex -> bytes
    this.links = new Set();
    this.log = []; // what the clients sent: {role, channel, group, sub, tlvs?} and errors
  }

  addAccount(screenName, password) {
    this.accounts.set(normalize(screenName), { screenName, password });
  }

  async start() {
    this.auth = await this.#listen("auth");
    this.bos = await this.#listen("bos");
    this.bart = await this.#listen("bart");
    return this;
  }

  get host() {
    return "127.0.0.1";
  }
  get authPort() {
    return this.auth.address().port;
  }
  get bosPort() {
    return this.bos.address().port;
  }
  get bartPort() {
    return this.bart.address().port;
  }

  setFeedbag(screenName, items) {
    this.feedbags.set(normalize(screenName), items);
  }

  feedbagOf(screenName) {
    const key = normalize(screenName);
    if (!this.feedbags.has(key)) this.feedbags.set(key, []);
    return this.feedbags.get(key);
  }

  stateOf(name) {
    const key = normalize(name);
    if (!this.states.has(key)) {
      this.states.set(key, { away: null, profile: null, idleSince: null, invisible: false, icon: null, signedOnAt: 0 });
    }
    return this.states.get(key);
  }

  isVisible(name) {
    const key = normalize(name);
    return this.online.has(key) && !this.stateOf(key).invisible;
  }

  // The user-info block others see for a user.
  infoOf(name) {
    const key = normalize(name);
    const screenName = this.accounts.get(key)?.screenName ?? name;
    if (!this.isVisible(key)) return userInfo(screenName);
    const s = this.stateOf(key);
    const list = [tlv(0x01, u16(0x10 | (s.away ? 0x20 : 0))), tlv(0x03, u32(s.signedOnAt))];
    if (s.idleSince !== null) list.push(tlv(0x04, u16(Math.floor((Date.now() - s.idleSince) / 60000))));
    if (s.icon) list.push(tlv(0x1d, Buffer.concat([u16(1), Buffer.from([0x01, 16]), s.icon])));
    return userInfo(screenName, list);
  }

  // Shuts down in good order, as a server being restarted: an empty channel 4 frame to each
  // signed-on client, then the connections end.
  shutdown() {
    for (const link of this.links) {
      if (link.role === "bos" && link.session) link.send(4, Buffer.alloc(0));
      link.socket.end();
    }
  }

  // Ends every connection at once, as a server that went away.
  dropAll() {
    for (const link of this.links) link.socket.destroy();
  }

  async close() {
    this.dropAll();
    await Promise.all(
      [this.auth, this.bos, this.bart].filter(Boolean).map((s) => new Promise((resolve) => s.close(resolve))),
    );
  }

  // ---- misbehaving on request ----

  #linkOf(name) {
    const link = this.online.get(normalize(name));
    if (!(link instanceof Link)) throw new Error(`${name} has no OSCAR session here`);
    return link;
  }

  // Bytes that are no FLAP frame at all.
  sendBrokenFrame(name) {
    this.#linkOf(name).socket.write(Buffer.from("HTTP/1.1 500 Oops\r\n\r\n"));
  }

  // An IM whose text block has no text fragment and a fragment that runs past its end: what a
  // hostile AIM user can make the server relay.
  sendMalformedIM(to, from) {
    const broken = Buffer.from([5, 1, 0, 1, 1, 2, 1, 0x40, 0, 1, 2]);
    const sender = this.infoOf(from);
    this.#linkOf(to).sendSNAC(0x04, 0x07, 0, Buffer.concat([randomBytes(8), u16(1), sender, tlv(0x02, broken)]));
  }

  rateLimit(name) {
    this.#linkOf(name).sendSNAC(0x01, 0x0a, 0, Buffer.concat([u16(3), u16(1)]));
  }

  kick(name, code = 1) {
    this.online.get(normalize(name))?.kick(code);
  }

  #listen(role) {
    const server = net.createServer((socket) => this.#accepted(socket, role));
    return new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(0, "127.0.0.1", () => resolve(server));
    });
  }

  #accepted(socket, role) {
    const link = new Link(this, socket, role);
    this.links.add(link);
    const mode = this.misbehave[role];
    if (mode === "drop") return socket.destroy();
    if (mode === "garbage") return socket.write("HTTP/1.0 400 Bad Request\r\n\r\n");
    if (mode === "silent") return;
    link.send(1, u32(1));
  }

  linkClosed(link) {
    this.links.delete(link);
    const name = link.session;
    if (link.role === "bos" && name && this.online.get(name) === link) this.signedOff(name);
  }

  // ---- the shared world (OSCAR and TOC clients alike) ----

  signedOn(name, client) {
    const key = normalize(name);
    const earlier = this.online.get(key);
    this.online.set(key, client);
    this.stateOf(key).signedOnAt = Math.floor(Date.now() / 1000);
    earlier?.kick(1);
    for (const b of this.buddiesOf(key)) if (this.isVisible(b)) client.presence(b);
    this.announce(key);
  }

  signedOff(name) {
    const key = normalize(name);
    this.online.delete(key);
    const s = this.stateOf(key);
    s.idleSince = null;
    s.away = null;
    this.announce(key);
  }

  buddiesOf(name) {
    return (this.feedbags.get(normalize(name)) ?? []).filter((i) => i.classID === 0).map((i) => normalize(i.name));
  }

  // Everyone online who lists `name` hears of its presence.
  announce(name) {
    const key = normalize(name);
    for (const [other, client] of this.online) {
      if (other !== key && this.buddiesOf(other).includes(key)) client.presence(key);
    }
  }

  // Routes an IM; gives "sent", "stored" or "offline".
  routeIM(from, to, text, { auto = false, store = false, cookie = randomBytes(8) } = {}) {
    const target = normalize(to);
    if (this.online.has(target)) {
      this.online.get(target).deliverIM({ from, text, auto, cookie });
      return "sent";
    }
    if (store && this.accounts.has(target)) {
      if (!this.offlineIMs.has(target)) this.offlineIMs.set(target, []);
      this.offlineIMs.get(target).push({ from, text, storedAt: Math.floor(Date.now() / 1000) });
      return "stored";
    }
    return "offline";
  }

  routeTyping(from, to, code) {
    this.online.get(normalize(to))?.typing(from, code);
  }

  // Someone's list changed on the server: other sessions of that user hear nothing (one session
  // per user here), so this only tells a TOC client that keeps its own copy.
  listChanged(name) {
    this.online.get(normalize(name))?.listChanged();
  }

  // ---- frames ----

  frame(link, { channel, payload }) {
    if (this.misbehave[link.role] === "silent" || link.stalled) return;
    if (channel === 2) {
      const c = new Cursor(payload);
      const group = c.u16();
      const sub = c.u16();
      const flags = c.u16();
      const requestID = c.u32();
      if (flags & 0x8000) c.take(c.u16());
      const entry = { role: link.role, channel, group, sub, body: Buffer.from(c.b.subarray(c.at)) };
      if (!this.#withinRate(link, group, sub)) return;
      this.log.push(entry);
      if (this.stallAfter === `${group}/${sub}`) {
        link.stalled = true;
        return;
      }
      if (link.role === "auth") return this.#authSNAC(link, group, sub, requestID, c);
      if (link.role === "bart") return this.#bartSNAC(link, group, sub, requestID, c);
      return this.#bosSNAC(link, group, sub, requestID, c);
    }
    this.log.push({ role: link.role, channel, payload: Buffer.from(payload) });
    if (channel === 1 && link.role !== "auth") return this.#hello(link, new Cursor(payload));
    if (channel === 4) link.socket.end();
    // Channel 1 on the authorizer (the version) and channel 5 (keep-alive) need no answer.
  }

  // Keeps the SNAC's rate class level as a real server does (the moving average of the
  // milliseconds between SNACs over the window); with enforceRates, a SNAC that takes the level
  // under the limit (or comes while the class is limited, until it climbs over clear) is dropped
  // without a word, and one under the disconnect level ends the session.
  #withinRate(link, group, sub) {
    if (!link.rates) return true;
    const rate = link.rates.get(RATE_PAIRS.get((group << 16) | sub) ?? 1) ?? link.rates.values().next().value;
    const now = Date.now();
    rate.level = Math.min(rate.max, ((rate.window - 1) * rate.level + (now - rate.last)) / rate.window);
    rate.last = now;
    this.lowestLevel.set(rate.id, Math.min(this.lowestLevel.get(rate.id) ?? Infinity, rate.level));
    if (!this.enforceRates) return true;
    if (rate.level < rate.disconnect) {
      this.log.push({ role: link.role, disconnected: `${group}/${sub}` });
      link.send(4, Buffer.alloc(0));
      link.socket.end();
      link.stalled = true;
      return false;
    }
    if (rate.level < rate.limit) rate.limited = true;
    else if (rate.level >= rate.clear) rate.limited = false;
    if (rate.limited) this.log.push({ role: link.role, dropped: `${group}/${sub}` });
    return !rate.limited;
  }

  // The lowest level of each class against its alert level, as "class 3: 5312 (alert 5000)".
  levelsSeen() {
    return this.rateClasses.map((c) => `class ${c.id}: ${Math.round(this.lowestLevel.get(c.id) ?? c.current)} (alert ${c.alert})`);
  }

  #authSNAC(link, group, sub, requestID, c) {
    if (group !== 0x17) return;
    if (sub === 0x06) {
      link.sendSNAC(0x17, 0x07, requestID, str16(this.key));
      return;
    }
    if (sub !== 0x02) return;
    const tlvList = c.tlvs();
    const name = Buffer.from(findTLV(tlvList, 0x01) ?? []).toString("utf8");
    const hash = findTLV(tlvList, 0x25);
    const account = this.accounts.get(normalize(name));
    const expected = account && md5(this.key, md5(Buffer.from(account.password, "utf8")), SIGN_ON_SALT);
    if (!account || !hash || !expected.equals(hash)) {
      const code = account ? 0x05 : 0x01;
      const refusal = [tlv(0x01, name), tlv(0x04, "http://127.0.0.1/"), tlv(0x08, u16(code))];
      link.sendSNAC(0x17, 0x03, requestID, Buffer.concat(refusal));
      return;
    }
    const cookie = randomBytes(32);
    this.cookies.set(cookie.toString("hex"), { name: normalize(name), role: "bos" });
    link.sendSNAC(
      0x17,
      0x03,
      requestID,
      Buffer.concat([tlv(0x01, account.screenName), tlv(0x05, `${this.host}:${this.bosPort}`), tlv(0x06, cookie)]),
    );
    link.socket.end();
  }

  #hello(link, c) {
    c.u32(); // FLAP version
    const cookie = findTLV(c.tlvs(), 0x06);
    const hex = cookie && Buffer.from(cookie).toString("hex");
    const entry = hex && this.cookies.get(hex);
    if (!entry || entry.role !== link.role) {
      link.send(4, tlv(0x09, u16(2)));
      return link.socket.end();
    }
    this.cookies.delete(hex);
    link.session = entry.name;
    const families = link.role === "bart" ? [0x01, 0x10] : this.noFeedbag ? FAMILIES.filter((f) => f !== 0x13) : FAMILIES;
    link.sendSNAC(0x01, 0x03, 0, Buffer.concat(families.map(u16)));
  }

  #bosSNAC(link, group, sub, requestID, c) {
    const me = link.session;
    if (!me) return link.socket.destroy();
    switch (`${group}/${sub}`) {
      case "1/6":
        return link.sendSNAC(0x01, 0x07, requestID, this.#rateReply(link));
      case "1/14":
        return link.sendSNAC(0x01, 0x0f, requestID, userInfo(this.accounts.get(me).screenName));
      case "1/4":
        return this.#serviceRequest(link, requestID, c);
      case "1/17": { // idle seconds
        const seconds = c.u32();
        this.stateOf(me).idleSince = seconds === 0 ? null : Date.now() - seconds * 1000;
        if (this.online.get(me) === link) this.announce(me);
        return;
      }
      case "1/30": { // status: invisible or not
        const status = new Cursor(findTLV(c.tlvs(), 0x06) ?? u32(0)).u32();
        this.stateOf(me).invisible = (status & 0x0100) !== 0;
        if (this.online.get(me) === link) this.announce(me);
        return;
      }
      case "19/4":
        return this.#sendFeedbag(link, requestID);
      case "19/8":
      case "19/9":
      case "19/10":
        return this.#feedbagEdit(link, sub, requestID, c);
      case "1/2": // client ready; a session of the same name elsewhere is signed off
        return this.signedOn(me, link);
      case "2/4":
        return this.#setInfo(link, c);
      case "2/5":
        return this.#infoRequest(link, requestID, c);
      case "4/6":
        return this.#routeIM(link, requestID, c);
      case "4/16": { // IMs stored while offline
        for (const im of this.offlineIMs.get(me) ?? []) link.deliverIM(im);
        this.offlineIMs.delete(me);
        return;
      }
      case "4/20": {
        c.take(8);
        c.u16();
        const to = c.take(c.u8()).toString("utf8");
        return this.routeTyping(this.accounts.get(me).screenName, to, c.u16());
      }
      default:
      // Rights requests, versions and the rest: the client reads no answer.
    }
  }

  #rateReply(link) {
    const now = Date.now();
    link.rates = new Map(this.rateClasses.map((c) => [c.id, { ...c, level: c.current, last: now, limited: false }]));
    return rateReplyBody(this.rateClasses, RATE_PAIRS, this.rateEntrySize);
  }

  #sendFeedbag(link, requestID) {
    const items = this.feedbagOf(link.session);
    const parts = Math.max(1, Math.min(this.feedbagParts, items.length || 1));
    const per = Math.ceil(items.length / parts) || 0;
    for (let p = 0; p < parts; p++) {
      const chunk = items.slice(p * per, (p + 1) * per);
      const last = p === parts - 1;
      const body = Buffer.concat([Buffer.from([0]), u16(chunk.length), ...chunk.map(item), last ? u32(0) : Buffer.alloc(0)]);
      link.sendSNAC(0x13, 0x06, requestID, body, last ? 0 : 0x0001);
    }
  }

  #feedbagEdit(link, sub, requestID, c) {
    const items = this.feedbagOf(link.session);
    const results = [];
    while (c.left > 0) {
      const it = c.item();
      const at = items.findIndex((i) => i.classID === it.classID && i.groupID === it.groupID && i.itemID === it.itemID);
      if (this.refuseEdits) {
        results.push(0x0a);
        continue;
      }
      if (sub === 0x0a) {
        if (at >= 0) items.splice(at, 1);
        results.push(at >= 0 ? 0 : 0x02);
      } else if (sub === 0x08 && at >= 0) {
        results.push(0x03); // already there
      } else {
        if (at >= 0) items[at] = it;
        else items.push(it);
        results.push(0);
        if (it.classID === 0x14) this.#iconRecord(link, it);
      }
    }
    link.sendSNAC(0x13, 0x0e, requestID, Buffer.concat(results.map(u16)));
  }

  // A buddy-icon record whose picture the server lacks: ask the client to upload it. As real
  // servers do, only once the client has said it is ready: before that the user is not online
  // and the upload is dropped (the record itself is kept).
  #iconRecord(link, it) {
    const attr = (it.attributes ?? []).map((a) => Buffer.from(a)).find((a) => a.readUInt16BE(0) === 0xd5);
    if (!attr) return;
    if (this.online.get(link.session) !== link) {
      this.log.push({ refused: "icon upload", reason: "user is not online" });
      return;
    }
    const hash = attr.subarray(6, 6 + attr[5]);
    const s = this.stateOf(link.session);
    if (this.icons.has(hash.toString("hex"))) {
      s.icon = Buffer.from(hash);
      this.announce(link.session);
      return;
    }
    link.sendSNAC(0x01, 0x21, 0, Buffer.concat([u16(1), Buffer.from([0x40, hash.length]), hash]));
  }

  #serviceRequest(link, requestID, c) {
    const family = c.u16();
    if (family !== 0x10 || this.noIcons) return link.sendSNAC(0x01, 0x01, requestID, u16(0x06));
    const cookie = randomBytes(16);
    this.cookies.set(cookie.toString("hex"), { name: link.session, role: "bart" });
    const body = [tlv(0x0d, u16(0x10)), tlv(0x05, `${this.host}:${this.bartPort}`), tlv(0x06, cookie)];
    link.sendSNAC(0x01, 0x05, requestID, Buffer.concat(body));
  }

  #bartSNAC(link, group, sub, requestID, c) {
    if (!link.session) return link.socket.destroy();
    if (group !== 0x10) return;
    if (sub === 0x04) {
      const name = c.take(c.u8()).toString("utf8");
      c.u8();
      c.u16();
      c.u8();
      const hash = c.take(c.u8());
      const data = this.icons.get(hash.toString("hex")) ?? Buffer.alloc(0);
      const reply = [str8(name), u16(1), Buffer.from([1, hash.length]), hash, u16(data.length), data];
      link.sendSNAC(0x10, 0x05, requestID, Buffer.concat(reply));
    } else if (sub === 0x02) {
      if (!this.online.has(link.session)) {
        this.log.push({ refused: "icon upload", reason: "user is not online" });
        return;
      }
      c.u16(); // icon id
      const data = Buffer.from(c.take(c.u16()));
      const hash = md5(data);
      this.icons.set(hash.toString("hex"), data);
      this.stateOf(link.session).icon = hash;
      link.sendSNAC(0x10, 0x03, requestID, Buffer.concat([u16(0), Buffer.from([1, 16]), hash]));
      this.announce(link.session);
    }
  }

  #setInfo(link, c) {
    const list = c.tlvs();
    const s = this.stateOf(link.session);
    const away = findTLV(list, 0x04);
    const profile = findTLV(list, 0x02);
    if (profile !== undefined) s.profile = Buffer.from(profile).toString("utf8");
    if (away !== undefined) {
      s.away = away.length > 0 ? Buffer.from(away).toString("utf8") : null;
      if (this.online.get(link.session) === link) this.announce(link.session);
    }
  }

  #infoRequest(link, requestID, c) {
    const type = c.u16();
    const name = c.take(c.u8()).toString("utf8");
    const key = normalize(name);
    if (!this.isVisible(key)) return link.sendSNAC(0x02, 0x01, requestID, u16(0x04));
    const s = this.stateOf(key);
    const list = [];
    if (type === 0x0003) list.push(tlv(0x01, ASCII_MIME), tlv(0x02, s.profile ?? ""));
    if (s.away !== null) list.push(tlv(0x03, ASCII_MIME), tlv(0x04, s.away));
    link.sendSNAC(0x02, 0x06, requestID, Buffer.concat([this.infoOf(key), ...list]));
  }

  #routeIM(link, requestID, c) {
    const cookie = c.take(8);
    const channel = c.u16();
    const to = c.take(c.u8()).toString("utf8");
    const tlvList = c.tlvs();
    const text = fragmentText(findTLV(tlvList, 0x02) ?? Buffer.alloc(0)) ?? "";
    const sender = this.accounts.get(link.session).screenName;
    const auto = findTLV(tlvList, 0x04) !== undefined;
    const result = this.routeIM(sender, to, text, { auto, cookie, store: findTLV(tlvList, 0x06) !== undefined });
    if (result === "offline") return link.sendSNAC(0x04, 0x01, requestID, u16(0x04));
    if (findTLV(tlvList, 0x03) && !this.silentAcks) {
      link.sendSNAC(0x04, 0x0c, requestID, Buffer.concat([cookie, u16(channel), str8(to)]));
    }
  }
}

export async function startOscarServer(options) {
  return new OscarServer(options).start();
}
