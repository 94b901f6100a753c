// The local server's paired apps over real sockets: tickets work once, for their own app and in
// time; only the one challenged can answer, and only while the challenge waits.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { Connection } from "/app/connection";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { redeemTicket, startParlor } from "../peers/handlers-apps.js";

globalThis.WebSocket ??= WebSocket;

const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "challenges"] });
const parlor = await startParlor(server);
server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
const open = [];
after(async () => {
  for (const connection of open) connection.signOff();
  await parlor.close();
  await server.close();
});

async function signOn(name, password) {
  const connection = new Connection(server.socketURL);
  connection.frames = [];
  connection.addEventListener("message", (e) => connection.frames.push(e.detail));
  open.push(connection);
  const welcome = await connection.signOn({ name, password });
  return { connection, welcome };
}

const pushes = (connection, name) => connection.frames.filter((f) => f.name === name && f.re == null).map((f) => f.body);

test("a ticket signs in once, only its own app, only in time", async () => {
  const { connection, welcome } = await signOn("Alice", "password1");
  assert.deepEqual(welcome.apps.map((a) => [a.id, a.url]), [["parlor", parlor.url]]);
  const ticket = async (app = "parlor") => (await connection.request({ getTicket: { app } })).body;
  const { token } = await ticket();
  assert.equal(redeemTicket(server, token, "other"), null, "another app's server");
  assert.equal(redeemTicket(server, token, "parlor"), null, "a ticket tried once is spent");
  const fresh = (await ticket()).token;
  assert.notEqual(fresh, token);
  assert.equal(redeemTicket(server, fresh, "parlor").name, "Alice");
  assert.equal(redeemTicket(server, fresh, "parlor"), null);
  const late = (await ticket()).token;
  server.appsState.tickets.get(late).expiresAt = Date.now() - 1;
  assert.equal(redeemTicket(server, late, "parlor"), null);
  assert.deepEqual(await ticket("nope"), { code: "noSuchApp", message: "That app isn't paired with this server." });
});

test("only the one challenged answers, once; rated only where the game can be", async () => {
  const alice = (await signOn("Alice", "password1")).connection;
  const bobby = (await signOn("Bobby", "password2")).connection;
  const refused = await alice.request({ challenge: { to: "Bobby", app: "parlor", game: "gofish", rated: true } });
  assert.deepEqual(refused.body, { code: "notRated", message: "Go Fish can't be played rated." });
  const sent = await alice.request({ challenge: { to: "Bobby", app: "parlor", game: "chess" } });
  assert.equal(sent.name, "challengeSent");
  const id = sent.body.id;
  // The challenger can't accept for the one challenged.
  alice.send({ answerChallenge: { id, accept: true } });
  await alice.request({ ping: {} });
  assert.deepEqual(pushes(alice, "challengeUpdate"), []);
  bobby.send({ answerChallenge: { id, accept: false } });
  bobby.send({ answerChallenge: { id, accept: true } });
  await bobby.request({ ping: {} });
  await alice.request({ ping: {} });
  assert.deepEqual(pushes(alice, "challengeUpdate"), [{ id, state: "declined" }]);
  assert.deepEqual(pushes(bobby, "challengeUpdate"), [{ id, state: "declined" }]);
});
