// The TOC session: the sign-on and the server's lines against hand-written bytes, then a TOC
// user and an OSCAR user talking through the fake services over real sockets.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Session } from "/app/oscar";
import { MAX_COMMAND, TOCSession, TOO_FAST_QUIET, escapeTOC, loginCode, profileFromPage, roast, tocError } from "/app/toc";
import { OscarServer, groupsOf, simpleFeedbag } from "../peers/oscar-server.js";
import { TocServer } from "../peers/toc-server.js";
import { SocketDriver, events, frame, toHex } from "./aim-driver.js";

const T = Date.UTC(2026, 0, 2, 3, 4, 5);
const line = (text) => frame(2, Buffer.from(text + "\0").toString("hex"));
const commands = (out) =>
  out
    .filter((o) => o.send && o.send[1] === 2)
    .map((o) => Buffer.from(o.send.subarray(6)).toString("utf8").replace(/\0$/, ""));

function session(account = {}) {
  const s = new TOCSession({ host: "127.0.0.1", port: 9898, screenName: "Alice Smith", password: "secret", ...account });
  s.now = () => T;
  return s;
}

function online(s = session()) {
  s.start();
  s.connected();
  s.received(frame(1, "00000001"));
  s.received(Uint8Array.from([...line("SIGN_ON:TOC2.0"), ...line("NICK:Alice Smith"), ...line("CONFIG2:g:Buddies\nb:Bob\nb:Carol:Alias\nb:\ng:Work\ndone:\n")]));
  assert.equal(s.phase, "online");
  return s;
}

test("roasting, the sign-on code, escaping and the error texts", () => {
  assert.equal(roast(""), "0x");
  assert.equal(roast("password"), "0x2408105c23001130");
  assert.equal(loginCode("Alice", "secret"), "85848880");
  assert.equal(loginCode("", "secret"), "0");
  assert.equal(escapeTOC('a\\b$c"d(e)f{g}h[i]j'), 'a\\\\b\\$c\\"d\\(e\\)f\\{g\\}h\\[i\\]j');
  const table = [
    ["980", "", "That screen name or password isn't right."],
    ["989", "7", "That screen name or password isn't right."],
    ["989", "17", "That account is suspended."],
    ["989", "0", "You signed on too soon after signing off. Wait a moment and try again."],
    ["989", "42", "The server wouldn't let you sign on (error 989:42)."],
    ["901", "Bob", "Bob isn't signed on."],
    ["960", "", "You're sending messages too fast. Slow down for a moment."],
    ["961", "Bob", "You missed an IM from Bob because it was too big."],
    ["913", "", "The server couldn't do that (error 913)."],
    ["999", "", "The server said error 999."],
    ["999", "x:y", "The server said error 999 (x:y)."],
  ];
  for (const [code, detail, text] of table) assert.equal(tocError(code, detail), text, `${code}:${detail}`);
  assert.equal(profileFromPage("<HTML><BODY>Bob<br><BR>I <b>like</b> tea</body></HTML>"), "I like tea");
  assert.equal(profileFromPage("<HTML><BODY>Bob<BR><BR>  </BODY>"), null);
});

test("the sign-on, byte for byte", () => {
  const s = session();
  s.setAway("Out");
  assert.deepEqual(s.start(), [{ event: { type: "progress", text: "Connecting…" } }, { connect: { host: "127.0.0.1", port: 9898 } }]);
  assert.deepEqual(s.connected().map((o) => Buffer.from(o.send).toString("latin1")), ["FLAPON\r\n\r\n"]);
  const hello = s.received(frame(1, "00000001"));
  assert.deepEqual(hello[0], { event: { type: "progress", text: "Signing on…" } });
  assert.equal(toHex(hello[1].send), "2A 01 00 00 00 12 00 00 00 01 00 01 00 0A 61 6C 69 63 65 73 6D 69 74 68");
  assert.deepEqual(commands(hello), [
    'toc2_login login.oscar.aol.com 5190 alicesmith 0x270c005d311b english "TIC:Kindrell" 160 US "" "" 3 0 30303 -kentucky -utf8 ' + 7696 * 97 * 115,
  ]);
  const signOn = s.received(Uint8Array.from([...line("SIGN_ON:TOC2.0"), ...line("NICK:Alice Smith"), ...line("CONFIG2:g:Buddies\nb:Bob\nb:Carol:Alias\nb:\ng:Work\ndone:\n")]));
  assert.equal(toHex(signOn[0].send), "2A 02 00 02 00 0E 74 6F 63 5F 69 6E 69 74 5F 64 6F 6E 65 00");
  assert.deepEqual(commands(signOn), [
    "toc_init_done",
    "toc_set_caps 0946134E-4C7F-11D1-8222-444553540000",
    'toc_set_away "<HTML><BODY>Out</BODY></HTML>"',
  ]);
  assert.deepEqual(events(signOn), [
    { type: "signedOn", screenName: "Alice Smith" },
    { type: "buddyList", groups: [{ name: "Buddies", buddies: ["Bob", "Carol"] }, { name: "Work", buddies: [] }] },
  ]);
  assert.deepEqual([...s.buddies.keys()], ["bob", "carol"]);

  const refused = session();
  refused.start();
  refused.connected();
  refused.received(frame(1, "00000001"));
  const out = refused.received(line("ERROR:980"));
  assert.deepEqual(out, [{ close: true }, { event: { type: "signedOff", reason: "That screen name or password isn't right." } }]);
  assert.equal(refused.canRetry, false);
});

test("server lines once online: presence, IMs, typing, list changes, warnings, errors", () => {
  const s = online();
  const ev = (text) => events(s.received(line(text)));
  const bob = ev("UPDATE_BUDDY2:Bob:T:15:1700000000:5: OU:0")[0].buddy;
  assert.deepEqual(bob, { name: "Bob", online: true, away: true, mobile: false, warning: 15, onlineSince: 1700000000000, idleSince: T - 5 * 60000, awayMessage: null });
  assert.equal(ev("UPDATE_BUDDY2:Bob:T:x:1700000000:0: OC:0")[0].buddy.warning, 0);
  assert.equal(ev("UPDATE_BUDDY2:Bob:F:0:0:0: O:0")[0].buddy.online, false);
  assert.deepEqual(ev("UPDATE_BUDDY2:Bob:F:0:0:0: O:0"), []);
  assert.equal(ev("UPDATE_BUDDY2:Zed:F:0:0:0: O:0")[0].buddy.name, "Zed");
  assert.deepEqual(ev("UPDATE_BUDDY2:Bob:T:0"), []);

  assert.deepEqual(ev("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:<HTML>a:b:c</HTML>"), [{ type: "message", from: "Bob", text: "a:b:c", autoResponse: false, sentAt: null }]);
  assert.deepEqual(ev("IM_IN_ENC2:Bob:T:F:T: O:F:L:en:brb"), [{ type: "message", from: "Bob", text: "brb", autoResponse: true, sentAt: null }]);
  assert.deepEqual(ev("IM_IN2:Bob:F:F:hi"), [{ type: "message", from: "Bob", text: "hi", autoResponse: false, sentAt: null }]);
  assert.deepEqual(ev("IM_IN_ENC2:Bob:F:F:T"), []);
  assert.deepEqual(ev("CLIENT_EVENT2:Bob:2"), [{ type: "typing", from: "Bob", state: "typing" }]);
  assert.deepEqual(ev("CLIENT_EVENT2:Bob:7"), [{ type: "typing", from: "Bob", state: "none" }]);

  ev("INSERTED2:g:New");
  ev("INSERTED2:b:alias:Dave:New");
  ev("INSERTED2:b:alias:Dave:New");
  assert.deepEqual(s.groups.at(-1), { name: "New", buddies: ["Dave"] });
  assert.ok(s.buddies.has("dave"));
  ev("DELETED2:b:Dave:New");
  assert.ok(!s.buddies.has("dave"));
  ev("DELETED2:g:New");
  assert.deepEqual(s.groups.map((g) => g.name), ["Buddies", "Work"]);

  assert.deepEqual(ev("EVILED:15:"), [{ type: "problem", text: "You've been warned. Your warning level is now 15%." }]);
  assert.deepEqual(ev("EVILED:x"), [{ type: "problem", text: "You've been warned. Your warning level is now 0%." }]);
  assert.deepEqual(ev("ERROR:901:Bob"), [{ type: "problem", text: "Bob isn't signed on." }]);
  assert.equal(s.phase, "online");
  const kicked = s.received(frame(4, ""));
  assert.deepEqual(events(kicked), [{ type: "signedOff", reason: "The server signed you off." }]);
});

test("IMs out are shown as sent, never delivered; the 2048-byte limit; automatic replies", () => {
  let now = T;
  const s = online();
  s.now = () => now;
  const { id, outputs } = s.sendIM("Bob", 'say "hi" (now)');
  assert.deepEqual(commands(outputs), ['toc2_send_im_enc bob "F" U en "<HTML><BODY>say &quot;hi&quot; \\(now\\)</BODY></HTML>"']);
  assert.deepEqual(events(outputs), [{ type: "sent", id, stored: false, unconfirmed: true }]);
  assert.match(id, /^[0-9a-f]{16}$/);

  // The command with its NUL may be 2048 bytes, no more.
  const fixed = 'toc2_send_im_enc bob "F" U en "<HTML><BODY></BODY></HTML>"'.length;
  const fits = s.sendIM("Bob", "x".repeat(MAX_COMMAND - 1 - fixed));
  assert.equal(fits.outputs[0].send.length, 6 + MAX_COMMAND);
  const long = s.sendIM("Bob", "x".repeat(MAX_COMMAND - fixed));
  assert.deepEqual(events(long.outputs), [{ type: "notSent", id: long.id, reason: "That's too long for TOC. Try sending it in parts." }]);

  s.setAway("Lunch");
  const replies = (text) => commands(s.received(line(text))).filter((c) => c.endsWith(" auto"));
  assert.deepEqual(replies("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:hi"), ['toc2_send_im_enc bob "F" U en "<HTML><BODY>Lunch</BODY></HTML>" auto']);
  now += 4 * 60000;
  assert.deepEqual(replies("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:hi"), []);
  assert.deepEqual(replies("IM_IN_ENC2:Carol:T:F:T: O:F:L:en:auto"), []);
  now += 60000;
  assert.equal(replies("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:hi").length, 1);
  // A new away message forgets the times; coming back stops the replies.
  s.setAway("Gone home");
  assert.equal(replies("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:hi").length, 1);
  s.setAway("  ");
  now += 10 * 60000;
  assert.deepEqual(replies("IM_IN_ENC2:Bob:F:F:T: O:F:L:en:hi"), []);
  // At 4096 senders remembered, the one answered longest ago is forgotten first.
  s.setAway("Lunch");
  for (let i = 0; i < 4096; i++) s.received(line(`IM_IN2:p${i}:F:F:hi`));
  assert.equal(replies("IM_IN2:newcomer:F:F:hi").length, 1);
  assert.equal(replies("IM_IN2:p0:F:F:hi").length, 1);
  assert.deepEqual(replies("IM_IN2:p2:F:F:hi"), []);

  const off = session();
  assert.deepEqual(events(off.sendIM("Bob", "x").outputs)[0].reason, "You're not signed on to AIM.");
});

// TOC sends each IM at once and never says when the server takes them again.
test('"too fast" names whom the IMs went to, and is taken back once the server has not said it for a while', () => {
  let now = T;
  const s = online();
  s.now = () => now;
  const TOO_FAST = "You're sending messages too fast. Slow down for a moment.";
  s.sendIM("Carol", "one of many");
  // 960 names whom; 903 names nobody: the last IM's. Other errors stay plain notices.
  for (const [error, out] of [
    ["ERROR:960:Bob", [{ event: { type: "problem", text: TOO_FAST, slow: true, to: "Bob" } }, { wake: TOO_FAST_QUIET }]],
    ["ERROR:903", [{ event: { type: "problem", text: TOO_FAST, slow: true, to: "Carol" } }, { wake: TOO_FAST_QUIET }]],
    ["ERROR:901:Bob", [{ event: { type: "problem", text: "Bob isn't signed on." } }]],
  ]) {
    assert.deepEqual(s.received(line(error)), out, error);
  }
  // Said again later: the first wake-up waits on for the rest.
  now += 4000;
  s.received(line("ERROR:960:Bob"));
  now = T + TOO_FAST_QUIET;
  assert.deepEqual(s.tick(), [{ wake: 4000 }]);
  now += 4000;
  assert.deepEqual(s.tick(), [{ event: { type: "caughtUp" } }]);
  assert.deepEqual(s.tick(), []);
});

test("Get Info over a profile page: asked names only, no control characters, capped page", () => {
  const s = online();
  s.received(line("UPDATE_BUDDY2:Bob:T:0:1700000000:0: O:0"));
  assert.deepEqual(commands(s.fetchInfo("B ob")), ["toc_get_info bob"]);
  assert.deepEqual(s.received(line("GOTO_URL:profile:info?cookie=1&from=alicesmith&user=carol")), []);
  assert.deepEqual(s.received(line("GOTO_URL:profile:info?cookie=1&user=bob HTTP/1.0\r\nX: 1")), []);
  const open = s.received(line("GOTO_URL:profile:info?cookie=1&from=alicesmith&user=B%20OB"));
  assert.deepEqual(open, [{ openLink: { id: 1, host: "127.0.0.1", port: 9898 } }]);
  const request = Buffer.from(s.linkOpened(1)[0].sendLink.data).toString();
  assert.equal(request, "GET /info?cookie=1&from=alicesmith&user=B%20OB HTTP/1.0\r\nHost: 127.0.0.1:9898\r\nConnection: close\r\n\r\n");
  s.linkReceived(1, Buffer.from("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>Bob<BR><BR>Hi "));
  s.linkReceived(1, Buffer.from("there</BODY></HTML>"));
  const info = events(s.linkClosed(1, null))[0].info;
  assert.deepEqual(info, { name: "Bob", profile: "Hi there", away: false, awayMessage: null, onlineSince: 1700000000000, idleSince: null, mobile: false, warning: 0 });

  const page = (response, error = null) => {
    s.fetchInfo("bob");
    const id = s.received(line("GOTO_URL:profile:info?user=bob"))[0].openLink.id;
    s.linkOpened(id);
    s.linkReceived(id, Buffer.from(response));
    return events(s.linkClosed(id, error))[0];
  };
  assert.equal(page("HTTP/1.0 404 Not Found\r\n\r\n").reason, "bob isn't signed on.");
  assert.equal(page("HTTP/1.0 200 OK\r\nX: y").reason, "Couldn't get bob's profile.");
  assert.equal(page("HTTP/1.0 500 Oops\r\n\r\n", "reset").reason, "Couldn't get bob's profile: reset");

  // 256 KiB and the page is read as it stands and its connection closed.
  s.fetchInfo("bob");
  const id = s.received(line("GOTO_URL:profile:info?user=bob"))[0].openLink.id;
  s.linkReceived(id, Buffer.from("HTTP/1.0 200 OK\r\n\r\n<HTML><BODY>Bob<BR><BR>"));
  const big = s.linkReceived(id, new Uint8Array(300 * 1024).fill(0x61));
  assert.equal(events(big)[0].info.profile.length, 256 * 1024 - 42);
  assert.deepEqual(big.at(-1), { closeLink: { id } });
  assert.deepEqual(s.linkReceived(id, Buffer.from("more")), []);
});

test("buddy-list edits as TOC commands", () => {
  const s = online();
  assert.deepEqual(commands(s.addBuddy(" Dave ", "work")), ['toc2_new_buddies "\\{g:Work\nb:Dave\n\\}"']);
  assert.deepEqual(s.addBuddy("dave"), []);
  assert.deepEqual(commands(s.moveBuddy("bob", "Work")), ['toc2_new_buddies "\\{g:Work\nb:Bob\n\\}"', 'toc2_remove_buddy "Bob" "Buddies"']);
  assert.deepEqual(commands(s.renameGroup("work", "Office")), ['toc2_new_buddies "\\{g:Office\nb:Dave\nb:Bob\n\\}"', 'toc2_remove_buddy "Dave" "Bob" "Work"', 'toc2_del_group "Work"']);
  assert.deepEqual(s.renameGroup("office", "BUDDIES"), []);
  s.removeBuddy("carol");
  assert.deepEqual(commands(s.renameGroup("buddies", "Empty")), ['toc2_new_group "Empty"', 'toc2_del_group "Buddies"']);
  assert.deepEqual(s.groups, [{ name: "Empty", buddies: [] }, { name: "Office", buddies: ["Dave", "Bob"] }]);
  assert.deepEqual([s.setInvisible(true), s.fetchIcon("bob", [1]), s.setIcon([1])], [[], [], []]);
});

// ---------------------------------------------------------------------------------------------
// Over real sockets

const closers = [];
const drivers = [];
after(async () => {
  for (const d of drivers) d.stop();
  await Promise.all(closers.map((c) => c.close()));
});

async function world(tocOptions = {}) {
  // The OSCAR side's rate classes leave nothing to keep to: pacing is oscar-rates' to test.
  const oscar = await new OscarServer({ accounts: { "Alice Smith": "pässwörd", bob: "secret" }, rateScale: 0 }).start();
  const toc = await new TocServer({ world: oscar, ...tocOptions }).start();
  closers.push(toc, oscar);
  oscar.setFeedbag("alicesmith", simpleFeedbag("Buddies", ["bob"]));
  oscar.setFeedbag("bob", simpleFeedbag("Friends", ["Alice Smith"]));
  return { oscar, toc };
}

// Waits until `check()` holds, polling, for a generous while.
async function until(check, what) {
  for (const end = Date.now() + 20000; !check(); await new Promise((r) => setTimeout(r, 10))) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
  }
}

function drive(session) {
  const d = new SocketDriver(session);
  drivers.push(d);
  return d.start();
}

test("a TOC user and an OSCAR user talk through the fake services", { timeout: 20000 }, async () => {
  const { oscar, toc } = await world();
  const alice = drive(new TOCSession({ host: "127.0.0.1", port: toc.port, screenName: "Alice Smith", password: "pässwörd" }));
  await alice.until({ type: "signedOn" });
  assert.deepEqual(alice.session.groups, [{ name: "Buddies", buddies: ["bob"] }]);
  const bob = drive(new Session({ host: "127.0.0.1", port: oscar.authPort, screenName: "bob", password: "secret" }));
  await bob.until({ type: "signedOn" });
  await alice.until((e) => e.type === "buddy" && e.buddy.name === "bob" && e.buddy.online);
  await bob.until((e) => e.type === "buddy" && e.buddy.name === "Alice Smith" && e.buddy.online);

  alice.call("sendIM", "bob", "héllo from TOC");
  assert.equal((await bob.until({ type: "message" })).text, "héllo from TOC");
  bob.call("sendIM", "Alice Smith", "hi <back>");
  assert.deepEqual(await alice.until({ type: "message" }), { type: "message", from: "bob", text: "hi <back>", autoResponse: false, sentAt: null });

  bob.call("setTyping", "Alice Smith", "typed");
  assert.equal((await alice.until({ type: "typing" })).state, "typed");
  alice.call("setAway", "Away from TOC");
  const away = await bob.until((e) => e.type === "buddy" && e.buddy.name === "Alice Smith" && e.buddy.awayMessage === "Away from TOC");
  assert.equal(away.buddy.away, true);
  bob.call("sendIM", "Alice Smith", "you there?");
  assert.equal((await bob.until({ type: "message", autoResponse: true })).text, "Away from TOC");

  bob.call("setProfile", "OSCAR <i>person</i>");
  await until(() => oscar.states.get("bob")?.profile != null, "Bob's profile on the server");
  alice.call("fetchInfo", "bob");
  assert.equal((await alice.until({ type: "info" })).info.profile, "OSCAR <i>person</i>");

  alice.call("addBuddy", "Carol", "Work");
  alice.call("moveBuddy", "bob", "Work");
  await until(() => groupsOf(oscar.feedbagOf("alicesmith")).some((g) => g.name === "Work" && g.buddies.length === 2), "both edits on the server");
  assert.deepEqual(groupsOf(oscar.feedbagOf("alicesmith")), [
    { name: "Buddies", buddies: [] },
    { name: "Work", buddies: ["Carol", "bob"] },
  ]);

  // An IM to someone signed off: TOC says so as a notice.
  bob.call("signOff");
  await alice.until((e) => e.type === "buddy" && e.buddy.name === "bob" && !e.buddy.online);
  alice.call("sendIM", "bob", "gone?");
  assert.equal((await alice.until({ type: "problem" })).text, "bob isn't signed on.");
});

test("a misbehaving TOC server: wrong password, silence, a bad IM line, a broken frame", { timeout: 20000 }, async () => {
  const { toc } = await world();
  const account = (password) => ({ host: "127.0.0.1", port: toc.port, screenName: "alice smith", password });
  const wrong = drive(new TOCSession(account("nope")));
  assert.equal((await wrong.until({ type: "signedOff" })).reason, "That screen name or password isn't right.");

  const { toc: quiet } = await world({ stallAfter: "toc2_login" });
  const stuck = drive(new TOCSession({ ...account("pässwörd"), port: quiet.port }));
  await stuck.until({ type: "progress", text: "Signing on…" });
  await until(() => quiet.log.some((l) => /^toc2_login\b/.test(l.command)), "the sign-on the server leaves unanswered");
  stuck.run(stuck.session.timedOut());
  assert.deepEqual(stuck.events.at(-1), { type: "signedOff", reason: "The server stopped answering. Kindrell will try again." });

  // A server that speaks only TOC1 closes the connection on the TOC2 sign-on: a refusal, not a
  // lost connection; the driver may ask again, a few times.
  const { toc: old } = await world({ misbehave: "toc1" });
  const refused = drive(new TOCSession({ ...account("pässwörd"), port: old.port }));
  assert.equal((await refused.until({ type: "signedOff" })).reason, "The server refused the sign-on. It may speak only an older version of TOC.");
  assert.equal(refused.session.canRetry, true);
  assert.equal(refused.session.refusedSignOn, true);

  const alice = drive(new TOCSession(account("pässwörd")));
  await alice.until({ type: "signedOn" });
  await until(() => toc.log.some((l) => l.command === "toc_init_done"), "the end of Alice's sign-on");
  toc.sendMalformedIM("alicesmith", "bob");
  toc.rateLimit("alicesmith");
  await alice.until({ type: "problem" });
  assert.equal(alice.session.phase, "online");
  assert.ok(!alice.events.some((e) => e.type === "message"));
  toc.sendBrokenFrame("alicesmith");
  assert.match((await alice.until({ type: "signedOff" })).reason, /couldn't read \(not an OSCAR server\)/);
});
