// The account driver: an account's connections through a stand-in for the host's socket
// commands (real sockets to the fake OSCAR service, or scripted answers), its tokens, the
// replay of events that came early, the order of its writes, its retries and its deadlines.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { OscarServer, RATE_CLASSES, flap, groupsOf, simpleFeedbag, snac, tlv, u16, userInfo } from "../peers/oscar-server.js";
import { SocketDriver } from "./aim-driver.js";
import { TocServer } from "../peers/toc-server.js";
import { Session } from "/app/oscar";
import { TOO_FAST_QUIET } from "/app/toc";

// The page's globals the module reaches for, which Node lacks.
globalThis.addEventListener ??= () => {};

let networks;
let server;
const drivers = [];

// What the host does with sockets, over real ones to 127.0.0.1; a test can hold a connect's
// answer back (hold), make writes wait (gate) or fail (failSends).
const host = {
  listener: null,
  next: 1,
  sockets: new Map(),
  connects: [],
  closes: [],
  writes: [],
  heard: [],
  hold: null,
  gate: null,
  failSends: false,
  script: null,
  listen(name, fn) {
    if (name === "oscar") this.listener = fn;
  },
  emit(event) {
    this.listener(event);
  },
  oscarConnect(hostName, port) {
    const id = this.next++;
    this.connects.push({ id, port });
    if (this.script) return this.script.connect(id);
    const socket = net.connect(port, hostName);
    this.sockets.set(id, socket);
    socket.on("connect", () => this.emit({ id, kind: "open" }));
    socket.on("data", (data) => {
      this.heard.push(id);
      this.emit({ id, kind: "data", data: data.toString("base64") });
    });
    socket.on("error", () => {});
    socket.on("close", () => !socket.ours && this.emit({ id, kind: "closed", error: null }));
    return this.hold ? this.hold(id) : Promise.resolve(id);
  },
  async oscarSend(id, data) {
    const write = { id, data, done: false };
    this.writes.push(write);
    if (this.gate) await this.gate;
    write.done = true;
    if (this.failSends) throw new Error("Broken pipe");
    if (this.script) return this.script.sent(id, Uint8Array.from(Buffer.from(data, "base64")));
    this.sockets.get(id)?.write(Buffer.from(data, "base64"));
  },
  async oscarClose(id) {
    this.closes.push(id);
    const socket = this.sockets.get(id);
    if (socket) socket.ours = true;
    socket?.destroy();
  },
  secretLookup: async () => null,
  secretStore: async () => ({ saved: true }),
  secretClear: async () => {},
  reset() {
    Object.assign(this, { connects: [], closes: [], writes: [], heard: [], hold: null, gate: null, failSends: false, script: null });
  },
};

before(async () => {
  networks = await import("/app/networks");
  networks.startNetworks(host);
  server = await new OscarServer({ accounts: { alice: "pw", bob: "pw" } }).start();
  server.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
});
after(async () => {
  for (const a of networks.accounts) a.signOff();
  for (const d of drivers) d.stop();
  await server.close();
});

let ids = 0;
function account(fields = {}) {
  const saved = { id: `t${++ids}`, host: "127.0.0.1", port: server.authPort, screenName: "alice", protocol: "oscar", status: "kindrell", ...fields };
  const a = new networks.Account(saved, "pw");
  networks.accounts.push(a);
  return a;
}

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test("events that come before the connect's answer are replayed; a replaced connection is closed and not heard", { timeout: 20000 }, async () => {
  host.reset();
  const answers = new Map();
  host.hold = (id) => new Promise((resolve) => answers.set(id, () => resolve(id)));
  const a = account();
  a.signOn();
  await until(() => host.connects.length === 1, "the first connect");
  const first = host.connects[0].id;
  // Signing on again while the first connect is unanswered: the first is dropped when it comes.
  a.signOn();
  const second = host.connects[1].id;
  // Both sockets are open and the server has said hello on each before either answer came.
  await until(() => host.heard.includes(first) && host.heard.includes(second), "the server's hello on both");
  answers.get(first)();
  answers.get(second)();
  host.hold = null;
  await until(() => a.state === "online", "the sign-on through the replayed hello");
  assert.ok(host.closes.includes(first));
  assert.ok(!host.writes.some((w) => w.id === first), "nothing written to the replaced connection");
  a.signOff();
});

test("writes go one at a time in order; a failed write is a lost connection, tried again later", { timeout: 20000 }, async () => {
  host.reset();
  const a = account();
  a.signOn();
  await until(() => a.state === "online", "the sign-on");
  let open;
  host.gate = new Promise((resolve) => (open = resolve));
  const before = host.writes.length;
  a.perform(a.session.setIdle(Date.now() - 60000));
  // Writes made before the first command has gone join it; this one comes once it waits.
  await until(() => host.writes.length === before + 1, "the first write");
  a.perform(a.session.setInvisible(true));
  // The second write has not begun while the first waits. Nothing marks a write not begun: a
  // pause many times what the driver's turn takes, in which one begun wrongly would show.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(host.writes.length, before + 1);
  open();
  host.gate = null;
  await until(() => host.writes.length === before + 2, "the second write");

  host.failSends = true;
  a.perform(a.session.setInvisible(false));
  await until(() => a.state === "failed", "the failure");
  assert.equal(a.status, "Couldn't reach the server: Error: Broken pipe");
  assert.ok(a.retryAt !== null && a.retryAt - Date.now() > 14000 && a.retryAt - Date.now() <= 15000);
  a.signOff();
});

// Lets promise chains and their replies run (setImmediate is not among the mocked timers).
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

test("the retry timer backs off 15, 30, 60 seconds; a server that refuses a TOC sign-on is asked three times", async (t) => {
  host.reset();
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: 1_000_000 });
  // Scripted: every connect is refused at once.
  host.script = { connect: () => Promise.reject(new Error("Connection refused")), sent() {} };
  const a = account();
  a.signOn();
  const delays = [];
  for (let i = 0; i < 3; i++) {
    await settle();
    delays.push(a.retryAt - Date.now());
    t.mock.timers.tick(a.retryAt - Date.now());
  }
  assert.deepEqual(delays, [15000, 30000, 60000]);
  assert.equal(host.connects.length, 4);
  a.signOff();

  // TOC: the server reads the sign-on and closes the connection, each time.
  host.script = {
    connect: (id) => {
      queueMicrotask(() => host.emit({ id, kind: "open" }));
      return Promise.resolve(id);
    },
    sent: (id, bytes) => {
      const text = Buffer.from(bytes).toString("latin1");
      if (text.startsWith("FLAPON")) host.emit({ id, kind: "data", data: Buffer.from([0x2a, 1, 0, 0, 0, 4, 0, 0, 0, 1]).toString("base64") });
      else if (text.includes("toc2_login")) host.emit({ id, kind: "closed", error: null });
    },
  };
  const toc = account({ protocol: "toc" });
  toc.signOn();
  const seen = [];
  for (let i = 0; i < 3; i++) {
    // Reads are handled in timer tasks of their own.
    for (let k = 0; k < 5; k++) {
      await settle();
      t.mock.timers.tick(0);
    }
    seen.push({ status: toc.status, retry: toc.retryAt !== null });
    if (toc.retryAt !== null) t.mock.timers.tick(toc.retryAt - Date.now());
  }
  const refused = "The server refused the sign-on. It may speak only an older version of TOC.";
  assert.deepEqual(seen, [
    { status: refused, retry: true },
    { status: refused, retry: true },
    { status: refused, retry: false },
  ]);
  toc.signOff();
  t.mock.timers.reset();
});

test("an IM without an answer in 30 s is not sent, with a reason; Get Info without one in 20 s says so", { timeout: 20000 }, async (t) => {
  host.reset();
  const quiet = await new OscarServer({ accounts: { alice: "pw", bob: "pw" }, stallAfter: "4/6", rateScale: 0 }).start();
  quiet.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
  const bob = new SocketDriver(new Session({ host: "127.0.0.1", port: quiet.authPort, screenName: "bob", password: "pw" })).start();
  drivers.push(bob);
  await bob.until({ type: "signedOn" });
  const a = account({ port: quiet.authPort });
  a.signOn();
  await until(() => a.state === "online", "the sign-on");
  // The conversation as the page keeps it, without its pane.
  const { state } = await import("/app/app-state");
  const convo = { key: `aim:${a.saved.id}:bob`, kind: "aim", title: "bob", lines: [] };
  state.conversations.set(convo.key, convo);
  // Opening it finds no tabs to draw in (nothing else here draws).
  globalThis.document = { querySelector: () => null, getElementById: () => null };
  t.mock.timers.enable({ apis: ["setTimeout"] });
  a.sendIM("bob", "anyone?");
  a.fetchInfo("bob");
  const line = convo.lines.at(-1);
  assert.equal(line.delivery, "sending");
  t.mock.timers.tick(19999);
  assert.equal(a.infos.get("bob").loading, true);
  t.mock.timers.tick(1);
  assert.equal(a.infos.get("bob").reason, "Couldn't get bob's profile. The server didn't answer.");
  t.mock.timers.tick(10000);
  assert.equal(line.delivery, "failed");
  assert.equal(line.reason, "The server didn't answer. It may not have been sent.");
  t.mock.timers.reset();
  delete globalThis.document;
  a.signOff();
  bob.stop();
  await quiet.close();
});

// IMs still waiting for the server's answer when the link is lost say so, not that somebody
// signed off; a sign-off by hand still says that.
test("IMs waiting when the link drops say it was lost; at a sign-off, that it was one", { timeout: 20000 }, async () => {
  host.reset();
  const quiet = await new OscarServer({ accounts: { alice: "pw", bob: "pw" }, stallAfter: "4/6", rateScale: 0 }).start();
  quiet.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
  const { state } = await import("/app/app-state");
  try {
    for (const [end, reason] of [
      ["the server goes away", "The connection to the server was lost."],
      ["Sign Off", "Signed off."],
    ]) {
      const a = account({ port: quiet.authPort });
      const convo = { key: `aim:${a.saved.id}:bob`, kind: "aim", title: "bob", lines: [] };
      state.conversations.set(convo.key, convo);
      a.signOn();
      await until(() => a.state === "online", `${end}: the sign-on`);
      // Opening the IM finds no tabs to draw in (nothing else here draws).
      globalThis.document = { querySelector: () => null, getElementById: () => null };
      a.sendIM("bob", "anyone?");
      delete globalThis.document;
      await until(() => quiet.log.some((l) => l.group === 4 && l.sub === 6), `${end}: the IM at the server`);
      if (end === "Sign Off") a.signOff();
      else quiet.dropAll();
      await until(() => convo.lines.at(-1).delivery === "failed", `${end}: the IM given up`);
      assert.equal(convo.lines.at(-1).reason, reason, end);
      a.signOff();
      quiet.log.length = 0;
    }
  } finally {
    await quiet.close();
  }
});

// An IM that waits its turn for the rate class has the full 30 s for its answer once it has
// gone: counted from when it was typed, one that went just before a 30 s mark was shown not
// sent while its answer was on its way.
test("an IM is given up on 30 s after it left the rate queue, not after it was typed", { timeout: 30000 }, async (t) => {
  host.reset();
  // The IM class lets one IM go every 29.9 s (window 1: the level is the time since the last).
  const slowIMs = RATE_CLASSES.map((c) => (c.id === 3 ? { id: 3, window: 1, clear: 100, alert: 27181, limit: 50, disconnect: 10, current: 0, max: 60000 } : c));
  const slow = await new OscarServer({ accounts: { alice: "pw", bob: "pw" }, rateClasses: slowIMs, enforceRates: false }).start();
  slow.setFeedbag("alice", simpleFeedbag("Buddies", ["bob"]));
  const bob = new SocketDriver(new Session({ host: "127.0.0.1", port: slow.authPort, screenName: "bob", password: "pw" })).start();
  drivers.push(bob);
  await bob.until({ type: "signedOn" });
  const a = account({ port: slow.authPort });
  a.signOn();
  await until(() => a.state === "online" && a.session.buddies.get("bob")?.online, "the sign-on and Bob on");
  const { state } = await import("/app/app-state");
  const convo = { key: `aim:${a.saved.id}:bob`, kind: "aim", title: "bob", lines: [] };
  state.conversations.set(convo.key, convo);
  const wakes = [];
  const wakeIn = a.wakeIn;
  a.wakeIn = function (ms) {
    wakes.push(ms);
    return wakeIn.call(this, ms);
  };
  t.mock.timers.enable({ apis: ["setTimeout", "Date"], now: Date.now() });
  // Sends an IM and moves the clock on, wake by wake, until it has left the queue: how long it
  // waited there, and its line.
  const send = (text) => {
    // Opening the IM finds no tabs to draw in; nothing else here draws.
    globalThis.document = { querySelector: () => null, getElementById: () => null };
    a.sendIM("bob", text);
    delete globalThis.document;
    const id = [...a.sending.keys()].at(-1);
    let waited = 0;
    while (a.session.isWaiting(id)) {
      const ms = wakes.at(-1);
      t.mock.timers.tick(ms);
      waited += ms;
    }
    return { waited, line: convo.lines.at(-1) };
  };
  // Real time for the host's reads, whose handling runs in (mocked) timer tasks.
  const answered = async (line) => {
    const end = performance.now() + 10000;
    while (line.delivery === "sending" && performance.now() < end) {
      await new Promise((r) => setImmediate(r));
      t.mock.timers.tick(0);
    }
  };
  try {
    // The first IM waits for the class after the sign-on; the next is typed as it goes.
    const first = send("one");
    await answered(first.line);
    assert.equal(first.line.delivery, "delivered");
    // Typed as the class's last IM went: 29.9 s in the queue, answered 0.5 s after it went.
    let open;
    host.gate = new Promise((resolve) => (open = resolve));
    const second = send("two");
    assert.equal(second.waited, 29900);
    t.mock.timers.tick(500);
    assert.equal(second.line.delivery, "sending");
    open();
    host.gate = null;
    await answered(second.line);
    assert.equal(second.line.delivery, "delivered");
    // One whose answer never comes is given up on 30 s after it went, not sooner.
    host.gate = new Promise(() => {});
    const third = send("three");
    assert.ok(third.waited > 29000, `waited ${third.waited} ms`);
    t.mock.timers.tick(29999);
    assert.equal(third.line.delivery, "sending");
    t.mock.timers.tick(1);
    assert.equal(third.line.delivery, "failed");
    assert.equal(third.line.reason, "The server didn't answer. It may not have been sent.");
  } finally {
    t.mock.timers.reset();
    host.gate = null;
    a.signOff();
    bob.stop();
    await slow.close();
  }
});

// TOC holds no IM back: "too fast" is told in the conversation the server names, not under the
// account at the foot of the list, and taken back once the server has been quiet about it.
test('TOC: "too fast" shows in the conversation it is about and goes once the server stops saying it', { timeout: 20000 }, async (t) => {
  host.reset();
  const toc = await new TocServer({ world: server }).start();
  const bob = new SocketDriver(new Session({ host: "127.0.0.1", port: server.authPort, screenName: "bob", password: "pw" })).start();
  drivers.push(bob);
  const a = account({ protocol: "toc", port: toc.port });
  const { state } = await import("/app/app-state");
  const convo = { key: `aim:${a.saved.id}:bob`, kind: "aim", title: "bob", lines: [] };
  state.conversations.set(convo.key, convo);
  const TOO_FAST = "You're sending messages too fast. Slow down for a moment.";
  try {
    await bob.until({ type: "signedOn" });
    a.signOn();
    await until(() => a.state === "online", "the sign-on");
    // Opening the IM finds no tabs to draw in; nothing else here draws.
    globalThis.document = { querySelector: () => null, getElementById: () => null };
    a.sendIM("bob", "one of many");
    delete globalThis.document;
    await bob.until({ type: "message" });
    t.mock.timers.enable({ apis: ["setTimeout", "Date"], now: Date.now() });
    toc.rateLimit("alice", "bob");
    // The read is handled in timer tasks of its own.
    for (const end = performance.now() + 10000; convo.notice !== TOO_FAST && performance.now() < end; t.mock.timers.tick(0)) await settle();
    assert.equal(convo.notice, TOO_FAST);
    assert.equal(a.problem, null);
    t.mock.timers.tick(TOO_FAST_QUIET - 1);
    assert.equal(convo.notice, TOO_FAST);
    t.mock.timers.tick(1);
    assert.equal(convo.notice, null);
  } finally {
    t.mock.timers.reset();
    a.signOff();
    bob.stop();
    await toc.close();
  }
});

// At the levels real servers give, 20 adds take longer than the person waits to sign off: what
// the server was not sent is kept in the saved record and sent at the next sign-on.
test("signing off right after 20 buddies are added keeps the rest for the next sign-on, which sends them", { timeout: 240000 }, async () => {
  host.reset();
  const real = await new OscarServer({ accounts: { carol: "pw" } }).start();
  try {
    const a = account({ port: real.authPort, screenName: "carol" });
    a.signOn();
    await until(() => a.state === "online", "the sign-on", 20000);
    const names = Array.from({ length: 20 }, (_, i) => `buddy${i}`);
    for (const name of names) a.edit("addBuddy", name, "Lots");
    a.signOff();
    const kept = a.saved.unsentEdits ?? [];
    assert.ok(kept.length > 0, "some had to wait");
    assert.deepEqual(kept.at(-1), ["addBuddy", "buddy19", "Lots"]);
    const onServer = () => groupsOf(real.feedbagOf("carol"))[0]?.buddies ?? [];
    assert.ok(onServer().length < 20);

    a.signOn();
    await until(() => a.state === "online", "the next sign-on", 20000);
    await until(() => a.saved.unsentEdits === undefined && onServer().length === 20, "the kept adds on the server", 200000);
    assert.deepEqual([...onServer()].sort(), [...names].sort());
    assert.deepEqual(real.log.filter((l) => l.dropped || l.disconnected), []);
  } finally {
    for (const a of networks.accounts) a.signOff();
    await real.close();
  }
});

// A sign-on refused for a wrong password is not tried again by itself. Saving the right password
// signs the account on again (it was meant to be on) and the old reason goes at once; an account
// the person signed off stays off.
test("a corrected password signs a failed account on and clears its reason; one signed off stays off", { timeout: 60000 }, async () => {
  host.reset();
  const toc = await new TocServer({ world: server }).start();
  try {
    for (const [protocol, port] of [["oscar", server.authPort], ["toc", toc.port]]) {
      const a = account({ protocol, port, screenName: "bob" });
      a.password = "wrong";
      a.signOn();
      await until(() => a.state === "failed", `${protocol}: the refusal`);
      const reason = a.status;
      assert.ok(reason, `${protocol}: a reason shows`);
      assert.equal(a.trying, false, `${protocol}: not tried again by itself`);

      networks.updateAccount(a, { ...a.saved }, "pw");
      assert.notEqual(a.status, reason, `${protocol}: the old reason is gone`);
      await until(() => a.state === "online", `${protocol}: the sign-on with the right password`);
      assert.equal(a.status, "");

      a.signOff();
      const connects = host.connects.length;
      // A sign-on asks the host for its connection at once: none was asked.
      networks.updateAccount(a, { ...a.saved }, "another");
      assert.equal(a.state, "offline", `${protocol}: signed off stays off`);
      assert.equal(host.connects.length, connects);
      networks.accounts.splice(networks.accounts.indexOf(a), 1);
    }
  } finally {
    for (const a of networks.accounts) a.signOff();
    await toc.close();
  }
});

// Kept edits belong to the list they were made on. At real levels 30 adds leave a dozen waiting;
// the account then names another list (screen name, server, port or protocol), while on, while
// connecting with the edits carried from the last session, or while off: none of them reach the
// list it names now, and none are kept for it (they wait for the list they were made on).
test("edits kept for one screen name, server, port or protocol are never sent to another", { timeout: 240000 }, async () => {
  host.reset();
  const world = await new OscarServer({ accounts: { carol: "pw", dave: "pw" } }).start();
  const other = await new OscarServer({ accounts: { carol: "pw" } }).start();
  const toc = await new TocServer({ world }).start();
  const listed = (server, name) => groupsOf(server.feedbagOf(name)).flatMap((g) => g.buddies);
  const changes = {
    "screen name": { to: { screenName: "dave" }, list: () => listed(world, "dave") },
    server: { to: { host: "localhost", port: other.authPort }, list: () => listed(other, "carol") },
    port: { to: { port: other.authPort }, list: () => listed(other, "carol") },
    protocol: { to: { protocol: "toc", port: toc.port }, list: () => listed(world, "carol") },
  };
  let round = 0;
  try {
    for (const when of ["on", "connecting", "off"]) {
      for (const [what, change] of Object.entries(changes)) {
        const label = `${what} changed while ${when}`;
        round += 1;
        world.setFeedbag("carol", []);
        const a = account({ port: world.authPort, screenName: "carol" });
        a.signOn();
        await until(() => a.state === "online", `${label}: the sign-on`);
        const names = Array.from({ length: 30 }, (_, i) => `r${round}buddy${i}`);
        for (const name of names) a.edit("addBuddy", name, "Lots");
        assert.ok(a.saved.unsentEdits?.length > 0, `${label}: some had to wait`);
        if (when !== "on") a.signOff();
        // What is on the new list before the account signs on there (for TOC, the same world's
        // list of the same name, which the old session filled as far as it got).
        await new Promise((r) => setTimeout(r, 300));
        const before = change.list().filter((n) => names.includes(n));
        if (when === "connecting") {
          a.signOn();
          assert.ok(a.state === "connecting" && a.carried.length > 0, `${label}: connecting with the kept edits`);
        }
        networks.updateAccount(a, { ...a.saved, ...change.to });
        assert.equal(a.saved.unsentEdits, undefined, `${label}: nothing kept for the new list`);
        if (when === "off") a.signOn();
        await until(() => a.state === "online", `${label}: the sign-on to the new list`);
        assert.deepEqual(a.session.unsentEdits?.() ?? [], [], `${label}: nothing sent again`);
        await new Promise((r) => setTimeout(r, 1000));
        assert.deepEqual(change.list().filter((n) => names.includes(n)), before, label);
        a.signOff();
        assert.equal(a.saved.unsentEdits, undefined, label);
        networks.accounts.splice(networks.accounts.indexOf(a), 1);
      }
    }
  } finally {
    for (const a of networks.accounts) a.signOff();
    await toc.close();
    await other.close();
    await world.close();
  }
});

// 25 adds kept for one server; the account's port is changed to another server and back. None
// reach the other server, none are lost: once the account is on the first server again, all of
// them are there, and nothing is kept any more.
test("edits kept for one server wait while the account names another, and reach it when it is back", { timeout: 240000 }, async () => {
  host.reset();
  const first = await new OscarServer({ accounts: { carol: "pw" }, rateScale: 0.2 }).start();
  const other = await new OscarServer({ accounts: { carol: "pw" }, rateScale: 0.2 }).start();
  const listed = (server) => groupsOf(server.feedbagOf("carol")).flatMap((g) => g.buddies);
  try {
    for (const when of ["off", "on"]) {
      first.setFeedbag("carol", []);
      other.setFeedbag("carol", []);
      const a = account({ port: first.authPort, screenName: "carol" });
      a.signOn();
      await until(() => a.state === "online", `${when}: the sign-on`);
      const names = Array.from({ length: 25 }, (_, i) => `${when}buddy${i}`);
      for (const name of names) a.edit("addBuddy", name, "Lots");
      assert.ok(a.saved.unsentEdits?.length > 0, `${when}: some had to wait`);
      if (when === "off") a.signOff();
      networks.updateAccount(a, { ...a.saved, port: other.authPort });
      if (when === "off") a.signOn();
      await until(() => a.state === "online" && a.session.account.port === other.authPort, `${when}: on the other server`);
      assert.match(a.saved.editsElsewhere?.[0]?.edits.at(-1)?.[1] ?? "", new RegExp(`^${when}buddy24$`), `${when}: kept for the first server`);
      await new Promise((r) => setTimeout(r, 1000));
      assert.deepEqual(listed(other), [], `${when}: none on the other server`);

      networks.updateAccount(a, { ...a.saved, port: first.authPort });
      await until(() => a.state === "online" && a.session.account.port === first.authPort, `${when}: back on the first server`);
      await until(() => names.every((n) => listed(first).includes(n)), `${when}: all 25 on the first server`, 200000);
      await until(() => a.saved.unsentEdits === undefined, `${when}: nothing owed`);
      assert.equal(a.saved.editsElsewhere, undefined, `${when}: nothing kept elsewhere`);
      assert.deepEqual([...listed(first)].sort(), [...names].sort(), when);
      assert.deepEqual(listed(other), [], when);
      a.signOff();
      networks.accounts.splice(networks.accounts.indexOf(a), 1);
    }
  } finally {
    for (const a of networks.accounts) a.signOff();
    await other.close();
    await first.close();
  }
});

// The server keeps a change as it answers it: an add whose item the server answered is done,
// though the sign-off came before the rest of it (the group's order) was answered. It is not
// sent again at the next sign-on, after another client removed that buddy meanwhile.
test("an add the server took is not sent again after it was removed elsewhere", { timeout: 30000 }, async () => {
  host.reset();
  const stalling = await new OscarServer({ accounts: { carol: "pw" }, stallAfter: "19/9" }).start();
  try {
    stalling.setFeedbag("carol", simpleFeedbag("Buddies", ["bob"]));
    const a = account({ port: stalling.authPort, screenName: "carol" });
    a.signOn();
    await until(() => a.state === "online", "the sign-on");
    a.edit("addBuddy", "zed", "Buddies");
    // The server answered the item's add and went quiet at the group's change.
    await until(() => stalling.log.some((l) => l.group === 0x13 && l.sub === 0x09), "the group's change");
    // Its answer to the add read (or, where the add counts as not taken, a while for it).
    await until(() => a.saved.unsentEdits === undefined, "the add's answer", 3000).catch(() => {});
    assert.deepEqual(groupsOf(stalling.feedbagOf("carol"))[0].buddies, ["bob", "zed"]);
    a.signOff();
    assert.equal(a.saved.unsentEdits, undefined);

    // Another client removes zed.
    stalling.stallAfter = null;
    const elsewhere = new SocketDriver(new Session({ host: "127.0.0.1", port: stalling.authPort, screenName: "carol", password: "pw" })).start();
    drivers.push(elsewhere);
    await elsewhere.until({ type: "signedOn" });
    elsewhere.call("removeBuddy", "zed");
    await until(() => !groupsOf(stalling.feedbagOf("carol"))[0].buddies.includes("zed"), "the removal elsewhere");
    elsewhere.stop();

    a.signOn();
    await until(() => a.state === "online", "the next sign-on");
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(groupsOf(stalling.feedbagOf("carol"))[0].buddies, ["bob"]);
    assert.deepEqual(a.session.groups, [{ name: "Buddies", buddies: ["bob"] }]);
    a.signOff();
  } finally {
    await stalling.close();
  }
});

test("reads that come one after another share the page's turn: the rest wait for tasks of their own, in order; each answer is nothing or resolves once its read is handled; reads waiting when the connection goes are dropped", { timeout: 30000 }, async () => {
  host.reset();
  const a = account();
  a.signOn();
  // Online for the page once the server's last sign-on answer is read; the server counts the
  // account on once the page's last sign-on frame is read, which may come a moment later.
  await until(() => a.state === "online" && server.online.has("alice"), "the sign-on");
  // What the server sent after the sign-on is handled, and the turn those reads began has ended
  // (its closing timer has had its chance): the burst starts a turn of its own.
  await until(() => a.inbox.length === 0, "the sign-on's reads handled");
  await new Promise((resolve) => setTimeout(resolve, 0));
  const warnings = [];
  const handle = a.handle;
  a.handle = function (event) {
    if (event.type === "buddy" && event.buddy.name === "bob") warnings.push(event.buddy.warning);
    return handle.call(this, event);
  };
  // Bob's warning level, notice by notice: 1 % to 6000 %, and again.
  const notice = (i) => flap(2, i & 0xffff, snac(0x03, 0x0b, 0, userInfo("bob", [tlv(0x01, u16(0x10))], ((i % 6000) + 1) * 10)));
  const size = notice(0).length;
  const expected = (n) => Array.from({ length: n }, (_, i) => (i % 6000) + 1);
  // Reads as the host makes them (64 KiB, cutting notices anywhere), raised one after another in
  // one task as the host's events can come, with no turn for the page between them.
  const reads = (from, count) => {
    const bytes = Buffer.concat(Array.from({ length: count }, (_, i) => notice(from + i)));
    const out = [];
    for (let at = 0; at < bytes.length; at += 65536) out.push(bytes.subarray(at, at + 65536));
    return out;
  };
  const raise = (bytes) => host.listener({ id: a.socket, kind: "data", data: bytes.toString("base64") });
  try {
    // 40,000 notices (1.4 MB): far more than one turn handles.
    const burst = reads(0, 40000);
    let turned = null;
    setTimeout(() => (turned = warnings.length), 0);
    const answers = [];
    let raised = 0;
    for (const bytes of burst) {
      raised += bytes.length;
      const answer = raise(bytes);
      const whole = Math.floor(raised / size);
      if (raised === bytes.length) assert.ok(warnings.length > 0, "the first read is handled at once, the turn having time left");
      // Nothing: handled already; else a promise, resolved once its read is.
      if (answer === undefined) assert.ok(warnings.length >= whole, "an event answered with nothing has been handled");
      else answers.push(answer.then(() => assert.ok(warnings.length >= whole, "an answer resolves once its read is handled")));
    }
    assert.ok(answers.length > 0, "some reads wait for tasks of their own");
    await until(() => warnings.length === 40000, "every notice");
    await Promise.all(answers);
    assert.ok(turned !== null && turned < 40000, `a timer set as the reads came ran before they were all handled (${turned})`);
    assert.deepEqual(warnings, expected(40000), "every notice, in order");

    // Reads still waiting when the connection goes are dropped, and their answers still resolve.
    warnings.length = 0;
    const late = reads(0, 40000).map(raise);
    a.signOff();
    await Promise.all(late);
    assert.ok(warnings.length < 40000, `the waiting reads were dropped (${warnings.length} handled)`);
    assert.deepEqual(warnings, expected(warnings.length), "what was handled came first, in order");
  } finally {
    a.handle = handle;
  }
});
