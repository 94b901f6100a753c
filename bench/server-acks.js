// How soon the local server run by hand (with a data folder) answers what it must keep: stored
// IMs and sign-ups, each answered only once it is on disk. CLIENTS sockets each keep one request
// outstanding at a time, for SECONDS; the state grows as it goes (IMs are kept for history).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { connect } from "../tests/web/bare-client.js";

const SERVER = fileURLToPath(new URL("../tests/peers/kindrell-server.js", import.meta.url));
const CLIENTS = Number(process.env.CLIENTS || 20);
const SECONDS = Number(process.env.SECONDS || 10);

const data = fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-bench-"));
const child = spawn(process.execPath, [SERVER, "--port", "0", "--data", data], { stdio: ["ignore", "pipe", "inherit"] });
// The server goes with the benchmark, however it ends.
process.on("exit", () => child.kill("SIGKILL"));
const port = await new Promise((resolve) => {
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
    const found = /127\.0\.0\.1:(\d+)/.exec(out);
    if (found) resolve(Number(found[1]));
  });
});

const summary = (times) => {
  times.sort((a, b) => a - b);
  const at = (q) => Number(times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2));
  return { count: times.length, medianMs: at(0.5), p95Ms: at(0.95), worstMs: at(1) };
};

// Sign-ups come from addresses of their own, each making one account: the server limits how
// many one address makes.
let signUpsFrom = 0;
const signUpAddress = () => {
  const n = ++signUpsFrom;
  return `127.${(n >> 16) & 255}.${(n >> 8) & 255}.${n & 255}`;
};

const sender = await connect(port);
await sender.request({ register: { name: "Sender", password: "benchmark", agreed: true } });
const away = await connect(port);
const awayReply = await away.request({ register: { name: "Away", password: "benchmark", agreed: true } });
if (!awayReply?.welcome) throw new Error(JSON.stringify(awayReply));
away.close();
await new Promise((resolve) => setTimeout(resolve, 300));

// Only so many IMs may wait for one person from one sender: past that the IMs go to a new
// account, made untimed, that has never signed on.
let awayName = "Away";
let awayCount = 0;
let newAway = null;
const nextAway = (full) => {
  newAway ??= (async () => {
    if (awayName !== full) return;
    const fresh = await connect(port, { from: signUpAddress() });
    const name = `Away${++awayCount}`;
    const reply = await fresh.request({ register: { name, password: "benchmark", agreed: true } });
    if (!reply?.welcome) throw new Error(JSON.stringify(reply));
    fresh.close();
    awayName = name;
  })().finally(() => {
    newAway = null;
  });
  return newAway;
};

const ims = [];
const signUps = [];
const end = performance.now() + SECONDS * 1000;
let made = 0;
await Promise.all(
  Array.from({ length: CLIENTS }, async (_, k) => {
    const c = k === 0 ? sender : await connect(port);
    if (k > 0) await c.request({ signOn: { name: "Sender", password: "benchmark" } });
    while (performance.now() < end) {
      const start = performance.now();
      if (k % 4 === 3) {
        const fresh = await connect(port, { from: signUpAddress() });
        const reply = await fresh.request({ register: { name: `Bench${++made}`, password: "benchmark", agreed: true } });
        if (!reply?.welcome) throw new Error(JSON.stringify(reply));
        signUps.push(performance.now() - start);
        fresh.close();
      } else {
        const to = awayName;
        const reply = await c.request({ im: { to, text: `message ${"x".repeat(200)}` } });
        if (["tooManyWaiting", "inboxFull"].includes(reply?.error?.code)) {
          await nextAway(to);
          continue;
        }
        if (!reply?.sent?.stored) throw new Error(JSON.stringify(reply));
        ims.push(performance.now() - start);
      }
    }
  }),
);
const size = ["state.json", "state.journal"].reduce((sum, f) => sum + (fs.statSync(path.join(data, f), { throwIfNoEntry: false })?.size ?? 0), 0);
console.log("stored IM answers", summary(ims));
console.log("sign-up answers", summary(signUps));
console.log("state file and journal bytes", size);
child.kill("SIGKILL");
fs.rmSync(data, { recursive: true, force: true });
process.exit(0);
