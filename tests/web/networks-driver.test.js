// The account driver: an account's connections through a stand-in for the host's socket
// commands (real sockets to the fake OSCAR service, or scripted answers), its tokens, the
// replay of events that came early, the order of its writes, its retries and its deadlines.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { OscarServer, flap, groupsOf, simpleFeedbag, snac, tlv, u16, userInfo } from "../peers/oscar-server.js";
import { SocketDriver } from "./aim-driver.js";
import { Session } from "/app/oscar";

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
    socket.on("data", (data) => this.emit({ id, kind: "data", data: data.toString("base64") }));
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
    Object.assign(this, { connects: [], closes: [], writes: [], hold: null, gate: null, failSends: false, script: null });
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
  await new Promise((r) => setTimeout(r, 200));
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
  await new Promise((r) => setTimeout(r, 50));
  // The second write has not begun while the first waits.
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

test("reads that come one after another share the page's turn: the rest wait for tasks of their own, in order; each answer is nothing or resolves once its read is handled; reads waiting when the connection goes are dropped", { timeout: 30000 }, async () => {
  host.reset();
  const a = account();
  a.signOn();
  // Online for the page once the server's last sign-on answer is read; the server counts the
  // account on once the page's last sign-on frame is read, which may come a moment later.
  await until(() => a.state === "online" && server.online.has("alice"), "the sign-on");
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
