// Recorded busy AIM sessions decoded through the sessions: input MB/s, µs per IM, and ns per
// byte as the stream grows (a flat or falling column means the cost per byte does not grow with
// the stream's length).
//   OSCAR: a sign-on with a 10,000-buddy list in several replies, then rounds of presence (50
//   arrivals, a third away and answered with their away messages; 50 departures), typing
//   notices and IMs.
//   TOC: a sign-on with a 4,000-buddy CONFIG2 (as much as one line holds), then the same rounds
//   as TOC lines.
// Each figure is the whole of received() for the stream, fed in 16 KiB reads as the host
// delivers them, on a fresh session after a warm-up. Every run is a session of its own with
// names never read before (a real sign-on does not find its names already read), and the whole
// session's figure counts the sign-on with the online stream after it (the list the sign-on
// made is collected and moved while the stream is read). Figures are the median of RUNS runs and
// the best of them: on a shared machine the best is the closest to the work itself.
// Run: scripts/bench-aim-session   (RUNS=n for more runs)
import { existsSync, openSync, readSync } from "node:fs";

import { Session } from "/app/oscar";
import { TOCSession } from "/app/toc";
import { busyStream, busyTocStream } from "../tests/web/aim-captures.js";

const runs = Number(process.env.RUNS ?? 9);
const READ = 16384;

function concat(chunks) {
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The machine may be shared: time is CPU time, which other processes' load inflates far less
// than the clock's. Two clocks: the main thread's (what the session itself costs the page, which
// waits for it; the kernel counts it in ns) and the whole process's (with the engine's compiler
// and collector threads, which work beside the page: what a run costs the machine).
const threadStat = existsSync("/proc/thread-self/schedstat") ? openSync("/proc/thread-self/schedstat", "r") : null;
const statBuffer = Buffer.alloc(128);
function mainThreadMs() {
  if (threadStat === null) return NaN;
  const n = readSync(threadStat, statBuffer, 0, statBuffer.length, 0);
  return Number(statBuffer.toString("latin1", 0, n).split(" ")[0]) / 1e6;
}

function clock() {
  const u = process.cpuUsage();
  return { main: mainThreadMs(), all: (u.user + u.system) / 1000 };
}

const since = (a, b) => ({ main: b.main - a.main, all: b.all - a.all });

const sizeOf = (chunks) => chunks.reduce((n, c) => n + c.length, 0);

// The median and the best of a list of times in ms for this many bytes.
function figures(bytes, times) {
  const s = [...times].sort((a, b) => a - b);
  const rate = (ms) => bytes / 1e3 / ms;
  const ms = s[Math.floor(s.length / 2)];
  return { ms, median: rate(ms), best: rate(s[0]), nsPerByte: (ms * 1e6) / bytes };
}

const fmt = (f) => `${f.median.toFixed(1)} MB/s (best ${f.best.toFixed(1)})`;

function oscarSession() {
  const s = new Session({ screenName: "alice", password: "pw" });
  s.now = () => 1.8e12;
  return s;
}

function tocSession() {
  const s = new TOCSession({ screenName: "alice", password: "pw" });
  s.now = () => 1.8e12;
  return s;
}

// Signs a fresh session on with the sign-on chunks (the session changes connection midway, so
// they go one by one), then feeds the online stream in reads. Returns the time of each part.
function feed(make, signOn, online) {
  const s = make();
  const start = clock();
  s.start();
  s.connected();
  for (const c of signOn) s.received(c);
  const signedOn = clock();
  if (s.phase !== "online") throw new Error("the capture did not sign on: " + s.phase);
  for (let at = 0; at < online.length; at += READ) s.received(online.subarray(at, at + READ));
  const end = clock();
  if (s.phase !== "online") throw new Error("the session ended: " + s.phase);
  return { signOn: since(start, signedOn), online: since(signedOn, end) };
}

// A capture's sign-on chunks and its online stream as one array. The online stream's chunks are
// not kept: every major collection during a run would walk hundreds of thousands of them, and
// charge the run for them.
function prepare(capture, options) {
  const { signOn, online } = capture(options);
  return { signOn, stream: concat(online) };
}

// The figures of a list of runs' times on one clock.
function line(signOnBytes, online, times, clock) {
  const whole = figures(signOnBytes + online, times.map((t) => t.signOn[clock] + t.online[clock]));
  // The online part timed on its own: a difference of two medians would carry the noise of both.
  const f = figures(online, times.map((t) => t.online[clock]));
  return `${whole.median.toFixed(1)}\t\t${whole.best.toFixed(1)}\t${f.median.toFixed(1)}\t${f.best.toFixed(1)}\t${f.nsPerByte.toFixed(2)}`;
}

function bench(name, make, capture) {
  console.log(`\n${name}`);
  // Sign-on: each run (and the warm-up) with names of its own.
  const signOns = Array.from({ length: runs + 2 }, (_, k) => capture({ rounds: 0, prefix: `run${k}x` }).signOn);
  const times = signOns.map((signOn) => feed(make, signOn, new Uint8Array(0)).signOn).slice(2);
  const size = sizeOf(signOns[0]);
  console.log(`sign-on: ${size} bytes, main thread ${fmt(figures(size, times.map((t) => t.main)))}, all threads ${fmt(figures(size, times.map((t) => t.all)))}`);
  console.log("whole sessions (sign-on and online stream) and their online streams, MB/s on the main thread | on all threads:");
  console.log("rounds\tbytes\twhole\t\tbest\tonline\tbest\tns/byte\t| whole\t\tbest\tonline\tbest\tns/byte");
  for (const rounds of [50, 200, 800]) {
    // A session of its own for each run and the warm-up, made before any is timed.
    const sessions = Array.from({ length: runs + 1 }, (_, k) => prepare(capture, { rounds, prefix: `r${rounds}s${k}x` }));
    // What making them left behind is collected now, not in a timed run.
    globalThis.gc?.();
    const times = sessions.map(({ signOn, stream }) => feed(make, signOn, stream)).slice(1);
    const signOnBytes = sizeOf(sessions[0].signOn);
    const online = sessions[0].stream.length;
    console.log(`${rounds}\t${signOnBytes + online}\t${line(signOnBytes, online, times, "main")}\t| ${line(signOnBytes, online, times, "all")}`);
  }
  // IMs alone (each after its typing notice, as they come): the time per incoming IM.
  const isIM = name.startsWith("OSCAR")
    ? (c) => c[7] === 0x04 && (c[9] === 0x07 || c[9] === 0x14)
    : (c) => c[6] === 0x49 || c[6] === 0x43; // "IM_IN…", "CLIENT_EVENT2"
  let ims = 0;
  const { signOn, stream } = prepare((o) => {
    const { signOn, online } = capture(o);
    const chunks = online.filter(isIM);
    ims = chunks.length / 2;
    return { signOn, online: chunks };
  }, { buddies: 100, rounds: 400 });
  feed(make, signOn, stream);
  const imTimes = Array.from({ length: runs }, () => feed(make, signOn, stream).online);
  const per = (clock) => ((figures(stream.length, imTimes.map((t) => t[clock])).ms * 1000) / ims).toFixed(2);
  console.log(`IMs: ${ims} with their typing notices, ${per("main")} µs per IM on the main thread, ${per("all")} on all threads`);
}

bench("OSCAR session", oscarSession, (o) => busyStream({ buddies: 10000, ...o }));
bench("TOC session", tocSession, (o) => busyTocStream({ buddies: 4000, ...o }));
