// The core's session handling and frame reading, driven through a fake socket and clock.
import { test, before, after, mock } from "node:test";
import assert from "node:assert/strict";

class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.all.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
  }
  accept() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(frame) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
  hangUp() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

const flush = () => new Promise((resolve) => setImmediate(resolve));
const latest = () => FakeSocket.all.at(-1);
const names = (frames) => frames.map((f) => Object.keys(f).find((k) => k !== "id"));

let app;
before(async () => {
  globalThis.WebSocket = FakeSocket;
  mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: 5_000_000 });
  app = await import("/app/app");
  app.connection.url = "ws://server.test/ws";
});
after(() => mock.timers.reset());

async function welcome(body) {
  const socket = latest();
  socket.accept();
  socket.deliver({ re: socket.sent.at(-1).id, welcome: body });
  await flush();
  return socket;
}

test("a session: welcome, frames, reconnect with idle restored, and sign-off", async () => {
  const { connection, state, hooks } = app;
  const calls = [];
  hooks.onWelcome.push((reconnected) => calls.push(["welcome", reconnected, names(latest().sent)]));
  hooks.onMessage.push((frame) => calls.push(["message", frame.name, state.buddies.size]));

  const signedOn = connection.signOn({ name: "ada", password: "pw", avatar: "🦊" });
  const first = await welcome({
    name: "Ada", number: 1001, avatar: "🐸", capabilities: ["im", "admin", "media"], apps: [{ id: "chess" }],
  });
  await signedOn;
  assert.deepEqual(state.me, {
    name: "Ada", number: 1001, avatar: "🐸", status: "online", awayMessage: null,
    operator: true, media: true, capabilities: ["im", "admin", "media"], apps: [{ id: "chess" }],
  });
  // Reconnects send no emoji: the account's own wins from now on.
  assert.equal(connection.credentials.avatar, undefined);
  // The hooks run before the stats request.
  assert.deepEqual(calls.find(([kind]) => kind === "welcome"), ["welcome", false, ["signOn"]]);
  assert.deepEqual(first.sent.at(-1), { getStats: {} });
  mock.timers.tick(60000);
  assert.deepEqual(first.sent.at(-1), { getStats: {} });
  assert.equal(first.sent.filter((f) => f.getStats).length, 2);

  // The core reads a frame before any module does.
  first.deliver({ buddies: { list: [{ name: "Bob", number: 7, status: "online" }, null, { status: "away" }] } });
  assert.deepEqual(calls.at(-1), ["message", "buddies", 1]);
  assert.equal(state.buddies.get("bob").number, 7);
  first.deliver({ presence: { buddy: { name: "Cleo", status: "away", awayMessage: "out" } } });
  assert.equal(state.buddies.get("cleo").awayMessage, "out");
  first.deliver({ buddyGroups: { list: [{ name: "Friends", members: ["Bob"] }] } });
  first.deliver({ host: { name: "KindrellHost", number: 1 } });
  first.deliver({ customStatus: { status: { text: "On the phone", emoji: "📞" } } });
  first.deliver({ appActivity: {} });
  first.deliver({ stats: { current: { online: 4, accounts: 9, server: "v1" } } });
  first.deliver({ profile: { info: { name: "Bob", about: "hi" } } });
  assert.deepEqual(state.groups, [{ name: "Friends", members: ["Bob"] }]);
  assert.deepEqual(state.host, { name: "KindrellHost", number: 1 });
  assert.deepEqual(state.me.custom, { text: "On the phone", emoji: "📞" });
  assert.equal(state.me.appActivity, null);
  assert.equal(state.stats.online, 4);
  assert.equal(state.profiles.get("bob").about, "hi");
  // A typing notice opens nothing; an empty offline list is still acknowledged.
  first.deliver({ typing: { from: "Bob", isTyping: true } });
  assert.equal(state.conversations.size, 0);
  first.deliver({ offlineMessages: { list: [] } });
  assert.deepEqual(first.sent.at(-1).ackOffline, { ids: [] });

  // A reconnect while idle tells the server "idle" again, before the hooks run.
  state.idle = true;
  first.hangUp();
  assert.equal(connection.state, "reconnecting");
  mock.timers.tick(1200);
  const second = await welcome({ name: "Ada", number: 1001, avatar: "🐸" });
  assert.deepEqual(calls.filter(([kind]) => kind === "welcome").at(-1), ["welcome", true, ["signOn", "setStatus"]]);
  assert.deepEqual(second.sent[1], { setStatus: { status: "idle" } });
  assert.deepEqual(state.me.capabilities, []);
  assert.equal(state.me.custom, undefined);

  // A reconnect while away goes away again with the same message.
  state.idle = false;
  state.me.status = "away";
  state.me.awayMessage = "at lunch";
  second.hangUp();
  mock.timers.tick(1200);
  const third = await welcome({ name: "Ada", number: 1001, avatar: "🐸" });
  assert.deepEqual(third.sent.find((f) => f.setStatus), { setStatus: { status: "away", message: "at lunch" } });

  connection.signOff();
  assert.equal(state.me, null);
  assert.equal(state.buddies.size, 0);
  assert.deepEqual(state.groups, []);
  assert.equal(state.idle, false);
  assert.equal(state.statsTimer, null);
  // What the server said about itself stays.
  assert.equal(state.stats.online, 4);
  assert.deepEqual(state.host, { name: "KindrellHost", number: 1 });
  const sentBefore = third.sent.length;
  mock.timers.tick(120000);
  assert.equal(third.sent.length, sentBefore);
});

test("handle skips what it cannot read; prefs, evidenceFrom and isLooking", async () => {
  const { handle, prefs, evidenceFrom, isLooking, state, hooks } = app;
  assert.doesNotThrow(() => handle({ re: null, name: "error", body: { code: "x", message: "Slow down." } }));
  assert.doesNotThrow(() => handle({ re: null, name: "nothingWeKnow", body: {} }));
  assert.doesNotThrow(() => handle({ re: null, name: "constructor", body: {} }));
  assert.doesNotThrow(() => handle({ re: null, name: "presence", body: { buddy: 5 } }));
  // Preferences fall back to their defaults without storage.
  assert.deepEqual([prefs.timestamps, prefs.emoticons, prefs.idleMinutes], [false, true, 10]);
  const convo = {
    key: "im:bob",
    lines: [
      { kind: "system", text: "x" },
      { kind: "message", from: "Bob", text: "one", time: 1 },
      { kind: "auto", from: "Bob", text: "two", time: 2 },
      { kind: "buzz", from: "Bob", text: "BUZZ!!!", time: 3 },
      { kind: "message", from: "Ada", text: "three", time: 4 },
    ],
  };
  assert.deepEqual(evidenceFrom(convo, 2), [{ from: "Bob", text: "two", at: 2 }, { from: "Ada", text: "three", at: 4 }]);
  assert.deepEqual(evidenceFrom(convo, 0), []);
  assert.deepEqual(evidenceFrom(null), []);
  state.active = "im:bob";
  assert.equal(isLooking(convo), true);
  hooks.looking = () => false;
  assert.equal(isLooking(convo), false);
  hooks.looking = null;
});
