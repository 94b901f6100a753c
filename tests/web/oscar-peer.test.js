// The wire layer against the fake OSCAR service over real sockets: the sign-on, the buddy list
// and an IM, encoded and decoded by the client's module and checked by a server that encodes
// on its own.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import {
  DEFAULT_PORT,
  FlapDecoder,
  Reader,
  UTF8_CAPABILITY,
  VERSIONS,
  Writer,
  decodeSNAC,
  encodeSNAC,
  flap,
  htmlFromPlain,
  itemOrder,
  loginError,
  messageError,
  messageFragments,
  messageText,
  passwordHash,
  plainFromHTML,
  rateClassIDs,
  readItem,
  readUserInfo,
  splitAddress,
  tlv,
  tlvString,
  tlvU16,
  tlvU32,
  tlvU8,
  tlvs,
} from "/app/oscar";
import { OscarServer, simpleFeedbag } from "../peers/oscar-server.js";

const servers = [];
async function serve(options) {
  const server = await new OscarServer(options).start();
  servers.push(server);
  return server;
}
after(() => Promise.all(servers.map((s) => s.close())));

// One TCP connection read through the client's FLAP decoder.
class Connection {
  static open(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, "127.0.0.1", () => resolve(new Connection(socket)));
      socket.once("error", reject);
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.decoder = new FlapDecoder();
    this.frames = [];
    this.waiting = null;
    this.failure = null;
    this.sequence = 100;
    this.requestID = 0;
    socket.on("data", (bytes) => {
      try {
        this.decoder.append(bytes);
        for (let f = this.decoder.next(); f; f = this.decoder.next()) this.frames.push(f);
      } catch (error) {
        this.failure = error;
      }
      this.wake();
    });
    socket.on("close", () => {
      this.closed = true;
      this.wake();
    });
  }

  wake() {
    const w = this.waiting;
    this.waiting = null;
    w?.();
  }

  async next() {
    for (;;) {
      if (this.frames.length) return this.frames.shift();
      if (this.failure) throw this.failure;
      if (this.closed) return null;
      await new Promise((resolve) => (this.waiting = resolve));
    }
  }

  // The next SNAC of the given family and subtype; SNACs of other kinds before it are passed.
  async snac(group, sub) {
    for (;;) {
      const frame = await this.next();
      assert.ok(frame, `connection closed while waiting for ${group}/${sub}`);
      if (frame.channel !== 2) continue;
      const s = decodeSNAC(frame.payload);
      if (s.group === group && s.sub === sub) return s;
    }
  }

  send(channel, payload) {
    this.socket.write(flap(channel, this.sequence++, payload));
  }

  sendSNAC(group, sub, body = new Uint8Array(0)) {
    const requestID = ++this.requestID;
    this.send(2, encodeSNAC({ group, sub, requestID, body }));
    return requestID;
  }

  close() {
    this.socket.destroy();
  }
}

// The sign-on as the session does it: the authorizer's MD5 exchange, then the BOS steps up to
// the client-ready message. Gives {bos, items, me} or {error}.
async function signOn(server, screenName, password) {
  const auth = await Connection.open(server.authPort);
  assert.deepEqual((await auth.next()).payload, Uint8Array.of(0, 0, 0, 1));
  auth.send(1, Uint8Array.of(0, 0, 0, 1));
  auth.sendSNAC(0x17, 0x06, new Writer().tlv(tlvString(0x01, screenName)).data);

  const keyReply = new Reader((await auth.snac(0x17, 0x07)).body);
  const key = keyReply.take(keyReply.u16()); // the key's own bytes, whatever they are
  const login = [
    tlvString(0x01, screenName),
    tlvString(0x03, "Kindrell"),
    tlv(0x25, passwordHash(password, key)),
    tlv(0x4c),
    tlvU16(0x16, 0x0109),
    tlvU16(0x17, 0),
    tlvU16(0x18, 56),
    tlvU16(0x19, 0),
    tlvU16(0x1a, 0),
    tlvU32(0x14, 0),
    tlvString(0x0f, "en"),
    tlvString(0x0e, "us"),
    tlvU8(0x4a, 1),
  ];
  auth.sendSNAC(0x17, 0x02, new Writer().tlvs(login).data);
  const reply = new Reader((await auth.snac(0x17, 0x03)).body).tlvsToEnd();
  auth.close();
  const code = tlvs.u16(reply, 0x08);
  if (code !== undefined) return { error: loginError(code) };

  const address = splitAddress(tlvs.string(reply, 0x05), DEFAULT_PORT);
  assert.equal(address.host, "127.0.0.1");
  const bos = await Connection.open(address.port);
  assert.equal((await bos.next()).channel, 1);
  bos.send(1, new Writer().u32(1).tlv(tlv(0x06, tlvs.bytes(reply, 0x06))).data);

  const families = [];
  const list = new Reader((await bos.snac(0x01, 0x03)).body);
  while (list.remaining >= 2) families.push(list.u16());
  const versions = new Writer();
  for (const f of families) versions.u16(f).u16(VERSIONS.get(f) ?? 0);
  bos.sendSNAC(0x01, 0x17, versions.data);
  bos.sendSNAC(0x01, 0x06);

  const ids = rateClassIDs((await bos.snac(0x01, 0x07)).body);
  const ack = new Writer();
  for (const id of ids) ack.u16(id);
  bos.sendSNAC(0x01, 0x08, ack.data);
  bos.sendSNAC(0x01, 0x0e);
  bos.sendSNAC(0x13, 0x02);
  bos.sendSNAC(0x13, 0x04);
  for (const [g, s] of [[2, 2], [3, 2], [4, 4], [9, 2]]) bos.sendSNAC(g, s);

  const me = readUserInfo(new Reader((await bos.snac(0x01, 0x0f)).body));
  const feedbag = new Reader((await bos.snac(0x13, 0x06)).body);
  feedbag.u8();
  const items = [];
  for (let n = feedbag.u16(); n > 0; n--) items.push(readItem(feedbag));

  bos.sendSNAC(0x02, 0x04, new Writer().tlvs([tlvString(3, 'text/aolrtf; charset="utf-8"'), tlv(4), tlv(5, UTF8_CAPABILITY)]).data);
  bos.sendSNAC(0x13, 0x07);
  const ready = new Writer();
  for (const f of families.filter((f) => VERSIONS.has(f))) ready.u16(f).u16(VERSIONS.get(f)).u16(0x0110).u16(0x164f);
  bos.sendSNAC(0x01, 0x02, ready.data);
  return { bos, items, me, rateIDs: ids };
}

test("signing on: the MD5 exchange, the BOS steps and the buddy list", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { "Alice Smith": "pässwörd" }, rateEntrySize: 34 });
  server.setFeedbag("alicesmith", simpleFeedbag("Buddies", ["bob", "Carol K"]));
  const { bos, items, me, rateIDs, error } = await signOn(server, "alicesmith", "pässwörd");
  assert.equal(error, undefined);
  assert.equal(me.screenName, "Alice Smith");
  assert.deepEqual(rateIDs, [1, 2, 3, 4, 5]);
  const root = items.find((i) => i.classID === 1 && i.groupID === 0);
  const group = items.find((i) => i.groupID === itemOrder(root)[0] && i.classID === 1);
  assert.equal(group.name, "Buddies");
  const members = itemOrder(group).map((id) => items.find((i) => i.classID === 0 && i.itemID === id).name);
  assert.deepEqual(members, ["bob", "Carol K"]);
  bos.close();
});

test("a sign-on key that is not UTF-8 is hashed as the bytes the server sent", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { bob: "secret" }, key: Uint8Array.of(0xe9, 0xff, 0x00, 0x80, 0x41) });
  const { bos, error } = await signOn(server, "bob", "secret");
  assert.equal(error, undefined);
  bos.close();
});

test("a wrong password gets the server's refusal as text", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { bob: "secret" } });
  assert.deepEqual(await signOn(server, "bob", "guess"), { error: "That screen name or password isn't right." });
});

test("an IM between two signed-on clients, its acknowledgement, and one to nobody", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { alice: "a", bob: "b" } });
  server.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
  const alice = await signOn(server, "alice", "a");
  const bob = await signOn(server, "bob", "b");
  const arrival = readUserInfo(new Reader((await alice.bos.snac(0x03, 0x0b)).body));
  assert.equal(arrival.screenName, "bob");

  const text = 'héllo <b> & "you" 😀\nsecond line';
  const cookie = Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8);
  const im = (to) =>
    new Writer().raw(cookie).u16(1).string8(to).tlv(tlv(0x02, messageFragments(htmlFromPlain(text)))).tlv(tlv(0x03)).data;
  const sent = alice.bos.sendSNAC(0x04, 0x06, im("Bob"));

  const incoming = new Reader((await bob.bos.snac(0x04, 0x07)).body);
  assert.deepEqual(incoming.take(8), cookie);
  assert.equal(incoming.u16(), 1);
  assert.equal(readUserInfo(incoming).screenName, "alice");
  assert.equal(plainFromHTML(messageText(tlvs.bytes(incoming.tlvsToEnd(), 0x02))), text);
  assert.equal((await alice.bos.snac(0x04, 0x0c)).requestID, sent);

  const refused = alice.bos.sendSNAC(0x04, 0x06, im("carol"));
  const error = await alice.bos.snac(0x04, 0x01);
  assert.equal(error.requestID, refused);
  assert.equal(messageError(new Reader(error.body).u16()), "They're not signed on.");

  bob.bos.close();
  const departure = readUserInfo(new Reader((await alice.bos.snac(0x03, 0x0c)).body));
  assert.equal(departure.screenName, "bob");
  alice.bos.close();
});

test("a server that does not speak OSCAR, or drops the line, is told apart", { timeout: 20000 }, async () => {
  const garbage = await serve({ misbehave: { auth: "garbage" } });
  const c = await Connection.open(garbage.authPort);
  await assert.rejects(c.next(), { message: "not an OSCAR server" });
  c.close();

  const dropping = await serve({ misbehave: { auth: "drop" } });
  const d = await Connection.open(dropping.authPort);
  assert.equal(await d.next(), null);
});
