// The local server run by hand against sockets that abuse it, as any local program or web page
// could: how soon a right sign-on is answered, from the person's own device and from a new one,
// while GUESSERS sockets (1,000, from 200 loopback addresses) guess passwords; how long a wrong
// password takes at a real name and at an unknown one; and how much memory the server holds while
// one socket sends FRAMES pings (10,000) each padded with a 900 KB field nobody reads. SERVER names another server script to measure beside this one.
//
//   node bench/server-abuse.js [guessing|flood]...
import { spawn } from "node:child_process";
import fs from "node:fs";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { connect } from "../tests/web/bare-client.js";

const SERVER = process.env.SERVER || fileURLToPath(new URL("../tests/peers/kindrell-server.js", import.meta.url));
const GUESSERS = Number(process.env.GUESSERS || 1000);
const SIGN_ONS = Number(process.env.SIGN_ONS || 10);
const FRAMES = Number(process.env.FRAMES || 10000);
const parts = process.argv.slice(2).length ? process.argv.slice(2) : ["guessing", "flood"];

function start() {
  const child = spawn(process.execPath, [SERVER, "--port", "0", "--memory"], { stdio: ["ignore", "pipe", "pipe"] });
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
async function timedSignOn(port, name, password, device) {
  const c = await connect(port);
  const begun = performance.now();
  const reply = await Promise.race([c.request({ signOn: { name, password, ...(device ? { device } : {}) } }), sleep(30000).then(() => null)]);
  c.close();
  return { ms: reply ? performance.now() - begun : null, code: reply ? (reply.welcome ? "welcome" : reply.error?.code) : "no answer in 30 s" };
}

const timesOf = (results) => results.map((r) => r.ms).filter((ms) => ms !== null);
const codesOf = (results) => [...new Set(results.map((r) => r.code))].join(", ");

// GUESSERS sockets, spread over 200 loopback addresses, guess at `mode`'s names: one account, 20
// accounts, or a fresh name at every guess. Meanwhile "Rightful" signs on from the device it
// signed up from, and from a device it never used.
async function guessing(mode) {
  const server = await start();
  const targets = mode === "one" ? ["Target0"] : Array.from({ length: 20 }, (_, i) => `Target${i}`);
  for (const name of [...targets, "Rightful"]) {
    const c = await connect(server.port);
    const reply = await c.request({ register: { name, password: `${name} password`, agreed: true, device: `${name} device` } });
    if (!reply?.welcome) throw new Error(JSON.stringify(reply));
    c.close();
  }
  // Wrong passwords at a name that exists and at one that doesn't, on a quiet server.
  const wrong = { real: [], unknown: [] };
  for (let i = 0; i < 8; i++) {
    wrong.real.push((await timedSignOn(server.port, "Target0", `wrong ${i}`)).ms);
    wrong.unknown.push((await timedSignOn(server.port, "Nobody Here", `wrong ${i}`)).ms);
  }
  const quiet = [];
  for (let i = 0; i < 3; i++) quiet.push((await timedSignOn(server.port, "Rightful", "Rightful password", "Rightful device")).ms);
  let stop = false;
  const answers = {};
  const guessers = [];
  for (let i = 0; i < GUESSERS; i++) guessers.push(await connect(server.port, { from: `127.0.0.${2 + (i % 200)}` }));
  const loops = guessers.map(async (c, i) => {
    for (let k = 0; !stop; k++) {
      const name = mode === "fresh" ? `Fresh ${i} ${k}` : targets[(i + k) % targets.length];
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
  for (let i = 0; i < SIGN_ONS; i++) {
    known.push(await timedSignOn(server.port, "Rightful", "Rightful password", "Rightful device"));
    fresh.push(await timedSignOn(server.port, "Rightful", "Rightful password", `new device ${i}`));
    await sleep(300);
  }
  const seconds = (performance.now() - guessingSince) / 1000;
  stop = true;
  for (const c of guessers) c.close();
  await Promise.allSettled(loops);
  server.kill("SIGKILL");
  const what = { one: "one account", spread: `${targets.length} accounts`, fresh: "a fresh name each time" }[mode];
  console.log(`guessing at ${what}, ${GUESSERS} sockets from 200 addresses:`);
  if (mode === "one") console.log("  a wrong password, quiet server: at a real name", summary(wrong.real), "at an unknown name", summary(wrong.unknown));
  console.log("  right sign-on, nobody guessing", summary(quiet));
  console.log("  right sign-on from its own device while they guess", summary(timesOf(known)), "answers", codesOf(known));
  console.log("  right sign-on from a new device while they guess", summary(timesOf(fresh)), "answers", codesOf(fresh));
  console.log("  guesses answered a second", Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, round(v / seconds)])));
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
    for (const mode of ["one", "spread", "fresh"]) await guessing(mode);
  } else if (part === "flood") await flood();
  else throw new Error(`unknown part ${part}`);
}
process.exit(0);
