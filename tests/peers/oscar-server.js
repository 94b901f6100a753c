// A fake OSCAR service for tests: an authorizer and a BOS server on 127.0.0.1 at free ports.
// It speaks what the client sends and reads: the MD5 sign-on, the BOS sign-on steps, the
// server-stored buddy list, buddy arrivals and departures, and IMs and typing notices routed
// between signed-on clients. It encodes and decodes on its own (not with the client's wire
// module), so the two check each other. It can be told to misbehave per server: stay silent,
// drop the connection, or send bytes that are not OSCAR.
import net from "node:net";
import { createHash, randomBytes } from "node:crypto";

const SIGN_ON_SALT = "AOL Instant Messenger (SM)";
const FAMILIES = [0x01, 0x02, 0x03, 0x04, 0x09, 0x13];

export const normalize = (name) => String(name).toLowerCase().replaceAll(" ", "");

// ---------------------------------------------------------------------------------------------
// Encoding

const u16 = (v) => Buffer.from([(v >> 8) & 0xff, v & 0xff]);
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
};
const str8 = (text) => {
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
  return Buffer.concat([Buffer.from([0x2a, channel]), u16(sequence), u16(p.length), p]);
}

export function snac(group, sub, requestID, body = Buffer.alloc(0), flags = 0) {
  return Buffer.concat([u16(group), u16(sub), u16(flags), u32(requestID), Buffer.from(body)]);
}

function userInfo(screenName, tlvList = []) {
  return Buffer.concat([str8(screenName), u16(0), u16(tlvList.length), ...tlvList]);
}

// A buddy-list item: {name, groupID, itemID, classID, attributes: [Buffer TLV]}.
export function item({ name, groupID, itemID, classID, attributes = [] }) {
  const attrs = Buffer.concat(attributes);
  const head = [str16(Buffer.from(name, "utf8")), u16(groupID), u16(itemID), u16(classID)];
  return Buffer.concat([...head, u16(attrs.length), attrs]);
}

// A list with one group holding the given buddies: the root group's order names the group,
// the group's order names the buddies.
export function simpleFeedbag(groupName, buddies) {
  const order = (ids) => tlv(0xc8, Buffer.concat(ids.map(u16)));
  const buddyIDs = buddies.map((_, i) => i + 1);
  return [
    { name: "", groupID: 0, itemID: 0, classID: 1, attributes: [order([1])] },
    { name: groupName, groupID: 1, itemID: 0, classID: 1, attributes: [order(buddyIDs)] },
    ...buddies.map((name, i) => ({ name, groupID: 1, itemID: buddyIDs[i], classID: 0 })),
  ];
}

// ---------------------------------------------------------------------------------------------
// Decoding (strict: a short read throws, and the connection that sent it is dropped)

class Cursor {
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
}

const findTLV = (list, tag) => list.find((t) => t.tag === tag)?.value;

// ---------------------------------------------------------------------------------------------
// Connections

class Link {
  constructor(server, socket, role) {
    this.server = server;
    this.socket = socket;
    this.role = role; // "auth" or "bos"
    this.sequence = Math.floor(Math.random() * 0x8000);
    this.buffer = Buffer.alloc(0);
    this.session = null;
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
}

export class OscarServer {
  // accounts: {screenName: password}; key: the sign-on key's bytes (any bytes, also not UTF-8);
  // rateEntrySize: 39 or 34; misbehave: {auth, bos}, each "silent", "drop" or "garbage".
  constructor({ accounts = {}, key = randomBytes(10).toString("hex"), rateEntrySize = 39, misbehave = {} } = {}) {
    this.accounts = new Map(
      Object.entries(accounts).map(([name, password]) => [normalize(name), { screenName: name, password }]),
    );
    this.key = Buffer.from(key);
    this.rateEntrySize = rateEntrySize;
    this.misbehave = misbehave;
    this.feedbags = new Map(); // normalized name -> items
    this.cookies = new Map(); // cookie hex -> normalized name
    this.online = new Map(); // normalized name -> BOS link, once the client is ready
    this.links = new Set();
    this.log = []; // what the clients sent: {role, channel, group, sub, tlvs?} and errors
  }

  async start() {
    this.auth = await this.#listen("auth");
    this.bos = await this.#listen("bos");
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

  setFeedbag(screenName, items) {
    this.feedbags.set(normalize(screenName), items);
  }

  // Ends every connection at once, as a server that went away.
  dropAll() {
    for (const link of this.links) link.socket.destroy();
  }

  async close() {
    this.dropAll();
    await Promise.all([this.auth, this.bos].map((s) => new Promise((resolve) => s.close(resolve))));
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
    if (link.role === "bos" && name && this.online.get(name) === link) {
      this.online.delete(name);
      this.#announce(name, false);
    }
  }

  frame(link, { channel, payload }) {
    if (this.misbehave[link.role] === "silent") return;
    if (channel === 2) {
      const c = new Cursor(payload);
      const group = c.u16();
      const sub = c.u16();
      const flags = c.u16();
      const requestID = c.u32();
      if (flags & 0x8000) c.take(c.u16());
      this.log.push({ role: link.role, channel, group, sub });
      if (link.role === "auth") return this.#authSNAC(link, group, sub, requestID, c);
      return this.#bosSNAC(link, group, sub, requestID, c);
    }
    this.log.push({ role: link.role, channel, payload: Buffer.from(payload) });
    if (channel === 1 && link.role === "bos") return this.#bosHello(link, new Cursor(payload));
    if (channel === 4) link.socket.end();
    // Channel 1 on the authorizer (the version) and channel 5 (keep-alive) need no answer.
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
    const expected =
      account &&
      createHash("md5")
        .update(this.key)
        .update(createHash("md5").update(account.password, "utf8").digest())
        .update(SIGN_ON_SALT)
        .digest();
    if (!account || !hash || !expected.equals(hash)) {
      const code = account ? 0x05 : 0x01;
      const refusal = [tlv(0x01, name), tlv(0x04, "http://127.0.0.1/"), tlv(0x08, u16(code))];
      link.sendSNAC(0x17, 0x03, requestID, Buffer.concat(refusal));
      return;
    }
    const cookie = randomBytes(32);
    this.cookies.set(cookie.toString("hex"), normalize(name));
    link.sendSNAC(
      0x17,
      0x03,
      requestID,
      Buffer.concat([tlv(0x01, account.screenName), tlv(0x05, `${this.host}:${this.bosPort}`), tlv(0x06, cookie)]),
    );
    link.socket.end();
  }

  #bosHello(link, c) {
    c.u32(); // FLAP version
    const cookie = findTLV(c.tlvs(), 0x06);
    const name = cookie && this.cookies.get(Buffer.from(cookie).toString("hex"));
    if (!name) {
      link.send(4, tlv(0x09, u16(2)));
      return link.socket.end();
    }
    this.cookies.delete(Buffer.from(cookie).toString("hex"));
    link.session = name;
    link.sendSNAC(0x01, 0x03, 0, Buffer.concat(FAMILIES.map(u16)));
  }

  #bosSNAC(link, group, sub, requestID, c) {
    const me = link.session;
    if (!me) return link.socket.destroy();
    const key = `${group}/${sub}`;
    switch (key) {
      case "1/6":
        return link.sendSNAC(0x01, 0x07, requestID, this.#rateReply());
      case "1/14":
        return link.sendSNAC(0x01, 0x0f, requestID, userInfo(this.accounts.get(me).screenName));
      case "19/4": {
        const items = this.feedbags.get(me) ?? [];
        const body = Buffer.concat([Buffer.from([0]), u16(items.length), ...items.map(item), u32(0)]);
        return link.sendSNAC(0x13, 0x06, requestID, body);
      }
      case "1/2": { // client ready; a session of the same name elsewhere is signed off
        const earlier = this.online.get(me);
        this.online.set(me, link);
        if (earlier) {
          earlier.send(4, tlv(0x09, u16(1)));
          earlier.socket.end();
        }
        this.#tellArrivals(link);
        return this.#announce(me, true);
      }
      case "4/6":
        return this.#routeIM(link, requestID, c);
      case "4/20": {
        const cookie = c.take(8);
        const channel = c.u16();
        const to = c.take(c.u8()).toString("utf8");
        const code = c.u16();
        const target = this.online.get(normalize(to));
        const from = str8(this.accounts.get(me).screenName);
        target?.sendSNAC(0x04, 0x14, 0, Buffer.concat([cookie, u16(channel), from, u16(code)]));
        return;
      }
      default:
      // Rights requests, versions and the rest: the client reads no answer.
    }
  }

  #rateReply() {
    const ids = [1, 2, 3, 4, 5];
    const entries = ids.map((id) => Buffer.concat([u16(id), Buffer.alloc(this.rateEntrySize - 2, 0x11)]));
    const groups = ids.map((id) => Buffer.concat([u16(id), u16(1), u16(0x01), u16(0x02)]));
    return Buffer.concat([u16(ids.length), ...entries, ...groups]);
  }

  #buddiesOf(name) {
    return (this.feedbags.get(name) ?? []).filter((i) => i.classID === 0).map((i) => normalize(i.name));
  }

  // The buddies of a client that has just become ready, those that are online.
  #tellArrivals(link) {
    const online = this.#buddiesOf(link.session).filter((b) => this.online.has(b));
    const since = tlv(0x03, u32(Math.floor(Date.now() / 1000)));
    for (const b of online) {
      link.sendSNAC(0x03, 0x0b, 0, userInfo(this.accounts.get(b).screenName, [tlv(0x01, u16(0)), since]));
    }
  }

  // Everyone online who lists `name` hears it arrive or leave.
  #announce(name, arrived) {
    const info = userInfo(this.accounts.get(name).screenName, arrived ? [tlv(0x01, u16(0))] : []);
    for (const [other, link] of this.online) {
      if (other !== name && this.#buddiesOf(other).includes(name)) link.sendSNAC(0x03, arrived ? 0x0b : 0x0c, 0, info);
    }
  }

  #routeIM(link, requestID, c) {
    const cookie = c.take(8);
    const channel = c.u16();
    const to = c.take(c.u8()).toString("utf8");
    const tlvList = c.tlvs();
    const target = this.online.get(normalize(to));
    if (!target) return link.sendSNAC(0x04, 0x01, requestID, u16(0x04));
    const sender = this.accounts.get(link.session).screenName;
    const message = findTLV(tlvList, 0x02) ?? Buffer.alloc(0);
    const from = userInfo(sender, [tlv(0x01, u16(0))]);
    target.sendSNAC(0x04, 0x07, 0, Buffer.concat([cookie, u16(channel), from, tlv(0x02, message)]));
    if (findTLV(tlvList, 0x03)) link.sendSNAC(0x04, 0x0c, requestID, Buffer.concat([cookie, u16(channel), str8(to)]));
  }
}

export async function startOscarServer(options) {
  return new OscarServer(options).start();
}
