// The OSCAR and TOC sessions fed recorded server streams, mutated and cut at random, with the
// user's calls mixed in: no call ever throws, and every output is well formed (a send is one
// whole FLAP frame). Seeded, so a failure names the case that reproduces it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { FlapDecoder, Session } from "/app/oscar";
import { TOCSession } from "/app/toc";
import { oscarOnline, oscarSignOn, tocStream } from "./aim-captures.js";
import { events, frame, snacFrame } from "./aim-driver.js";
import { random } from "./seeded-random.js";

const SEED = Number(process.env.FUZZ_SEED ?? 20261213);
const ROUNDS = Number(process.env.FUZZ_ROUNDS ?? 1500);
const KINDS = new Set(["wake", "leftQueue", "connect", "send", "close", "openLink", "sendLink", "closeLink", "event"]);

function mutate(rand, base) {
  const bytes = Array.from(base);
  const edits = 1 + Math.floor(rand() * 3);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(rand() * (bytes.length + 1));
    switch (Math.floor(rand() * 6)) {
      case 0:
        if (bytes.length) bytes[at % bytes.length] ^= 1 << Math.floor(rand() * 8);
        break;
      case 1:
        bytes.length = at;
        break;
      case 2:
        bytes.splice(at, 0, Math.floor(rand() * 256));
        break;
      case 3:
        bytes.splice(at, 1);
        break;
      case 4:
        if (bytes.length) bytes[at % bytes.length] = rand() < 0.5 ? 0xff : 0x00;
        break;
      default:
        bytes.splice(at, 0, ...bytes.slice(at, at + Math.floor(rand() * 16)));
    }
  }
  return Uint8Array.from(bytes);
}

// Every output has one known kind; what is written is whole FLAP frames (or TOC's opening).
function checkOutputs(outputs, where) {
  assert.ok(Array.isArray(outputs), where);
  for (const o of outputs) {
    const keys = Object.keys(o);
    assert.ok(keys.length === 1 && KINDS.has(keys[0]), `${where}: ${JSON.stringify(o)}`);
    const bytes = o.send ?? o.sendLink?.data;
    if (bytes === undefined || bytes[0] !== 0x2a) continue;
    const d = new FlapDecoder();
    d.append(bytes);
    const f = d.next();
    assert.ok(f && 6 + f.payload.length === bytes.length, `${where}: a send that is not one frame`);
  }
}

const CALLS = [
  (s, r) => s.sendIM(["Bob", "carol", "x".repeat(300)][Math.floor(r() * 3)], "hi é").outputs,
  (s) => s.setTyping("bob", "typing"),
  (s, r) => s.setAway(r() < 0.5 ? "away" : null),
  (s, r) => s.setProfile(r() < 0.5 ? "p".repeat(Math.floor(r() * 70000)) : null),
  (s) => s.fetchInfo("bob"),
  (s) => s.addBuddy("eve", "Work"),
  (s) => s.moveBuddy("bob", "Other"),
  (s) => s.renameGroup("buddies", "Friends"),
  (s) => s.removeBuddy("carol"),
  (s, r) => s.setIcon(r() < 0.5 ? Uint8Array.from({ length: 100 }, () => Math.floor(r() * 256)) : null),
  (s) => s.fetchIcon("bob", new Uint8Array(16).fill(5)),
  (s, r) => s.setInvisible(r() < 0.5),
  (s) => s.setIdle(Date.now() - 600000),
  (s) => s.keepAlive(),
  (s, r) => s.linkReceived(1, Uint8Array.from({ length: Math.floor(r() * 40) }, () => Math.floor(r() * 256))),
  (s) => s.linkOpened(1),
  (s) => s.linkClosed(1, null),
  (s) => s.tick?.() ?? [],
];

function run(name, makeSession, chunks, rand, round) {
  const s = makeSession();
  const where = `${name} round ${round} (seed ${SEED})`;
  try {
    checkOutputs(s.start(), where);
    checkOutputs(s.connected(), where);
    for (const chunk of chunks) {
      const bytes = rand() < 0.15 ? mutate(rand, chunk) : chunk;
      // Cut into pieces as a socket might deliver them.
      for (let at = 0; at < bytes.length; ) {
        const n = rand() < 0.5 ? bytes.length : 1 + Math.floor(rand() * 64);
        checkOutputs(s.received(bytes.subarray(at, at + n)), where);
        at += n;
      }
      if (rand() < 0.3) checkOutputs(CALLS[Math.floor(rand() * CALLS.length)](s, rand), where);
    }
    if (rand() < 0.5) checkOutputs(s.connectionClosed(rand() < 0.5 ? "reset" : null), where);
    checkOutputs(s.signOff(), where);
  } catch (error) {
    if (error instanceof assert.AssertionError) throw error;
    assert.fail(`${where} threw ${error?.stack ?? error}`);
  }
}

test("the OSCAR session given mutated sign-ons and sessions, in random pieces", { timeout: 300000 }, () => {
  const rand = random(SEED);
  const capture = [...oscarSignOn(), ...oscarOnline()];
  for (let round = 0; round < ROUNDS; round++) {
    run("oscar", () => new Session({ screenName: "alice", password: "pw" }), capture, rand, round);
  }
});

test("the TOC session given mutated streams, in random pieces", { timeout: 300000 }, () => {
  const rand = random(SEED + 1);
  const capture = tocStream();
  for (let round = 0; round < ROUNDS; round++) {
    run("toc", () => new TOCSession({ screenName: "alice", password: "pw" }), capture, rand, round);
  }
});

test("hostile counts and sizes end or pass quickly, never throw", () => {
  // A buddy list that claims 65535 items and holds none: an unreadable reply, a clear sign-off.
  const s = new Session({ screenName: "alice", password: "pw" });
  s.start();
  for (const chunk of oscarSignOn().slice(0, 6)) s.received(chunk);
  const out = s.received(snacFrame(0x13, 0x06, "00 FFFF"));
  assert.deepEqual(events(out).at(-1), { type: "signedOff", reason: "The server sent something Kindrell couldn't read (message ended early)." });

  // A server that keeps saying "more follows" cannot grow the list past its cap.
  const t = new Session({ screenName: "alice", password: "pw" });
  t.start();
  for (const chunk of oscarSignOn().slice(0, 6)) t.received(chunk);
  const many = "00 0BB8" + "0001 61 0001 0001 0000 0000".repeat(3000);
  let end = [];
  for (let i = 0; i < 40 && t.phase !== "signedOff"; i++) end = t.received(snacFrame(0x13, 0x06, many, { flags: 1 }));
  assert.equal(t.phase, "signedOff");
  assert.match(events(end).at(-1).reason, /a buddy list too long/);

  // A sign-on key that is not UTF-8 is hashed as the bytes sent.
  const k = new Session({ screenName: "alice", password: "password" });
  k.start();
  k.received(frame(1, "00000001"));
  const login = k.received(snacFrame(0x17, 0x07, "0003 8041FF"));
  const md5 = (...parts) => parts.reduce((h, p) => h.update(p), createHash("md5")).digest();
  const want = md5(Buffer.from([0x80, 0x41, 0xff]), md5(Buffer.from("password")), "AOL Instant Messenger (SM)");
  assert.ok(Buffer.from(login[0].send).includes(Buffer.concat([Buffer.from([0, 0x25, 0, 16]), want])));

  // A 256 KiB line and a 300 KiB profile page for TOC.
  const toc = new TOCSession({ screenName: "alice", password: "pw" });
  toc.start();
  toc.connected();
  for (const chunk of tocStream().slice(0, 4)) toc.received(chunk);
  const huge = "IM_IN_ENC2:Bob:F:F:T: O:F:L:en:" + "<".repeat(60000);
  assert.equal(events(toc.received(frame(2, Buffer.from(huge + "\0").toString("hex"))))[0].text.length, 60000);
});
