// The local Kindrell server run by hand, as scripts/run runs it, keeps what it is told in its
// data folder: across a stop, across a kill at any moment of a save, and past a damaged file.
import { test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { Connection } from "/app/connection";
import { connect } from "./bare-client.js";
import { startServer } from "./run-server.js";
import { KindrellServer, startKindrellServer } from "../peers/kindrell-server.js";
import { ServerStore, restore, snapshot } from "../peers/server-store.js";
import { addGroupChat } from "../peers/handlers-groupchats.js";
import { addRoom } from "../peers/handlers-rooms.js";
import { PROP_HANDLERS } from "../peers/handlers-props.js";

globalThis.WebSocket ??= WebSocket;

const folder = () => fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-store-"));
// The folder as a kill at this moment would leave it. A fold still running off the event loop can
// take a file away between the listing and its copy: it was gone at the kill, so it is left out.
function copyAsKilled(from) {
  const copy = folder();
  for (const name of fs.readdirSync(from)) {
    try {
      fs.copyFileSync(path.join(from, name), path.join(copy, name));
    } catch (error) {
      if (error.code !== "ENOENT") throw error;
    }
  }
  return copy;
}

// Waits until `check()` holds, polling, for a generous while.
async function until(check, what) {
  for (const end = Date.now() + 30000; !check(); await new Promise((resolve) => setTimeout(resolve, 10))) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
  }
}

async function signUp(port, name, password) {
  const c = await connect(port);
  const reply = await c.request({ register: { name, password, agreed: true } });
  assert.equal(reply.welcome?.name, name, JSON.stringify(reply));
  return c;
}

// Signs on and returns the names on the buddy list the server sends after the welcome.
async function buddiesAfterSignOn(port, name, password) {
  const c = await connect(port);
  const list = c.next("buddies");
  const reply = await c.request({ signOn: { name, password } });
  assert.equal(reply.welcome?.name?.toLowerCase(), name.toLowerCase(), `${name} signs on again: ${JSON.stringify(reply)}`);
  const names = (await list).buddies.list.map((b) => b.name);
  c.close();
  return names;
}

test("an account and its buddy are there after the server is stopped and started again", async () => {
  const data = folder();
  let server = await startServer(data, { asRun: true });
  const ada = await signUp(server.port, "Ada", "engines1");
  (await signUp(server.port, "Babbage", "difference")).close();
  ada.send({ addBuddy: { name: "babbage" } });
  await ada.next("buddies", (b) => b.list.length === 1);
  // Stopped at once, inside the moment the server waits before saving.
  server.kill("SIGTERM");
  assert.equal((await server.exited).code, 0);

  server = await startServer(data, { asRun: true });
  // Ada was still on when it stopped: she shows as last seen then.
  const babbage = await connect(server.port);
  await babbage.request({ signOn: { name: "Babbage", password: "difference" } });
  assert.equal(typeof (await babbage.request({ getProfile: { name: "Ada" } })).profile?.info.lastSeen, "number");
  babbage.close();
  assert.deepEqual(await buddiesAfterSignOn(server.port, "ada", "engines1"), ["Babbage"]);
  const wrong = await connect(server.port);
  assert.equal((await wrong.request({ signOn: { name: "Ada", password: "nope" } })).error?.code, "badCredentials");
  wrong.close();
  const file = path.join(data, "kindrell-local-server", "state.json");
  assert.equal(fs.statSync(file).mode & 0o077, 0, "the state file is the owner's alone");
  server.kill("SIGTERM");
  await server.exited;
  assert.equal(server.stderrText, "");
});

test("a kill at a random moment of saving leaves the last good state", async () => {
  const data = folder();
  let server = await startServer(data);
  const ada = await signUp(server.port, "Ada", "engines1");
  (await signUp(server.port, "Babbage", "difference")).close();
  ada.send({ addBuddy: { name: "babbage" } });
  await ada.next("buddies", (b) => b.list.length === 1);
  server.kill("SIGTERM");
  await server.exited;

  for (let round = 0; round < 6; round++) {
    server = await startServer(data);
    const c = await connect(server.port);
    await c.request({ signOn: { name: "Ada", password: "engines1" } });
    // A big state (IMs kept for history) saved over and over while the kill comes.
    let sending = true;
    const flood = (async () => {
      for (let n = 0; sending && n < 400; n++) {
        if (!(await c.request({ im: { to: "Babbage", text: `${round}:${n} ${"x".repeat(3900)}` } }))) break;
      }
    })();
    await new Promise((resolve) => setTimeout(resolve, 150 + Math.random() * 600));
    server.kill("SIGKILL");
    await server.exited;
    sending = false;
    c.close();
    await flood;

    server = await startServer(data);
    assert.deepEqual(await buddiesAfterSignOn(server.port, "Ada", "engines1"), ["Babbage"], `round ${round}`);
    assert.deepEqual(fs.readdirSync(data).filter((f) => f !== "state.json" && f !== "state.journal"), [], `round ${round}: nothing set aside or left over`);
    server.kill("SIGTERM");
    await server.exited;
    assert.equal(server.stderrText, "", `round ${round}`);
  }
});

test("whatever was answered is there after a kill -9 within 50 ms: sign-ups with their recovery codes, and IMs kept for later", async () => {
  const data = folder();
  let server = await startServer(data);
  // Someone new to send to each round: only so many IMs from one sender may wait for one person.
  const aways = Array.from({ length: 6 }, (_, round) => `Away${round}`);
  for (const name of aways) (await signUp(server.port, name, "faraway1")).close();
  (await signUp(server.port, "Sender", "sending1")).close();
  const accounts = new Map(); // name -> recovery code
  const ims = new Map(); // id -> to whom
  let made = 0;
  for (let round = 0; round < 6; round++) {
    const sender = await connect(server.port);
    assert.ok((await sender.request({ signOn: { name: "Sender", password: "sending1" } })).welcome);
    const answered = { signUps: 0, ims: 0 };
    let killed = false;
    let killing = false;
    const answer = (kind) => {
      // Killed at a random moment within 50 ms of the first answers of each kind, with more on the way.
      answered[kind] += 1;
      if (killing || answered.signUps < 2 || answered.ims < 2) return;
      killing = true;
      setTimeout(() => ((killed = true), server.kill("SIGKILL")), Math.random() * 50);
    };
    const signUps = async () => {
      while (!killed) {
        const name = `Kept${++made}`;
        const c = await connect(server.port).catch(() => null);
        if (!c) break;
        const code = c.next("recoveryCode");
        const reply = await c.request({ register: { name, password: `pass-${name}`, agreed: true } });
        const recovery = reply?.welcome && (await code);
        c.close();
        if (!recovery) break;
        accounts.set(name, recovery.recoveryCode.code);
        answer("signUps");
      }
    };
    const storedIMs = async () => {
      while (!killed) {
        const reply = await sender.request({ im: { to: aways[round], text: `round ${round}` } });
        if (!reply?.sent) break;
        assert.equal(reply.sent.stored, true);
        ims.set(reply.sent.id, aways[round]);
        answer("ims");
      }
    };
    await Promise.all([signUps(), signUps(), signUps(), storedIMs(), storedIMs()]);
    await server.exited;
    sender.close();
    server = await startServer(data);
  }
  assert.ok(accounts.size >= 12 && ims.size >= 12, `${accounts.size} sign-ups, ${ims.size} IMs answered`);
  // Everything answered is on disk...
  const state = JSON.parse(fs.readFileSync(path.join(data, "state.json"), "utf8"));
  const kept = new Map(state.accounts.map((a) => [a.name, a]));
  const sha = (text) => crypto.createHash("sha256").update(text).digest("hex");
  for (const [name, code] of accounts) {
    assert.ok(kept.has(name), `${name} was welcomed`);
    assert.equal(kept.get(name).recoveryHash, sha(code.replace(/-/g, "")), `${name} was shown its recovery code`);
  }
  const waiting = new Set(aways.flatMap((name) => kept.get(name).offline.map((m) => m.id)));
  for (const id of ims.keys()) assert.ok(waiting.has(id), `IM ${id} was answered "stored"`);
  // ...and in use: the last sign-up signs on, and each Away gets every IM.
  const last = [...accounts.keys()].at(-1);
  const c = await connect(server.port);
  assert.ok((await c.request({ signOn: { name: last, password: `pass-${last}` } })).welcome);
  const got = new Set();
  for (const name of new Set(ims.values())) {
    const away = await connect(server.port);
    const offline = away.next("offlineMessages");
    assert.ok((await away.request({ signOn: { name, password: "faraway1" } })).welcome);
    for (const m of (await offline).offlineMessages.list) got.add(m.id);
    away.close();
  }
  assert.ok([...ims.keys()].every((id) => got.has(id)));
  c.close();
  server.kill("SIGKILL");
  await server.exited;
});

test("an away auto-response's id is never given out again after a kill -9: the next IM gets a new one", async () => {
  const data = folder();
  let server = await startServer(data);
  (await signUp(server.port, "Sender", "sending1")).close();
  const away = await signUp(server.port, "Away", "faraway1");
  away.send({ setStatus: { status: "away", message: "Out to lunch" } });
  // Answered in order: the status is set once this is.
  assert.ok(await away.request({ ping: {} }));
  const sender = await connect(server.port);
  assert.ok((await sender.request({ signOn: { name: "Sender", password: "sending1" } })).welcome);
  const autoResponse = sender.next("im", (im) => im.autoResponse === true);
  const first = await sender.request({ im: { to: "Away", text: "lunch?" } });
  assert.equal(first.sent?.stored, false, JSON.stringify(first));
  const answered = (await autoResponse).im;
  assert.ok(answered.id > first.sent.id, JSON.stringify(answered));
  // Killed as soon as the auto-response is shown: what it took must already be kept.
  server.kill("SIGKILL");
  await server.exited;
  sender.close();
  away.close();

  server = await startServer(data);
  const again = await connect(server.port);
  assert.ok((await again.request({ signOn: { name: "Sender", password: "sending1" } })).welcome);
  const next = await again.request({ im: { to: "Away", text: "still out?" } });
  assert.equal(next.sent?.stored, true, JSON.stringify(next));
  assert.ok(next.sent.id > answered.id, `the next IM's id ${next.sent.id} comes after the auto-response's ${answered.id}`);
  again.close();
  server.kill("SIGTERM");
  await server.exited;
});

test("after a restart, rooms and group chats show only who is connected", async () => {
  const data = folder();
  let server = await startServer(data);
  const ada = await signUp(server.port, "Ada", "engines1");
  const bea = await signUp(server.port, "Bea", "beatrice1");
  (await signUp(server.port, "Cyrus", "cyrus1234")).close();
  const id = (await ada.request({ createGroupChat: { members: ["Bea"] } })).groupChat.chat.id;
  assert.ok(await bea.next("groupChatInvite"));
  assert.ok((await bea.request({ answerGroupChatInvite: { chat: id, accept: true } })).groupChat);
  for (const c of [ada, bea]) assert.ok((await c.request({ join: { room: "The Lobby" } })).roomState);
  server.kill("SIGTERM");
  await server.exited;
  ada.close();
  bea.close();

  server = await startServer(data);
  const signOn = async (name, password) => {
    const c = await connect(server.port);
    assert.ok((await c.request({ signOn: { name, password } })).welcome, name);
    return c;
  };
  const beaIn = (chat) => chat.members.find((m) => m.name === "Bea")?.online;
  // Ada is back first: Bea shows offline until she is back too, then online.
  const adaAgain = await signOn("Ada", "engines1");
  const chats = (await adaAgain.next("groupChats")).groupChats.list;
  assert.equal(beaIn(chats.find((c) => c.id === id)), false);
  const beaAgain = await signOn("Bea", "beatrice1");
  const told = (online, since = 0) => () => adaAgain.frames.slice(since).some((f) => f.groupChat?.chat.id === id && beaIn(f.groupChat.chat) === online);
  await until(told(true), "Ada told Bea is back");
  // Neither has come back into The Lobby: it is empty in the directory and in the room.
  const cy = await signOn("Cyrus", "cyrus1234");
  const lobby = (await cy.request({ listRooms: {} })).rooms.list.find((r) => r.name === "The Lobby");
  assert.equal(lobby.count, 0);
  const inside = (await cy.request({ join: { room: "The Lobby" } })).roomState.occupants.map((o) => o.name);
  assert.deepEqual(inside, ["Cyrus"]);
  // Bea goes: Ada's chat says so.
  const since = adaAgain.frames.length;
  beaAgain.close();
  await until(told(false, since), "Ada told Bea left");
  adaAgain.close();
  cy.close();
  server.kill("SIGTERM");
  await server.exited;
});

test("a damaged state file is set aside with a message, and the server starts empty", async () => {
  const cases = [
    ["cut short", '{"format":1,"accounts":[{"name":"Ada"'],
    ["not a state file", '{"hello":"world"}'],
    ["an account without a number", '{"format":1,"accounts":[{"name":"Ada"}]}'],
    // Damaged after the accounts: none of them is kept either.
    ["group chats it cannot read", '{"format":1,"accounts":[{"name":"Ada","number":1001}],"groupChats":{"$":"?"}}'],
  ];
  for (const [what, text] of cases) {
    const data = folder();
    fs.writeFileSync(path.join(data, "state.json"), text);
    const server = await startServer(data);
    const aside = fs.readdirSync(data).filter((f) => f.startsWith("state.json.damaged-"));
    assert.equal(aside.length, 1, what);
    assert.equal(fs.readFileSync(path.join(data, aside[0]), "utf8"), text, `${what}: the file is kept as it was`);
    assert.match(await stderrOnceWritten(server), /could not be read .* set aside as .*state\.json\.damaged-/, what);
    (await signUp(server.port, "Ada", "engines1")).close();
    server.kill("SIGTERM");
    await server.exited;
    assert.ok(JSON.parse(fs.readFileSync(path.join(data, "state.json"), "utf8")).accounts.length === 1, what);
  }
});

// The server's stderr once something is on it (stderr and stdout arrive in any order).
async function stderrOnceWritten(server) {
  if (!server.stderrText) await new Promise((resolve) => server.stderr.once("data", resolve));
  return server.stderrText;
}

test("a warning kept across a restart goes on wearing off once its member signs on", async () => {
  const before = new KindrellServer({});
  before.addAccount("Ada", "engines1").warning = 40;
  const server = await startKindrellServer({ port: 0 });
  try {
    restore(server, snapshot(before));
    server.warningDecayMs = 20;
    const c = await connect(server.port);
    await c.request({ signOn: { name: "Ada", password: "engines1" } });
    assert.equal((await c.next("warningLevel", (w) => w.level < 40)).warningLevel.level, 35);
    c.close();
  } finally {
    await server.close();
  }
});

test("passwords are hashed with scrypt at N=16384; an account kept with an N=1024 hash signs on, and its hash is made again", async () => {
  // A file as the server wrote it before: salt and hash, with no cost beside them.
  const before = new KindrellServer({});
  const old = before.addAccount("Ada", "unused");
  old.salt = crypto.randomBytes(16);
  old.hash = crypto.scryptSync("engines1", old.salt, 32, { N: 1024 });
  delete old.scrypt;
  const oldFile = snapshot(before);
  assert.equal(JSON.parse(oldFile).accounts[0].scrypt, undefined);

  const server = await startKindrellServer({ port: 0 });
  try {
    restore(server, oldFile);
    const wrong = await connect(server.port);
    assert.equal((await wrong.request({ signOn: { name: "Ada", password: "engines2" } })).error?.code, "badCredentials");
    wrong.close();
    assert.equal(server.findAccount("Ada").scrypt, undefined, "a wrong password changes nothing");
    const c = await connect(server.port);
    assert.ok((await c.request({ signOn: { name: "Ada", password: "engines1" } })).welcome);
    c.close();
    const ada = server.findAccount("Ada");
    assert.deepEqual(ada.scrypt, { N: 16384, r: 8, p: 1 });
    assert.ok(ada.hash.equals(crypto.scryptSync("engines1", ada.salt, 32, { N: 16384, r: 8, p: 1, maxmem: 64 << 20 })));

    // Kept with its cost, read back, and it still signs on.
    const again = await startKindrellServer({ port: 0 });
    try {
      restore(again, snapshot(server));
      assert.deepEqual(again.findAccount("Ada").scrypt, { N: 16384, r: 8, p: 1 });
      const d = await connect(again.port);
      assert.ok((await d.request({ signOn: { name: "ada", password: "engines1" } })).welcome);
      d.close();
      // A new account starts at that cost.
      const e = await connect(again.port);
      assert.ok((await e.request({ register: { name: "Babbage", password: "difference", agreed: true } })).welcome);
      e.close();
      assert.equal(again.findAccount("Babbage").scrypt.N, 16384);
    } finally {
      await again.close();
    }
  } finally {
    await server.close();
  }
});

test("a save that fails is tried again: what waited for it goes out once it is on disk", async () => {
  const data = folder();
  const server = new KindrellServer({});
  const lines = [];
  const store = new ServerStore(server, data, { log: (line) => lines.push(line) });
  store.load();
  // The state file's place is taken by a folder: no save can rename over it.
  fs.mkdirSync(path.join(data, "state.json"));
  server.addAccount("Ada", "engines1");
  store.touch();
  const answered = new Promise((resolve) => store.afterSave(resolve));
  let out = false;
  answered.then(() => (out = true));
  // The save has failed once it says so; the answer waits for one that succeeds.
  await until(() => /could not save to .*state\.json/.test(lines.join("\n")), "the failed save");
  assert.equal(out, false, "nothing is answered before it is kept");
  fs.rmdirSync(path.join(data, "state.json"));
  await answered;
  assert.match(lines.at(-1), /saved to .*state\.json again/);
  assert.equal(JSON.parse(fs.readFileSync(path.join(data, "state.json"), "utf8")).accounts[0].name, "Ada");
  assert.deepEqual(fs.readdirSync(data).sort(), ["state.journal", "state.json"], "nothing left over from the failed saves");
});

test("changes go to a journal beside the state file; a line cut short by a kill is left out, and the rest is folded in at the next start", async () => {
  const data = folder();
  const server = new KindrellServer({});
  const store = new ServerStore(server, data);
  store.load();
  server.addAccount("Ada", "engines1");
  store.touch();
  store.save();
  const whole = fs.readFileSync(path.join(data, "state.json"), "utf8");
  for (let n = 0; n < 40; n++) {
    server.findAccount("Ada").offline.push({ id: n, from: "Bea", text: `waiting ${n}`, at: n });
    store.touch();
    store.save();
  }
  server.addAccount("Bea", "engines2");
  store.touch();
  store.save();
  // Something of everything else it keeps, changed after the state file was written.
  const chat = addGroupChat(server, { name: "Crew", members: ["Ada", "Bea"] });
  for (let n = 1; n <= 50; n++) chat.messages.push({ chat: chat.id, id: n, seq: n, kind: "message", from: "Ada", text: `hi ${n}`, at: n });
  addRoom(server, { name: "Den", owner: "Ada", topic: "ours" });
  server.reports = [{ by: "Ada", name: "Bea", reason: "spam", at: 1 }];
  server.imHistory = Array.from({ length: 70 }, (_, n) => ({ id: n, from: "Ada", to: "Bea", text: `${n}`, at: n }));
  store.touch();
  store.save();
  server.findAccount("Ada").offline.splice(0, 10);
  chat.messages.push({ chat: chat.id, id: 51, seq: 51, kind: "message", from: "Bea", text: "hello", at: 51 });
  store.touch();
  store.save();
  assert.equal(fs.readFileSync(path.join(data, "state.json"), "utf8"), whole, "the state file is not written again for each change");
  // The last line, cut short, was never answered.
  fs.appendFileSync(path.join(data, "state.journal"), '{"at":999,"set":{"accounts/1001":"{\\"name');

  const back = new KindrellServer({});
  const again = new ServerStore(back, data);
  assert.equal(again.load(), true);
  assert.deepEqual(back.findAccount("Ada").offline.map((m) => m.id), [...Array(40).keys()].slice(10));
  assert.deepEqual(JSON.parse(snapshot(back)), JSON.parse(snapshot(server)), "everything is back as it was");
  assert.equal(back.findAccount("Bea").number, 1002);
  assert.equal(fs.statSync(path.join(data, "state.journal")).size, 0, "folded into the state file");
  const state = JSON.parse(fs.readFileSync(path.join(data, "state.json"), "utf8"));
  assert.deepEqual(state.accounts.map((a) => [a.name, a.offline.length]), [["Ada", 30], ["Bea", 0]]);
  // An older server's file, with no journal at all, still loads (the other tests' files are such).
  assert.equal(JSON.parse(whole).journal, 1);
});

test("a save costs what changed, not what is kept: no history entry is walked for a status change, and a report adds about its own size", async () => {
  const data = folder();
  const server = new KindrellServer({});
  const store = new ServerStore(server, data);
  store.load();
  const ada = server.addAccount("Ada", "engines1");
  server.addAccount("Bea", "engines2");
  // History entries that count how often a save looks into them.
  let looked = 0;
  const counted = (entry) => new Proxy(entry, { ownKeys: (target) => (looked++, Reflect.ownKeys(target)) });
  server.imHistory = Array.from({ length: 3000 }, (_, n) => counted({ id: n, from: "Ada", fromNumber: 1001, to: "Bea", toNumber: 1002, text: `${n} ${"x".repeat(300)}`, at: n }));
  const chat = addGroupChat(server, { name: "Crew", members: ["Ada", "Bea"] });
  for (let n = 1; n <= 3000; n++) chat.messages.push(counted({ chat: chat.id, id: n, seq: n, kind: "message", from: "Ada", text: `hi ${n} ${"y".repeat(300)}`, at: n }));
  for (let n = 0; n < 500; n++) ada.offline.push(counted({ id: n, from: "Bea", text: `waiting ${n}`, at: n }));
  store.touch();
  store.save();
  const journal = path.join(data, "state.journal");
  const cases = [
    ["a status change", () => (ada.status = "away"), 0],
    ["one IM into the history", () => server.imHistory.push(counted({ id: 9000, from: "Bea", to: "Ada", text: "back", at: 9000 })), 32],
    ["one chat message", () => chat.messages.push(counted({ chat: chat.id, id: 9001, seq: 3001, kind: "message", from: "Bea", text: "hey", at: 9001 })), 32],
    ["the oldest waiting IMs read", () => (ada.offline = ada.offline.filter((m) => m.id >= 100)), 0],
  ];
  for (const [what, change, most] of cases) {
    looked = 0;
    const before = fs.statSync(journal).size;
    change();
    store.touch();
    store.save();
    assert.ok(looked <= most, `${what}: ${looked} history entries walked`);
    assert.ok(fs.statSync(journal).size - before < 20000, `${what}: ${fs.statSync(journal).size - before} bytes written`);
  }
  // Reports: each one adds about its own size to the journal, however many came before.
  const note = "z".repeat(800);
  for (let n = 0; n < 300; n++) {
    (server.reports ??= []).push({ by: "Ada", name: "Bea", reason: "spam", note, at: n });
    store.touch();
    store.save();
  }
  const perReport = fs.statSync(journal).size;
  assert.ok(perReport < 300 * 800 * 40, `300 reports of 800 bytes wrote ${perReport} bytes`);
  // All of it reads back as it was (statuses start online).
  store.flush();
  ada.status = "online";
  const back = new KindrellServer({});
  new ServerStore(back, data).load();
  assert.deepEqual(JSON.parse(snapshot(back)), JSON.parse(snapshot(server)));
});

// A server kept in `data` in this process, whose saves wait while `paused` is set.
async function heldServer(data) {
  const server = await startKindrellServer({ port: 0, capabilities: ["buddies", "im", "offline", "imHistory", "devices"] });
  server.store = new ServerStore(server, data, { log: () => {} });
  server.store.load();
  const schedule = server.store.schedule.bind(server.store);
  server.pauseSaves = () => (server.store.schedule = () => {});
  server.resumeSaves = () => ((server.store.schedule = schedule), server.store.save());
  return server;
}

test("an IM whose recipient's socket closes while its save is pending is kept for later, and the sender is told so", async () => {
  const server = await heldServer(folder());
  try {
    (await signUp(server.port, "Ada", "engines1")).close();
    (await signUp(server.port, "Bea", "engines2")).close();
    const signOn = async (name, password) => {
      const c = await connect(server.port);
      assert.ok((await c.request({ signOn: { name, password } })).welcome);
      return c;
    };
    const ada = await signOn("Ada", "engines1");
    const cases = [
      ["the recipient stays", null],
      ["the recipient's socket closes while the save is pending", "pending"],
      // Closed on her side as the frame goes out: the server has not read her close yet.
      ["the recipient's socket closes as the frame is written", "written"],
    ];
    for (const [what, closes] of cases) {
      const bea = await signOn("Bea", "engines2");
      server.pauseSaves();
      const since = server.received.length;
      const reply = ada.request({ im: { to: "Bea", text: what } });
      await server.waitFor((r) => r.name === "im", { since });
      if (closes === "pending") {
        bea.close();
        while ([...server.clients].some((c) => c.account?.name === "Bea")) await new Promise((resolve) => setTimeout(resolve, 5));
      } else if (closes === "written") bea.close();
      server.resumeSaves();
      const { sent } = await reply;
      const waiting = server.findAccount("Bea").offline.map((m) => m.text);
      if (closes) {
        assert.equal(sent.stored, true, what);
        assert.deepEqual(waiting, [what], `${what}: kept for later`);
        // ...and on disk before the answer (read from a copy: loading folds the journal in).
        const copy = copyAsKilled(server.store.folder);
        const back = new KindrellServer({});
        new ServerStore(back, copy, { log: () => {} }).load();
        assert.deepEqual(back.findAccount("Bea").offline.map((m) => m.text), [what]);
        const again = await connect(server.port);
        const offline = again.next("offlineMessages");
        await again.request({ signOn: { name: "Bea", password: "engines2" } });
        const { list } = (await offline).offlineMessages;
        assert.deepEqual(list.map((m) => m.text), [what]);
        await again.request({ ackOffline: { ids: list.map((m) => m.id) } });
        again.close();
      } else {
        assert.equal(sent.stored, false, what);
        assert.deepEqual(waiting, [], what);
        assert.equal((await bea.next("im")).im.text, what);
        bea.close();
      }
    }
    ada.close();
  } finally {
    await server.close();
  }
});

// File calls for a store whose writes fail while `disk.full` is set, as on a full disk.
function fillableDisk() {
  const refuse = () => {
    if (disk.full) throw Object.assign(new Error("ENOSPC: no space left on device, write"), { code: "ENOSPC" });
  };
  const disk = {
    ...fs,
    full: false,
    writeFileSync: (...args) => (refuse(), fs.writeFileSync(...args)),
    fsyncSync: (...args) => (refuse(), fs.fsyncSync(...args)),
  };
  return disk;
}

test("while the disk refuses writes, pings and reads are answered at once, a change made is held until saved and new ones are refused; nothing answered is lost", async () => {
  const data = folder();
  const disk = fillableDisk();
  const lines = [];
  const server = await startKindrellServer({ port: 0 });
  server.store = new ServerStore(server, data, { disk, log: (line) => lines.push(line) });
  server.store.load();
  try {
    (await signUp(server.port, "Carl", "offline1")).close();
    const ada = await signUp(server.port, "Ada", "engines1");
    disk.full = true;
    let held = null;
    const heldReply = ada.request({ im: { to: "Carl", text: "held" } }).then((reply) => (held = reply));
    await until(() => /could not save to .*state\.json: ENOSPC/.test(lines.join("\n")), "the failed save");
    const quick = async (message) => {
      const start = Date.now();
      const reply = await ada.request(message);
      assert.ok(Date.now() - start < 500, `${Object.keys(message)[0]} answered in ${Date.now() - start} ms`);
      return reply;
    };
    assert.ok((await quick({ ping: {} })).pong);
    assert.equal((await quick({ getStats: {} })).stats.current.accounts, 2);
    assert.ok((await quick({ getProfile: { name: "Carl" } })).profile?.info);
    const refused = { code: "cantSave", message: "The server can't save changes right now." };
    assert.deepEqual((await quick({ im: { to: "Carl", text: "refused" } })).error, refused);
    const newcomer = await connect(server.port);
    assert.deepEqual((await newcomer.request({ register: { name: "Dot", password: "newbie12", agreed: true } })).error, refused);
    newcomer.close();
    // A link that comes back signs on again, with what follows its welcome, while the disk is still full.
    const again = await connect(server.port);
    const list = again.next("buddies");
    const within = (promise) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("not answered"), 10000))]);
    assert.equal((await within(again.request({ signOn: { name: "Ada", password: "engines1" } }))).welcome?.name, "Ada");
    assert.deepEqual((await within(list)).buddies, { list: [] });
    assert.equal(disk.full, true);
    // What waits for the save is bounded: a socket whose frames would pass the bound is closed.
    const socket = [...server.clients].filter((c) => c.account?.name === "Ada").at(-1);
    const closed = new Promise((resolve) => socket.ws.once("close", resolve));
    server.heldLimit = server.held + 4096;
    for (let n = 0; n < 100; n++) server.push(socket, { notice: { text: "x".repeat(200) } });
    assert.ok(server.held <= server.heldLimit, `${server.held} bytes held`);
    await closed;
    assert.ok(server.held < 4096, `what it held is let go: ${server.held} bytes held`);
    server.heldLimit = 64 << 20;
    again.close();
    assert.equal(held, null, "the change made before the failure is not answered before it is kept");
    assert.ok(server.held < 4096, `${server.held} bytes held`);

    disk.full = false;
    assert.equal((await heldReply).sent?.stored, true);
    assert.match(lines.at(-1), /saved to .*state\.json again/);
    assert.equal((await ada.request({ im: { to: "Carl", text: "after" } })).sent?.stored, true);
    ada.close();
    const back = new KindrellServer({});
    new ServerStore(back, data, { log: () => {} }).load();
    assert.deepEqual(back.findAccount("Carl").offline.map((m) => m.text), ["held", "after"]);
    assert.equal(back.findAccount("Dot"), null);
  } finally {
    await server.close();
  }
});

test("while the disk refuses writes, what was held for a socket that closes is let go at once", async () => {
  const disk = fillableDisk();
  const server = await startKindrellServer({ port: 0 });
  server.store = new ServerStore(server, folder(), { disk, log: () => {} });
  server.store.load();
  try {
    (await signUp(server.port, "Carl", "offline1")).close();
    const ada = await signUp(server.port, "Ada", "engines1");
    disk.full = true;
    // A change that cannot be saved: what is sent after it waits.
    ada.send({ id: 99, im: { to: "Carl", text: "held" } });
    await until(() => server.store.failed, "the failed save");
    const socket = [...server.clients].find((c) => c.account?.name === "Ada");
    for (let n = 0; n < 100; n++) server.send(socket, { notice: { text: "x".repeat(1000) } });
    assert.ok(server.held >= 100_000, `${server.held} bytes held`);
    const gone = new Promise((resolve) => socket.ws.once("close", resolve));
    ada.ws.close();
    await gone;
    await new Promise((resolve) => setImmediate(resolve));
    assert.ok(server.held < 1000, `${server.held} bytes still held for a closed socket`);
  } finally {
    disk.full = false;
    await server.close();
  }
});

test("while the disk refuses writes, pushes that record no change go out at once, and what was held goes out once it is back", async () => {
  const disk = fillableDisk();
  const server = await startKindrellServer({ port: 0 });
  server.store = new ServerStore(server, folder(), { disk, log: () => {} });
  server.store.load();
  const within = (promise, what) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(`${what}: not in time`), 10000))]).then((got) => {
      assert.notEqual(typeof got, "string", got);
      return got;
    });
  try {
    (await signUp(server.port, "Carl", "offline1")).close();
    const ada = await signUp(server.port, "Ada", "engines1");
    const bea = await signUp(server.port, "Bea", "engines1");
    server.findAccount("Bea").buddies.push("Carl");
    disk.full = true;
    // A change that cannot be saved: what it sends waits.
    ada.send({ id: 99, im: { to: "Bea", text: "held" } });
    await until(() => server.store.failed, "the failed save");
    let since = bea.frames.length;
    const carl = await connect(server.port);
    assert.ok((await carl.request({ signOn: { name: "Carl", password: "offline1" } })).welcome);
    await within(bea.next("presence", (p) => p.buddy.name === "Carl" && p.buddy.status === "online", since), "Carl on");
    await within(bea.next("stats", (s) => s.current.online === 3, since), "three on");
    ada.send({ typing: { to: "Bea", isTyping: true } });
    await within(bea.next("typing", (t) => t.from === "Ada", since), "typing");
    since = bea.frames.length;
    carl.close();
    await within(bea.next("presence", (p) => p.buddy.name === "Carl" && p.buddy.status === "offline", since), "Carl off");
    await within(bea.next("stats", (s) => s.current.online === 2, since), "two on");
    assert.equal(bea.frames.some((f) => f.im), false, "the IM waits for its save");
    assert.ok(server.held < 4096, `${server.held} bytes held`);
    disk.full = false;
    assert.equal((await within(bea.next("im"), "the IM")).im.text, "held");
    ada.close();
    bea.close();
  } finally {
    disk.full = false;
    await server.close();
  }
});

test("a disk that refuses the acknowledgement of a frame of waiting IMs stops nothing: the rest of the inbox comes on the same link once it is back, each IM once", async () => {
  const data = folder();
  const disk = fillableDisk();
  const server = await startKindrellServer({ port: 0 });
  server.store = new ServerStore(server, data, { disk, log: () => {} });
  server.store.load();
  const owner = new Connection(server.socketURL);
  try {
    // Three buddies' worth of IMs of 4 KB: more than one frame.
    const senders = ["Sender 1", "Sender 2", "Sender 3"];
    server.addAccount("Flooded", "engines1", { buddies: senders });
    const sent = [];
    for (const name of senders) {
      const sender = await signUp(server.port, name, "engines1");
      const answers = await Promise.all(Array.from({ length: 100 }, (_, i) => sender.request({ im: { to: "Flooded", text: `${name} ${i} ${"x".repeat(3980)}` } })));
      assert.ok(answers.every((a) => a.sent?.stored === true), `${name}: ${JSON.stringify(answers.find((a) => a.sent?.stored !== true))}`);
      sent.push(...answers.map((a) => a.sent.id));
      sender.close();
    }

    // The owner's client acknowledges each frame as the app does, its answer and failure left
    // alone; the disk refuses writes from the first frame on, until that acknowledgement came.
    const got = [];
    let frames = 0;
    owner.addEventListener("message", async ({ detail: frame }) => {
      if (frame.name !== "offlineMessages") return;
      const ids = frame.body.list.map((m) => m.id);
      got.push(...ids);
      if (frames++ === 0) {
        disk.full = true;
        server.findAccount("Sender 1").info = "changed while the disk is full";
        server.touch();
        await until(() => server.store.failed, "the failed save");
      }
      owner.request({ ackOffline: { ids } }).catch(() => {});
    });
    const since = server.received.length;
    await owner.signOn({ name: "Flooded", password: "engines1" });
    const socket = owner.socket;
    await server.waitFor((f) => f.name === "ackOffline" && f.account === "Flooded", { since, timeout: 30000 });
    assert.equal(server.store.failed, true);
    const firstFrame = got.length;
    assert.ok(firstFrame < sent.length, `${firstFrame} IMs in the first frame`);
    disk.full = false;

    await until(() => got.length >= sent.length, `the rest of the inbox (${got.length} of ${sent.length} came)`);
    assert.deepEqual(got, sent, "every IM once, in order");
    assert.ok(frames > 2, `${frames} frames`);
    assert.equal(owner.state, "signedOn");
    assert.equal(owner.socket, socket, "on the link it signed on with");
    await until(() => server.findAccount("Flooded").offline.length === 0, "the inbox emptied");
    await server.kept();
    const back = new KindrellServer({});
    new ServerStore(back, data, { log: () => {} }).load();
    assert.deepEqual(back.findAccount("Flooded").offline, [], "nothing left to come again");
  } finally {
    owner.stop();
    disk.full = false;
    await server.close();
  }
});

test("what waits for a save is let go in time linear in its length, and what will never be wanted is not kept", () => {
  const server = new KindrellServer({});
  const store = new ServerStore(server, folder(), { log: () => {} });
  store.load();
  server.store = store;
  server.touch();
  const N = 300000;
  let ran = 0;
  const entries = Array.from({ length: N }, () => store.afterSave(() => (ran += 1)));
  // Two of three are for sockets that closed.
  for (let i = 0; i < N; i++) if (i % 3) store.drop(entries[i]);
  assert.ok(store.waiting.length < N / 2, `${store.waiting.length} entries kept`);
  const start = performance.now();
  assert.equal(store.save(), true);
  const took = performance.now() - start;
  assert.equal(ran, N / 3);
  assert.equal(store.waiting.length, 0);
  assert.ok(took < 2000, `${N / 3} entries let go in ${took.toFixed(0)} ms`);
});

test("a state that can't be written whole leaves changes going to the journal, folded in once it can be; both read back in pieces", async () => {
  const data = folder();
  const lines = [];
  // File calls that refuse to write the state file whole while `disk.whole` is false, as when
  // it is longer than the engine's longest string.
  const disk = { ...fs, whole: true };
  disk.openSync = (file, ...rest) => {
    if (!disk.whole && String(file).startsWith(path.join(data, "state.json."))) throw new RangeError("Invalid string length");
    return fs.openSync(file, ...rest);
  };
  const server = new KindrellServer({});
  const store = new ServerStore(server, data, { disk, log: (line) => lines.push(line) });
  store.load();
  const ada = server.addAccount("Ada", "engines1");
  store.touch();
  assert.equal(store.save(), true);
  const journal = path.join(data, "state.journal");
  // Read back as a server started now would, with anything past 4 KB read in pieces.
  const readBack = () => {
    const copy = copyAsKilled(data);
    const back = new KindrellServer({});
    assert.equal(new ServerStore(back, copy, { log: () => {}, pieceBytes: 4096 }).load(), true);
    return back.findAccount("Ada")?.info;
  };
  // Each change writes Ada's record again: the journal soon outgrows the state file.
  const change = (i) => {
    ada.info = `${i} ${"x".repeat(1 << 20)}`;
    store.touch();
    assert.equal(store.save(), true, `save ${i}`);
  };
  disk.whole = false;
  let i = 0;
  while (!lines.length && i < 40) change(i++);
  assert.match(lines[0], /could not write .*state\.json whole \(Invalid string length\); changes go on to .*state\.journal/);
  for (const end = i + 8; i < end; ) change(i++);
  assert.equal(store.failed, false);
  assert.equal(lines.length, 1, lines.join("\n"));
  assert.ok(fs.statSync(journal).size > 4 << 20, "the changes are in the journal");
  assert.ok(readBack().startsWith(`${i - 1} `));
  disk.whole = true;
  const start = i;
  // A fold goes on across turns of the event loop: each is waited for.
  while (fs.statSync(journal).size > 0 && i < start + 40) {
    change(i++);
    await store.folding?.done;
  }
  assert.equal(fs.statSync(journal).size, 0, "folded in once the state could be written");
  assert.ok(readBack().startsWith(`${i - 1} `));
});

test("started on a full disk with a journal to fold in, the server says so in one line, keeps both files as they are and folds them in once it can", async () => {
  const data = folder();
  const first = new KindrellServer({});
  const store = new ServerStore(first, data);
  store.load();
  first.addAccount("Ada", "engines1");
  store.touch();
  store.save();
  first.findAccount("Ada").offline.push({ id: 1, from: "Bea", text: "kept", at: 1 });
  store.touch();
  store.save();
  store.closeJournal();
  const files = () => Object.fromEntries(fs.readdirSync(data).sort().map((f) => [f, fs.readFileSync(path.join(data, f), "utf8")]));
  const before = files();
  assert.ok(before["state.journal"].length > 0);

  const disk = fillableDisk();
  disk.full = true;
  const lines = [];
  const server = new KindrellServer({});
  const again = new ServerStore(server, data, { disk, log: (line) => lines.push(line) });
  assert.equal(again.load(), true);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /could not save to .*state\.json: ENOSPC: no space left on device, write; .*state\.json and .*state\.journal stay as they are/);
  assert.deepEqual(files(), before);
  assert.deepEqual(server.findAccount("Ada").offline.map((m) => m.text), ["kept"]);
  assert.equal(again.failed, true);
  disk.full = false;
  // It tries again by itself.
  await until(() => !again.failed, "a save once the disk takes it");
  assert.equal(fs.statSync(path.join(data, "state.journal")).size, 0, "folded in once the disk took it");
  again.flush();
});

test("a journal line that cannot be read costs nothing after it: later lines are read, and the journal is kept aside with a message", async () => {
  // A state file, then 22 journal lines, each one IM kept for Ada; `more` adds lines after them.
  const journalOf = (data, more = () => {}) => {
    const server = new KindrellServer({});
    const store = new ServerStore(server, data);
    store.load();
    const ada = server.addAccount("Ada", "engines1");
    store.touch();
    store.save();
    for (let n = 1; n <= 22; n++) {
      ada.offline.push({ id: n, from: "Bea", text: `kept ${n}`, at: n });
      store.touch();
      store.save();
    }
    more(server, store);
    store.closeJournal();
    return fs.readFileSync(path.join(data, "state.journal"), "utf8").split("\n");
  };
  const cases = [
    // [what, lines of the journal -> damaged lines, more, IMs back, whether it is kept aside and said]
    ["garbage in place of line 11 of 22", (lines) => ((lines[10] = "#!garbage{"), lines), undefined, 22, /line 11 that could not be read; the 21 readable lines around it were read/],
    ["line 11 cut short in the middle", (lines) => ((lines[10] = lines[10].slice(0, 30)), lines), undefined, 22, /line 11 that could not be read/],
    ["the last line cut short", (lines) => ((lines[21] = lines[21].slice(0, 30)), lines.slice(0, 22)), undefined, 21, null],
    [
      "a damaged line whose account a later line names",
      (lines) => ((lines[22] = "garbage"), lines),
      (server, store) => {
        server.addAccount("Bea", "engines2");
        store.touch();
        store.save();
        addGroupChat(server, { name: "Crew", members: ["Ada", "Bea"] });
        store.touch();
        store.save();
      },
      22,
      /line 23 that could not be read; the lines after it were left out \(it names account 1002, which it does not hold\), and 22 before it were read/,
    ],
  ];
  for (const [what, damage, more, back, said] of cases) {
    const data = folder();
    const text = damage(journalOf(data, more)).join("\n");
    fs.writeFileSync(path.join(data, "state.journal"), text);
    const lines = [];
    const server = new KindrellServer({});
    const store = new ServerStore(server, data, { log: (line) => lines.push(line) });
    assert.equal(store.load(), true, what);
    assert.deepEqual(server.findAccount("Ada").offline.map((m) => m.id), [...Array(back).keys()].map((n) => n + 1), what);
    const aside = fs.readdirSync(data).filter((f) => f.startsWith("state.journal.damaged-"));
    if (said) {
      assert.equal(lines.length, 1, what);
      assert.match(lines[0], said, what);
      assert.equal(aside.length, 1, what);
      assert.ok(lines[0].endsWith(`kept as ${path.join(data, aside[0])}.`), what);
      assert.equal(fs.readFileSync(path.join(data, aside[0]), "utf8"), text, `${what}: kept as it was`);
    } else {
      assert.deepEqual([lines, aside], [[], []], what);
    }
    assert.equal(fs.statSync(path.join(data, "state.journal")).size, 0, `${what}: folded in`);
    store.flush();
  }
});

test("a journal line that reads but does not fit what comes before it is damage: what came before is kept, it and what follows are left out, and the journal is kept aside", async () => {
  // A state file with Ada, Bea and Cy and a chat of Ada and Bea; then lines 1-3 an IM for Ada
  // each, line 4 the change of the case, lines 5-6 an IM each. Returns the journal's lines, each
  // a record, and the state as of line 3.
  const journalOf = (data, change) => {
    const server = new KindrellServer({});
    const store = new ServerStore(server, data);
    store.load();
    const ada = server.addAccount("Ada", "engines1");
    server.addAccount("Bea", "engines2");
    server.addAccount("Cy", "engines3");
    addGroupChat(server, { name: "Crew", members: ["Ada", "Bea"] });
    store.touch();
    store.save();
    let before = null;
    for (let n = 1; n <= 6; n++) {
      if (n === 4) change(server);
      else ada.offline.push({ id: n, from: "Bea", text: `kept ${n}`, at: n });
      store.touch();
      store.save();
      if (n === 3) before = JSON.parse(snapshot(server));
    }
    store.closeJournal();
    const lines = fs.readFileSync(path.join(data, "state.journal"), "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    assert.equal(lines.length, 6);
    return { lines, before };
  };
  const im = (server) => server.findAccount("Ada").offline.push({ id: 4, from: "Bea", text: "kept 4", at: 4 });
  // Text changed within one section of a line, which stays valid JSON.
  const retext = (from, to) => (line) => {
    const [key] = Object.entries(line.set).find(([, text]) => text.includes(from));
    line.set[key] = line.set[key].replace(from, to);
  };
  const rekey = (from, to) => (line) => {
    line.set[to] = line.set[from];
    delete line.set[from];
  };
  const cases = [
    // [what, line 4's change, its damage, what is said of it]
    ["a chat naming an account that is not there", (s) => addGroupChat(s, { name: "Pair", members: ["Ada", "Bea"] }), retext('"v":1002', '"v":1051'), /it names account 1051, which it does not hold/],
    ["a deletion of an account that is not there", (s) => s.accounts.delete("cy"), (line) => (line.gone = line.gone.map((k) => k.replace("1003", "1013"))), /it removes accounts\/1013, which it does not hold/],
    ["a read IM's acknowledgement numbered as a line already held", (s) => (s.findAccount("Ada").offline = []), (line) => (line.at -= 3), /it is numbered \d+ where \d+ comes next/],
    ["a line with a field of another name", im, (line) => ((line.gonf = line.gone), delete line.gone), /it has the fields at, set, gonf/],
    ["a section of a kind it does not know", im, rekey("offline/1001/0", "ofline/1001/0"), /its ofline\/1001\/0 is a section it does not know/],
    ["waiting IMs for an account that is not there", im, rekey("offline/1001/0", "offline/1009/0"), /kept for accounts\/1009, which it does not hold/],
    ["a sign-up under a name another account holds", (s) => s.addAccount("Dot", "engines4"), retext('"name":"Dot"', '"name":"ada"'), /it gives account 1004 the name of another/],
    ["an IM placed past the end of the list", im, rekey("offline/1001/0", "offline/1001/@40"), /offline\/1001 has nothing from 3 to 40/],
    ["the deletion of an account a chat still names", im, (line) => line.gone.push("accounts/1002"), /it names account 1002, which it does not hold/],
  ];
  for (const [what, change, damage, said] of cases) {
    const data = folder();
    const { lines, before } = journalOf(data, change);
    damage(lines[3]);
    const text = `${lines.map((line) => JSON.stringify(line)).join("\n")}\n`;
    fs.writeFileSync(path.join(data, "state.journal"), text);
    const log = [];
    const server = new KindrellServer({});
    const store = new ServerStore(server, data, { log: (line) => log.push(line) });
    assert.equal(store.load(), true, what);
    assert.deepEqual(JSON.parse(snapshot(server)), before, `${what}: the state as of line 3`);
    assert.equal(log.length, 1, `${what}: ${log.join("\n")}`);
    assert.match(log[0], /line 4 that does not fit what comes before it \(/, what);
    assert.match(log[0], said, what);
    assert.match(log[0], /it and the lines after it were left out, and the 3 before it were read/, what);
    const aside = fs.readdirSync(data).filter((f) => f.startsWith("state.journal.damaged-"));
    assert.equal(aside.length, 1, what);
    assert.equal(fs.readFileSync(path.join(data, aside[0]), "utf8"), text, `${what}: kept as it was`);
    assert.equal(fs.statSync(path.join(data, "state.journal")).size, 0, `${what}: folded in`);
    store.flush();
    // What was kept is kept from now on.
    const again = new KindrellServer({});
    new ServerStore(again, data, { log: () => assert.fail("read again whole") }).load();
    assert.deepEqual(JSON.parse(snapshot(again)), before, `${what}: read again`);
  }
});

test("a note of a problem costs about its own size to save, the list of them full or not", () => {
  const data = folder();
  const server = new KindrellServer({});
  const store = new ServerStore(server, data);
  store.load();
  const client = { account: server.addAccount("Ada", "engines1") };
  store.touch();
  store.save();
  const journal = path.join(data, "state.journal");
  const text = "n".repeat(1000);
  let most = 0;
  for (let n = 0; n < 600; n++) {
    const size = fs.statSync(journal).size;
    PROP_HANDLERS.noteProblem.call(server, client, { kind: "crash", text: `${n} ${text}` });
    store.touch();
    store.save();
    most = Math.max(most, fs.statSync(journal).size - size);
  }
  assert.equal(server.problems.length, 500);
  assert.ok(most < 2 * text.length, `a note of ${text.length} bytes wrote up to ${most}`);
  const back = new KindrellServer({});
  new ServerStore(back, data).load();
  assert.deepEqual(back.problems.map((p) => p.text.split(" ")[0]), [...Array(500).keys()].map((n) => String(n + 100)));
  assert.deepEqual(JSON.parse(snapshot(back)), JSON.parse(snapshot(server)));
});

test("a fold goes on across turns of the event loop: changes saved meanwhile are answered at once, and a kill at any moment leaves what was answered", async () => {
  const data = folder();
  const log = [];
  // File calls that refuse to put a new journal in place while `refuse` is set.
  const disk = { ...fs, refuse: false };
  disk.renameSync = (from, to) => {
    if (disk.refuse && to.endsWith("state.journal")) throw Object.assign(new Error("ENOSPC: no space left on device, rename"), { code: "ENOSPC" });
    return fs.renameSync(from, to);
  };
  const server = new KindrellServer({});
  const store = new ServerStore(server, data, { disk, log: (line) => log.push(line) });
  store.load();
  const client = { account: server.addAccount("Ada", "engines1") };
  const ada = client.account;
  server.addAccount("Bea", "engines2");
  // A state file of a few megabytes: written in more than one slice.
  server.imHistory = Array.from({ length: 5000 }, (_, n) => ({ id: n, from: "Ada", to: "Bea", text: `${n} ${"x".repeat(400)}`, at: n }));
  server.problems = Array.from({ length: 500 }, (_, n) => ({ from: "Ada", kind: "old", text: `${n}` }));
  store.touch();
  store.save();
  // Copies of the folder as a kill would leave it, each with the state answered by then.
  const kills = [];
  const kill = () => {
    const copy = copyAsKilled(data);
    kills.push([copy, JSON.parse(snapshot(server))]);
  };
  let turn = 0;
  for (const refuse of [false, true]) {
    disk.refuse = refuse;
    let ended = false;
    const folded = store.fold().then(() => (ended = true));
    let turns = 0;
    while (!ended) {
      // Something of each kind a save writes: a record, a list added to, one that loses its head, one replaced.
      ada.info = `turn ${++turn}`;
      server.imHistory.push({ id: 10000 + turn, from: "Bea", to: "Ada", text: `during ${turn}`, at: 10000 + turn });
      PROP_HANDLERS.noteProblem.call(server, client, { kind: "crash", text: `during ${turn}` });
      ada.offline = [{ id: turn, from: "Bea", text: `only ${turn}`, at: turn }];
      store.touch();
      let answered = false;
      store.afterSave(() => (answered = true));
      store.save();
      assert.ok(answered, "answered once its line is written");
      kill();
      turns += 1;
      await new Promise((resolve) => setImmediate(resolve));
    }
    await folded;
    assert.ok(turns > 2, `${turns} turns of the event loop went by during the fold`);
    kill();
  }
  // The second fold wrote the state file but could not put its new journal in place: said, and
  // the old journal goes on.
  assert.equal(log.length, 1, log.join("\n"));
  assert.match(log[0], /could not write .*state\.json whole \(ENOSPC: no space left on device, rename\); changes go on to .*state\.journal/);
  for (const [copy, state] of kills) {
    const back = new KindrellServer({});
    const lines = [];
    assert.equal(new ServerStore(back, copy, { log: (line) => lines.push(line) }).load(), true);
    assert.deepEqual(lines, []);
    assert.deepEqual(JSON.parse(snapshot(back)), state);
    fs.rmSync(copy, { recursive: true });
  }
});

// File calls that name each step a fold takes (the call, what it acts on, and how many times it
// has done so) while `disk.steps` is a list, and fail the one `disk.fail` names (or each it holds
// for) as a sick disk or a full descriptor table would: an open with EMFILE, any other call with
// EIO (a close still lets its descriptor go). A save's own writes to the journal are not steps.
// `disk.during` runs while each sync is off the event loop, as the frames that come in meanwhile
// would.
function steppedDisk(data) {
  const names = new Map(); // a file's name in `data` -> what it is
  const fds = new Map(); // a descriptor -> what it was opened for
  const disk = { ...fs, steps: null, counts: new Map(), fail: null, failed: null, during: () => {} };
  const nameOf = (file) => {
    const name = path.relative(data, String(file));
    return name === "" ? "the folder" : (names.get(name) ?? name);
  };
  const fails = (call, target) => {
    if (!disk.steps) return false;
    const label = `${call} ${target}`;
    const n = (disk.counts.get(label) ?? 0) + 1;
    disk.counts.set(label, n);
    const step = `${label} #${n}`;
    disk.steps.push(step);
    if (typeof disk.fail === "function" ? !disk.fail(step) : step !== disk.fail) return false;
    disk.failed = step;
    return true;
  };
  const failure = (call) =>
    call === "open"
      ? Object.assign(new Error("EMFILE: too many open files, open"), { code: "EMFILE" })
      : Object.assign(new Error(`EIO: i/o error, ${call}`), { code: "EIO" });
  disk.openSync = (file, flags, mode) => {
    const name = path.relative(data, String(file));
    if (name.endsWith(".tmp") && !names.has(name)) names.set(name, flags === "w" ? "new state file" : "new journal");
    const target = nameOf(file);
    if (fails("openSync", target)) throw failure("open");
    const fd = fs.openSync(file, flags, mode);
    fds.set(fd, target);
    return fd;
  };
  disk.closeSync = (fd) => {
    const failed = fails("closeSync", fds.get(fd));
    fds.delete(fd);
    fs.closeSync(fd);
    if (failed) throw failure("close");
  };
  for (const call of ["writeFileSync", "fsyncSync", "fdatasyncSync", "ftruncateSync"]) {
    disk[call] = (fd, ...rest) => {
      const saving = typeof fd === "number" && fds.get(fd) === "state.journal" && call !== "fsyncSync";
      if (typeof fd === "number" && !saving && fails(call, fds.get(fd))) throw failure(call.replace(/Sync$/, ""));
      return fs[call](fd, ...rest);
    };
  }
  for (const call of ["fsync", "fdatasync"]) {
    disk[call] = (fd, callback) => {
      const done = (error) => (disk.during(), callback(error));
      if (fails(call, fds.get(fd))) setImmediate(done, failure(call));
      else fs[call](fd, done);
    };
  }
  disk.linkSync = (from, to) => {
    names.set(path.relative(data, String(to)), `second name of ${nameOf(from)}`);
    if (fails("linkSync", nameOf(from))) throw failure("link");
    return fs.linkSync(from, to);
  };
  disk.renameSync = (from, to) => {
    if (fails("renameSync", `${nameOf(from)} to ${nameOf(to)}`)) throw failure("rename");
    return fs.renameSync(from, to);
  };
  disk.unlink = (file, callback) => {
    if (fails("unlink", nameOf(file))) setImmediate(callback, failure("unlink"));
    else fs.unlink(file, callback);
  };
  return disk;
}

test("a fold that fails at any one of its file calls leaves every change answered, before it and after it, where the next start reads it", async () => {
  // A state file of a little over 8 MB, its history's: written in slices, synced once on the way.
  const before = new KindrellServer({});
  before.addAccount("Ada", "engines1");
  before.imHistory = Array.from({ length: 10 }, (_, n) => ({ id: n, from: "Ada", to: "Bea", text: `${n} ${"x".repeat(860_000)}`, at: n }));
  const stateFile = snapshot(before);
  // One fold, failed at `fail` (none: each step it takes is named), then changes after it, and
  // the folder as a kill would leave it read back; then a fold that goes through, and again.
  // `held`: `fail` goes on failing after the fold, until a change made then is seen held.
  const run = async (fail, held = false) => {
    const what = held || fail;
    const data = folder();
    fs.writeFileSync(path.join(data, "state.json"), stateFile);
    const disk = steppedDisk(data);
    const log = [];
    const server = new KindrellServer({});
    const store = new ServerStore(server, data, { disk, log: (line) => log.push(line) });
    store.load();
    const ada = server.findAccount("Ada");
    let made = 0;
    let answered = 0;
    // A change: an IM kept for Ada and her profile, each numbered.
    const change = () => {
      const n = ++made;
      ada.offline.push({ id: n, from: "Bea", text: `kept ${n}`, at: n });
      ada.info = `change ${n}`;
      store.touch();
      store.afterSave(() => (answered = n));
      store.save();
    };
    const killed = (when) => {
      // Temporaries, and second names on their way out, are cleared unread at a start.
      const copy = folder();
      for (const name of fs.readdirSync(data)) if (!name.endsWith(".tmp")) fs.copyFileSync(path.join(data, name), path.join(copy, name));
      const back = new KindrellServer({});
      const lines = [];
      assert.equal(new ServerStore(back, copy, { log: (line) => lines.push(line) }).load(), true, `${what} ${when}`);
      fs.rmSync(copy, { recursive: true });
      assert.deepEqual(lines, [], `${what} ${when}`);
      const ids = back.findAccount("Ada").offline.map((m) => m.id);
      assert.ok(ids.length >= answered, `${what} ${when}: ${answered} changes answered, ${ids.length} read back`);
      assert.deepEqual(ids, [...Array(ids.length).keys()].map((n) => n + 1), `${what} ${when}: in order, none twice`);
      assert.equal(back.findAccount("Ada").info, `change ${ids.length}`, `${what} ${when}`);
      assert.equal(back.imHistory.length, before.imHistory.length, `${what} ${when}`);
    };
    change();
    change();
    disk.during = change;
    disk.fail = fail;
    disk.steps = [];
    await store.fold();
    if (held) {
      change();
      assert.ok(answered < made && store.failed, `${held}: not answered while it fails`);
      disk.fail = null;
      await until(() => answered === made, `${held}: answered once it does not`);
    }
    const steps = disk.steps;
    disk.steps = null;
    if (typeof fail === "string") assert.equal(disk.failed, fail, "the step was taken, and failed");
    for (let n = 0; n < 3; n++) change();
    assert.equal(answered, made, `${what}: every change after the fold is answered`);
    killed("after the fold");
    // Nothing it made is left beside the two files, but a second name whose removal failed (the
    // next start clears that).
    if (!String(what).startsWith("unlink")) {
      await until(() => fs.readdirSync(data).length === 2, `${what}: only the state file and journal left`);
      assert.deepEqual(fs.readdirSync(data).sort(), ["state.journal", "state.json"], what);
    }
    await store.fold();
    change();
    assert.equal(answered, made, what);
    assert.equal(store.folding, null, what);
    killed("after a second fold");
    assert.ok(log.length <= (held ? 2 : 1), `${what}: ${log.join("\n")}`);
    store.closeJournal();
    fs.rmSync(data, { recursive: true });
    return steps;
  };
  const steps = await run(null);
  // Every step of the fold, its slices of the state file but the first two alike.
  const table = steps.filter((step) => !/^writeFileSync new state file #([3-9]|\d\d)/.test(step));
  for (const needed of ["fdatasync new state file #1", "renameSync new state file to state.json #1", "fsync the folder #1", "writeFileSync new journal #4", "renameSync new journal to state.journal #1", "fsyncSync the folder #1"]) {
    assert.ok(table.includes(needed), `${needed} in ${table.join(", ")}`);
  }
  // Each step tried, and what went wrong at each said together.
  const wrong = [];
  for (const step of table) await run(step).catch((error) => wrong.push(error.message));
  assert.deepEqual(wrong, []);
  // A crash could bring the old journal back in place of the new one until the folder is synced:
  // what comes after waits for that.
  await run((step) => step.startsWith("fsyncSync the folder"), "a folder that can't be synced once the new journal is in place");
});
