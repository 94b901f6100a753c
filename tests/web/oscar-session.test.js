// The OSCAR session: the sign-on and the messages once online, byte for byte against
// hand-written server frames, then whole sessions against the fake OSCAR service over sockets.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Session, md5 } from "/app/oscar";
import { MAX_REMEMBERED } from "/app/aim-session";
import { OscarServer, groupsOf, simpleFeedbag, tlv } from "../peers/oscar-server.js";
import { SocketDriver, events, frame, hex, readable, snacFrame, snacs, toHex } from "./aim-driver.js";

const T = Date.UTC(2026, 0, 2, 3, 4, 5);
const ACCOUNT = { host: "127.0.0.1", port: 5190, screenName: "alice", password: "password" };

function session(account = ACCOUNT) {
  const s = new Session(account, { name: "Kindrell", major: 0, minor: 56, point: 1 });
  s.now = () => T;
  return s;
}

const FEEDBAG_PART_1 =
  "00 0002" +
  "0000 0000 0000 0001 0006 00C8 0002 0001" + // root: order [1]
  "0007 42756464696573 0001 0000 0001 0008 00C8 0004 0002 0001"; // "Buddies": order [2, 1]
const FEEDBAG_PART_2 =
  "00 0003" +
  "0003 426F62 0001 0001 0000 0000" + // Bob, item 1
  "0005 436172 6F6C 0001 0002 0000 0000" + // Carol, item 2
  "0003 5A6564 0009 0003 0000 0000" + // Zed, in group 9 that is missing
  "00000000";
const RATES_34 = "0001 0001" + "00".repeat(32) + "0001 0000";
const FAMILIES = "0001 0002 0003 0004 0009 0013";

// The session up to the BOS server's families, with the outputs of every step.
function toBOS(s) {
  const steps = {};
  steps.start = s.start();
  steps.hello = s.received(frame(1, "00000001"));
  steps.key = s.received(snacFrame(0x17, 0x07, "000A 31323334353637383930"));
  const reply = snacFrame(0x17, 0x03, "0001 000B 416C69636520536D697468 0005 000E 3132372E302E302E313A35313931 0006 0002 C00C");
  steps.login = s.received(Uint8Array.from([...reply, ...snacFrame(0x01, 0x03, "0001")]));
  steps.bosHello = s.received(frame(1, "00000001"));
  steps.families = s.received(snacFrame(0x01, 0x03, FAMILIES));
  steps.rates = s.received(snacFrame(0x01, 0x07, RATES_34));
  return steps;
}

function online(s = session()) {
  toBOS(s);
  s.received(snacFrame(0x13, 0x06, FEEDBAG_PART_1, { flags: 1 }));
  s.received(snacFrame(0x13, 0x06, FEEDBAG_PART_2));
  assert.equal(s.phase, "online");
  return s;
}

test("the sign-on, step by step, with the bytes it sends", () => {
  const s = session();
  s.setInvisible(true);
  const steps = toBOS(s);
  assert.deepEqual(steps.start, [{ event: { type: "progress", text: "Connecting…" } }, { connect: { host: "127.0.0.1", port: 5190 } }]);
  assert.deepEqual(readable(steps.hello).map((o) => o.payload ?? o.body), ["00 00 00 01", "00 01 00 05 61 6C 69 63 65"]);
  assert.equal(readable(steps.hello)[1].snac, "17/6");

  const login = readable(steps.key);
  assert.equal(login[0].snac, "17/2");
  const expected = [
    "0001 0005 616C696365",
    "0003 0008 4B696E6472656C6C",
    "0025 0010 cad95684a8eacb26491af81736b61d91",
    "004C 0000",
    "0016 0002 0109",
    "0017 0002 0000",
    "0018 0002 0038",
    "0019 0002 0001",
    "001A 0002 0000",
    "0014 0004 00000000",
    "000F 0002 656E",
    "000E 0002 7573",
    "004A 0001 01",
  ].join("");
  assert.equal(login[0].body, toHex(hex(expected)));

  // The login reply moves to the BOS server; the frame after it in the same bytes is dropped.
  assert.deepEqual(steps.login, [{ connect: { host: "127.0.0.1", port: 5191 } }]);
  assert.equal(s.screenName, "Alice Smith");
  assert.deepEqual(readable(steps.bosHello), [
    { event: "progress", type: "progress", text: "Signing on…" },
    { channel: 1, payload: "00 00 00 01 00 06 00 02 C0 0C" },
  ]);
  assert.deepEqual(readable(steps.families).map((o) => [o.snac, o.body]), [
    ["1/17", toHex(hex("0001 0004 0002 0001 0003 0001 0004 0001 0009 0001 0013 0004"))],
    ["1/6", ""],
  ]);
  assert.deepEqual(snacs(steps.rates), ["1/8", "1/e", "13/2", "13/4", "2/2", "3/2", "4/4", "9/2"]);
  assert.equal(readable(steps.rates)[0].body, "00 01");

  // The buddy list in two parts: nothing until the second.
  assert.deepEqual(s.received(snacFrame(0x13, 0x06, FEEDBAG_PART_1, { flags: 1 })), []);
  const finish = readable(s.received(snacFrame(0x13, 0x06, FEEDBAG_PART_2)));
  assert.deepEqual(finish.filter((o) => o.snac).map((o) => o.snac), ["4/2", "2/4", "13/7", "1/1e", "1/2", "4/10"]);
  assert.equal(finish[0].body, toHex(hex("0000 0000000B 1F40 03E7 03E7 00000000")));
  assert.equal(
    finish[1].body,
    toHex(hex("0003 001F " + Buffer.from('text/aolrtf; charset="us-ascii"').toString("hex") + "0004 0000 0005 0010 0946134E4C7F11D18222444553540000")),
  );
  assert.equal(finish[3].body, "00 06 00 04 00 00 01 00");
  assert.equal(finish[4].body, toHex(hex("0001 0004 0110 164F 0002 0001 0110 164F 0003 0001 0110 164F 0004 0001 0110 164F 0009 0001 0110 164F 0013 0004 0110 164F")));
  assert.equal(finish[5].body, "");
  const [signedOn, list] = finish.filter((o) => o.event);
  assert.deepEqual(signedOn, { event: "signedOn", type: "signedOn", screenName: "Alice Smith" });
  // The group's order puts Carol first; Zed's group is missing, so a trailing "Buddies" holds him.
  assert.deepEqual(list.groups, [
    { name: "Buddies", buddies: ["Carol", "Bob"] },
    { name: "Buddies", buddies: ["Zed"] },
  ]);
  assert.deepEqual([...s.buddies.keys()].sort(), ["bob", "carol", "zed"]);
});

test("a server without a buddy list finishes at the rate limits; one that says it is unchanged keeps it", () => {
  const s = session();
  s.start();
  s.received(frame(1, "00000001"));
  s.received(snacFrame(0x17, 0x03, "0005 000E 3132372E302E302E313A35313931 0006 0001 01"));
  s.received(frame(1, "00000001"));
  s.received(snacFrame(0x01, 0x03, "0001 0002 0003 0004"));
  const out = s.received(snacFrame(0x01, 0x07, RATES_34));
  assert.deepEqual(snacs(out), ["1/8", "1/e", "2/2", "3/2", "4/4", "9/2", "4/2", "2/4", "1/2", "4/10"]);
  assert.equal(s.phase, "online");
  assert.deepEqual(s.groups, []);
  assert.deepEqual(s.addBuddy("bob"), []);

  const t = session();
  toBOS(t);
  const unchanged = t.received(snacFrame(0x13, 0x0f, "00000000 0000"));
  assert.equal(t.phase, "online");
  assert.ok(events(unchanged).some((e) => e.type === "signedOn"));
});

test("every sign-off reason, and whether it may be retried", () => {
  const cases = [
    ["login refused", (s) => s.received(snacFrame(0x17, 0x03, "0008 0002 0005")), "That screen name or password isn't right.", false],
    ["unknown code", (s) => s.received(snacFrame(0x17, 0x03, "0008 0002 0020")), "The server wouldn't let you sign on (error 32).", false],
    ["no address", (s) => s.received(snacFrame(0x17, 0x03, "0006 0001 01")), "The server didn't say where to sign on.", false],
    ["kicked", (s) => s.received(frame(4, "0009 0002 0001")), "You signed on from somewhere else.", false],
    ["kicked, in one byte", (s) => s.received(frame(4, "0009 0001 01")), "You signed on from somewhere else.", false],
    ["server shut down", (s) => s.received(frame(4, "")), "The server shut down.", true],
    ["other code", (s) => s.received(frame(4, "0009 0002 0007")), "The server signed you off (code 7).", false],
    ["channel 4 without a reason", (s) => s.received(frame(4, "01")), "The server signed you off.", false],
    ["broken frame", (s) => s.received(hex("48 54 54 50 2F 31")), "The server sent something Kindrell couldn't read (not an OSCAR server).", false],
    ["short login reply", (s) => s.received(snacFrame(0x17, 0x03, "0005 00FF 31")), "The server sent something Kindrell couldn't read (message ended early).", false],
    ["lost", (s) => s.connectionClosed(null), "The connection to the server was lost.", true],
    ["refused", (s) => s.connectionClosed("Connection refused (os error 111)"), "Couldn't reach the server: Connection refused (os error 111)", true],
    ["no answer", (s) => s.timedOut(), "The server stopped answering. Kindrell will try again.", true],
  ];
  for (const [what, act, reason, retry] of cases) {
    const s = session();
    s.start();
    s.received(frame(1, "00000001"));
    const out = act(s);
    assert.equal(s.phase, "signedOff", what);
    assert.deepEqual(events(out).at(-1), { type: "signedOff", reason }, what);
    assert.equal(s.canRetry, retry, what);
    assert.equal(out.some((o) => o.close), what !== "lost" && what !== "refused", what);
    assert.deepEqual(s.received(frame(1, "00000001")), [], what);
  }
  // Signing off by wish: a channel 4 frame only once online.
  const signing = session();
  toBOS(signing);
  assert.deepEqual(readable(signing.signOff()).map((o) => o.channel ?? o.event ?? "close"), ["close", "signedOff"]);
  const on = online();
  assert.deepEqual(readable(on.signOff()).map((o) => o.channel ?? o.event ?? "close"), [4, "close", "signedOff"]);
  assert.deepEqual(on.timedOut(), []);
});

const IM_HI = "0501000101 0101 0006 0000 0000 6869";
// Bob's user info: his class and any further TLVs, each given as hex.
const bobInfo = (cls = "0010", ...more) =>
  "03 426F62 0000" + (1 + more.length).toString(16).padStart(4, "0") + `0001 0002 ${cls}` + more.join("");

test("IMs in and out: acknowledgements, the store flag, typing, and an unreadable IM dropped alone", () => {
  const s = online();
  // Bob is known and offline: the IM goes to be stored; Dave is unknown: no store flag.
  const toBob = s.sendIM("Bob", "hi");
  const out = readable(toBob.outputs)[0];
  assert.equal(out.snac, "4/6");
  assert.ok(out.body.endsWith("00 03 00 00 00 06 00 00"));
  const html = Buffer.from("<HTML><BODY>hi</BODY></HTML>").toString("hex");
  assert.ok(out.body.includes(toHex(hex("0002 0029 0501000101 0101 0020 0000 0000" + html))));
  assert.equal(out.body.slice(0, 23).replaceAll(" ", "").toLowerCase(), toBob.id);
  const toDave = s.sendIM("Dave", "hi");
  assert.ok(readable(toDave.outputs)[0].body.endsWith("00 03 00 00"));
  const ack = s.received(snacFrame(0x04, 0x0c, "", { requestID: out.requestID }));
  assert.deepEqual(events(ack), [{ type: "sent", id: toBob.id, stored: true }]);
  const refused = s.received(snacFrame(0x04, 0x01, "0004", { requestID: readable(toDave.outputs)[0].requestID }));
  assert.deepEqual(events(refused), [{ type: "notSent", id: toDave.id, reason: "They're not signed on." }]);
  assert.deepEqual(events(s.received(snacFrame(0x04, 0x0c, "", { requestID: 999 }))), []);

  // In: plain, UTF-16 "é", stored (TLV 0x16), automatic (TLV 0x04).
  const im = (tlvs) => snacFrame(0x04, 0x07, "0102030405060708 0001" + bobInfo() + tlvs);
  const got = events(s.received(Uint8Array.from([
    ...im("0002 000F " + IM_HI),
    ...im("0002 000F 0501000101 0101 0006 0002 0000 00E9"),
    ...im("0002 000F " + IM_HI + " 0016 0004 65000000"),
    ...im("0002 000F " + IM_HI + " 0004 0000"),
  ])));
  assert.deepEqual(got, [
    { type: "message", from: "Bob", text: "hi", autoResponse: false, sentAt: null },
    { type: "message", from: "Bob", text: "é", autoResponse: false, sentAt: null },
    { type: "message", from: "Bob", text: "hi", autoResponse: false, sentAt: 0x65000000 * 1000 },
    { type: "message", from: "Bob", text: "hi", autoResponse: true, sentAt: null },
  ]);

  // A stranger's IM with no text fragment, or a fragment that overruns, is dropped on its own:
  // the IM after it in the same bytes still arrives, and the session stays on.
  const bad = events(s.received(Uint8Array.from([
    ...im("0002 0005 0501000101"),
    ...im("0002 0009 0501000101 0101 00FF 00"),
    ...snacFrame(0x04, 0x07, "0102"),
    ...im("0002 000F " + IM_HI),
  ])));
  assert.deepEqual(bad.map((e) => e.type), ["message"]);
  assert.equal(s.phase, "online");

  // Typing both ways.
  assert.equal(readable(s.setTyping("Bob", "typing"))[0].body, toHex(hex("0000000000000000 0001 03 426F62 0002")));
  const typing = events(s.received(snacFrame(0x04, 0x14, "0000000000000000 0001 03 426F62 0001")));
  assert.deepEqual(typing, [{ type: "typing", from: "Bob", state: "typed" }]);
  // Not online: refused at once.
  s.signOff();
  const late = s.sendIM("Bob", "x");
  assert.deepEqual(late.outputs, [{ event: { type: "notSent", id: late.id, reason: "You're not signed on to AIM." } }]);
});

test("automatic replies: once per sender per 5 minutes, never to stored or automatic IMs", () => {
  const s = online();
  let now = T;
  s.now = () => now;
  s.setAway("Out to lunch");
  const im = (name, tlvs = "") =>
    snacFrame(0x04, 0x07, "0102030405060708 0001" + name + "0000 0000" + "0002 000F " + IM_HI + tlvs);
  const BOB = "03 426F62";
  const CAROL = "05 436172 6F6C";
  const replies = (bytes) => events(s.received(bytes)).filter((e) => e.type === "autoResponseSent").map((e) => e.to);
  const cases = [
    ["first IM", 0, im(BOB), ["Bob"]],
    ["second within 5 minutes", 4 * 60000, im(BOB), []],
    ["another sender", 0, im(CAROL), ["Carol"]],
    ["stored IM", 0, im(CAROL, " 0016 0004 65000000"), []],
    ["automatic IM", 2 * 60000, im(BOB, " 0004 0000"), []],
    ["after 5 minutes", 60000, im(BOB), ["Bob"]],
  ];
  for (const [what, advance, bytes, want] of cases) {
    now += advance;
    assert.deepEqual(replies(bytes), want, what);
  }
  // The reply itself: TLV 0x04 marks it automatic, and it is not tracked for an ack.
  now += 10 * 60000;
  const out = readable(s.received(im(BOB)));
  assert.equal(out[1].snac, "4/6");
  assert.ok(out[1].body.endsWith("00 04 00 00"));
  // A new away message forgets the times; coming back stops the replies.
  s.setAway("Gone home");
  assert.deepEqual(replies(im(BOB)), ["Bob"]);
  s.setAway("  ");
  now += 10 * 60000;
  assert.deepEqual(replies(im(BOB)), []);
});

test("presence: idle kept within 90 seconds, one away-message fetch per away spell, departure", () => {
  let now = T;
  const s = online();
  s.now = () => now;
  const arrive = (cls, idle) =>
    s.received(snacFrame(0x03, 0x0b, idle === undefined ? bobInfo(cls) : bobInfo(cls, "0004 0002 " + idle.toString(16).padStart(4, "0"))));
  let b = events(arrive("0010", 10))[0].buddy;
  assert.equal(b.idleSince, T - 10 * 60000);
  now += 60000;
  b = events(arrive("0010", 11))[0].buddy;
  assert.equal(b.idleSince, T - 10 * 60000);
  now += 120000;
  b = events(arrive("0010", 10))[0].buddy;
  assert.equal(b.idleSince, now - 10 * 60000);

  const fetches = (out) => readable(out).filter((o) => o.snac === "2/5").length;
  assert.equal(fetches(arrive("0030")), 1);
  assert.equal(fetches(arrive("0030")), 0);
  const awayReply = snacFrame(0x02, 0x06, bobInfo("0030") + "0003 001F " + Buffer.from('text/aolrtf; charset="us-ascii"').toString("hex") + "0004 000C " + Buffer.from("<b>lunch</b>").toString("hex"));
  assert.equal(events(s.received(awayReply))[0].buddy.awayMessage, "lunch");
  assert.equal(fetches(arrive("0010")), 0);
  assert.equal(s.buddies.get("bob").awayMessage, null);
  assert.equal(fetches(arrive("0030")), 1);
  const gone = events(s.received(snacFrame(0x03, 0x0c, bobInfo())))[0].buddy;
  assert.deepEqual([gone.online, gone.away, gone.idleSince, gone.name], [false, false, null, "Bob"]);

  // Warnings and rate notices are notices only.
  assert.deepEqual(events(s.received(snacFrame(0x01, 0x10, "0097"))), [{ type: "problem", text: "You've been warned. Your warning level is now 15%." }]);
  // A limit with nothing held back is told and taken back in the same breath: nothing stays.
  assert.deepEqual(events(s.received(snacFrame(0x01, 0x0a, "0003"))), [{ type: "problem", text: "You're sending messages too fast. Slow down for a moment.", slow: true }, { type: "caughtUp" }]);
});

test("Get Info: the profile by its MIME type, and a refusal", () => {
  const s = online();
  const ask = readable(s.fetchInfo("Bob"))[0];
  assert.equal(ask.body, toHex(hex("0003 03 426F62")));
  const profile = Buffer.from("<b>Hi</b> &amp; bye", "utf16le").swap16().toString("hex");
  const reply = snacFrame(0x02, 0x06, bobInfo("0030", "0003 0004 5F5E1000") + "0001 0020 " + Buffer.from('text/x-aolrtf; charset="unicode"').toString("hex") + `0002 ${(profile.length / 2).toString(16).padStart(4, "0")} ${profile}`, { requestID: ask.requestID });
  const info = events(s.received(reply)).find((e) => e.type === "info").info;
  assert.deepEqual(info, { name: "Bob", profile: "Hi & bye", away: true, awayMessage: null, onlineSince: 0x5f5e1000 * 1000, idleSince: null, mobile: false, warning: 0 });
  const again = readable(s.fetchInfo("Nobody"))[0];
  assert.deepEqual(events(s.received(snacFrame(0x02, 0x01, "0004", { requestID: again.requestID }))), [{ type: "infoUnavailable", name: "Nobody", reason: "Nobody isn't signed on." }]);
  const off = session();
  assert.deepEqual(events(off.fetchInfo("Bob")), [{ type: "infoUnavailable", name: "Bob", reason: "You're not signed on to AIM." }]);
});

// ---------------------------------------------------------------------------------------------
// Over real sockets, through the fake service

const servers = [];
const drivers = [];
// Pacing by rate class is oscar-rates' to test: here the classes leave nothing to keep to.
async function serve(options) {
  const server = await new OscarServer({ rateScale: 0, ...options }).start();
  servers.push(server);
  return server;
}
async function until(check) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check());
}
function drive(server, screenName, password) {
  const d = new SocketDriver(new Session({ host: "127.0.0.1", port: server.authPort, screenName, password }));
  drivers.push(d);
  return d.start();
}
after(async () => {
  for (const d of drivers) d.stop();
  await Promise.all(servers.map((s) => s.close()));
});

test("two sessions sign on through the fake service and talk", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { "Alice Smith": "pässwörd", Bob: "secret" }, feedbagParts: 2 });
  server.setFeedbag("alicesmith", simpleFeedbag("Friends", ["Bob", "Carol"]));
  server.setFeedbag("bob", simpleFeedbag("Buddies", ["Alice Smith"]));
  const alice = drive(server, "alicesmith", "pässwörd");
  await alice.until({ type: "signedOn" });
  assert.equal(alice.session.screenName, "Alice Smith");
  assert.deepEqual(alice.session.groups, [{ name: "Friends", buddies: ["Bob", "Carol"] }]);

  const bob = drive(server, "Bob", "secret");
  await bob.until({ type: "signedOn" });
  const arrived = await alice.until((e) => e.type === "buddy" && e.buddy.name === "Bob" && e.buddy.online);
  assert.ok(arrived.buddy.onlineSince > 0);
  await bob.until((e) => e.type === "buddy" && e.buddy.name === "Alice Smith" && e.buddy.online);

  const id = alice.call("sendIM", "Bob", "hello <b>é</b>");
  await alice.until({ type: "sent", id });
  assert.equal(alice.events.find((e) => e.type === "sent" && e.id === id).stored, false);
  assert.deepEqual(await bob.until({ type: "message" }), { type: "message", from: "Alice Smith", text: "hello <b>é</b>", autoResponse: false, sentAt: null });

  // Away: Bob's automatic reply, and Alice sees him away with his message.
  bob.call("setAway", "At lunch");
  const away = await alice.until((e) => e.type === "buddy" && e.buddy.awayMessage === "At lunch");
  assert.equal(away.buddy.away, true);
  alice.call("sendIM", "Bob", "there?");
  assert.deepEqual(await bob.until({ type: "autoResponseSent" }), { type: "autoResponseSent", to: "Alice Smith", text: "At lunch" });
  assert.equal((await alice.until({ type: "message", autoResponse: true })).text, "At lunch");

  alice.call("setTyping", "Bob", "typing");
  assert.equal((await bob.until({ type: "typing" })).state, "typing");

  bob.call("setProfile", "I like <tea>");
  bob.call("setAway", null);
  await alice.until((e) => e.type === "buddy" && e.buddy.name === "Bob" && !e.buddy.away);
  alice.call("fetchInfo", "bob");
  const info = (await alice.until({ type: "info" })).info;
  assert.equal(info.profile, "I like <tea>");

  // Bob leaves; Alice's IM to him is stored and reaches him at his next sign-on.
  bob.call("signOff");
  await alice.until((e) => e.type === "buddy" && e.buddy.name === "Bob" && !e.buddy.online);
  const stored = alice.call("sendIM", "bob", "see you");
  assert.equal((await alice.until({ type: "sent", id: stored })).stored, true);
  const bob2 = drive(server, "bob", "secret");
  const late = await bob2.until({ type: "message" });
  assert.equal(late.text, "see you");
  assert.ok(late.sentAt > 0);
});

test("buddy-list edits land on the server's stored list; icons go up and come down", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { alice: "pw", bob: "pw", carol: "pw" } });
  server.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
  const alice = drive(server, "alice", "pw");
  await alice.until({ type: "signedOn" });
  const results = () => server.log.filter((l) => l.role === "bos" && l.group === 0x13 && l.sub === 0x12).length;

  alice.call("addBuddy", " carol ", "Work");
  alice.call("addBuddy", "dave", null);
  alice.call("moveBuddy", "BOB", "work");
  alice.call("renameGroup", "work", "Office");
  alice.call("removeBuddy", "dave");
  await until(() => results() >= 5 && JSON.stringify(alice.session.groups) === JSON.stringify(groupsOf(server.feedbagOf("alice"))));
  assert.equal(results(), 5);
  assert.deepEqual(groupsOf(server.feedbagOf("alice")), [
    { name: "Buddies", buddies: [] },
    { name: "Office", buddies: ["carol", "bob"] },
  ]);
  assert.deepEqual(alice.session.groups, groupsOf(server.feedbagOf("alice")));
  assert.ok(!alice.events.some((e) => e.type === "problem"));

  // Alice's icon: the record goes into the list, the server asks for the picture, it is
  // uploaded over the icon service; Bob, who lists her, downloads it by its hash.
  const picture = Uint8Array.from(Buffer.from("GIF89a" + "x".repeat(500)));
  alice.call("setIcon", picture);
  server.setFeedbag("bob", simpleFeedbag("Buddies", ["alice"]));
  await until(() => server.states.get("alice")?.icon); // uploaded
  const bob = drive(server, "bob", "pw");
  const seen = await bob.until((e) => e.type === "buddy" && e.buddy.iconHash);
  assert.deepEqual([...seen.buddy.iconHash], [...md5(picture)]);
  bob.call("fetchIcon", "alice", seen.buddy.iconHash);
  const icon = await bob.until({ type: "buddyIcon" });
  assert.deepEqual([...icon.data], [...picture]);
});

// Servers drop an icon upload asked for before the client-ready (the user is not online yet).
// An icon set before sign-on, as the program always sets it, goes up once the session may send
// it: also when the list already holds its record from a sign-on whose upload was dropped.
test("an icon set before sign-on reaches a server that refuses uploads before the client is ready", { timeout: 20000 }, async () => {
  const picture = Uint8Array.from(Buffer.from("GIF89a" + "y".repeat(300)));
  const record = { name: "1", groupID: 0, itemID: 7, classID: 0x14, attributes: [tlv(0xd5, Buffer.from([1, 16, ...md5(picture)]))] };
  for (const [label, stored] of [
    ["a new record", []],
    ["a record kept from before", [record]],
  ]) {
    const server = await serve({ accounts: { alice: "pw" } });
    server.setFeedbag("alice", [...simpleFeedbag("Buddies", []), ...stored]);
    const session = new Session({ host: "127.0.0.1", port: server.authPort, screenName: "alice", password: "pw" });
    session.setIcon(picture);
    const alice = new SocketDriver(session);
    drivers.push(alice);
    alice.start();
    await alice.until({ type: "signedOn" });
    for (let i = 0; i < 100 && !server.states.get("alice")?.icon; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(server.log.filter((l) => l.refused), [], label);
    assert.deepEqual([...(server.states.get("alice")?.icon ?? [])], [...md5(picture)], label);
    assert.deepEqual([...server.icons.get(toHex(md5(picture)).replaceAll(" ", "").toLowerCase())], [...picture], label);
  }
});

test("a misbehaving service: refused password, stalls, broken frames, a stranger's bad IM, a kick", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { alice: "pw", bob: "pw" } });
  const wrong = drive(server, "alice", "nope");
  assert.equal((await wrong.until({ type: "signedOff" })).reason, "That screen name or password isn't right.");
  assert.equal(wrong.session.canRetry, false);

  // A server that stops after the rate request: the session waits; the driver's deadline ends it.
  const stalling = await serve({ accounts: { alice: "pw" }, stallAfter: "1/6" });
  const stuck = drive(stalling, "alice", "pw");
  await stuck.until({ type: "progress", text: "Signing on…" });
  // The rate request is the last the server takes; nothing answers it.
  await until(() => stalling.log.some((l) => l.group === 1 && l.sub === 6));
  assert.equal(stuck.session.phase, "signingOn");
  stuck.run(stuck.session.timedOut());
  assert.equal(stuck.events.at(-1).reason, "The server stopped answering. Kindrell will try again.");
  assert.equal(stuck.session.canRetry, true);

  const alice = drive(server, "alice", "pw");
  const bob = drive(server, "bob", "pw");
  await alice.until({ type: "signedOn" });
  await bob.until({ type: "signedOn" });
  await until(() => server.online.has("alice") && server.online.has("bob"));
  server.sendMalformedIM("alice", "bob");
  bob.call("sendIM", "alice", "still here?");
  assert.equal((await alice.until({ type: "message" })).text, "still here?");
  assert.equal(alice.session.phase, "online");

  server.rateLimit("alice");
  await alice.until({ type: "problem" });
  server.sendBrokenFrame("alice");
  assert.match((await alice.until({ type: "signedOff" })).reason, /couldn't read \(not an OSCAR server\)/);

  server.kick("bob");
  assert.equal((await bob.until({ type: "signedOff" })).reason, "You signed on from somewhere else.");
  server.dropAll();
});

test("a server restarting in good order may be tried again; a second sign-on elsewhere (in one byte) may not", { timeout: 20000 }, async () => {
  const server = await serve({ accounts: { alice: "pw" }, oneByteReasons: true });
  const first = drive(server, "alice", "pw");
  await first.until({ type: "signedOn" });
  const second = drive(server, "alice", "pw");
  await second.until({ type: "signedOn" });
  assert.equal((await first.until({ type: "signedOff" })).reason, "You signed on from somewhere else.");
  assert.equal(first.session.canRetry, false);

  server.shutdown();
  assert.equal((await second.until({ type: "signedOff" })).reason, "The server shut down.");
  assert.equal(second.session.canRetry, true);
});

test("a profile longer than AIM takes is cut to the Profile box's limit at sign-on and when set", () => {
  const s = session();
  s.setProfile("é".repeat(3999) + "😀" + "x".repeat(70000));
  assert.equal(s.profile, "é".repeat(3999));
  toBOS(s);
  const out = s.received(snacFrame(0x13, 0x06, "00 0000 00000000"));
  assert.equal(s.phase, "online");
  const info = readable(out).find((o) => o.snac === "2/4");
  assert.ok(info.body.length > 3999 * 3, "the profile went with the sign-on");
  assert.ok(!events(out).some((e) => e.type === "problem"));
  assert.equal(online().setProfile("y".repeat(5000)).length, 1);
});

// The driver gives an IM up 30 s after it went: a server that never answers IMs must not leave
// the session remembering every one of them for as long as it stays on.
test("IMs a server never answers are remembered up to a bound, the newest kept", () => {
  const s = online();
  let last;
  for (let i = 0; i < MAX_REMEMBERED + 100; i++) last = s.sendIM("Dave", `hi ${i}`);
  assert.equal(s.pending.size, MAX_REMEMBERED);
  const sent = readable(last.outputs).find((o) => o.snac === "4/6");
  assert.deepEqual(events(s.received(snacFrame(0x04, 0x0c, "", { requestID: sent.requestID }))), [{ type: "sent", id: last.id, stored: false }]);
});

test("a server naming ever new people keeps only the newest of them; the list's own stay", () => {
  const s = online();
  const info = (name) => Buffer.from([name.length]).toString("hex") + Buffer.from(name).toString("hex") + "0000 0001 0001 0002 0010";
  const strangers = Array.from({ length: MAX_REMEMBERED + 500 }, (_, i) => `x${i}`);
  // Arrivals in SNACs of 50, then a departure of a stranger never seen.
  for (let i = 0; i < strangers.length; i += 50) s.received(snacFrame(0x03, 0x0b, strangers.slice(i, i + 50).map(info).join("")));
  const gone = events(s.received(snacFrame(0x03, 0x0c, info("ghost"))));
  assert.equal(gone[0].buddy.online, false);
  assert.equal(s.buddies.size, 3 + MAX_REMEMBERED);
  for (const name of ["bob", "carol", "zed", "ghost", strangers.at(-1)]) assert.ok(s.buddies.has(name), name);
  assert.equal(s.buddies.has("x0"), false);
  assert.equal(s.buddies.has(strangers.at(-MAX_REMEMBERED + 1)), true);
  // One of them added to the list stays however many come after.
  const kept = strangers.at(-1);
  s.addBuddy(kept, "Buddies");
  for (let i = 0; i < MAX_REMEMBERED; i += 50) s.received(snacFrame(0x03, 0x0b, Array.from({ length: 50 }, (_, k) => info(`y${i + k}`)).join("")));
  assert.ok(s.buddies.has(kept));
  assert.equal(s.buddies.size, 4 + MAX_REMEMBERED);
});
