// Opening an IM window as a person does, in the real program, beside the floor's second view:
// a real double click on a buddy who is an account signed on to the bench's server and has
// history with you, seen from outside (the X server's map, and the window's pixels read from it
// until they show its page, bench/xwatch.cpp); the floor opens FLOOR_OPENS (2) second views
// after each, so its figure rests on enough views that did not stall. With
// KINDRELL_OTHER=<binary>, a second build takes turns with this one in the same runs (the
// starting side rotates). TRACE=1 also times the page's and the host's steps of each open.
// Run through scripts/bench-im-opens (needs a display).
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir, loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';

import { startProgram, waitFor } from '../tests/desktop/driver.js';
import { startWindowManager } from '../tests/desktop/x11.js';
import { startDisplay, startFloor } from './floor-window.mjs';
import { closeIm, doubleClickBuddy, floorOpen, pollNote, unstalledViews } from './opens.mjs';
import { ACCOUNT, PERSON_CAPABILITIES, afterFork, benchServer, median, ms, pageSignOn } from './buddylist-scenario.mjs';

const FLOOR = process.env.KINDRELL_FLOOR ?? 'build/kindrell-floor';
const RUNS = Number(process.env.RUNS ?? 3);
const OPENS = Number(process.env.OPENS ?? 6);
const BIG = Number(process.env.BIG ?? 2000);
const OPEN_PAUSE_MS = Number(process.env.OPEN_PAUSE_MS ?? 3000);
const FLOOR_OPENS = Number(process.env.FLOOR_OPENS ?? 2);
const TRACE = process.env.TRACE === '1';
const sides = [{ name: 'this build', bin: process.env.KINDRELL_BIN ?? 'build/src/kindrell' }];
if (process.env.KINDRELL_OTHER) sides.push({ name: 'the other', bin: process.env.KINDRELL_OTHER });

// The page's steps of each open, on the wall clock: the double click's event, the host asked to
// take the spare, the task after the click's handlers, and the first frame of the window the pane went to.
function pageArm() {
  const marks = [];
  window.kindrellOpenMarks = marks;
  const wall = () => performance.timeOrigin + performance.now();
  window.addEventListener('dblclick', (event) => marks.push({ dblclick: wall(), event: performance.timeOrigin + event.timeStamp }), true);
  // The bridge is frozen; its requests go through the page's fetch.
  const fetch = window.fetch;
  window.fetch = function (input, ...rest) {
    if (String(input).endsWith('/__ipc/conversation_window_take')) {
      const mark = marks.at(-1) ?? {};
      mark.take = wall();
      setTimeout(async () => {
        mark.moved = wall();
        const { state } = await import('/app/app');
        const win = [...state.conversations.values()].at(-1)?.pane?.ownerDocument?.defaultView;
        win?.requestAnimationFrame(() => (mark.frame = wall()));
      }, 0);
    }
    return fetch.call(this, input, ...rest);
  };
  // When the dblclick handler ended: the first task after it.
  window.addEventListener('dblclick', () => {
    const mark = marks.at(-1);
    setTimeout(() => (mark.handled ??= wall()), 0);
  });
}

async function programOpen(program, k) {
  const { seen, name } = await doubleClickBuddy(program, k);
  await sleep(500);
  const mark = TRACE ? await program.execute(() => window.kindrellOpenMarks?.at(-1) ?? null) : null;
  await closeIm(program, name);
  if (!seen) return null;
  const at = (t) => (t == null ? null : Math.round(t - seen.wall));
  return {
    ...seen,
    page: mark && { event: at(mark.event), dblclick: at(mark.dblclick), handled: at(mark.handled), take: at(mark.take), moved: at(mark.moved), frame: at(mark.frame) },
  };
}

// The host's trace lines, on the wall clock, around each open.
function hostSteps(file, opens) {
  let lines = [];
  try {
    lines = readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => ({ at: Number(l.split(' ')[0]), text: l.slice(l.indexOf(') ') + 2) }));
  } catch {
    return;
  }
  for (const o of opens) {
    if (!o) continue;
    o.host = lines.filter((l) => l.at >= o.wall - 50 && l.at <= o.wall + 600).map((l) => `${Math.round(l.at - o.wall)} ${l.text}`);
  }
}

const floorDisplay = await startDisplay();
const floorEnv = { ...process.env, DISPLAY: floorDisplay.display };
const stopWindowManager = await startWindowManager();
const capabilities = PERSON_CAPABILITIES.filter((name) => name !== 'groupChats');
const bench = await benchServer(BIG, { capabilities });
const floorWindow = await startFloor(FLOOR, ['--on-dblclick'], floorEnv);
const results = new Map(sides.map((s) => [s.name, []]));
const views = [];
const loads = [];
const traceFile = join(process.env.TMPDIR ?? tmpdir(), 'kindrell-trace.log');
if (TRACE) process.env.KINDRELL_TRACE = '1';
try {
  for (let r = 0; r < RUNS; r++) {
    const order = sides.map((_, i) => sides[(i + r) % sides.length]);
    for (const side of order) {
      loads.push(loadavg()[0]);
      rmSync(traceFile, { force: true });
      const program = await startProgram({ bin: side.bin });
      try {
        await program.command('POST', '/timeouts', { script: 600000 });
        await waitFor(() => program.execute(() => !!document.getElementById('signon-button')), 'the sign-on form', 30000);
        await sleep(1000);
        await afterFork();
        const args = { ...ACCOUNT, port: bench.server.port, rows: bench.rows, sections: bench.sections };
        const signed = await program.executeAsync(pageSignOn, args);
        if (signed.error) throw new Error(signed.error);
        if (TRACE) await program.execute(pageArm);
        await sleep(OPEN_PAUSE_MS);
        const opens = [];
        for (let k = 0; k < OPENS; k++) {
          opens.push(await programOpen(program, k));
          for (let f = 0; f < FLOOR_OPENS; f++) views.push(await floorOpen(floorEnv));
          await sleep(OPEN_PAUSE_MS);
        }
        if (TRACE) hostSteps(traceFile, opens);
        results.get(side.name).push(...opens);
        console.error(`run ${r + 1}/${RUNS} ${side.name} (load ${loadavg()[0].toFixed(1)}):`);
        for (const o of opens) console.error('  ', JSON.stringify(o ? { ...o, wall: undefined } : o));
      } finally {
        await program.end();
      }
    }
  }
} finally {
  await floorWindow.stop();
  stopWindowManager();
  await bench.server.close();
  await floorDisplay.stop();
}

const spread = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? `${ms(median(s))} (${ms(s[0])}–${ms(s.at(-1))}, ${s.length})` : '-';
};
const { unstalled, stalled } = unstalledViews(views);
const floorDrawn = median(unstalled.map((v) => v.drawn));
const allOpens = [...results.values()].flat();
console.log(`IMs opened by a double click, buddies real accounts with history, ${RUNS} runs × ${OPENS} opens, load ${loads.map((l) => l.toFixed(1)).join(', ')}:`);
console.log(`  (${pollNote([...allOpens, ...views])}; settled is the last change before 300 ms without one)`);
for (const side of sides) {
  const opens = results.get(side.name);
  const drawn = opens.map((o) => o?.drawn);
  console.log(`  ${side.name} (${side.bin}): mapped ${spread(opens.map((o) => o?.map))}, first damage ${spread(opens.map((o) => o?.first))},` +
    ` drawn ${spread(drawn)}, settled ${spread(opens.map((o) => o?.settled))}; drawn ${(median(drawn.filter(Number.isFinite)) / floorDrawn).toFixed(2)}× the floor's unstalled` +
    `${opens.some((o) => !o) ? `; ${opens.filter((o) => !o).length} showed no window` : ''}${opens.some((o) => o && o.drawn === null) ? `; ${opens.filter((o) => o && o.drawn === null).length} never showed their page` : ''}`);
}
console.log(`  the floor's second view (${FLOOR_OPENS} after each open): mapped ${spread(views.map((v) => v?.map))}, drawn ${spread(views.map((v) => v?.drawn))};` +
  ` ${stalled} of ${views.length} stalled (drawn ≥ 400 ms or no window in 3 s), the figure rests on the ${unstalled.length} unstalled: drawn ${spread(unstalled.map((v) => v.drawn))}` +
  `${unstalled.length < 12 ? ' (FEWER THAN 12: raise RUNS, OPENS or FLOOR_OPENS)' : ''}`);
