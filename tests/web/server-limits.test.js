// The local Kindrell server against sockets that send much, send wrong shapes, or guess
// passwords: its memory stays bounded, every wrong shape gets a plain refusal, and guessing
// neither gets far nor holds up anyone else's sign-on.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import v8 from "node:v8";
import vm from "node:vm";
import WebSocket from "ws";
import { connect } from "./bare-client.js";
import { Connection } from "/app/connection";
import { WAITING_FRAME_BYTES, WAITING_FROM_STRANGERS, WAITING_PER_PERSON, WAITING_PER_SENDER, startKindrellServer } from "../peers/kindrell-server.js";
import { accountPages, newRecoveryCode } from "../peers/handlers-recovery.js";
import { ACCOUNT_BUDGET, SIGN_UP_BUDGET, SIGN_UP_DRAIN_MS, SOURCE_BUDGET } from "../peers/password-checks.js";

v8.setFlagsFromString("--expose-gc");
const gc = vm.runInNewContext("gc");
globalThis.WebSocket ??= WebSocket;

const servers = [];
after(() => Promise.all(servers.map((s) => s.close())));
async function serve(options = {}) {
  const server = await startKindrellServer({ port: 0, ...options });
  servers.push(server);
  return server;
}

// What the process holds once the garbage is gone: the heap and the buffers beside it.
function held() {
  gc();
  gc();
  const { heapUsed, external } = process.memoryUsage();
  return heapUsed + external;
}

// Waits until `check()` holds, polling, for a generous while.
async function until(check, what) {
  for (const end = Date.now() + 30000; !check(); await new Promise((resolve) => setTimeout(resolve, 5))) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
  }
}

const MB = 1 << 20;

test("a socket sending large frames, signed on or not, leaves memory where it was; a frame past the limit closes it with 1009", async () => {
  const server = await serve();
  const pad = "x".repeat(900 * 1024);
  const stranger = await connect(server.port);
  const member = await connect(server.port);
  assert.ok((await member.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
  // A few to warm up, then the count.
  for (let i = 0; i < 20; i++) assert.ok((await stranger.request({ ping: { padding: pad } })).pong);
  const before = held();
  const FRAMES = 400;
  // Pings, and other messages with and without an answer, from sockets signed on and not, each
  // handled before the next is sent.
  const names = ["ping", "getStats", "getProfile", "setStatus"];
  for (let i = 0; i < FRAMES; i++) {
    const c = i % 2 ? stranger : member;
    const name = names[(i >> 1) % names.length];
    if (name === "setStatus") c.send({ setStatus: { padding: pad } });
    else assert.ok(await c.request({ [name]: { padding: pad } }), `frame ${i} (${name}) answered`);
  }
  assert.ok((await member.request({ ping: {} })).pong);
  const grown = held() - before;
  assert.ok(grown < 100 * MB, `held ${(grown / MB).toFixed(1)} MB more after ${FRAMES} frames of 900 KB`);

  // Past the largest frame the server takes: the standard close for a message too big.
  const big = new WebSocket(server.socketURL);
  await new Promise((resolve) => big.once("open", resolve));
  const closed = new Promise((resolve) => big.once("close", resolve));
  big.send(`{"id":1,"ping":{"padding":"${"x".repeat(1100 * 1024)}"}}`);
  assert.equal(await closed, 1009);
  stranger.close();
  member.close();
});

test("a socket that sends more than may wait behind its sign-on is closed", async () => {
  const server = await serve();
  server.addAccount("Ada", "engines1");
  // A password check that never ends holds every frame after it back.
  server.checkPassword = () => new Promise(() => {});
  const c = await connect(server.port);
  c.send({ signOn: { name: "Ada", password: "engines1" } });
  const closed = new Promise((resolve) => c.ws.once("close", resolve));
  const pad = "x".repeat(900 * 1024);
  for (let i = 0; i < 8 && c.ws.readyState === WebSocket.OPEN; i++) c.send({ ping: { padding: pad } });
  const timer = new Promise((resolve) => setTimeout(resolve, 10000, "still open").unref());
  assert.notEqual(await Promise.race([closed, timer]), "still open");
  assert.equal(server.backlogged, 0);
});

test("a socket that reads none of its answers is closed before they fill the server's memory", async () => {
  const server = await serve();
  const c = await connect(server.port);
  assert.ok((await c.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
  assert.ok((await c.request({ setProfile: { about: "x".repeat(1000) } })));
  const closed = new Promise((resolve) => c.ws.once("close", resolve));
  c.ws.pause();
  let sent = 0;
  // Each answer is over a kilobyte; the socket's own buffers take a few megabytes.
  for (; sent < 100_000 && c.ws.readyState === WebSocket.OPEN; sent++) {
    c.ws.send(`{"id":${sent + 100},"getProfile":{"name":"Ada"}}`);
    if (sent % 500 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  c.ws.resume();
  const timer = new Promise((resolve) => setTimeout(resolve, 10000, "still open").unref());
  assert.notEqual(await Promise.race([closed, timer]), "still open", `after ${sent} requests`);
});

test("the server run by hand keeps nothing of the frames it has answered", async () => {
  const server = await serve({ record: false });
  const c = await connect(server.port);
  assert.ok((await c.request({ ping: { padding: "x".repeat(1000) } })).pong);
  assert.deepEqual(server.received, []);
  c.close();
});

test("the server run by hand answers --help with how to run it, and a wrong argument with where to look", () => {
  const script = fileURLToPath(new URL("../peers/kindrell-server.js", import.meta.url));
  // [arguments, exit status, stdout, stderr]
  const cases = [
    [["--help"], 0, /^Usage: node tests\/peers\/kindrell-server\.js \[--port PORT\] \[--data DIR \| --memory\]\n[^]*--memory/, /^$/],
    [["--memory", "--bogus"], 2, /^$/, /^kindrell-server: unknown argument --bogus \(--help shows the arguments\)\n$/],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const run = spawnSync(process.execPath, [script, ...args], { encoding: "utf8", timeout: 60000 });
    assert.equal(run.status, status, `${args}: ${run.stderr}`);
    assert.match(run.stdout, stdout, args.join(" "));
    assert.match(run.stderr, stderr, args.join(" "));
  }
});

// Values of the wrong shape, each given as the body and put in every field any handler reads (the
// long ones kept short enough for a frame of a hundred fields).
const WRONG = [
  { toString: 1 },
  [{ toString: 1 }],
  { toString: { toString: 1 } },
  null,
  true,
  -1,
  1.5,
  1e308,
  "",
  "x".repeat(8000),
  [1, "a", null],
  Array(1000).fill("a"),
  { length: 1e9 },
  {},
];

test("every message answers a frame of the wrong shape with a refusal, never a failure of its own", async () => {
  const server = await serve({ capabilities: ["im", "buddies", "rooms", "groupChats", "media", "icons", "devices", "recovery"] });
  const fields = new Set();
  for (const handler of Object.values(server.handlers)) {
    for (const [, field] of handler.toString().matchAll(/\bbody\.(\w+)/g)) fields.add(field);
  }
  assert.ok(fields.size > 50, [...fields].join(" "));
  const member = await connect(server.port);
  assert.ok((await member.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
  const other = await connect(server.port);
  assert.ok((await other.request({ register: { name: "Bea", password: "engines2", agreed: true } })).welcome);
  const stranger = await connect(server.port);

  const failed = [];
  const logged = [];
  const log = console.error;
  console.error = (...args) => logged.push(args.join(" ").slice(0, 200));
  try {
    // Numbered apart from the client's own requests.
    let id = 1_000_000;
    for (const name of Object.keys(server.handlers)) {
      if (name === "signOff") continue;
      const c = name === "signOn" || name === "register" ? stranger : member;
      for (const value of WRONG) {
        const bodies = [value, Object.fromEntries([...fields].map((f) => [f, value]))];
        const first = id + 1;
        const since = c.frames.length;
        for (const body of bodies) c.ws.send(JSON.stringify({ id: ++id, [name]: body }));
        // Requests are answered in order: once the ping is, so is every frame before it.
        await c.request({ ping: {} });
        assert.equal(c.ws.readyState, WebSocket.OPEN, `${name}: the socket stays open`);
        for (const f of c.frames.slice(since)) {
          if (f.re >= first && f.re <= id && f.error?.code === "internal") failed.push(`${name} ${JSON.stringify(bodies[f.re - first]).slice(0, 100)}`);
        }
      }
    }
    // The frame the fault was first seen with, and one from a socket not signed on.
    for (const [c, frame] of [[member, `{"id":900001,"getProfile":{"name":{"toString":1}}}`], [stranger, `{"id":900002,"signOn":{"name":{"toString":1},"password":"x"}}`]]) {
      c.ws.send(frame);
      const reply = await c.request({ ping: {} }).then(() => c.frames.findLast((f) => f.re === JSON.parse(frame).id));
      assert.equal(reply?.error?.code, "badRequest", `${frame} ${c.ws.readyState} ${JSON.stringify(c.frames.slice(-3)).slice(0, 600)}`);
    }
  } finally {
    console.error = log;
  }
  assert.deepEqual(failed, []);
  assert.deepEqual(logged.filter((line) => /failed/.test(line)), []);
  // Still answering.
  assert.ok((await member.request({ ping: {} })).pong);
  for (const c of [member, other, stranger]) c.close();
});

// Signs on with a connection of the client itself, as the sign-on screen does, and signs off
// again at once.
async function signOn(server, name, password) {
  const connection = new Connection(server.socketURL);
  try {
    return await connection.signOn({ name, password });
  } finally {
    connection.stop();
  }
}

test("guesses at a password are refused past a budget for the account and for the source, and hold up no one else's sign-on", async () => {
  let now = Date.now();
  const server = await serve({ now: () => now });
  const victim = server.addAccount("Victim", "right one");
  server.addAccount("Ada", "engines1");
  // Many accounts of one password, hashed once.
  const others = Array.from({ length: SOURCE_BUDGET + 2 }, (_, i) => server.addAccount(`Other${i}`, null, { salt: victim.salt, hash: victim.hash }));

  // Sockets guessing at one account, three guesses each, while Ada signs on.
  const guessers = await Promise.all(Array.from({ length: 100 }, () => connect(server.port)));
  const guessing = Promise.all(guessers.map(async (c, i) => {
    const codes = [];
    for (let k = 0; k < 3; k++) codes.push((await c.request({ signOn: { name: "Victim", password: `guess ${i} ${k}` } })).error.code);
    return codes;
  }));
  assert.equal((await signOn(server, "Ada", "engines1")).name, "Ada");
  const codes = (await guessing).flat();
  // Only the budget's worth were hashed; the rest were refused unhashed.
  assert.equal(codes.filter((c) => c === "badCredentials").length, ACCOUNT_BUDGET);
  assert.equal(codes.filter((c) => c === "tooManyAttempts").length, codes.length - ACCOUNT_BUDGET);
  // The right password too, until the guessing has drained away; the client shows why.
  await assert.rejects(signOn(server, "Victim", "right one"), { code: "tooManyAttempts", reason: /^Too many wrong passwords for this screen name\./ });
  now += 11 * 60 * 1000;
  assert.equal((await signOn(server, "Victim", "right one")).name, "Victim");

  // One source guessing once at each of many accounts: past its budget it may not guess again at
  // an account it got wrong, but an account nobody has guessed at still signs on from there.
  const prober = guessers[0];
  for (const account of others.slice(0, SOURCE_BUDGET)) {
    assert.equal((await prober.request({ signOn: { name: account.name, password: "nope" } })).error.code, "badCredentials");
  }
  const again = (await prober.request({ signOn: { name: others[0].name, password: "nope" } })).error;
  assert.equal(again.code, "tooManyAttempts");
  assert.match(again.message, /^Too many wrong passwords from this computer\./);
  await assert.rejects(signOn(server, others[1].name, "right one"), { code: "tooManyAttempts" });
  assert.equal((await signOn(server, others[SOURCE_BUDGET].name, "right one")).name, others[SOURCE_BUDGET].name);
  for (const c of guessers) c.close();
});

test("guessing at a person keeps neither their own device nor their signed-on socket out, and a real name and an unknown one answer alike", async () => {
  // The clock holds still: the budgets don't drain while the test runs.
  const now = Date.now();
  const server = await serve({ now: () => now });
  server.addAccount("Victim", "right one");
  // The person's own client, on a device it has signed on from; its link will drop.
  const stored = new Map();
  globalThis.sessionStorage = { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, String(v)) };
  const own = new Connection(server.socketURL);
  try {
    await own.signOn({ name: "Victim", password: "right one" });
    const signedOn = new Promise((resolve) => own.addEventListener("welcome", resolve, { once: true }));

    // 40 guesses at the real name and 40 at a name nobody has, each by name and by number, each
    // of those written two ways. A name and its number are counted apart, or the refusals would
    // tell whose number it is.
    // Each from an address of its own, so that neither meets the budget of the address.
    const guesser = await connect(server.port);
    const answers = async (c, names) => {
      const codes = [];
      for (let k = 0; k < 40; k++) codes.push((await c.request({ signOn: { name: names[k % 4], password: `guess ${k}` } })).error.code);
      return codes;
    };
    const number = server.findAccount("Victim").number;
    const real = await answers(guesser, ["Victim", ` #${number}`, "victim ", `#0${number}`]);
    const other = await connect(server.port, { from: "127.0.0.3" });
    const unknown = await answers(other, ["Nobody Here", "#99999", "nobody here ", " #099999"]);
    other.close();
    assert.deepEqual(unknown, real);
    assert.deepEqual(real, [...Array(2 * ACCOUNT_BUDGET).fill("badCredentials"), ...Array(40 - 2 * ACCOUNT_BUDGET).fill("tooManyAttempts")]);
    // A device that never signed on is kept out meanwhile.
    assert.equal((await guesser.request({ signOn: { name: "Victim", password: "right one", device: "a new tab" } })).error.code, "tooManyAttempts");

    // The link drops; the person's client signs on again by itself.
    for (const client of server.clientsOf("Victim")) client.ws.terminate();
    await until(() => own.state === "reconnecting", "the link to drop");
    own.retryNow();
    await signedOn;
    assert.equal(own.state, "signedOn");

    // The signed-on person changes their password; wrong tries there have a budget of their own.
    const tries = [];
    for (let k = 0; k < ACCOUNT_BUDGET + 1; k++) {
      const answer = await own.request({ changePassword: { password: `not it ${k}`, newPassword: "brand new" } });
      tries.push(answer.body.code ?? answer.name);
    }
    assert.deepEqual(tries, [...Array(ACCOUNT_BUDGET).fill("wrongPassword"), "tooManyAttempts"]);
    const fresh = await connect(server.port);
    assert.ok((await fresh.request({ signOn: { name: "Victim", password: "right one", device: stored.get("kindrell.device") } })).welcome);
    // A socket signed on later has no budget of its own: the account's is spent.
    assert.equal((await fresh.request({ changePassword: { password: "right one", newPassword: "brand new" } })).error?.code, "tooManyAttempts");
    for (const c of [guesser, fresh]) c.close();
  } finally {
    own.stop();
    delete globalThis.sessionStorage;
  }
});

// Sockets from `addresses` that sign on as ever-new names nobody has, each as soon as its last
// is answered, until `stop()`; `hashed()` counts the answers that took a hash.
async function freshNameFlood(port, sockets, addresses) {
  let hashed = 0;
  let stopped = false;
  const flooders = await Promise.all(Array.from({ length: sockets }, (_, i) => connect(port, { from: addresses[i % addresses.length] })));
  const loops = flooders.map(async (c, i) => {
    for (let k = 0; !stopped; k++) {
      const reply = await c.request({ signOn: { name: `Fresh ${i} ${k}`, password: "a guess" } });
      if (!reply) return;
      if (reply.error?.code === "badCredentials") hashed += 1;
    }
  });
  return {
    hashed: () => hashed,
    async stop() {
      stopped = true;
      for (const c of flooders) c.close();
      await Promise.all(loops);
    },
  };
}

test("while sockets flood sign-ons at names nobody has and strangers queue guesses at a person, every other kind of hash still gets its turn", async () => {
  const now = Date.now();
  const server = await serve({ now: () => now, extra: accountPages });
  server.addAccount("Victim", "right one");
  server.addAccount("Ada", "engines1");
  server.addAccount("Bea", "bees1234");
  const recovering = server.addAccount("Cyd", "forgotten");
  const code = newRecoveryCode(recovering);
  // The person, signed on from their laptop before any of it, and Ada, signed on.
  const victim = await connect(server.port);
  assert.ok((await victim.request({ signOn: { name: "Victim", password: "right one", device: "laptop" } })).welcome);
  const ada = await connect(server.port);
  assert.ok((await ada.request({ signOn: { name: "Ada", password: "engines1" } })).welcome);

  const flood = await freshNameFlood(server.port, 150, Array.from({ length: 50 }, (_, i) => `127.0.1.${i + 1}`));
  await until(() => flood.hashed() >= 20, "the flood to be under way");
  // 34 wrong guesses at the person, all sent at once, from two strangers.
  const strangers = await Promise.all(["127.0.2.1", "127.0.2.2"].map((from) => connect(server.port, { from })));
  const guesses = Array.from({ length: 34 }, (_, k) => strangers[k % 2].request({ signOn: { name: "Victim", password: `guess ${k}` } }));

  // Each answer, and how many of the flood's hashes were done between the ask and the answer: a
  // count of turns, which says nothing of the machine's speed.
  const timed = async (what, ask) => {
    const before = flood.hashed();
    const answer = await ask();
    return { what, answer, turns: flood.hashed() - before };
  };
  const socket = (from) => connect(server.port, from ? { from } : {});
  const recover = async () => {
    const form = new URLSearchParams({ name: "Cyd", code, password: "remembered" });
    const res = await fetch(`${server.url}/recover`, { method: "POST", body: form });
    return `${res.status} ${/<h1>(.*?)<\/h1>/.exec(await res.text())?.[1]}`;
  };
  const asked = [
    timed("a sign-up", async () => (await socket("127.0.3.1")).request({ register: { name: "Newbie", password: "newbie12", agreed: true } })),
    timed("a signed-on password change", () => ada.request({ changePassword: { password: "engines1", newPassword: "engines2" } })),
    timed("a check on the person's signed-on socket", () => victim.request({ makeRecoveryCode: { password: "right one" } })),
    timed("the person's laptop", async () => (await socket()).request({ signOn: { name: "Victim", password: "right one", device: "laptop" } })),
    timed("a new device", async () => (await socket("127.0.3.2")).request({ signOn: { name: "Bea", password: "bees1234" } })),
    timed("the recovery page", recover),
  ];
  let answers = [];
  Promise.all(asked).then((all) => (answers = all));
  // Every one is answered while the flood goes on; a starved one would wait as long as it does.
  const bound = flood.hashed() + 400;
  await until(() => answers.length || flood.hashed() > bound, "the answers or the flood's 400th hash");
  await flood.stop();
  answers = await Promise.all(asked);
  const summary = answers.map(({ what, answer, turns }) => `${what}: ${JSON.stringify(answer).slice(0, 80)} after ${turns}`).join("\n");
  for (const { turns } of answers) assert.ok(turns < 100, summary);
  const [signUp, change, own, laptop, newDevice, recovered] = answers.map((a) => a.answer);
  assert.ok(signUp.welcome, summary);
  assert.ok(change.ok, summary);
  assert.ok(own.recoveryCode, summary);
  assert.ok(laptop.welcome, summary);
  // Let in, or told plainly why not.
  assert.ok(newDevice.welcome || (newDevice.error?.code === "tooManyAttempts" && /try again/i.test(newDevice.error.message)), summary);
  assert.equal(recovered, "200 Password changed", summary);
  // The guesses were answered too: a budget's worth hashed, the rest refused.
  const codes = (await Promise.all(guesses)).map((g) => g.error.code);
  assert.equal(codes.filter((c) => c === "badCredentials").length, ACCOUNT_BUDGET);
  for (const c of strangers) c.close();
  victim.close();
  ada.close();
});

test("a person's wrong passwords on signed-on sockets are counted for the account, however many sockets it opens", async () => {
  const now = Date.now();
  const server = await serve({ now: () => now });
  server.addAccount("Ada", "engines1");
  const sockets = await Promise.all(Array.from({ length: 3 }, () => connect(server.port)));
  for (const c of sockets) assert.ok((await c.request({ signOn: { name: "Ada", password: "engines1" } })).welcome);
  // All sent at once, spread over the sockets.
  const tries = await Promise.all(Array.from({ length: 3 * ACCOUNT_BUDGET }, (_, k) =>
    sockets[k % 3].request({ changePassword: { password: `not it ${k}`, newPassword: "brand new" } })));
  const codes = tries.map((t) => t.error?.code);
  assert.equal(codes.filter((c) => c === "wrongPassword").length, ACCOUNT_BUDGET, codes.join(" "));
  assert.equal(codes.filter((c) => c === "tooManyAttempts").length, 2 * ACCOUNT_BUDGET, codes.join(" "));
  for (const c of sockets) c.close();
});

test("sign-ups from one address are limited, and the refusal says what to do; other addresses still sign up", async () => {
  let now = Date.now();
  const server = await serve({ now: () => now });
  // All at once from one address, then one from another.
  const signUp = async (from, name) => (await connect(server.port, { from })).request({ register: { name, password: "engines1", agreed: true } });
  const replies = await Promise.all(Array.from({ length: SIGN_UP_BUDGET + 5 }, (_, k) => signUp("127.0.5.1", `Maker${k}`)));
  assert.equal(replies.filter((r) => r.welcome).length, SIGN_UP_BUDGET);
  const refused = replies.filter((r) => !r.welcome);
  assert.equal(refused.length, 5);
  for (const r of refused) {
    assert.equal(r.error.code, "tooManyAttempts");
    assert.match(r.error.message, /^Too many screen names were made from this computer lately\. Wait .* and try again\.$/);
  }
  assert.ok((await signUp("127.0.5.2", "Elsewhere")).welcome);
  // A refused or failed sign-up costs nothing: only accounts made are counted.
  now += SIGN_UP_DRAIN_MS;
  assert.equal((await signUp("127.0.5.1", "Maker0")).error?.code, "nameTaken");
  assert.ok((await signUp("127.0.5.1", "Maker Again")).welcome);
  assert.equal((await signUp("127.0.5.1", "Maker Once More")).error?.code, "tooManyAttempts");
});

test("a flooded inbox: past the bounds senders are refused, strangers leave room for buddies, and its owner signs on and reads all that waits, a frame of bounded bytes at a time", async () => {
  const server = await serve();
  const strangers = Array.from({ length: 4 }, (_, i) => `Stranger ${i}`);
  const buddies = Array.from({ length: 4 }, (_, i) => `Buddy ${i}`);
  for (const name of [...strangers, ...buddies]) server.addAccount(name, "engines1");
  server.addAccount("Flooded", "engines1", { buddies });
  // Characters written as six bytes of JSON each, and as three bytes of UTF-8 each.
  const text = Array.from({ length: 4000 }, (_, k) => (k % 2 ? String.fromCharCode(k % 32) : "中")).join("");
  const fromStrangers = WAITING_FROM_STRANGERS - 2 * WAITING_PER_SENDER;
  const fromBuddies = WAITING_PER_PERSON - WAITING_FROM_STRANGERS - 2 * WAITING_PER_SENDER;
  const full = /^Flooded has too many IMs waiting for them to take more\. Send it again once they have signed on and read them\.$/;
  const strange = /^Flooded has too many IMs waiting from people not on their buddy list\. Send it again once they have signed on and read them\.$/;
  const yours = /^Flooded has too many of your IMs waiting\. Send it again once they have signed on and read them\.$/;
  // [sender, IMs sent, how many are kept, the refusal of the rest and what it says]: strangers
  // first, as many as they may leave, then buddies up to the whole inbox.
  const cases = [
    [strangers[0], 700, WAITING_PER_SENDER, "tooManyWaiting", yours],
    [strangers[1], WAITING_PER_SENDER, WAITING_PER_SENDER, null],
    [strangers[2], WAITING_PER_SENDER, fromStrangers, "inboxFull", strange],
    [strangers[3], 10, 0, "inboxFull", strange],
    [buddies[0], WAITING_PER_SENDER, WAITING_PER_SENDER, null],
    [buddies[1], WAITING_PER_SENDER, WAITING_PER_SENDER, null],
    [buddies[2], WAITING_PER_SENDER, fromBuddies, "inboxFull", full],
    [buddies[3], 10, 0, "inboxFull", full],
    [strangers[3], 10, 0, "inboxFull", full],
  ];
  const kept = [];
  for (const [name, count, keptCount, refusal, says] of cases) {
    const sender = await connect(server.port);
    assert.ok((await sender.request({ signOn: { name, password: "engines1" } })).welcome);
    const answers = await Promise.all(Array.from({ length: count }, () => sender.request({ im: { to: "Flooded", text } })));
    const stored = answers.filter((a) => a?.sent?.stored === true);
    assert.equal(stored.length, keptCount, name);
    kept.push(...stored.map((a) => a.sent.id));
    for (const a of answers.filter((a) => !a?.sent)) {
      assert.equal(a?.error?.code, refusal, name);
      assert.match(a.error.message, says, name);
    }
    sender.close();
  }
  assert.equal(kept.length, WAITING_PER_PERSON);

  const owner = await connect(server.port);
  assert.ok((await owner.request({ signOn: { name: "Flooded", password: "engines1" } })).welcome);
  const read = [];
  let frames = 0;
  // Each frame acknowledged as the client does, which brings the next.
  let since = 0;
  while (read.length < kept.length) {
    const frame = await owner.next("offlineMessages", () => true, since);
    assert.ok(frame, `the socket stayed open (${read.length} read)`);
    since = owner.frames.indexOf(frame) + 1;
    const bytes = Buffer.byteLength(JSON.stringify(frame));
    assert.ok(bytes <= WAITING_FRAME_BYTES, `a frame of ${bytes} bytes`);
    const ids = frame.offlineMessages.list.map((m) => m.id);
    read.push(...ids);
    frames += 1;
    assert.ok((await owner.request({ ackOffline: { ids } }))?.ok, "the acknowledgement answered");
  }
  assert.deepEqual(read, kept);
  assert.ok(frames > 1, `${frames} frames`);
  assert.ok((await owner.request({ ping: {} }))?.pong, "still open");
  assert.deepEqual(server.findAccount("Flooded").offline, []);
  owner.close();
});

test("an IM to someone whose socket reads nothing is answered, kept for their next sign-on, and their socket is closed", async () => {
  const text = "x".repeat(3900);
  // Alone: answered after the deadline. In a flood: once the unread bytes pass their bound, with
  // no deadline to fall back on, so whatever is answered there the bound answered, however slowly.
  for (const [writeDeadlineMs, flood] of [[1000, false], [2 ** 31 - 1, true]]) {
    const server = await serve({ writeDeadlineMs });
    const sender = await connect(server.port);
    const reader = await connect(server.port);
    assert.ok((await sender.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
    assert.ok((await reader.request({ register: { name: "Bea", password: "engines1", agreed: true } })).welcome);
    const closed = new Promise((resolve) => reader.ws.once("close", resolve));
    // Bea's program stops reading, and sends nothing either.
    reader.ws.pause();
    // Only so that a hang fails with a message rather than at the test's own limit.
    const answered = (answer) => Promise.race([answer, new Promise((resolve) => setTimeout(resolve, 120000, null).unref())]);
    let stored = [];
    if (flood) {
      const answers = Array.from({ length: 8000 }, () => sender.request({ im: { to: "Bea", text } }));
      // Once the socket is closed, IMs past what may wait for Bea are refused.
      const replies = await answered(Promise.all(answers));
      const odd = replies?.filter((a) => !a.sent && !["tooManyWaiting", "inboxFull"].includes(a.error?.code));
      assert.deepEqual(odd?.slice(0, 3), [], "every IM of the flood answered");
      stored = replies.map((a) => a.sent).filter((s) => s?.stored);
    } else {
      // Once the socket's buffers are full an IM cannot go out; it is never left sending.
      for (let i = 0; i < 20000 && !stored.length; i++) {
        const sent = (await answered(sender.request({ im: { to: "Bea", text } })))?.sent;
        assert.ok(sent, `IM ${i} answered`);
        if (sent.stored) stored.push(sent);
      }
    }
    assert.ok(stored.length, "IMs were kept for later");
    // Bea's side sees the close once it reads again.
    reader.ws.resume();
    await closed;
    const offline = new Set(server.findAccount("Bea").offline.map((m) => m.id));
    assert.ok(stored.every((s) => offline.has(s.id)));
    sender.close();
  }
});

test("an IM that cannot go out on one socket of a person goes live to their other one, signed on before or while it waits, and is not kept", async () => {
  const text = "x".repeat(3900);
  for (const secondSignsOn of ["before", "while the IM waits"]) {
    const server = await serve({ writeDeadlineMs: 5000 });
    const sender = await connect(server.port);
    const stalled = await connect(server.port);
    assert.ok((await sender.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
    assert.ok((await stalled.request({ register: { name: "Bea", password: "engines1", agreed: true } })).welcome);
    const stalledOnServer = [...server.clients].find((c) => c.account?.name === "Bea");
    const other = await connect(server.port);
    const signOnOther = async () => assert.ok((await other.request({ signOn: { name: "Bea", password: "engines1" } })).welcome);
    if (secondSignsOn === "before") await signOnOther();
    // Bea's first program stops reading; IMs go on until one waits to be written to it.
    stalled.ws.pause();
    let waiting = null;
    for (let i = 0; i < 20000 && !waiting; i++) {
      let answer = null;
      const request = sender.request({ im: { to: "Bea", text } }).then((a) => (answer = a));
      // The poll ends at its next look once the answer is in.
      await Promise.race([request, until(() => answer || stalledOnServer.ws.bufferedAmount > 0, `IM ${i} answered or waiting`)]);
      if (stalledOnServer.ws.bufferedAmount > 0) waiting = request;
      else assert.equal(answer.sent?.stored, false, JSON.stringify(answer));
    }
    assert.ok(waiting, "an IM waits on the stalled socket");
    if (secondSignsOn !== "before") await signOnOther();
    const sent = (await waiting).sent;
    assert.equal(sent?.stored, false, `${secondSignsOn}: answered as delivered`);
    assert.ok(await other.next("im", (im) => im.id === sent.id), `${secondSignsOn}: the other socket got it live`);
    assert.deepEqual(server.findAccount("Bea").offline, [], `${secondSignsOn}: nothing kept for later`);
    for (const c of [sender, stalled, other]) c.close();
  }
});
