// Start to the main window's first paint and to its last before it goes still (visually
// complete), and the resident memory of the program and its web processes once the page has
// settled, beside the floor of this stack (bench/floor.cpp: a bare WebKitGTK window showing a
// small page from a custom scheme), in interleaved runs. The first run of each is cold; the
// figures are the medians of the warm runs after it. Run through scripts/bench-start (needs a
// display).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { firstPaint } from './floor-window.mjs';

const BIN = process.env.KINDRELL_BIN ?? 'build/src/kindrell';
const RUNS = Number(process.env.RUNS ?? 7);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 3000);

const children = () => {
  const map = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(entry));
    } catch {}
  }
  return map;
};

function tree(pid) {
  const map = children();
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(map.get(out[i]) ?? []));
  return out;
}

function memoryOf(pid) {
  const kb = (file, field) => {
    const m = readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  };
  try {
    const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    return { pid, name, rss: kb(`/proc/${pid}/status`, 'VmRSS'), pss: kb(`/proc/${pid}/smaps_rollup`, 'Pss') };
  } catch {
    return null;
  }
}

const FLOOR = process.env.KINDRELL_FLOOR ?? null;
// Another build of the program (KINDRELL_OTHER), measured in the same interleaved runs.
const OTHER = process.env.KINDRELL_OTHER ?? null;

// Visually complete: the last frame the window draws before it goes still, within SETTLE_MS. A
// blinking caret would draw for ever, so both sides run with the desktop's caret blink off.
function noCaretBlink() {
  const dir = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), 'gtk-3.0');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'settings.ini');
  if (!existsSync(file)) writeFileSync(file, '[Settings]\ngtk-cursor-blink=false\n');
}

async function once(bin = BIN) {
  const started = process.hrtime.bigint();
  const program = spawn(bin, [], { env: { ...process.env, KINDRELL_BENCH: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  let lastPaint = null;
  program.stderr.on('data', (chunk) => {
    if (String(chunk).includes('kindrell-bench: paint')) lastPaint = process.hrtime.bigint();
  });
  const seen = await firstPaint(program, 30000, 'the program');
  const painted = Number(seen.painted - started) / 1e6;
  const drawn = seen.committed === null ? null : Number(seen.painted - seen.committed) / 1e6;
  await sleep(SETTLE_MS);
  const complete = Number((lastPaint ?? seen.painted) - started) / 1e6;
  const processes = tree(program.pid).map(memoryOf).filter((p) => p && !['bwrap', 'xdg-dbus-proxy'].includes(p.name));
  program.kill('SIGTERM');
  await new Promise((resolve) => program.once('exit', resolve));
  return { painted, drawn, complete, processes };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
noCaretBlink();
const results = [];
const floors = [];
const others = [];
for (let i = 0; i < RUNS + 1; i++) {
  results.push(await once());
  if (OTHER) others.push(await once(OTHER));
  if (FLOOR) floors.push(await once(FLOOR));
}
results.shift(); // cold
floors.shift();
others.shift();
const paints = results.map((r) => r.painted);
console.log(`warm start to first paint over ${RUNS} runs: median ${median(paints).toFixed(0)} ms, ` +
  `min ${Math.min(...paints).toFixed(0)} ms, max ${Math.max(...paints).toFixed(0)} ms`);
if (floors.length) {
  const floor = median(floors.map((r) => r.painted));
  const floorPaints = floors.map((r) => r.painted);
  console.log(`  the floor: median ${floor.toFixed(0)} ms, min ${Math.min(...floorPaints).toFixed(0)} ms, max` +
    ` ${Math.max(...floorPaints).toFixed(0)} ms; the program ${(median(paints) / floor).toFixed(2)}× the floor ` +
    `(per pair: ${(median(results.map((r, i) => r.painted / floors[i].painted))).toFixed(2)}×)`);
}
const completes = results.map((r) => r.complete);
const range = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)} ms`;
console.log(`visually complete (the last frame before the window goes still): median ${median(completes).toFixed(0)} ms` +
  ` (${range(completes)})` +
  (floors.length
    ? `; the floor ${median(floors.map((r) => r.complete)).toFixed(0)} ms (${range(floors.map((r) => r.complete))}), the program` +
      ` ${median(results.map((r, i) => r.complete / floors[i].complete)).toFixed(2)}× the floor per pair`
    : ''));
// Where the two differ most: from the page committing to its first frame.
const drawnOf = (runs) => runs.map((r) => r.drawn).filter((d) => d !== null);
if (drawnOf(results).length) {
  const floorDrawn = drawnOf(floors);
  console.log(`  page committed to first paint: median ${median(drawnOf(results)).toFixed(0)} ms` +
    (floorDrawn.length ? `, the floor ${median(floorDrawn).toFixed(0)} ms` : ''));
}
if (others.length) {
  const other = median(others.map((r) => r.painted));
  console.log(`  the other build (${OTHER}): median ${other.toFixed(0)} ms (${range(others.map((r) => r.painted))})` +
    (floors.length ? `; ${(median(others.map((r, i) => r.painted / floors[i].painted))).toFixed(2)}× the floor per pair` : ''));
}
const last = results.at(-1).processes;
for (const p of last) console.log(`  ${p.name.padEnd(16)} RSS ${(p.rss / 1024).toFixed(1)} MiB  PSS ${(p.pss / 1024).toFixed(1)} MiB`);
const total = (key) => results.map((r) => r.processes.reduce((sum, p) => sum + p[key], 0));
console.log(`resident memory, program + web processes (median of runs): RSS ${(median(total('rss')) / 1024).toFixed(1)} MiB, ` +
  `PSS ${(median(total('pss')) / 1024).toFixed(1)} MiB`);
