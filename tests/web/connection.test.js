import { test, describe, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import {
  CAPABILITIES,
  Connection,
  DRAIN_MS,
  SIGN_ON_TIMEOUT_MS,
  deviceID,
  normalizeServer,
  parseFrame,
  peekStats,
  platformFamily,
  reconnectDelay,
  serverLabel,
  serverOrigin,
  serverURL,
  socketURL,
  DEFAULT_SERVER,
} from "/app/connection";

describe("parseFrame", () => {
  const cases = [
    ['{"sent":{"id":9},"re":3}', { re: 3, name: "sent", body: { id: 9 } }],
    ['{"re":"3","sent":{}}', { re: null, name: "sent", body: {} }],
    ['{"re":4}', { re: 4, name: undefined, body: {} }],
    ['{"welcome":null}', { re: null, name: "welcome", body: {} }],
    ['{"x":false}', { re: null, name: "x", body: {} }],
    ['{"x":0}', { re: null, name: "x", body: {} }],
    ['{"x":""}', { re: null, name: "x", body: {} }],
    ['{"presence":{"buddy":{"name":"a"}},"other":{}}', { re: null, name: "presence", body: { buddy: { name: "a" } } }],
    ["{}", { re: null, name: undefined, body: {} }],
  ];
  for (const [text, expected] of cases) {
    test(text, () => assert.deepEqual(parseFrame(text), expected));
  }
  test("throws on what is not a JSON object", () => {
    for (const bad of ["not json", "null", "", "[1,2]", "7", '"text"', new Uint8Array([123, 125]), null]) {
      assert.throws(() => parseFrame(bad), undefined, String(bad));
    }
  });
});

test("reconnectDelay: 1, 2, 4, 8, 16 then 30 s, each ±20%", () => {
  const cases = [
    [0, 0, 800],
    [0, 0.999999999, 1200],
    [0, 1, 1200],
    [1, 0.5, 2000],
    [4, 0.5, 16000],
    [5, 0, 24000],
    [5, 1, 36000],
    [31, 0.5, 30000],
    [1e9, 0, 24000],
  ];
  for (const [attempt, random, ms] of cases) assert.equal(reconnectDelay(attempt, random), ms, `${attempt} ${random}`);
  for (let attempt = 5; attempt < 80; attempt += 7) {
    const ms = reconnectDelay(attempt);
    assert.ok(ms >= 24000 && ms <= 36000, `${attempt}: ${ms}`);
  }
});

test("normalizeServer: what may be typed in the Server field", () => {
  const cases = [
    ["localhost:8190", "http://localhost:8190"],
    ["  LocalHost:8190/ws ", "http://localhost:8190"],
    ["[::1]:8190", "http://[::1]:8190"],
    ["127.0.0.1", "http://127.0.0.1"],
    ["dev.localhost:3000", "http://dev.localhost:3000"],
    ["http://example.com", null],
    ["http://evil.localhost.example.com", null],
    ["http://localhost:8190", "http://localhost:8190"],
    ["https://user@example.com", null],
    ["https://user:pw@example.com", null],
    ["https://example.com:8443/some/path?q=1#f", "https://example.com:8443"],
    ["HTTPS://Example.COM", "https://example.com"],
    ["ftp://example.com", null],
    ["ws://localhost:8190", null],
    ["example.com", "https://example.com"],
    ["kindrell.example:443", "https://kindrell.example"],
    ["", null],
    ["   ", null],
    [null, null],
    ["https://", null],
    ["exa mple.com", null],
  ];
  for (const [typed, origin] of cases) assert.equal(normalizeServer(typed), origin, String(typed));
});

test("serverLabel, socketURL, serverURL and serverOrigin", () => {
  assert.equal(serverLabel("https://example.com:8443"), "example.com:8443");
  assert.equal(serverLabel("http://localhost:8190"), "http://localhost:8190");
  assert.equal(socketURL("http://localhost:8190"), "ws://localhost:8190/ws");
  assert.equal(socketURL("https://example.com:8443"), "wss://example.com:8443/ws");
  // In a browser the server is the page's own origin, so paths stay relative.
  assert.equal(serverURL("/media/a.png", "https://k.example", "https://k.example"), "/media/a.png");
  // In the desktop app the page's origin is the app's own.
  assert.equal(serverURL("/media/a.png", "http://localhost:8190", "kindrell://localhost"), "http://localhost:8190/media/a.png");
  assert.equal(serverOrigin(true, "localhost:8190", "kindrell://localhost"), "http://localhost:8190");
  assert.equal(serverOrigin(true, "http://example.com", "kindrell://localhost"), DEFAULT_SERVER);
  assert.equal(serverOrigin(true, null, "kindrell://localhost"), DEFAULT_SERVER);
  assert.equal(serverOrigin(false, "localhost:8190", "https://k.example"), "https://k.example");
});

test("platformFamily", () => {
  const mac = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
  const win = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120";
  const cases = [
    [mac, undefined, 5, "iPadOS"],
    [mac, undefined, 0, "macOS"],
    [mac, undefined, 1, "macOS"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", { platform: "Windows" }, 0, "iPadOS"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", undefined, 5, "iOS"],
    ["Mozilla/5.0 (iPod touch)", undefined, 0, "iOS"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", { platform: "Linux" }, 5, "Android"],
    [win, { platform: "Linux" }, 0, "Linux"],
    [win, { platform: "Chrome OS" }, 0, "ChromeOS"],
    [win, { platform: "Unknown" }, 0, "Windows"],
    [win, { platform: "toString" }, 0, "Windows"],
    [win, undefined, 0, "Windows"],
    ["Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)", undefined, 0, "ChromeOS"],
    ["Mozilla/5.0 (X11; Linux x86_64)", undefined, 0, "Linux"],
    ["Mozilla/5.0 (X11; FreeBSD amd64)", undefined, 0, undefined],
    ["", { platform: "macOS" }, 0, "macOS"],
  ];
  for (const [ua, hints, touch, family] of cases) assert.equal(platformFamily(ua, hints, touch), family, `${ua} ${hints?.platform}`);
});

test("deviceID is made once per store and absent when storage fails", () => {
  const map = new Map();
  const store = { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v) };
  const id = deviceID(store);
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.equal(deviceID(store), id);
  assert.equal(map.get("kindrell.device"), id);
  const failing = { getItem: () => { throw new Error("denied"); }, setItem() {} };
  assert.equal(deviceID(failing), undefined);
});

// --- the connection, with a fake socket and a fake clock ---

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.closed = false;
    FakeSocket.all.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    queueMicrotask(() => this.onclose?.({}));
  }
  // What the server does:
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(frame) {
    this.onmessage?.({ data: typeof frame === "string" || typeof frame !== "object" || ArrayBuffer.isView(frame) || frame instanceof ArrayBuffer ? frame : JSON.stringify(frame) });
  }
  hangUp() {
    this.closed = true;
    this.readyState = 3;
    this.onclose?.({});
  }
  get last() {
    return this.sent.at(-1);
  }
}

const flush = () => new Promise((resolve) => setImmediate(resolve));
const latest = () => FakeSocket.all.at(-1);

function record(connection) {
  const events = [];
  for (const type of ["state", "welcome", "signedOff", "message"]) {
    connection.addEventListener(type, (e) => events.push([type, e.detail]));
  }
  return events;
}

describe("Connection", () => {
  let savedWebSocket;
  beforeEach(() => {
    savedWebSocket = globalThis.WebSocket;
    globalThis.WebSocket = FakeSocket;
    FakeSocket.all = [];
    mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: 1_000_000 });
  });
  afterEach(() => {
    mock.timers.reset();
    globalThis.WebSocket = savedWebSocket;
  });

  // Signs on through the fake socket and answers with a welcome.
  async function signedOn(connection, welcome = { name: "Alice", number: 1001 }) {
    const done = connection.signOn({ name: "alice", password: "pw" });
    const socket = latest();
    socket.accept();
    const { id } = socket.last;
    socket.deliver({ re: id, welcome });
    await done;
    return socket;
  }

  test("signs on with the frame the server expects, and the welcome reaches listeners before the caller", async () => {
    const connection = new Connection("ws://server.test/ws");
    connection.platform = "Linux";
    const order = [];
    connection.addEventListener("message", (e) => order.push(`message:${e.detail.name}`));
    connection.addEventListener("welcome", (e) => order.push(`welcome:${e.detail.reconnected}`));
    const done = connection.signOn({ name: "alice", password: "pw", avatar: "🦊" });
    assert.equal(connection.state, "connecting");
    const socket = latest();
    assert.equal(socket.url, "ws://server.test/ws");
    socket.accept();
    const frame = socket.last;
    assert.deepEqual(Object.keys(frame), ["id", "signOn"]);
    assert.equal(frame.id, 1);
    assert.deepEqual(frame.signOn, {
      name: "alice", password: "pw", avatar: "🦊", version: 2, client: "Kindrell Web",
      capabilities: [...CAPABILITIES], platform: "Linux",
    });
    assert.equal(CAPABILITIES.length, 37);
    socket.deliver({ welcome: { name: "Alice", number: 1001, motd: "hi" }, re: 1 });
    const welcome = await done.then((w) => (order.push("resolved"), w));
    assert.deepEqual(order, ["message:welcome", "welcome:false", "resolved"]);
    assert.equal(welcome.name, "Alice");
    assert.equal(connection.state, "signedOn");
    // Reconnects sign on with the name as the server writes it.
    assert.equal(connection.credentials.name, "Alice");
  });

  test("registers with invite and agreement only when given, and leaves absent fields out", async () => {
    const connection = new Connection("ws://server.test/ws");
    connection.platform = undefined;
    const first = connection.signOn({ name: "bob", password: "pw", register: true, invite: "", agreed: false });
    latest().accept();
    assert.deepEqual(Object.keys(latest().last.register), ["name", "password", "version", "client", "capabilities"]);
    connection.signOn({ name: "bob", password: "pw", register: true, invite: "KINA-1", agreed: true }).catch(() => {});
    await assert.rejects(first, { code: "stopped" });
    latest().accept();
    const fields = latest().last.register;
    assert.equal(fields.invite, "KINA-1");
    assert.equal(fields.agreed, true);
  });

  test("request numbers go on across reconnects; pending requests fail with Disconnected.", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);
    const first = await signedOn(connection);
    const a = connection.request({ getProfile: { name: "x" } });
    const b = connection.request({ getProfile: { name: "y" } });
    assert.deepEqual(first.sent.slice(-2).map((f) => f.id), [2, 3]);
    first.hangUp();
    await assert.rejects(a, { code: "disconnected", reason: "Disconnected." });
    await assert.rejects(b, { code: "disconnected", reason: "Disconnected." });
    assert.equal(connection.pending.size, 0);
    assert.equal(connection.state, "reconnecting");
    assert.equal(connection.reconnectReason, "Lost the connection to the server.");
    const wait = connection.nextRetryAt - Date.now();
    assert.ok(wait >= 800 && wait <= 1200, String(wait));
    // Nothing is queued while reconnecting.
    await assert.rejects(connection.request({ ping: {} }), { code: "disconnected", reason: "Not connected." });

    mock.timers.tick(wait - 1);
    assert.equal(FakeSocket.all.length, 1);
    mock.timers.tick(1);
    assert.equal(FakeSocket.all.length, 2);
    assert.equal(connection.nextRetryAt, null);
    const second = latest();
    second.accept();
    assert.deepEqual(Object.keys(second.last), ["id", "signOn"]);
    assert.equal(second.last.id, 4);
    assert.equal(second.last.signOn.name, "Alice");
    // The socket is open but not yet signed on: what is sent now would be refused, so it is not sent.
    assert.equal(connection.send({ setProfile: { interests: ["Music"] } }), false);
    await assert.rejects(connection.request({ getProfile: { name: "x" } }), { code: "disconnected", reason: "Not connected." });
    assert.equal(second.sent.length, 1);
    second.deliver({ re: 4, welcome: { name: "Alice", number: 1001 } });
    await flush();
    assert.equal(connection.state, "signedOn");
    assert.equal(connection.attempt, 0);
    assert.deepEqual(events.filter(([t]) => t === "welcome").map(([, d]) => d.reconnected), [false, true]);
    connection.request({ ping: {} });
    assert.equal(second.last.id, 5);
  });

  test("an error reply resolves its request; a reply nobody waits for is still passed on", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);
    const socket = await signedOn(connection);
    const asked = connection.request({ buzz: { to: "bob" } });
    socket.deliver({ re: socket.last.id, error: { code: "offline", message: "bob is offline." } });
    const reply = await asked;
    assert.equal(reply.name, "error");
    assert.equal(reply.body.message, "bob is offline.");
    socket.deliver({ re: 999, sent: { id: 1 } });
    assert.deepEqual(events.at(-1), ["message", { re: 999, name: "sent", body: { id: 1 } }]);
  });

  test("frames that are not JSON, null, binary or nameless are skipped; unknown names are passed on", async () => {
    const connection = new Connection("ws://server.test/ws");
    const socket = await signedOn(connection);
    const seen = [];
    connection.addEventListener("message", (e) => seen.push(e.detail));
    for (const bad of ["{oops", "null", new Uint8Array([123, 125]), new ArrayBuffer(2), "[]", "42"]) socket.deliver(bad);
    socket.deliver({ somethingNew: { x: 1 } });
    assert.deepEqual(seen, [{ re: null, name: "somethingNew", body: { x: 1 } }]);
    assert.equal(connection.state, "signedOn");
  });

  test("a ping without an answer for 10 s gives the socket up; an error answer keeps it", async () => {
    const connection = new Connection("ws://server.test/ws");
    const socket = await signedOn(connection);
    mock.timers.tick(30000);
    const ping = socket.last;
    assert.deepEqual(Object.keys(ping), ["id", "ping"]);
    socket.deliver({ re: ping.id, error: { code: "x", message: "y" } });
    await flush();
    mock.timers.tick(10000);
    assert.equal(connection.state, "signedOn");
    assert.equal(connection.socket, socket);

    mock.timers.tick(20000);
    const im = connection.request({ im: { to: "bob", text: "hi" } });
    mock.timers.tick(9999);
    assert.equal(connection.socket, socket);
    mock.timers.tick(1);
    await assert.rejects(im, { reason: "Disconnected." });
    assert.equal(connection.socket, null);
    assert.equal(connection.state, "reconnecting");
    assert.equal(connection.attempt, 1);
  });

  test("a socket given up by the heartbeat is still read until the server closes it or its time runs out", async () => {
    const connection = new Connection("ws://server.test/ws");
    const seen = [];
    connection.addEventListener("message", (e) => seen.push(e.detail.name));
    const events = record(connection);
    const socket = await signedOn(connection);
    mock.timers.tick(30000);
    mock.timers.tick(10000);
    assert.equal(connection.state, "reconnecting");
    // Frames already received when it was given up are handled; its errors no longer stop the link.
    socket.deliver({ im: { id: 7, from: "Bob", text: "still here" } });
    socket.deliver({ error: { code: "kicked", message: "old socket" } });
    assert.deepEqual(seen.slice(-1), ["im"]);
    assert.equal(events.filter(([type]) => type === "signedOff").length, 0);
    assert.equal(socket.closed, false);
    // The server closing it ends the reading, and its close starts no second loss.
    socket.hangUp();
    socket.deliver({ im: { id: 8, from: "Bob", text: "after close" } });
    assert.deepEqual(seen.slice(-1), ["im"]);
    assert.equal(connection.attempt, 1);

    // A link that never closes is closed once its time is up, and a stop closes it at once.
    mock.timers.tick(1200);
    const retry = latest();
    retry.accept();
    retry.deliver({ re: retry.last.id, welcome: { name: "Alice", number: 1001 } });
    await flush();
    mock.timers.tick(30000);
    mock.timers.tick(10000);
    assert.equal(connection.socket, null);
    mock.timers.tick(DRAIN_MS - 1);
    assert.equal(retry.closed, false);
    mock.timers.tick(1);
    assert.equal(retry.closed, true);
  });

  test("a deadline timer that runs late because the page was busy gives the link its full time again", async () => {
    const connection = new Connection("ws://server.test/ws");
    const socket = await signedOn(connection);
    mock.timers.tick(30000);
    const ping = socket.last;
    // The page was blocked 12 s: the deadline runs 2 s late, before the frames that came meanwhile.
    mock.timers.tick(12000);
    assert.equal(connection.socket, socket);
    socket.deliver({ re: ping.id, pong: {} });
    await flush();
    mock.timers.tick(10000);
    assert.equal(connection.state, "signedOn");
    // Any frame after the ping also proves the link alive; an unanswered ping on a silent link
    // still gives it up on time.
    mock.timers.tick(8000);
    socket.deliver({ presence: { buddy: { name: "Bob" } } });
    mock.timers.tick(10000);
    assert.equal(connection.socket, socket);
    mock.timers.tick(20000);
    mock.timers.tick(10000);
    assert.equal(connection.socket, null);
  });

  test("serverShuttingDown makes the next wait exactly 2000 ms and keeps its reason", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);
    const socket = await signedOn(connection);
    socket.deliver({ error: { code: "serverShuttingDown", message: "bye" } });
    assert.ok(!events.some(([t, d]) => t === "message" && d.name === "error"));
    assert.equal(connection.serverRestarting, true);
    socket.hangUp();
    assert.equal(connection.nextRetryAt - Date.now(), 2000);
    assert.equal(connection.reconnectReason, "The server is restarting.");
    assert.equal(connection.serverRestarting, false);
    mock.timers.tick(1999);
    assert.equal(FakeSocket.all.length, 1);
    mock.timers.tick(1);
    assert.equal(FakeSocket.all.length, 2);
    latest().hangUp();
    const wait = connection.nextRetryAt - Date.now();
    assert.ok(wait >= 1600 && wait <= 2400, String(wait));
    assert.equal(connection.reconnectReason, "The server is restarting.");
    assert.equal(connection.state, "reconnecting");
  });

  for (const code of ["signedOnElsewhere", "badCredentials", "banned", "suspended", "kicked"]) {
    test(`an unsolicited "${code}" signs off for good`, async () => {
      const connection = new Connection("ws://server.test/ws");
      const events = record(connection);
      const socket = await signedOn(connection);
      socket.deliver({ error: { code, message: "Go away." } });
      assert.equal(connection.state, "signedOff");
      assert.deepEqual(events.filter(([t]) => t === "signedOff"), [["signedOff", { code, reason: "Go away." }]]);
      assert.ok(!events.some(([t, d]) => t === "message" && d.name === "error"));
      assert.equal(connection.credentials, null);
      mock.timers.tick(60);
      await flush();
      assert.ok(socket.closed);
      mock.timers.tick(120000);
      assert.equal(FakeSocket.all.length, 1);
    });
  }

  test("a stop code while the first sign-on waits gives the sign-on back with that failure", async () => {
    const connection = new Connection("ws://server.test/ws");
    const done = connection.signOn({ name: "alice", password: "pw" });
    latest().accept();
    latest().deliver({ error: { code: "banned", message: "This account is banned." } });
    await assert.rejects(done, { code: "banned", reason: "This account is banned." });
    assert.equal(connection.state, "signedOff");
  });

  test("signOff, stop or a new sign-on while the first sign-on waits settles it", async () => {
    const connection = new Connection("ws://server.test/ws");
    for (const [how, giveUp] of [
      ["signOff before the socket opens", () => connection.signOff()],
      ["stop while the sign-on is unanswered", () => (latest().accept(), connection.stop())],
      ["another sign-on", () => connection.signOn({ name: "b", password: "c" }).catch(() => {})],
    ]) {
      const waiting = connection.signOn({ name: "a", password: "b" });
      giveUp();
      await assert.rejects(waiting, { code: "stopped", reason: "" }, how);
    }
    connection.stop();
    assert.equal(connection.state, "signedOff");
  });

  test("the first sign-on fails when its socket closes, is refused, or is never answered", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);

    const unreachable = connection.signOn({ name: "a", password: "b" });
    latest().hangUp();
    await assert.rejects(unreachable, { code: "unreachable", reason: "Couldn't reach the Kindrell server." });
    assert.equal(connection.state, "signedOff");
    assert.deepEqual(connection.credentials, { name: "a", password: "b" });

    const refused = connection.signOn({ name: "a", password: "b" });
    latest().accept();
    latest().deliver({ re: latest().last.id, error: { code: "badCredentials", reason: "Wrong password." } });
    await assert.rejects(refused, { code: "badCredentials", reason: "Wrong password." });
    assert.deepEqual(events.filter(([t]) => t === "signedOff").map(([, d]) => d.reason), [
      "Couldn't reach the Kindrell server.",
      "Wrong password.",
    ]);

    const silent = connection.signOn({ name: "a", password: "b" });
    latest().accept();
    mock.timers.tick(SIGN_ON_TIMEOUT_MS - 1);
    assert.equal(connection.state, "connecting");
    mock.timers.tick(1);
    await assert.rejects(silent, { code: "unreachable" });
    assert.ok(latest().closed);
    mock.timers.tick(120000);
    assert.equal(FakeSocket.all.length, 3);
  });

  test("a retry that is never answered is given up and retried, not left hanging", async () => {
    const connection = new Connection("ws://server.test/ws");
    const socket = await signedOn(connection);
    socket.hangUp();
    mock.timers.tick(connection.nextRetryAt - Date.now());
    latest().accept();
    mock.timers.tick(SIGN_ON_TIMEOUT_MS);
    assert.equal(connection.state, "reconnecting");
    assert.equal(connection.attempt, 2);
    assert.ok(latest().closed);
  });

  test("a retry answered with an error signs off", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);
    (await signedOn(connection)).hangUp();
    mock.timers.tick(connection.nextRetryAt - Date.now());
    latest().accept();
    latest().deliver({ re: latest().last.id, error: { code: "badCredentials", message: "Password changed." } });
    await flush();
    assert.equal(connection.state, "signedOff");
    assert.deepEqual(events.at(-1), ["signedOff", { code: "badCredentials", reason: "Password changed." }]);
  });

  for (const code of ["tooManyAttempts", "cantSave"]) {
    test(`a retry refused "${code}" keeps reconnecting, says why, and signs on at a later retry`, async () => {
      const connection = new Connection("ws://server.test/ws");
      const events = record(connection);
      (await signedOn(connection)).hangUp();
      mock.timers.tick(connection.nextRetryAt - Date.now());
      latest().accept();
      latest().deliver({ re: latest().last.id, error: { code, message: "Try again in a while." } });
      await flush();
      assert.equal(connection.state, "reconnecting");
      assert.equal(connection.reconnectReason, "Try again in a while.");
      assert.ok(latest().closed);
      assert.ok(!events.some(([type]) => type === "signedOff"));
      assert.ok(connection.nextRetryAt > Date.now());
      mock.timers.tick(connection.nextRetryAt - Date.now());
      latest().accept();
      latest().deliver({ re: latest().last.id, welcome: { name: "bob" } });
      await flush();
      assert.equal(connection.state, "signedOn");
    });
  }

  test("signOff sends signOff only when signed on, and never reconnects", async () => {
    const connection = new Connection("ws://server.test/ws");
    const events = record(connection);
    const socket = await signedOn(connection);
    connection.signOff();
    assert.deepEqual(socket.last, { signOff: {} });
    assert.equal(socket.closed, false);
    mock.timers.tick(50);
    assert.equal(socket.closed, true);
    assert.deepEqual(events.at(-1), ["signedOff", null]);

    const again = await signedOn(connection);
    again.hangUp();
    assert.equal(connection.state, "reconnecting");
    const sentBefore = again.sent.length;
    connection.signOff();
    assert.equal(again.sent.length, sentBefore);
    assert.equal(connection.retryTimer, null);
    assert.deepEqual(events.at(-1), ["signedOff", null]);
    mock.timers.tick(120000);
    assert.equal(FakeSocket.all.length, 2);
  });

  test("retryNow does nothing while a retry is under way", async () => {
    const connection = new Connection("ws://server.test/ws");
    (await signedOn(connection)).hangUp();
    connection.retryNow();
    assert.equal(FakeSocket.all.length, 2);
    connection.retryNow();
    assert.equal(FakeSocket.all.length, 2);
    mock.timers.tick(60000);
    assert.equal(FakeSocket.all.length, 2);
  });
});

describe("peekStats", () => {
  let savedWebSocket;
  beforeEach(() => {
    savedWebSocket = globalThis.WebSocket;
    globalThis.WebSocket = FakeSocket;
    FakeSocket.all = [];
    mock.timers.enable({ apis: ["setTimeout"] });
  });
  afterEach(() => {
    mock.timers.reset();
    globalThis.WebSocket = savedWebSocket;
  });

  test("asks with its own number 1 and resolves the stats' current record", async () => {
    const peek = peekStats("ws://server.test/ws");
    const socket = latest();
    socket.accept();
    assert.deepEqual(socket.last, { id: 1, getStats: {} });
    socket.deliver("garbage");
    socket.deliver({ re: 1, error: { code: "x" } });
    socket.deliver({ re: 1, stats: { current: { online: 3, accounts: 9 } } });
    assert.deepEqual(await peek, { online: 3, accounts: 9 });
    assert.ok(socket.closed);
  });

  test("resolves null after 4000 ms without an answer", async () => {
    const peek = peekStats("ws://server.test/ws");
    latest().accept();
    mock.timers.tick(3999);
    let settled = false;
    peek.then(() => (settled = true));
    await flush();
    assert.equal(settled, false);
    mock.timers.tick(1);
    assert.equal(await peek, null);
    assert.ok(latest().closed);
  });
});
