// Where the idle program wakes: every thread of the program's process tree (host and web
// processes) signed on with SMALL buddies, and of the floor, over IDLE_MS of idling: CPU time
// (the scheduler's own count, in ns) and context switches (each sleep that ends is one), per
// thread name; with EVERY_MS, also what each process used in each step of that time. A process's
// main thread is marked "(main)": threads started without a name of their own (in WebKit, the
// allocator's scavenger, which hands freed pages back) carry the process's name too. Threads that
// end within the time are counted up to their last look; the processes' own totals follow the
// rows. The program and the floor take turns RUNS times (the rows are printed for the last run
// of each), and the totals end with each side's median and range. Run through scripts/bench-wakes
// (needs a display).
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import { descendants, startProgram, waitFor } from '../tests/desktop/driver.js';
import { startFloor } from './floor-window.mjs';
import { ACCOUNT, benchServer, pageSignOn } from './buddylist-scenario.mjs';

const FLOOR = process.env.KINDRELL_FLOOR ?? 'build/kindrell-floor';
const IDLE_MS = Number(process.env.IDLE_MS ?? 30000);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 5000);
const SMALL = Number(process.env.SMALL ?? 500);
const TICK = 100;
const EVERY_MS = Number(process.env.EVERY_MS ?? 0);
const RUNS = Number(process.env.RUNS ?? 3);

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

// {tid → {key: "process[pid]/thread", ns of CPU, switches}} for every thread of the given processes.
function threads(pids) {
  const out = new Map();
  for (const pid of pids) {
    const proc = (read(`/proc/${pid}/comm`) ?? '?').trim();
    if (['bwrap', 'xdg-dbus-proxy'].includes(proc)) continue;
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const tid of tids) {
      const schedstat = read(`/proc/${pid}/task/${tid}/schedstat`);
      const status = read(`/proc/${pid}/task/${tid}/status`);
      const comm = read(`/proc/${pid}/task/${tid}/comm`);
      if (!schedstat || !status || comm === null) continue;
      const name = comm.trim() + (tid === String(pid) ? ' (main)' : '');
      const sw =
        Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]) +
        Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(status)[1]);
      out.set(tid, { key: `${proc}[${pid}]/${name}`, ns: Number(schedstat.split(' ')[0]), sw });
    }
  }
  return out;
}

// CPU time of each whole process in ms, threads that have ended included (clock ticks, so to 10 ms).
function processTotals(pids) {
  const out = new Map();
  for (const pid of pids) {
    const stat = read(`/proc/${pid}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    out.set(pid, { proc: (read(`/proc/${pid}/comm`) ?? '?').trim(), ms: ((Number(fields[11]) + Number(fields[12])) * 1000) / TICK });
  }
  return out;
}

// CPU time of each process, in ns, from the kernel's per-thread counters.
function cpuNs(pids) {
  const out = new Map();
  for (const pid of pids) {
    const proc = (read(`/proc/${pid}/comm`) ?? '?').trim();
    let tids = [];
    try {
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {}
    let ns = 0;
    for (const tid of tids) ns += Number((read(`/proc/${pid}/task/${tid}/schedstat`) ?? '0').split(' ')[0]);
    out.set(pid, { proc, ns });
  }
  return out;
}

// With EVERY_MS: each step of the idle time that used CPU, per process, to line up with the
// page's timers (every 20, 30 and 60 s).
async function timeline(pids) {
  const start = Date.now();
  let last = cpuNs(pids);
  while (Date.now() - start < IDLE_MS) {
    await sleep(Math.min(EVERY_MS, IDLE_MS - (Date.now() - start)));
    const now = cpuNs(pids);
    const used = [...now]
      .map(([pid, { proc, ns }]) => [proc, (ns - (last.get(pid)?.ns ?? ns)) / 1e6])
      .filter(([, ms]) => ms >= 0.5);
    if (used.length) {
      const at = ((Date.now() - start) / 1000).toFixed(1).padStart(6);
      console.log(`  ${at} s  ${used.map(([proc, ms]) => `${proc} ${ms.toFixed(1)} ms`).join(', ')}`);
    }
    last = now;
  }
}

// Keeps the latest figures of every thread seen until `done`: a thread that ends meanwhile (a
// worker, a JIT or pool thread let go when idle) is counted up to its last look, a quarter of a
// second before it ended at most.
async function watchThreads(pids, latest, done) {
  while (Date.now() < done) {
    await sleep(Math.min(250, Math.max(0, done - Date.now())));
    for (const [tid, figures] of threads(pids)) latest.set(tid, figures);
  }
}

async function measure(pids, show) {
  const before = threads(pids);
  const totalsBefore = processTotals(pids);
  const latest = new Map(before);
  const watching = watchThreads(pids, latest, Date.now() + IDLE_MS);
  if (EVERY_MS > 0 && show) await timeline(pids);
  else await sleep(IDLE_MS);
  await watching;
  for (const [tid, figures] of threads(pids)) latest.set(tid, figures);
  const totalsAfter = processTotals(pids);
  const sums = new Map();
  for (const [tid, a] of latest) {
    const b = before.get(tid) ?? { ns: 0, sw: 0 };
    const s = sums.get(a.key) ?? { ns: 0, sw: 0, n: 0 };
    s.ns += a.ns - b.ns;
    s.sw += a.sw - b.sw;
    s.n += 1;
    sums.set(a.key, s);
  }
  let ns = 0;
  let sw = 0;
  const rows = [...sums].filter(([, s]) => s.sw || s.ns).sort((x, y) => y[1].ns - x[1].ns || y[1].sw - x[1].sw);
  for (const [key, s] of rows) {
    ns += s.ns;
    sw += s.sw;
    if (show) console.log(`  ${key.padEnd(44)} ${(s.ns / 1e6).toFixed(1).padStart(6)} ms ${String(s.sw).padStart(6)} wakes (${s.n} threads)`);
  }
  const whole = [...totalsAfter].map(([pid, { proc, ms }]) => [proc, ms - (totalsBefore.get(pid)?.ms ?? ms)]);
  const sum = whole.reduce((acc, [, ms]) => acc + ms, 0);
  if (show) {
    console.log(`  total ${(ns / 1e6).toFixed(1)} ms, ${sw} wakes in ${IDLE_MS / 1000} s`);
    console.log(`  the processes' own totals, ended threads included: ${sum} ms (${whole.map(([proc, ms]) => `${proc} ${ms}`).join(', ')})`);
  }
  return { ms: ns / 1e6, wakes: sw, whole: sum };
}

async function program(show) {
  const bench = await benchServer(SMALL);
  const session = await startProgram();
  try {
    await waitFor(() => session.execute(() => !!document.getElementById('signon-button')), 'the sign-on form', 30000);
    await sleep(1000);
    const args = { ...ACCOUNT, port: bench.server.port, rows: bench.rows, sections: bench.sections };
    const answer = await session.executeAsync(pageSignOn, args);
    if (answer.error) throw new Error(answer.error);
    await sleep(SETTLE_MS);
    if (show) console.log(`the program signed on with ${SMALL} buddies:`);
    return await measure(descendants(session.driver.pid), show);
  } finally {
    await session.end();
    await bench.server.close();
  }
}

async function floor(show) {
  const window = await startFloor(FLOOR);
  try {
    await sleep(SETTLE_MS);
    if (show) console.log('the floor:');
    return await measure([window.pid, ...descendants(window.pid)], show);
  } finally {
    await window.stop();
  }
}

const sides = { program: [], floor: [] };
for (let r = 0; r < RUNS; r++) {
  const show = r === RUNS - 1;
  if (process.env.ONLY !== 'floor') sides.program.push(await program(show));
  if (process.env.ONLY !== 'program') sides.floor.push(await floor(show));
}
// Median, range and count: a disturbed run shows as a wide range on one side.
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs, unit) => (xs.length ? `${unit(median(xs))} (${unit(Math.min(...xs))}–${unit(Math.max(...xs))}, ${xs.length})` : '-');
const msOf = (x) => `${x.toFixed(0)} ms`;
console.log(`\nover ${RUNS} runs, taking turns, ${IDLE_MS / 1000} s each:`);
for (const [name, runs] of Object.entries(sides)) {
  if (!runs.length) continue;
  console.log(`  ${name.padEnd(8)} threads' CPU ${spread(runs.map((x) => x.ms), msOf)}, wakes ${spread(runs.map((x) => x.wakes), String)},` +
    ` the processes' totals ${spread(runs.map((x) => x.whole), msOf)}`);
}
if (sides.program.length && sides.floor.length) {
  const ratio = (pick) => `${(median(sides.program.map(pick)) / median(sides.floor.map(pick))).toFixed(2)}×`;
  console.log(`  the program to the floor, medians: CPU ${ratio((x) => x.ms)}, wakes ${ratio((x) => x.wakes)}`);
}
