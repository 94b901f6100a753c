// The local server run by hand against sockets that abuse it, as any local program or web page
// could: how soon a right sign-on is answered, from the person's own device and from a new one,
// and a sign-up, a signed-on password change and the recovery page's new password, while GUESSERS
// sockets (1,000, from 200 loopback addresses; LOCAL_GUESSERS, 600, in the last mode, all from
// the bench's own address) guess passwords; how long a wrong password takes at a real name, at
// one whose hash was made at the old cost and at an unknown one; and how much memory the server
// holds while one socket sends FRAMES pings (10,000) each padded with a 900 KB field nobody reads.
// SERVER names another server script to measure beside this one; MODES picks guessing modes
// (one,spread,fresh,fresh-local).
//
//   node bench/server-abuse.js [guessing|flood]...
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath, pathToFileURL } from "node:url";
import { connect } from "../tests/web/bare-client.js";

const SERVER = process.env.SERVER || fileURLToPath(new URL("../tests/peers/kindrell-server.js", import.meta.url));
const GUESSERS = Number(process.env.GUESSERS || 1000);
const LOCAL_GUESSERS = Number(process.env.LOCAL_GUESSERS || 600);
const SIGN_ONS = Number(process.env.SIGN_ONS || 10);
const FRAMES = Number(process.env.FRAMES || 10000);
const parts = process.argv.slice(2).length ? process.argv.slice(2) : ["guessing", "flood"];

function start(data) {
  const child = spawn(process.execPath, [SERVER, "--port", "0", ...(data ? ["--data", data] : ["--memory"])], { stdio: ["ignore", "pipe", "pipe"] });
  child.stderrText = "";
  child.stderr.on("data", (chunk) => (child.stderrText += chunk));
  child.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  process.on("exit", () => child.kill("SIGKILL"));
  return new Promise((resolve) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /127\.0\.0\.1:(\d+)/.exec(out);
      if (found && !child.port) resolve(Object.assign(child, { port: Number(found[1]) }));
    });
  });
}

const rssMB = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  } catch {
    return null;
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const round = (n) => Math.round(n * 10) / 10;
const summary = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);
  return { count: sorted.length, bestMs: at(0), medianMs: at(0.5), worstMs: at(1) };
};

// A sign-on on a fresh socket: its time to the answer (or null past 30 s), and the answer.
async function timedSignOn(port, name, password, device, from) {
  const c = await connect(port, from ? { from } : {});
  const begun = performance.now();
  const reply = await Promise.race([c.request({ signOn: { name, password, ...(device ? { device } : {}) } }), sleep(30000).then(() => null)]);
  c.close();
  return { ms: reply ? performance.now() - begun : null, code: reply ? (reply.welcome ? "welcome" : reply.error?.code) : "no answer in 30 s" };
}

// A request on `c` (or, given a function, on a fresh socket it makes): its time to the answer (or
// null past 30 s), and the answer's name or error code.
async function timed(c, message) {
  const socket = typeof c === "function" ? await c() : c;
  const begun = performance.now();
  const reply = await Promise.race([socket.request(message), sleep(30000).then(() => null)]);
  if (socket !== c) socket.close();
  const code = reply ? (reply.error?.code ?? Object.keys(reply).find((k) => k !== "re")) : "no answer in 30 s";
  return { ms: reply ? performance.now() - begun : null, code };
}

// The recovery page's new password for `name`: its time, and the next code (or the status).
async function timedRecovery(port, name, code, password) {
  const begun = performance.now();
  const form = new URLSearchParams({ name, code, password });
  const res = await Promise.race([fetch(`http://127.0.0.1:${port}/recover`, { method: "POST", body: form }), sleep(30000).then(() => null)]);
  if (!res) return { ms: null, code: "no answer in 30 s" };
  const next = /id="r-new-code">([^<]+)</.exec(await res.text())?.[1];
  return { ms: performance.now() - begun, code: res.status === 200 ? "changed" : String(res.status), next };
}

// Sign-ups come from addresses of their own: one address makes only so many accounts.
let signUpsFrom = 0;
const signUpAddress = () => `127.0.${100 + (Math.floor(signUpsFrom / 250) % 100)}.${1 + (signUpsFrom++ % 250)}`;

const timesOf = (results) => results.map((r) => r.ms).filter((ms) => ms !== null);
const codesOf = (results) => [...new Set(results.map((r) => r.code))].join(", ");

// GUESSERS sockets, spread over 200 loopback addresses, guess at `mode`'s names: one account, 20
// accounts, or a fresh name at every guess; in the last mode LOCAL_GUESSERS sockets, from the
// bench's own address, guess fresh names. Meanwhile "Rightful" signs on from the device it signed
// up from, and from a device it never used; someone signs up; "Changer", signed on, changes its
// password; and "Forgetful" sets a new one on the recovery page.
async function guessing(mode) {
  // A folder, so that the server offers its pages as when run by hand.
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-abuse-"));
  const server = await start(data);
  const targets = mode === "one" ? ["Target0"] : Array.from({ length: 20 }, (_, i) => `Target${i}`);
  const codes = {};
  for (const name of [...targets, "Rightful", "Changer", "Forgetful"]) {
    const c = await connect(server.port, { from: signUpAddress() });
    const code = c.next("recoveryCode");
    const reply = await c.request({ register: { name, password: `${name} password`, agreed: true, device: `${name} device` } });
    if (!reply?.welcome) throw new Error(JSON.stringify(reply));
    codes[name] = (await code).recoveryCode.code;
    c.close();
  }
  const changer = await connect(server.port);
  if (!(await changer.request({ signOn: { name: "Changer", password: "Changer password", device: "Changer device" } }))?.welcome) throw new Error("Changer");
  let changerPassword = "Changer password";
  let recoveryCode = codes.Forgetful;
  // Wrong passwords at a name that exists and at one that doesn't, on a quiet server, from an
  // address other than the person's.
  const wrong = { real: [], unknown: [] };
  for (let i = 0; i < 8; i++) {
    wrong.real.push((await timedSignOn(server.port, "Target0", `wrong ${i}`, undefined, "127.0.60.1")).ms);
    wrong.unknown.push((await timedSignOn(server.port, "Nobody Here", `wrong ${i}`, undefined, "127.0.60.1")).ms);
  }
  const quiet = [];
  for (let i = 0; i < 3; i++) quiet.push((await timedSignOn(server.port, "Rightful", "Rightful password", "Rightful device")).ms);
  let stop = false;
  const answers = {};
  const guessers = [];
  const local = mode === "fresh-local";
  for (let i = 0; i < (local ? LOCAL_GUESSERS : GUESSERS); i++) guessers.push(await connect(server.port, local ? {} : { from: `127.0.0.${2 + (i % 200)}` }));
  const loops = guessers.map(async (c, i) => {
    for (let k = 0; !stop; k++) {
      const name = mode.startsWith("fresh") ? `Fresh ${i} ${k}` : targets[(i + k) % targets.length];
      const reply = await c.request({ signOn: { name, password: `guess ${i} ${k}` } });
      if (!reply) return;
      const code = reply.error?.code ?? "welcome";
      answers[code] = (answers[code] ?? 0) + 1;
    }
  });
  const guessingSince = performance.now();
  await sleep(2000);
  const known = [];
  const fresh = [];
  const signUps = [];
  const changes = [];
  const recoveries = [];
  for (let i = 0; i < SIGN_ONS; i++) {
    known.push(await timedSignOn(server.port, "Rightful", "Rightful password", "Rightful device"));
    fresh.push(await timedSignOn(server.port, "Rightful", "Rightful password", `new device ${i}`));
    signUps.push(await timed(() => connect(server.port, { from: signUpAddress() }), { register: { name: `Newcomer${i}`, password: "newcomer", agreed: true } }));
    const next = `Changer password ${i}`;
    const change = await timed(changer, { changePassword: { password: changerPassword, newPassword: next } });
    if (change.code === "ok") changerPassword = next;
    changes.push(change);
    const recovery = await timedRecovery(server.port, "Forgetful", recoveryCode, `Forgetful password ${i}`);
    if (recovery.next) recoveryCode = recovery.next;
    recoveries.push(recovery);
    await sleep(300);
  }
  const seconds = (performance.now() - guessingSince) / 1000;
  stop = true;
  for (const c of [...guessers, changer]) c.close();
  await Promise.allSettled(loops);
  server.kill("SIGKILL");
  await server.exited;
  fs.rmSync(data, { recursive: true, force: true });
  const what = { one: "one account", spread: `${targets.length} accounts`, fresh: "a fresh name each time", "fresh-local": "a fresh name each time" }[mode];
  console.log(`guessing at ${what}, ${local ? `${LOCAL_GUESSERS} sockets from the bench's own address` : `${GUESSERS} sockets from 200 addresses`}:`);
  if (mode === "one") console.log("  a wrong password, quiet server: at a real name", summary(wrong.real), "at an unknown name", summary(wrong.unknown));
  console.log("  right sign-on, nobody guessing", summary(quiet));
  console.log("  right sign-on from its own device while they guess", summary(timesOf(known)), "answers", codesOf(known));
  console.log("  right sign-on from a new device while they guess", summary(timesOf(fresh)), "answers", codesOf(fresh));
  console.log("  sign-up while they guess", summary(timesOf(signUps)), "answers", codesOf(signUps));
  console.log("  signed-on password change while they guess", summary(timesOf(changes)), "answers", codesOf(changes));
  console.log("  recovery page's new password while they guess", summary(timesOf(recoveries)), "answers", codesOf(recoveries));
  console.log("  guesses answered a second", Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, round(v / seconds)])));
}

// Wrong passwords on a quiet server of this process, taking turns: at an account hashed at the
// cost new hashes are made at, at one kept with a hash made at the old cost (N=1024, as a state
// file written before costs were kept has them), and at a name nobody has.
async function wrongAnswers() {
  const { startKindrellServer } = await import(pathToFileURL(SERVER).href);
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Current", "right one");
  const old = server.addAccount("Oldtimer", "unused");
  old.salt = crypto.randomBytes(16);
  old.hash = crypto.scryptSync("right one", old.salt, 32, { N: 1024 });
  delete old.scrypt;
  const times = { current: [], old: [], unknown: [] };
  // Each from an address of its own, so that no budget is met.
  for (let i = 0; i < 9; i++) {
    for (const [what, name] of [["current", "Current"], ["old", "Oldtimer"], ["unknown", "Nobody Here"]]) {
      const c = await connect(server.port, { from: `127.0.50.${1 + i}` });
      times[what].push((await timed(c, { signOn: { name, password: `wrong ${i}` } })).ms);
      c.close();
    }
  }
  await server.close();
  console.log("a wrong password, quiet server in this process: at a name hashed at the current cost", summary(times.current.slice(1)),
    "at one hashed at the old cost", summary(times.old.slice(1)), "at an unknown name", summary(times.unknown.slice(1)));
}

async function flood() {
  const server = await start();
  const c = await connect(server.port);
  const pad = "x".repeat(900 * 1024);
  await sleep(500);
  const began = rssMB(server.pid);
  let peak = began;
  const marks = [];
  const since = performance.now();
  let sent = 0;
  for (let id = 1; id <= FRAMES; id++) {
    // Null once the socket has closed: the server is gone.
    const reply = await c.request({ ping: { padding: pad } });
    if (!reply) break;
    c.frames.length = 0;
    sent = id;
    if (id % 1000 === 0) {
      const rss = rssMB(server.pid);
      peak = Math.max(peak, rss);
      marks.push(Math.round(rss));
    }
  }
  const seconds = (performance.now() - since) / 1000;
  const end = rssMB(server.pid);
  const exit = await Promise.race([server.exited, sleep(100).then(() => null)]);
  console.log(`one socket, ${FRAMES} pings of 900 KB each answered before the next:`);
  console.log(`  answered ${sent} in ${round(seconds)} s; server memory (MB) at start ${round(began)}, every 1,000 frames ${marks.join(" ")}, at the end ${end === null ? "-" : round(end)}, peak ${round(peak)}`);
  if (exit) console.log(`  the server ended (${exit.code ?? exit.signal}): ${server.stderrText.trim().split("\n").slice(0, 3).join(" | ")}`);
  server.kill("SIGKILL");
  c.close();
}

for (const part of parts) {
  if (part === "guessing") {
    await wrongAnswers();
    for (const mode of (process.env.MODES || "one,spread,fresh,fresh-local").split(",")) await guessing(mode);
  } else if (part === "flood") await flood();
  else throw new Error(`unknown part ${part}`);
}
process.exit(0);
