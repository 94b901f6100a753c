// The client's connection against the local Kindrell server over real sockets: accounts,
// presence, IMs between two signed-on clients, offline messages and the script API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { Connection, peekStats } from "/app/connection";
import { startKindrellServer } from "../peers/kindrell-server.js";

globalThis.WebSocket ??= WebSocket;

let server;
before(async () => {
  server = await startKindrellServer({ port: 0, capabilities: ["im", "buddies", "stats"] });
});
after(() => server.close());

// A connection that records every frame it is given.
function client() {
  const connection = new Connection(server.socketURL);
  connection.frames = [];
  connection.addEventListener("message", (e) => connection.frames.push(e.detail));
  connection.next = (name) =>
    new Promise((resolve) => {
      const seen = connection.frames.length;
      const check = () => {
        const found = connection.frames.slice(seen).find((f) => f.name === name);
        if (found) {
          connection.removeEventListener("message", check);
          resolve(found);
        }
      };
      connection.addEventListener("message", check);
    });
  return connection;
}

test("registration, sign-on by name or number, and refusals", async () => {
  const stats = await peekStats(server.socketURL);
  assert.equal(stats.server, "kindrell-local 1");

  const ada = client();
  const welcome = await ada.signOn({ name: "Ada", password: "secret", register: true, agreed: true, avatar: "🦊" });
  assert.equal(welcome.name, "Ada");
  assert.equal(welcome.avatar, "🦊");
  assert.deepEqual(welcome.capabilities, ["im", "buddies", "stats"]);

  const taken = client();
  await assert.rejects(taken.signOn({ name: "ada", password: "whatever", register: true, agreed: true }), {
    code: "nameTaken",
    reason: "That screen name is taken.",
  });
  await assert.rejects(taken.signOn({ name: "Ada", password: "wrong" }), { code: "badCredentials" });
  const byNumber = await taken.signOn({ name: `#${welcome.number}`, password: "secret" });
  assert.equal(byNumber.name, "Ada");

  server.refuseNext("signOn", { code: "suspended", reason: "Suspended until Monday." });
  await assert.rejects(client().signOn({ name: "Ada", password: "secret" }), { reason: "Suspended until Monday." });
  taken.signOff();
  ada.signOff();
});

test("buddies, presence and IMs between two signed-on clients; offline IMs wait", async () => {
  const grace = client();
  const linus = client();
  await grace.signOn({ name: "Grace", password: "cobol1959", register: true, agreed: true });
  await linus.signOn({ name: "Linus", password: "penguins", register: true, agreed: true });

  const list = grace.next("buddies");
  grace.send({ addBuddy: { name: "linus" } });
  assert.deepEqual((await list).body.list.map((p) => [p.name, p.status]), [["Linus", "online"]]);

  const away = grace.next("presence");
  linus.send({ setStatus: { status: "away", message: "compiling" } });
  const { name, status, awayMessage } = (await away).body.buddy;
  assert.deepEqual([name, status, awayMessage], ["Linus", "away", "compiling"]);

  const incoming = linus.next("im");
  const autoReply = grace.next("im");
  const sent = await grace.request({ im: { to: "linus", text: "hello *there*" } });
  assert.equal(sent.name, "sent");
  assert.equal(sent.body.stored, false);
  const im = (await incoming).body;
  assert.deepEqual([im.from, im.text, im.id], ["Grace", "hello *there*", sent.body.id]);
  assert.equal((await autoReply).body.autoResponse, true);

  const typing = linus.next("typing");
  grace.send({ typing: { to: "Linus", isTyping: true } });
  assert.deepEqual((await typing).body, { from: "Grace", isTyping: true });

  const offline = grace.next("presence");
  linus.signOff();
  assert.equal((await offline).body.buddy.status, "offline");
  const buzz = await grace.request({ buzz: { to: "Linus" } });
  assert.equal(buzz.name, "error");

  const stored = await grace.request({ im: { to: "Linus", text: "while you were out" } });
  assert.equal(stored.body.stored, true);

  const back = client();
  const waiting = back.next("offlineMessages");
  await back.signOn({ name: "linus", password: "penguins" });
  const messages = (await waiting).body.list;
  assert.deepEqual(messages.map((m) => m.text), ["while you were out"]);
  await back.request({ ackOffline: { ids: messages.map((m) => m.id) } });
  assert.equal(server.findAccount("Linus").offline.length, 0);

  // A request nobody answers stays pending; a dropped socket fails it and the client reconnects.
  server.silence("getProfile");
  const unanswered = back.request({ getProfile: { name: "Grace" } });
  const reconnected = new Promise((resolve) => back.addEventListener("welcome", (e) => resolve(e.detail), { once: true }));
  server.drop("Linus");
  await assert.rejects(unanswered, { reason: "Disconnected." });
  assert.equal((await reconnected).reconnected, true);
  server.answer("getProfile");
  back.signOff();
  grace.signOff();
});

test("the start page at its folder addresses; what is relayed is limited as a real server limits it", async () => {
  for (const address of ["/", "/app/"]) {
    const response = await fetch(server.url + address);
    assert.equal(response.status, 200, address);
    assert.match(response.headers.get("content-type"), /^text\/html/, address);
    assert.match(await response.text(), /<script type="module" src="\/app\/app">/, address);
  }

  const ada = client();
  const bea = client();
  await ada.signOn({ name: "Adele", password: "engines", register: true, agreed: true, avatar: "🦊".repeat(10000) });
  await bea.signOn({ name: "Bea", password: "bees1234", register: true, agreed: true });
  assert.equal(server.findAccount("Adele").avatar, "🦊");

  const incoming = bea.next("im");
  const style = {
    font: "comic",
    color: "#FF0000",
    spans: [null, { from: 0, to: 2, color: "#00ff00", evil: "x" }, { from: -1, to: 2, color: "#00ff00" }, "abc",
      ...Array.from({ length: 200 }, () => ({ from: 0, to: 1, back: "#ffff00" }))],
    extra: { deep: true },
  };
  await ada.request({ im: { to: "Bea", text: "hi there", style } });
  const relayed = (await incoming).body.style;
  assert.deepEqual(Object.keys(relayed), ["font", "color", "spans"]);
  assert.equal(relayed.color, "#ff0000");
  assert.deepEqual(relayed.spans[0], { from: 0, to: 2, color: "#00ff00" });
  assert.ok(relayed.spans.length <= 100);

  const long = await ada.request({ im: { to: "Bea", text: "x".repeat(4001) } });
  assert.deepEqual([long.name, long.body.code], ["error", "tooLong"]);
  ada.signOff();
  bea.signOff();
});

test("an IM is called delivered only when written to an open socket; IM times never repeat", async () => {
  const ada = client();
  const bo = client();
  await ada.signOn({ name: "Adelaide", password: "engine1843", register: true, agreed: true });
  await bo.signOn({ name: "Bodhi", password: "abacus11", register: true, agreed: true });
  try {
    const from = server.findAccount("Adelaide");
    const to = server.findAccount("Bodhi");
    // Two IMs in one breath: a catch-up asks for what came after a time, so none may share one.
    const first = server.deliver(from, to, { text: "one" });
    const second = server.deliver(from, to, { text: "two" });
    assert.deepEqual([await first.stored, await second.stored], [false, false]);
    assert.ok(second.im.at > first.im.at, `${second.im.at} after ${first.im.at}`);

    // Their only socket is closing: it takes nothing more, so the IM waits for their next sign-on.
    server.clientsOf("Bodhi")[0].ws.close(1000);
    assert.equal(await server.deliver(from, to, { text: "three" }).stored, true);
    assert.deepEqual(server.findAccount("Bodhi").offline.map((m) => m.text), ["three"]);
  } finally {
    ada.stop();
    bo.stop();
  }
});

// A client of its own server, recording frames, with a wait for the next frame that passes a test.
function clientOf(server) {
  const connection = new Connection(server.socketURL);
  connection.frames = [];
  connection.addEventListener("message", (e) => connection.frames.push(e.detail));
  connection.awaiting = (test) =>
    new Promise((resolve) => {
      const check = () => {
        const found = connection.frames.find(test);
        if (!found) return;
        connection.removeEventListener("message", check);
        resolve(found);
      };
      connection.addEventListener("message", check);
      check();
    });
  return connection;
}

test("the numbers: members, who is on and who is chatting, pushed to everyone as they change", async () => {
  const local = await startKindrellServer({ port: 0, capabilities: ["im", "buddies", "stats", "rooms", "groupChats"] });
  try {
    local.addAccount("Ada", "secret1");
    local.addAccount("Bea", "secret2");
    const numbers = (s) => s && [s.online, s.accounts, s.chatting];
    assert.deepEqual(numbers(await peekStats(local.socketURL)), [0, 2, 0]);

    const ada = clientOf(local);
    const bea = clientOf(local);
    await ada.signOn({ name: "Ada", password: "secret1" });
    assert.deepEqual(numbers(await peekStats(local.socketURL)), [1, 2, 0], "two members, one on");
    // Ada is told at once when Bea comes, not at the next minute's ask.
    const pushed = (who, online, chatting) =>
      who.awaiting((f) => f.name === "stats" && f.re === null && f.body.current.online === online && f.body.current.chatting === chatting);
    const bothOn = pushed(ada, 2, 0);
    await bea.signOn({ name: "Bea", password: "secret2" });
    await bothOn;

    // One of the two in a room: one chatting.
    const inRoom = pushed(bea, 2, 1);
    assert.equal((await ada.request({ join: { room: "Tea Room" } })).name, "roomState");
    await inRoom;
    assert.deepEqual(numbers(await peekStats(local.socketURL)), [2, 2, 1]);

    // A group chat counts once someone else in it is on too.
    const created = await ada.request({ createGroupChat: { members: ["Bea"] } });
    assert.deepEqual(numbers((await ada.request({ getStats: {} })).body.current), [2, 2, 1], "Bea is only invited");
    const chatting = pushed(ada, 2, 2);
    await bea.request({ answerGroupChatInvite: { chat: created.body.chat.id, accept: true } });
    await chatting;

    // Bea goes: Ada is still in her room, alone in the group chat.
    const left = pushed(ada, 1, 1);
    bea.signOff();
    await left;
    ada.signOff();
  } finally {
    await local.close();
  }
});

test("someone whose last link goes stays in their rooms through the grace, then leaves them", async () => {
  const local = await startKindrellServer({ port: 0, capabilities: ["im", "buddies", "rooms"] });
  try {
    local.addAccount("Ada", "secret1");
    local.addAccount("Bea", "secret2");
    const [ada, bea] = [clientOf(local), clientOf(local)];
    await ada.signOn({ name: "Ada", password: "secret1" });
    await bea.signOn({ name: "Bea", password: "secret2" });
    await ada.request({ join: { room: "Tea Room" } });
    await bea.request({ join: { room: "Tea Room" } });
    const occupants = async () => (await ada.request({ join: { room: "Tea Room" } })).body.occupants.map((o) => o.name).sort();
    assert.deepEqual(await occupants(), ["Ada", "Bea"]);

    local.roomGraceMs = 1500;
    const gone = ada.awaiting((f) => f.name === "left" && f.body.name === "Bea");
    const closedAt = Date.now();
    bea.signOff();
    // A link that comes back within the grace finds the room as it was.
    await new Promise((resolve) => setTimeout(resolve, 200));
    if (Date.now() - closedAt < 1000) assert.deepEqual(await occupants(), ["Ada", "Bea"]);
    assert.deepEqual((await gone).body, { room: "Tea Room", name: "Bea" });
    assert.ok(Date.now() - closedAt >= 1400, "left before the grace was over");
    assert.deepEqual(await occupants(), ["Ada"]);
    ada.signOff();
  } finally {
    await local.close();
  }
});

test("an away message goes back to each sender once every five minutes, and again after a new away", async () => {
  let now = Date.parse("2026-03-01T12:00:00Z");
  const local = await startKindrellServer({ port: 0, capabilities: ["im", "buddies", "away"], now: () => now });
  try {
    for (const name of ["Ada", "Bea", "Cy"]) local.addAccount(name, "secret1");
    const [ada, bea, cy] = [clientOf(local), clientOf(local), clientOf(local)];
    for (const [c, name] of [[ada, "Ada"], [bea, "Bea"], [cy, "Cy"]]) await c.signOn({ name, password: "secret1" });
    // Status changes get no reply: a ping after one comes back once it is done.
    const setStatus = async (status) => {
      bea.send({ setStatus: status });
      await bea.request({ ping: {} });
    };
    const away = (message) => setStatus({ status: "away", message });
    await away("At lunch");
    // What comes back to a sender for one IM: the reply arrives after any auto-response.
    const autoResponses = async (from) => {
      const before = from.frames.length;
      assert.equal((await from.request({ im: { to: "Bea", text: "hi" } })).name, "sent");
      return from.frames.slice(before).filter((f) => f.name === "im" && f.body.autoResponse === true).map((f) => f.body.text);
    };
    const minute = 60 * 1000;
    const steps = [
      // [minutes passed since the start, sender, auto-responses expected]
      [0, ada, ["At lunch"]],
      [0, ada, []],
      [1, ada, []],
      [1, cy, ["At lunch"]],
      [4.99, ada, []],
      [5, ada, ["At lunch"]],
      [6, cy, ["At lunch"]],
      [9, ada, []],
    ];
    const start = now;
    for (const [minutes, from, expected] of steps) {
      now = start + minutes * minute;
      assert.deepEqual(await autoResponses(from), expected, `${minutes} min, ${from === ada ? "Ada" : "Cy"}`);
    }
    // The same away message sent again (as after a reconnect) changes nothing; a new one answers anew.
    await away("At lunch");
    assert.deepEqual(await autoResponses(ada), []);
    await away("Back at 2");
    assert.deepEqual(await autoResponses(ada), ["Back at 2"]);
    // Back and away again: a new spell.
    await setStatus({ status: "online" });
    assert.deepEqual(await autoResponses(ada), []);
    await away("Back at 2");
    assert.deepEqual(await autoResponses(ada), ["Back at 2"]);
    for (const c of [ada, bea, cy]) c.signOff();
  } finally {
    await local.close();
  }
});

test("a socket opened by a page of another origin is refused; the server's own pages, the program's and non-browsers are served", async () => {
  const listed = await startKindrellServer({ port: 0, origins: ["http://127.0.0.1:9"] });
  // The status a socket opened with this Origin (none: a program that is not a browser) gets.
  const open = (at, origin) =>
    new Promise((resolve) => {
      const ws = new WebSocket(at.socketURL, origin === undefined ? {} : { origin });
      ws.on("open", () => {
        ws.terminate();
        resolve(101);
      });
      ws.on("unexpected-response", (req, res) => {
        resolve(res.statusCode);
        req.destroy();
      });
      ws.on("error", () => {});
    });
  const port = server.port;
  const cases = [
    [server, undefined, 101],
    [server, `http://127.0.0.1:${port}`, 101],
    [server, `http://localhost:${port}`, 101],
    [server, "kindrell://localhost", 101],
    [server, "http://evil.example", 403],
    [server, `http://evil.example:${port}`, 403],
    [server, `https://127.0.0.1:${port}`, 403],
    [server, `http://127.0.0.1:${port + 1}`, 403],
    [server, "kindrell://elsewhere", 403],
    [server, "null", 403],
    [server, "http://127.0.0.1:9", 403],
    [listed, "http://127.0.0.1:9", 101],
    [listed, `http://127.0.0.1:${listed.port}`, 101],
    [listed, "http://evil.example", 403],
  ];
  try {
    for (const [at, origin, status] of cases) assert.equal(await open(at, origin), status, `${origin} to ${at === server ? "server" : "listed"}`);
  } finally {
    await listed.close();
  }
});
