// Opening IMs as a person does, seen from outside: a real double click through the X server,
// the window's map, and its pixels read from the server until they show its page
// (bench/xwatch.cpp). Shared by the desktop benchmarks.
import { execFile } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitFor } from '../tests/desktop/driver.js';
import { geometry, windowsTitled } from '../tests/desktop/x11.js';

const XWATCH = process.env.KINDRELL_XWATCH ?? 'build/kindrell-xwatch';
// How often a new window's pixels are read: drawn is known to within this and one read's time.
export const POLL_MS = Number(process.env.POLL_MS ?? 2);
// A second view of the floor that waits on the engine's race between its first frame and its
// page's loading takes about half a second more: such a view, or one with no window within
// xwatch's 3 s, is counted as stalled and left out of the floor's figure.
export const STALL_MS = 400;

export function xwatch(args, env = process.env) {
  return new Promise((resolve) => {
    execFile(XWATCH, args, { env, timeout: 120000 }, (error, stdout) => {
      try {
        resolve(JSON.parse(stdout.trim()));
      } catch {
        resolve(null);
      }
    });
  });
}

export async function mainWindow(program) {
  const title = await program.execute(() => document.title);
  return waitFor(() => windowsTitled(title).then((ids) => ids[0]), 'the main window', 30000);
}

// What a figure takes from xwatch's line: times from the second press to the window mapped, to
// the first read of its pixels that shows its page (drawn), and to the last change of them
// before they stood still 300 ms (settled); the reads made and what one took.
const opened = (seen) => ({
  map: seen.map,
  first: seen.first,
  drawn: seen.drawn >= 0 ? seen.drawn : null,
  settled: seen.settled >= 0 ? seen.settled : null,
  reads: seen.reads,
  readMs: seen.readMs,
});

// A person's double click on the `k`th buddy of the first group, as xwatch sees it (from the
// second press to the conversation's window mapped and showing its page), and the buddy's name;
// the caller closes the IM again with `closeIm`.
export async function doubleClickBuddy(program, k) {
  const g = await geometry(await mainWindow(program));
  const row = await program.execute((k) => {
    const rows = document.querySelectorAll('#buddylist .group .buddy');
    const row = rows[1 + (k % 6)];
    const box = row.getBoundingClientRect();
    return { x: box.left + Math.min(40, box.width / 2), y: box.top + box.height / 2, name: row.querySelector('.name').firstChild.textContent };
  }, k);
  const seen = await xwatch(['open', String(Math.round(g.x + row.x)), String(Math.round(g.y + row.y)), String(POLL_MS)]);
  return { seen: seen?.window ? { ...opened(seen), wall: seen.wall, damages: seen.damages } : null, name: row.name };
}

export function closeIm(program, name) {
  return program.execute(async (name) => (await import('/app/app')).closeConversation(`im:${name.toLowerCase()}`), name);
}

// The floor, on a display of its own with no window manager, opening a second view at a double
// click on its window (which stands at 700, 0); its page closes that again 1.5 s later.
// Null when no window came within xwatch's 3 s.
export async function floorOpen(env) {
  const seen = await xwatch(['open', '850', '200', String(POLL_MS)], env);
  await sleep(1800);
  return seen?.window ? opened(seen) : null;
}

// The floor's views that did not stall, and how many did.
export function unstalledViews(views) {
  const unstalled = views.filter((v) => v && v.drawn !== null && v.drawn < STALL_MS);
  return { unstalled, stalled: views.length - unstalled.length };
}

// How the pixels were read, for the figures' heading.
export function pollNote(opens) {
  const reads = opens.filter((o) => o && o.readMs > 0).map((o) => o.readMs).sort((a, b) => a - b);
  const read = reads.length ? reads[Math.floor(reads.length / 2)] : NaN;
  return `drawn is the first read of the window's pixels from the X server that shows more than one fill, read every ${POLL_MS} ms` +
    ` (one read took ${read.toFixed(2)} ms, so drawn is known to within ${(POLL_MS + read).toFixed(1)} ms)`;
}
