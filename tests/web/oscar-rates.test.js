// Rate classes: the session keeps every class above its alert level as the server computes it,
// the user's requests before its own, and a server that enforces its classes (drops over the
// limit, signs off at the disconnect level) keeps the session on and loses nothing.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Session } from "/app/oscar";
import { OscarServer, groupsOf, simpleFeedbag } from "../peers/oscar-server.js";
import { SocketDriver, events, frame, readable, snacFrame } from "./aim-driver.js";

const T = Date.UTC(2026, 0, 2, 3, 4, 5);
const u32 = (v) => v.toString(16).padStart(8, "0");
// One class (id 1, no pairs: every SNAC is in it): window 10, clear 100, alert 80, limit 60,
// disconnect 30, current 100, max 200; the older 34-byte entry.
const LEVELS = { window: 10, clear: 100, alert: 80, limit: 60, disconnect: 30, current: 100, max: 200 };
const ENTRY = "0001" + Object.values(LEVELS).map(u32).join("") + "00000000";
const RATES = "0001" + ENTRY + "0001 0000";

// Every SNAC sent with the clock's time when it went, the clock moved on by each wake.
function pacedSession() {
  const s = new Session({ host: "127.0.0.1", port: 5190, screenName: "alice", password: "pw" }, {});
  let now = T;
  s.now = () => now;
  const sent = [];
  const evs = [];
  const take = (outputs) => {
    let wake = null;
    for (const o of readable(outputs)) {
      if (o.snac) sent.push({ snac: o.snac, at: now });
      else if (o.wake != null) wake = o.wake;
      else if (o.event) evs.push(o);
    }
    return wake;
  };
  const feed = (bytes) => {
    for (let wake = take(s.received(bytes)); wake !== null; wake = take(s.tick())) now += wake;
  };
  const call = (outputs) => {
    for (let wake = take(outputs); wake !== null; wake = take(s.tick())) now += wake;
  };
  return { s, sent, evs, feed, call, advance: (ms) => (now += ms) };
}

// The class's level after each SNAC, as a server computes it.
function levels(sent, from = LEVELS.current) {
  let level = from;
  let last = sent[0].at;
  return sent.map(({ at }) => {
    level = Math.min(LEVELS.max, ((LEVELS.window - 1) * level + (at - last)) / LEVELS.window);
    last = at;
    return level;
  });
}

test("the session paces every SNAC above the alert level, the user's first, and heeds rate notices", () => {
  const p = pacedSession();
  p.s.start();
  p.feed(frame(1, "00000001"));
  p.feed(snacFrame(0x17, 0x03, "0005 000E 3132372E302E302E313A35313931 0006 0002 C00C"));
  p.feed(frame(1, "00000001"));
  p.feed(snacFrame(0x01, 0x03, "0001 0002 0003 0004 0009 0013"));
  const before = p.sent.length;
  p.feed(snacFrame(0x01, 0x07, RATES));
  p.feed(snacFrame(0x13, 0x06, "00 0000 00000000"));
  assert.equal(p.s.phase, "online");
  const paced = p.sent.slice(before);
  assert.deepEqual(paced.slice(0, 2).map((x) => x.snac), ["1/8", "1/e"]);
  assert.ok(paced.at(-1).at > T, "the sign-on was paced");
  for (const level of levels(paced)) assert.ok(level >= LEVELS.alert, `level ${level}`);

  // A buddy arrives away (the session's own fetch of the message) while the user sends an IM
  // and asks for a profile: the user's go first, in the order asked.
  const mark = p.sent.length;
  const away = snacFrame(0x03, 0x0b, "03 426F62 0000 0001 0001 0002 0030");
  const outputs = [...p.s.received(away)];
  outputs.push(...p.s.sendIM("Carol", "hi").outputs, ...p.s.fetchInfo("Carol"));
  p.call(outputs);
  assert.deepEqual(p.sent.slice(mark).map((x) => x.snac), ["4/6", "2/5", "2/5"]);
  assert.equal(readable(p.s.fetchInfo("Dave")).some((o) => o.snac), false, "it waits");
  assert.equal(p.s.isWaiting("info:dave"), true);

  // The server says the class is limited at a lower level: nothing goes until the level would
  // be back over clear; the user hears they were limited.
  p.feed(snacFrame(0x01, 0x0a, "0003" + "0001" + Object.values({ ...LEVELS, current: 40 }).map(u32).join("")));
  assert.equal(p.evs.at(-1).text, "You're sending messages too fast. Slow down for a moment.");
  const last = p.sent.at(-1);
  assert.equal(last.snac, "2/5");
  assert.ok((9 * 40 + (last.at - p.sent.at(-2).at)) / 10 >= LEVELS.clear, "waited for clear");
  assert.equal(p.s.isWaiting("info:dave"), false);
});

// ---------------------------------------------------------------------------------------------
// Against a server that enforces its classes

const servers = [];
const drivers = [];
after(async () => {
  for (const d of drivers) d.stop();
  await Promise.all(servers.map((s) => s.close()));
});
async function serve(options) {
  const server = await new OscarServer({ enforceRates: true, ...options }).start();
  servers.push(server);
  return server;
}
function drive(server, screenName, password) {
  const d = new SocketDriver(new Session({ host: "127.0.0.1", port: server.authPort, screenName, password }));
  drivers.push(d);
  return d.start();
}
// Someone signed on and away, without a session of their own.
function awayUser(server, name) {
  server.addAccount(name, "pw");
  server.online.set(name.toLowerCase(), { presence() {}, deliverIM() {}, typing() {}, kick() {}, listChanged() {} });
  server.stateOf(name).away = `${name} is out`;
}
const enforced = (server) => server.log.filter((l) => l.dropped || l.disconnected);

test("signing on to 20 away buddies stays on, fetches every away message, and an IM sent in the burst arrives", { timeout: 60000 }, async () => {
  const rates = { window: 10, clear: 60, alert: 50, limit: 40, disconnect: 20, current: 300, max: 300 };
  const server = await serve({ accounts: { alice: "pw", bob: "pw" }, rates });
  const names = Array.from({ length: 20 }, (_, i) => `away${i}`);
  for (const name of names) awayUser(server, name);
  server.setFeedbag("alice", simpleFeedbag("Buddies", ["bob", ...names]));
  const bob = drive(server, "bob", "pw");
  await bob.until({ type: "signedOn" });

  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" });
  const id = alice.call("sendIM", "bob", "made it");
  assert.equal((await bob.until({ type: "message" })).text, "made it");
  await alice.until({ type: "sent", id }, 20000);
  for (const name of names) {
    await alice.until((e) => e.type === "buddy" && e.buddy.name === name && e.buddy.awayMessage === `${name} is out`, 20000);
  }
  assert.equal(alice.session.phase, "online");
  assert.deepEqual(enforced(server), []);
  assert.ok(server.lowestLevel >= rates.alert, `lowest level ${server.lowestLevel}`);
  // The IM went ahead of the away messages still waiting when it was sent.
  const bos = server.log.filter((l) => l.role === "bos" && l.group !== undefined);
  const im = bos.findIndex((l) => l.group === 4 && l.sub === 6);
  assert.ok(im < bos.findLastIndex((l) => l.group === 2 && l.sub === 5));
});

test("200 buddies added back to back are all on the server's list at the next sign-on", { timeout: 120000 }, async () => {
  const rates = { window: 10, clear: 20, alert: 12, limit: 8, disconnect: 4, current: 120, max: 120 };
  const server = await serve({ accounts: { alice: "pw" }, rates });
  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" });
  const names = Array.from({ length: 200 }, (_, i) => `buddy${i}`);
  for (const name of names) alice.call("addBuddy", name, "Lots");
  const ends = () => server.log.filter((l) => l.role === "bos" && l.group === 0x13 && l.sub === 0x12).length;
  for (let i = 0; i < 1200 && ends() < 200; i++) await new Promise((r) => setTimeout(r, 50));
  alice.call("signOff");
  assert.deepEqual(enforced(server), []);

  const again = drive(server, "alice", "pw");
  await again.until({ type: "signedOn" });
  assert.deepEqual(again.session.groups, [{ name: "Lots", buddies: names }]);
  assert.deepEqual(groupsOf(server.feedbagOf("alice")), again.session.groups);
  assert.ok(!alice.events.some((e) => e.type === "problem"));
});

test("without pacing the enforcing server would have signed the burst off (the fake server is a fair check)", { timeout: 20000 }, async () => {
  const rates = { window: 10, clear: 60, alert: 50, limit: 40, disconnect: 20, current: 300, max: 300 };
  const server = await serve({ accounts: { alice: "pw" }, rates });
  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" });
  // 40 SNACs written straight to the socket at once, past the session's pacing.
  for (let i = 0; i < 40; i++) alice.main.write(snacFrame(0x01, 0x11, "00000000"));
  await alice.until({ type: "signedOff" });
  assert.ok(server.log.some((l) => l.disconnected));
});
