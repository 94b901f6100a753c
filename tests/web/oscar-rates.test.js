// Rate classes: the session keeps every class above its alert level as the server computes it,
// the user's requests before its own, and a server that enforces its classes (drops over the
// limit, signs off at the disconnect level) keeps the session on and loses nothing. The fake
// server runs at the levels real servers give, or at levels scaled down no further than leaves
// whole seconds of room for a busy machine's scheduling.
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import { Session } from "/app/oscar";
import { OscarServer, groupsOf, simpleFeedbag } from "../peers/oscar-server.js";
import { SocketDriver, events, frame, readable, snacFrame, snacs } from "./aim-driver.js";

const T = Date.UTC(2026, 0, 2, 3, 4, 5);
const u32 = (v) => v.toString(16).padStart(8, "0");
// One class (id 1, no pairs: every SNAC is in it): window 10, clear 100, alert 80, limit 60,
// disconnect 30, current 100, max 200; the older 34-byte entry.
const LEVELS = { window: 10, clear: 100, alert: 80, limit: 60, disconnect: 30, current: 100, max: 200 };
const ENTRY = "0001" + Object.values(LEVELS).map(u32).join("") + "00000000";
const RATES = "0001" + ENTRY + "0001 0000";

// The real IM class's levels (window 20, alert 5000 ms) as the only class, 35-byte entry.
const SLOW = { window: 20, clear: 5100, alert: 5000, limit: 4000, disconnect: 3000, current: 6000, max: 6000 };
const SLOW_RATES = "0001" + "0001" + Object.values(SLOW).map(u32).join("") + "00000000 00" + "0001 0000";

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
      if (o.snac) sent.push({ snac: o.snac, at: now, requestID: o.requestID, body: o.body });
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
function levels(sent, c = LEVELS) {
  let level = c.current;
  let last = sent[0].at;
  return sent.map(({ at }) => {
    level = Math.min(c.max, ((c.window - 1) * level + (at - last)) / c.window);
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
  // be back over clear; the user hears they were limited, and the notice is taken back once
  // what they asked for has gone.
  const heard = p.evs.length;
  p.feed(snacFrame(0x01, 0x0a, "0003" + "0001" + Object.values({ ...LEVELS, current: 40 }).map(u32).join("")));
  assert.deepEqual(
    p.evs.slice(heard).map((e) => [e.type, e.text]),
    [
      ["problem", "You're sending messages too fast. Slow down for a moment."],
      ["caughtUp", undefined],
    ],
  );
  assert.equal(p.evs.at(-2).slow, true);
  const last = p.sent.at(-1);
  assert.equal(last.snac, "2/5");
  assert.ok((9 * 40 + (last.at - p.sent.at(-2).at)) / 10 >= LEVELS.clear, "waited for clear");
  assert.equal(p.s.isWaiting("info:dave"), false);
});

test("IMs held back a while are said so once; edits the server has not taken are given back", () => {
  const p = pacedSession();
  p.s.start();
  p.feed(frame(1, "00000001"));
  p.feed(snacFrame(0x17, 0x03, "0005 000E 3132372E302E302E313A35313931 0006 0002 C00C"));
  p.feed(frame(1, "00000001"));
  p.feed(snacFrame(0x01, 0x03, "0001 0002 0003 0004 0009 0013"));
  p.feed(snacFrame(0x01, 0x07, SLOW_RATES));
  p.feed(snacFrame(0x13, 0x06, "00 0000 00000000"));
  assert.equal(p.s.phase, "online");
  p.advance(600000);
  // Ten IMs at once: two go, the rest wait their turn (5.5 s each), and a wake-up comes in time
  // for the notice 5 s after they were sent.
  const mark = p.sent.length;
  const out = [];
  for (let i = 0; i < 10; i++) out.push(...p.s.sendIM("Carol", `line ${i}`).outputs);
  assert.equal(readable(out).filter((o) => o.snac === "4/6").length, 2);
  const from = p.sent.at(-1).at + 600000;
  p.call(out);
  const told = p.evs.filter((e) => e.text === "You're sending messages too fast. Slow down for a moment.");
  assert.equal(told.length, 1);
  const ims = p.sent.slice(mark).filter((x) => x.snac === "4/6");
  assert.equal(ims.length, 10);
  // The notice is taken back once, after it was given, when the last of them has gone.
  assert.deepEqual(p.evs.filter((e) => e.type === "caughtUp" || e.slow).map((e) => e.type), ["problem", "caughtUp"]);
  assert.equal(p.evs.at(-1).type, "caughtUp");
  assert.ok(ims.at(-1).at - from >= 8 * 5000, "each waited its turn");
  for (const level of levels(p.sent.slice(mark), SLOW)) assert.ok(level >= SLOW.alert, `level ${level}`);

  // Edits: once the class has no room, what the server has not taken is given back as the
  // calls, in order; it has taken an edit once it answered each of its changes.
  p.advance(600000);
  const first = p.s.addBuddy("dave", "Work");
  assert.deepEqual(snacs(first), ["13/11", "13/8"]);
  const later = [...p.s.addBuddy("erin", "Work"), ...p.s.removeBuddy("dave"), ...p.s.renameGroup("Work", "Office")];
  assert.deepEqual(p.s.unsentEdits(), [["addBuddy", "dave", "Work"], ["addBuddy", "erin", "Work"], ["removeBuddy", "dave"], ["renameGroup", "Work", "Office"]]);
  const edits = p.sent.length;
  p.call([...first, ...later]);
  assert.equal(p.s.unsentEdits().length, 4, "gone, not answered");
  const changes = p.sent.slice(edits).filter((x) => ["13/8", "13/9", "13/a"].includes(x.snac));
  for (const change of changes.slice(0, -1)) p.feed(snacFrame(0x13, 0x0e, "0000", { requestID: change.requestID }));
  assert.deepEqual(p.s.unsentEdits(), [["renameGroup", "Work", "Office"]]);
  p.feed(snacFrame(0x13, 0x0e, "0000", { requestID: changes.at(-1).requestID }));
  assert.deepEqual(p.s.unsentEdits(), []);

  // The server keeps each change as it comes: an edit is taken once the change that makes it
  // (the buddy's item added or removed, the group renamed) is answered, though the rest of it
  // (a group's order) is not; before that it is kept, whatever else was answered.
  const named = (text) => Buffer.from(text).toString("hex").toUpperCase().replace(/(..)(?!$)/g, "$1 ");
  for (const [call, sub, mark] of [
    [["addBuddy", "frank", "Office"], "13/8", "frank"],
    [["moveBuddy", "frank", "Home"], "13/8", "frank"],
    [["removeBuddy", "erin"], "13/a", "erin"],
    [["renameGroup", "Home", "House"], "13/9", "House"],
  ]) {
    p.advance(600000);
    const from = p.sent.length;
    p.call(p.s[call[0]](...call.slice(1)));
    const sent = p.sent.slice(from).filter((x) => ["13/8", "13/9", "13/a"].includes(x.snac));
    const decisive = sent.find((x) => x.snac === sub && x.body.includes(named(mark)));
    const rest = sent.filter((x) => x !== decisive);
    for (const change of rest.slice(0, -1)) p.feed(snacFrame(0x13, 0x0e, "0000", { requestID: change.requestID }));
    assert.deepEqual(p.s.unsentEdits(), [call], call[0]);
    p.feed(snacFrame(0x13, 0x0e, "0000", { requestID: decisive.requestID }));
    assert.deepEqual(p.s.unsentEdits(), [], call[0]);
  }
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
  const server = await new OscarServer(options).start();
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
// No class was taken under its alert level, so none came near its limit.
function keptAboveAlert(server) {
  for (const c of server.rateClasses) {
    const lowest = server.lowestLevel.get(c.id) ?? c.current;
    assert.ok(lowest >= c.alert, server.levelsSeen().join(", "));
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ends = (server) => server.log.filter((l) => l.role === "bos" && l.group === 0x13 && l.sub === 0x12).length;

// Each of these spends a minute or so waiting on the classes, as a person would: they run side
// by side, each with a server of its own.
describe("at the levels real servers give", { concurrency: true }, () => {
  test("signing on to 14 away buddies stays on and fetches every away message", { timeout: 180000 }, async () => {
    const server = await serve({ accounts: { alice: "pw" } });
    const names = Array.from({ length: 14 }, (_, i) => `away${i}`);
    for (const name of names) awayUser(server, name);
    server.setFeedbag("alice", simpleFeedbag("Buddies", names));
    const alice = drive(server, "alice", "pw");
    await alice.until({ type: "signedOn" }, 20000);
    for (const name of names) {
      await alice.until((e) => e.type === "buddy" && e.buddy.name === name && e.buddy.awayMessage === `${name} is out`, 150000);
    }
    assert.equal(alice.session.phase, "online");
    assert.deepEqual(enforced(server), []);
    keptAboveAlert(server);
  });

  for (const [label, gap] of [["typed 1 s apart", 1000], ["sent 50 ms apart", 50]]) {
    test(`10 IMs ${label} all arrive in order, none refused, and the person is told once they are held back`, { timeout: 180000 }, async () => {
      const server = await serve({ accounts: { alice: "pw", bob: "pw" } });
      const bob = drive(server, "bob", "pw");
      await bob.until({ type: "signedOn" }, 20000);
      const alice = drive(server, "alice", "pw");
      await alice.until({ type: "signedOn" }, 20000);
      const ids = [];
      for (let i = 0; i < 10; i++) {
        ids.push(alice.call("sendIM", "bob", `line ${i + 1}`));
        await sleep(gap);
      }
      for (const id of ids) await alice.until({ type: "sent", id }, 150000);
      const got = bob.events.filter((e) => e.type === "message").map((e) => e.text);
      assert.deepEqual(got, Array.from({ length: 10 }, (_, i) => `line ${i + 1}`));
      assert.ok(!alice.events.some((e) => e.type === "notSent"));
      assert.equal(alice.events.filter((e) => e.type === "problem" && e.text === "You're sending messages too fast. Slow down for a moment.").length, 1);
      assert.equal(alice.session.phase, "online");
      assert.deepEqual(enforced(server), []);
      keptAboveAlert(server);
    });
  }

  test("20 buddies added back to back are all on the server at the next sign-on", { timeout: 300000 }, async () => {
    const server = await serve({ accounts: { alice: "pw" } });
    const alice = drive(server, "alice", "pw");
    await alice.until({ type: "signedOn" }, 20000);
    const names = Array.from({ length: 20 }, (_, i) => `buddy${i}`);
    for (const name of names) alice.call("addBuddy", name, "Lots");
    for (let i = 0; i < 2400 && ends(server) < 20; i++) await sleep(100);
    alice.call("signOff");
    const again = drive(server, "alice", "pw");
    await again.until({ type: "signedOn" }, 20000);
    assert.deepEqual(again.session.groups, [{ name: "Lots", buddies: names }]);
    assert.deepEqual(enforced(server), []);
    keptAboveAlert(server);
  });

  // What has not gone at the sign-off is given back, and the next session sends it. (An add
  // cut after its item went and before its group's order did keeps its place at the end.)
  test("sign-off right after 20 adds keeps the rest for the next sign-on, which sends them", { timeout: 300000 }, async () => {
    const server = await serve({ accounts: { carol: "pw" } });
    const carol = drive(server, "carol", "pw");
    await carol.until({ type: "signedOn" }, 20000);
    const names = Array.from({ length: 20 }, (_, i) => `buddy${i}`);
    for (const name of names) carol.call("addBuddy", name, "Lots");
    const kept = carol.session.unsentEdits();
    carol.call("signOff");
    assert.ok(kept.length > 0, "some had to wait");
    const next = drive(server, "carol", "pw");
    await next.until({ type: "signedOn" }, 20000);
    for (const [call, ...args] of kept) next.call(call, ...args);
    for (let i = 0; i < 2400 && next.session.unsentEdits().length > 0; i++) await sleep(100);
    // Sent is not yet taken: wait for the server's list to hold them all.
    for (let i = 0; i < 2400 && (groupsOf(server.feedbagOf("carol"))[0]?.buddies.length ?? 0) < names.length; i++) await sleep(100);
    const [lots] = groupsOf(server.feedbagOf("carol"));
    assert.deepEqual([...lots.buddies].sort(), [...names].sort());
    assert.deepEqual(enforced(server), []);
  });
});

// 800 SNACs of one class: at a 25th of the real levels (88 ms a SNAC once the burst is spent,
// a stall of about 2 s before the server would drop one), about a minute.
test("200 buddies added back to back are all on the server's list at the next sign-on", { timeout: 240000 }, async () => {
  const server = await serve({ accounts: { alice: "pw" }, rateScale: 1 / 25 });
  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" }, 20000);
  const names = Array.from({ length: 200 }, (_, i) => `buddy${i}`);
  for (const name of names) alice.call("addBuddy", name, "Lots");
  for (let i = 0; i < 2000 && ends(server) < 200; i++) await sleep(100);
  alice.call("signOff");
  assert.deepEqual(enforced(server), []);

  const again = drive(server, "alice", "pw");
  await again.until({ type: "signedOn" }, 20000);
  assert.deepEqual(again.session.groups, [{ name: "Lots", buddies: names }]);
  assert.deepEqual(groupsOf(server.feedbagOf("alice")), again.session.groups);
  assert.ok(!alice.events.some((e) => e.type === "problem"));
});

test("without pacing the enforcing server drops, then signs the burst off (the fake server is a fair check)", { timeout: 30000 }, async () => {
  const server = await serve({ accounts: { alice: "pw" } });
  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" }, 20000);
  // 200 SNACs of class 1 written straight to the socket at once, past the session's pacing.
  for (let i = 0; i < 200; i++) alice.main.write(snacFrame(0x01, 0x11, "00000000"));
  await alice.until({ type: "signedOff" }, 20000);
  assert.ok(server.log.some((l) => l.dropped));
  assert.ok(server.log.some((l) => l.disconnected));
});
