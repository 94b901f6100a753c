// The buddy list in the real program (WebKitGTK), driven through WebKitWebDriver as the desktop
// tests drive it, beside the floor of this stack: a bare WebKitGTK window showing a small page
// from a custom scheme (bench/floor.cpp). Run through scripts/bench-desktop (needs a display).
//
// Each run: the program signed on with 2,000 buddies (first sign-on in a fresh profile, then a
// second), one presence change in view after the page has been idle and bursts of 100, unfolding
// a group, opening an IM and going back, IMs opened by a real double click taking turns with the
// floor opening FLOOR_OPENS (2) second views at one (both seen from outside: the X server's map,
// and the window's pixels read from it until they show its page), a
// burst of 10,000 IMs into one conversation while a second of 10,000 lines is open, and the
// memory of the whole process tree; then the program started in a profile of its own, the paints
// of its sign-on screen left alone, then signed on with 500 buddies, its memory and its CPU time
// and paints over two windows of 30 s idling one after the other; then the floor's memory, idle
// CPU and paints, the same. The runs repeat the two sides in turn, and each comparison prints
// both sides' medians and ranges.
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { descendants, startProgram, waitFor } from '../tests/desktop/driver.js';
import { startWindowManager, xdotool } from '../tests/desktop/x11.js';
import { startDisplay, startFloor } from './floor-window.mjs';
import { closeIm, doubleClickBuddy, floorOpen, mainWindow, pollNote, unstalledViews, xwatch } from './opens.mjs';
import {
  ACCOUNT,
  PERSON_CAPABILITIES,
  afterFork,
  benchServer,
  median,
  ms,
  pageLogArm,
  pageNavigate,
  pagePresenceArm,
  pageSignOff,
  pageSignOn,
} from './buddylist-scenario.mjs';

const FLOOR = process.env.KINDRELL_FLOOR ?? 'build/kindrell-floor';
const RUNS = Number(process.env.RUNS ?? 3);
const PRESENCES = Number(process.env.PRESENCES ?? 15);
const IDLE_MS = Number(process.env.IDLE_MS ?? 30000);
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 5000);
const IDLE_BEFORE_MS = Number(process.env.IDLE_BEFORE_MS ?? 800);
const LOG_LINES = Number(process.env.LOG_LINES ?? 10000);
const SECOND_LINES = Number(process.env.SECOND_LINES ?? 10000);
const LOG_WAIT_MS = Number(process.env.LOG_WAIT_MS ?? 180000);
const BIG = Number(process.env.BIG ?? 2000);
const SMALL = Number(process.env.SMALL ?? 500);
const OPEN_PAUSE_MS = Number(process.env.OPEN_PAUSE_MS ?? 3000);
const OPENS = Number(process.env.OPENS ?? 6);
const FLOOR_OPENS = Number(process.env.FLOOR_OPENS ?? 2);
const PAINT_MS = Number(process.env.PAINT_MS ?? 30000);
// ONLY=burst runs the burst of IMs alone (signed on with BIG buddies), and prints its figures.
const BURST_ONLY = process.env.ONLY === 'burst';
const TICK = 100; // clock ticks per second, as /proc counts CPU time

// --- the process tree: PSS and CPU time ---

// The program's own processes and the web processes; the sandbox's helpers are left out.
function tree(pids) {
  return pids
    .map((pid) => {
      try {
        const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
        return ['bwrap', 'xdg-dbus-proxy'].includes(name) ? null : { pid, name };
      } catch {
        return null;
      }
    })
    .filter(Boolean);
}

// PSS, and the private part of it: PSS also counts a share of libraries that other programs on
// the machine happen to map, so on a shared machine the private memory is the steadier figure.
function memKB(processes) {
  let pss = 0;
  let own = 0;
  for (const { pid } of processes) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
      pss += field('Pss');
      own += field('Private_Clean') + field('Private_Dirty');
    } catch {}
  }
  return { pss, own };
}

function cpuTicks(processes) {
  let sum = 0;
  for (const { pid } of processes) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {}
  }
  return sum;
}

async function idleCPU(processes) {
  const before = cpuTicks(processes);
  await sleep(IDLE_MS);
  return ((cpuTicks(processes) - before) * 1000) / TICK;
}

// Two windows of idling: the first starts SETTLE_MS after the sign-on, while the engine still
// frees what the sign-on left behind; the second follows it, when the page has nothing left over.
async function idleWindows(processes) {
  const cpu = await idleCPU(processes);
  return { cpu, cpuLater: await idleCPU(processes) };
}

// PSS divides each shared page among every process on the machine that maps it: another WebKit
// program running meanwhile (a test, a browser) lowers the figures of whichever side it overlaps,
// by tens of MiB. The processes of WebKit outside the measured tree are counted so a run can say so.
function otherWebKit(mine) {
  const own = new Set(mine.map((p) => p.pid));
  let n = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || own.has(Number(entry))) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces')) n++;
    } catch {}
  }
  return n;
}

// --- seen from outside: the X server's maps, damage and pixels (bench/xwatch.cpp) ---

// Paints of the program's main window (or the floor's) over PAINT_MS, nothing touched.
async function paints(id, env = process.env) {
  const seen = await xwatch(['paints', String(id), String(PAINT_MS / 1000)], env);
  return seen ? { count: seen.paints, last: seen.list.at(-1)?.[0] ?? null } : { count: NaN, last: null };
}

// A person's double click on the `k`th buddy of the first group: from the second press to the
// conversation's window mapped, and to its pixels showing its page. The IM is then closed, and
// the window for the next made in the pause after.
async function programOpen(program, k) {
  const { seen, name } = await doubleClickBuddy(program, k);
  await sleep(500);
  await closeIm(program, name);
  return seen && { map: seen.map, drawn: seen.drawn, settled: seen.settled, readMs: seen.readMs };
}

// --- the program ---

async function startSignedOff(program) {
  // A fresh profile: nothing remembered from an earlier run.
  await waitFor(() => program.execute(() => !!document.getElementById('signon-button')), 'the sign-on form', 30000);
  await program.execute(() => {
    localStorage.clear();
    location.reload();
  });
  await sleep(500);
  await waitFor(
    () => program.execute(() => document.readyState === 'complete' && document.documentElement.classList.contains('desktop')),
    'the sign-on form again',
    30000,
  );
  await sleep(1000);
}

const run = async (program, fn, arg) => {
  const answer = await program.executeAsync(fn, arg);
  if (answer.error) throw new Error(answer.error);
  return answer.value;
};

// The presence figure, asked for again and again: a page busy for minutes would outlast one
// long request.
async function presenceDone(program) {
  for (;;) {
    const value = await program.execute(() => window.kindrellBenchResult ?? null);
    if (value !== null) return value;
    await sleep(200);
  }
}

// Starts the program in a new profile of its own, as at a person's first start: the settings
// folders are the environment's, which the driver hands on to the program.
async function startInNewProfile() {
  const names = ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME'];
  const saved = names.map((name) => process.env[name]);
  const profile = mkdtempSync(join(tmpdir(), 'kindrell-bench-profile-'));
  for (const name of names) process.env[name] = join(profile, name.toLowerCase());
  try {
    return await startProgram();
  } finally {
    names.forEach((name, i) => {
      if (saved[i] === undefined) delete process.env[name];
      else process.env[name] = saved[i];
    });
  }
}

// The idle figures come from a program that was started in a new profile: the reload that gives
// the others a fresh page leaves the first page whole to the garbage collector, whose work (and
// the allocator's, handing the freed pages back) would then fall into the very time measured.
async function signedOnProgram(bench, { newProfile = false, beforeSignOn = null } = {}) {
  const program = newProfile ? await startInNewProfile() : await startProgram();
  // A burst takes minutes in a list that redraws whole at every change.
  await program.command('POST', '/timeouts', { script: 600000 });
  if (newProfile) {
    await waitFor(() => program.execute(() => !!document.getElementById('signon-button')), 'the sign-on form', 30000);
    await sleep(1000);
  } else await startSignedOff(program);
  const before = beforeSignOn ? await beforeSignOn(program) : null;
  await afterFork();
  const args = { ...ACCOUNT, port: bench.server.port, rows: bench.rows, sections: bench.sections };
  const first = await run(program, pageSignOn, args);
  return { program, args, first, before, processes: () => tree(descendants(program.driver.pid)) };
}

async function bigList(floorDisplay) {
  // As a person's server: buddies who are accounts, signed on, with history to open IMs with. (Its
  // group chats are left out: their section would stand above the groups the figures are about.)
  const capabilities = PERSON_CAPABILITIES.filter((name) => name !== 'groupChats');
  const bench = await benchServer(BIG, { capabilities, alsoOn: ['Buddy0001', 'Buddy0002'] });
  const { program, args, first, processes } = await signedOnProgram(bench);
  try {
    await sleep(SETTLE_MS);
    const { pss, own } = memKB(processes());
    const others = otherWebKit(processes());
    await run(program, pageSignOff);
    const second = await run(program, pageSignOn, args);
    // A person meets a presence change in a page that has been idle: its frames have stopped, so
    // the change waits for a frame to be asked for, which a change right after the driver's own
    // call would not. Timed from the page's message event and from the server's push.
    const single = [];
    const pushed = [];
    for (let r = 0; r < (BURST_ONLY ? 0 : PRESENCES); r++) {
      await run(program, pagePresenceArm, { count: 1 });
      await sleep(IDLE_BEFORE_MS);
      const sentAt = performance.timeOrigin + performance.now();
      bench.toggleInView(r);
      single.push(await presenceDone(program));
      pushed.push((await program.execute(() => window.kindrellBenchPaintedAt)) - sentAt);
    }
    const bursts = [];
    for (let r = 0; r < (BURST_ONLY ? 0 : 2); r++) {
      await run(program, pagePresenceArm, { count: 100 });
      bench.burst(100, r);
      bursts.push(await presenceDone(program));
    }
    // A few seconds between opens, as a person reads one conversation before opening the next:
    // the window ready for the next one is made in such a pause.
    const moves = [];
    for (let r = 0; r < (BURST_ONLY ? 0 : 3); r++) {
      moves.push(await run(program, pageNavigate));
      await sleep(OPEN_PAUSE_MS);
    }
    // The IM window as a person gets it, taking turns with the floor's second view.
    const opens = [];
    const views = [];
    const floorEnv = { ...process.env, DISPLAY: floorDisplay };
    const floorWindow = BURST_ONLY ? { stop: async () => {} } : await startFloor(FLOOR, ['--on-dblclick'], floorEnv);
    try {
      await sleep(1000);
      for (let k = 0; k < (BURST_ONLY ? 0 : OPENS); k++) {
        opens.push(await programOpen(program, k));
        for (let f = 0; f < FLOOR_OPENS; f++) views.push(await floorOpen(floorEnv));
        await sleep(OPEN_PAUSE_MS);
      }
    } finally {
      await floorWindow.stop();
    }
    // A burst of IMs from one buddy, as fast as the server can send them, into a conversation
    // already open (opening its window is timed above, with the floor's second view beside it),
    // while a second conversation of SECOND_LINES lines is open in a window of its own.
    const from = 'Buddy0001';
    const shown = async (name) => (await import('/app/app')).state.conversations.get(`im:${name.toLowerCase()}`)?.logEl?.isConnected === true;
    const linesOf = async (name) => (await import('/app/app')).state.conversations.get(`im:${name.toLowerCase()}`)?.lines.length ?? 0;
    if (SECOND_LINES > 0) {
      const other = 'Buddy0002';
      bench.server.push(ACCOUNT.name, { im: { id: 799999, from: other, text: 'a long conversation begins', at: Date.now() } });
      await waitFor(() => run(program, shown, other), 'the second conversation shown', 30000);
      await sleep(OPEN_PAUSE_MS);
      for (let i = 0; i < SECOND_LINES; i++) {
        bench.server.push(ACCOUNT.name, { im: { id: 800000 + i, from: other, text: `line ${i} of a long conversation, as long as an ordinary message`, at: Date.now() } });
      }
      await waitFor(async () => (await run(program, linesOf, other)) > SECOND_LINES, 'the second conversation whole', LOG_WAIT_MS);
      await sleep(OPEN_PAUSE_MS);
    }
    bench.server.push(ACCOUNT.name, { im: { id: 899999, from, text: 'the burst begins', at: Date.now() } });
    await waitFor(() => run(program, shown, from), 'the first IM shown', 30000);
    await sleep(3000);
    await run(program, pageLogArm, { from, count: LOG_LINES + 1 });
    for (let i = 0; i < LOG_LINES; i++) {
      bench.server.push(ACCOUNT.name, { im: { id: 900000 + i, from, text: `line ${i} of a burst, as long as an ordinary message`, at: Date.now() } });
    }
    // A page that falls behind can lose its connection, and with it the rest of the burst.
    let log = null;
    const deadline = Date.now() + LOG_WAIT_MS;
    while (!(log = await program.execute(() => window.kindrellLogResult ?? null)) && Date.now() < deadline) await sleep(500);
    log ??= { burst: NaN, gap: NaN, oneLine: NaN, connected: false, lines: await program.execute(() => window.kindrellLogLines?.() ?? 0) };
    return {
      first,
      second,
      pss,
      own,
      others,
      single: median(single),
      singleMax: Math.max(...single),
      pushed: median(pushed),
      pushedMax: Math.max(...pushed),
      burst: median(bursts),
      moves,
      opens,
      views,
      log,
    };
  } finally {
    await program.end();
    await bench.server.close();
  }
}

async function smallList() {
  const bench = await benchServer(SMALL);
  // The sign-on screen left alone, from a second after it is up.
  const { program, processes, before } = await signedOnProgram(bench, {
    newProfile: true,
    beforeSignOn: async (program) => paints(await mainWindow(program)),
  });
  try {
    await sleep(SETTLE_MS);
    const list = processes();
    const painted = paints(await mainWindow(program));
    return { ...memKB(list), others: otherWebKit(list), ...(await idleWindows(list)), signOnPaints: before, listPaints: await painted };
  } finally {
    await program.end();
    await bench.server.close();
  }
}

async function floor() {
  const window = await startFloor(FLOOR);
  try {
    await sleep(SETTLE_MS);
    const list = tree([window.pid, ...descendants(window.pid)]);
    const ids = (await xdotool('search', '--onlyvisible', '--pid', String(window.pid)).catch(() => '')).split('\n').filter(Boolean);
    const painted = ids.length ? paints(ids[0]) : Promise.resolve({ count: NaN, last: null });
    return { ...memKB(list), others: otherWebKit(list), ...(await idleWindows(list)), paints: await painted };
  } finally {
    await window.stop();
  }
}

const floorDisplay = await startDisplay();
const results = [];
for (let i = 0; i < RUNS; i++) {
  // The program under a window manager, as people run it: its windows are placed and given the
  // focus. The floor without one: under openbox nearly every second view of the bare window
  // stalls for half a second in the engine (a race it has between a new view's first frame and
  // its page's loading), where without it about one in four does, so its median stays a floor.
  const stopWindowManager = await startWindowManager();
  let big;
  let small;
  try {
    big = await bigList(floorDisplay.display);
    if (BURST_ONLY) {
      results.push({ big });
      console.error(`run ${i + 1}/${RUNS} done`, JSON.stringify(big.log));
      continue;
    }
    small = await smallList();
  } finally {
    stopWindowManager();
  }
  const base = await floor();
  results.push({ big, small, base });
  console.error(`run ${i + 1}/${RUNS} done`, JSON.stringify({ big: { ...big, moves: undefined }, small, base }));
}
await floorDisplay.stop();

const m = (pick) => median(results.map(pick));
if (BURST_ONLY) {
  const logs = results.map((r) => r.big.log);
  console.log(`a burst of ${LOG_LINES} IMs into an open conversation, a second of ${SECOND_LINES} lines open, ${RUNS} runs:` +
    ` to drawn ${logs.map((l) => ms(l.burst)).join(', ')}; longest frame gap ${logs.map((l) => ms(l.gap)).join(', ')};` +
    ` connection ${logs.every((l) => l.connected) ? 'kept' : 'LOST'}; one more line ${logs.map((l) => ms(l.oneLine)).join(', ')}`);
  process.exit(0);
}
// Median, range and count: a disturbed run shows as a wide range on one side.
const spread = (xs, unit = ms) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? `${unit(median(s))} (${unit(s[0])}–${unit(s.at(-1))}, ${s.length})` : '-';
};
const count = (x) => String(x);
const opens = results.flatMap((r) => r.big.opens);
const views = results.flatMap((r) => r.big.views);
const { unstalled, stalled } = unstalledViews(views);
const ratio = (x) => (Number.isFinite(x) ? `${x.toFixed(2)}×` : '-');
const mib = (kb) => `${(kb / 1024).toFixed(0)} MiB`;
const figures = {
  firstSocket: m((r) => r.big.first.socketOpen),
  firstDrawn: m((r) => r.big.first.listDrawn),
  secondDrawn: m((r) => r.big.second.listDrawn),
  firstWhole: m((r) => r.big.first.wholeList),
  firstAfter: m((r) => r.big.first.longestAfter),
  elements: m((r) => r.big.first.elements),
  presence: m((r) => r.big.single),
  presenceMax: Math.max(...results.map((r) => r.big.singleMax)),
  pushed: m((r) => r.big.pushed),
  pushedMax: Math.max(...results.map((r) => r.big.pushedMax)),
  burst: m((r) => r.big.burst),
  logBurst: m((r) => r.big.log.burst),
  logGap: Math.max(...results.map((r) => r.big.log.gap)),
  logLine: m((r) => r.big.log.oneLine),
  logConnected: results.every((r) => r.big.log.connected),
  logLines: Math.min(...results.map((r) => r.big.log.lines)),
  unfold: median(results.flatMap((r) => r.big.moves.map((x) => x.unfold))),
  open: median(results.flatMap((r) => r.big.moves.map((x) => x.open))),
  back: median(results.flatMap((r) => r.big.moves.map((x) => x.back))),
  openMap: median(opens.map((o) => o?.map ?? NaN)),
  openDrawn: median(opens.map((o) => o?.drawn ?? NaN)),
  viewDrawn: median(views.map((v) => v?.drawn ?? NaN)),
  viewUnstalled: median(unstalled.map((v) => v.drawn)),
  narrow: results[0].big.moves[0].narrow,
  pssSmall: m((r) => r.small.pss / r.base.pss),
  pssBig: m((r) => r.big.pss / r.base.pss),
  pssSmallKB: m((r) => r.small.pss),
  pssBigKB: m((r) => r.big.pss),
  pssFloorKB: m((r) => r.base.pss),
  ownSmall: m((r) => r.small.own / r.base.own),
  ownBig: m((r) => r.big.own / r.base.own),
  ownSmallKB: m((r) => r.small.own),
  ownBigKB: m((r) => r.big.own),
  ownFloorKB: m((r) => r.base.own),
  perBuddyKB: m((r) => (r.big.own - r.small.own) / (BIG - SMALL)),
  cpu: m((r) => r.small.cpu),
  cpuFloor: m((r) => r.base.cpu),
  cpuLater: m((r) => r.small.cpuLater),
  cpuLaterFloor: m((r) => r.base.cpuLater),
  others: Math.max(...results.flatMap((r) => [r.big.others, r.small.others, r.base.others])),
};
console.log(`the real program (WebKitGTK), median of ${RUNS} runs (${process.env.KINDRELL_BIN ?? 'build/src/kindrell'}):`);
console.log(`  first Sign On press to socket open:         ${ms(figures.firstSocket)}`);
console.log(`  first sign-on, ${BIG} buddies, to the first screenful shown: ${ms(figures.firstDrawn)} (second sign-on ${ms(figures.secondDrawn)}); to every row shown: ${ms(figures.firstWhole)}, longest frame from the first screenful to a second after every row: ${ms(figures.firstAfter)}`);
console.log(`  elements in the list:                       ${figures.elements}`);
console.log(`  one presence change in view after ${IDLE_BEFORE_MS} ms idle, message to painted frame: ${ms(figures.presence)}` +
  ` (max ${ms(figures.presenceMax)}); from the server's push: ${ms(figures.pushed)} (max ${ms(figures.pushedMax)});` +
  ' one frame is 16.7 ms');
console.log(`  a burst of 100 presences, in all:           ${ms(figures.burst)}`);
console.log(`  unfold a group / back to the list / open an IM: ${ms(figures.unfold)} / ${ms(figures.back)} / ${ms(figures.open)}` +
  ` (${figures.narrow ? 'back tab' : 'closing the IM'})`);
console.log(`  a burst of ${LOG_LINES} IMs into an open conversation, a second of ${SECOND_LINES} lines open: ${ms(figures.logBurst)} to drawn,` +
  ` longest frame gap ${ms(figures.logGap)} (by run: ${results.map((r) => ms(r.big.log.gap)).join(', ')}),` +
  ` connection ${figures.logConnected ? 'kept' : `LOST (${figures.logLines} lines drawn)`}; then one more line, laid out:` +
  ` ${ms(figures.logLine)}`);
console.log(`  open an IM by a double click, seen from outside (${OPENS} a run, each followed by ${FLOOR_OPENS} of the floor's):`);
console.log(`    (${pollNote([...opens, ...views])})`);
console.log(`    the program: window mapped ${spread(opens.map((o) => o?.map))}, drawn ${spread(opens.map((o) => o?.drawn))},` +
  ` settled ${spread(opens.map((o) => o?.settled))}` +
  `${opens.some((o) => !o) ? `; ${opens.filter((o) => !o).length} showed no window` : ''}${opens.some((o) => o && o.drawn === null) ? `; ${opens.filter((o) => o && o.drawn === null).length} never showed their page` : ''}`);
console.log(`    the floor's second view: mapped ${spread(views.map((v) => v?.map))}, drawn ${spread(views.map((v) => v?.drawn))};` +
  ` ${stalled} of ${views.length} stalled (drawn ≥ 400 ms or no window in 3 s); the ${unstalled.length} unstalled: drawn ${spread(unstalled.map((v) => v.drawn))}` +
  `${unstalled.length < 12 ? ' (FEWER THAN 12: raise RUNS, OPENS or FLOOR_OPENS)' : ''}`);
console.log(`    drawn, the program's median (${opens.filter((o) => o?.drawn != null).length} opens) to the floor's unstalled one (${unstalled.length} views): ${ratio(figures.openDrawn / figures.viewUnstalled)}`);
console.log(`  PSS signed on, ${SMALL} / ${BIG} buddies vs the floor: ${ratio(figures.pssSmall)} / ${ratio(figures.pssBig)}` +
  ` (${mib(figures.pssSmallKB)} / ${mib(figures.pssBigKB)}; floor ${mib(figures.pssFloorKB)})`);
if (figures.others > 0) {
  console.log(`  (up to ${figures.others} other WebKit web processes ran on the machine while memory was read:` +
    ' they share library pages with whichever side they overlapped, so the PSS figures are not steady)');
}
console.log(`  private memory, the same:                   ${ratio(figures.ownSmall)} / ${ratio(figures.ownBig)}` +
  ` (${mib(figures.ownSmallKB)} / ${mib(figures.ownBigKB)}; floor ${mib(figures.ownFloorKB)}; ${figures.perBuddyKB.toFixed(1)} KB a buddy)`);
console.log(`    by run: the program ${spread(results.map((r) => r.small.own / 1024), (x) => `${x.toFixed(0)} MiB`)},` +
  ` the floor ${spread(results.map((r) => r.base.own / 1024), (x) => `${x.toFixed(0)} MiB`)}`);
console.log(`  CPU idle ${IDLE_MS / 1000} s signed on with ${SMALL} buddies: ${ms(figures.cpu)} (floor ${ms(figures.cpuFloor)},` +
  ` ${ratio(figures.cpu / figures.cpuFloor)}); the next ${IDLE_MS / 1000} s: ${ms(figures.cpuLater)}` +
  ` (floor ${ms(figures.cpuLaterFloor)}, ${ratio(figures.cpuLater / figures.cpuLaterFloor)})`);
console.log(`    by run: the program ${spread(results.map((r) => r.small.cpu))} then ${spread(results.map((r) => r.small.cpuLater))};` +
  ` the floor ${spread(results.map((r) => r.base.cpu))} then ${spread(results.map((r) => r.base.cpuLater))}`);
console.log(`  paints in ${PAINT_MS / 1000} s left alone (the X server's damage): the sign-on screen` +
  ` ${spread(results.map((r) => r.small.signOnPaints?.count), count)}, last at` +
  ` ${spread(results.map((r) => r.small.signOnPaints?.last ?? NaN))}; signed on with ${SMALL} buddies` +
  ` ${spread(results.map((r) => r.small.listPaints?.count), count)}; the floor ${spread(results.map((r) => r.base.paints?.count), count)}`);
if (process.env.JSON_OUT) {
  const { writeFileSync } = await import('node:fs');
  writeFileSync(process.env.JSON_OUT, JSON.stringify({ figures, results }, null, 1));
}
