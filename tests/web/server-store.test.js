// The local Kindrell server run by hand, as scripts/run runs it, keeps what it is told in its
// data folder: across a stop, across a kill at any moment of a save, and past a damaged file.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { connect } from "./bare-client.js";
import { startServer } from "./run-server.js";
import { KindrellServer, startKindrellServer } from "../peers/kindrell-server.js";
import { restore, snapshot } from "../peers/server-store.js";

const folder = () => fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-store-"));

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
    assert.deepEqual(fs.readdirSync(data).filter((f) => f !== "state.json"), [], `round ${round}: nothing set aside or left over`);
    server.kill("SIGTERM");
    await server.exited;
    assert.equal(server.stderrText, "", `round ${round}`);
  }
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
