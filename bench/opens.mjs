// Opening IMs as a person does, seen from outside: a real double click through the X server,
// and the window's map and damage (bench/xwatch.cpp). Shared by the desktop benchmarks.
import { execFile } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitFor } from '../tests/desktop/driver.js';
import { geometry, windowsTitled } from '../tests/desktop/x11.js';

const XWATCH = process.env.KINDRELL_XWATCH ?? 'build/kindrell-xwatch';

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

// A person's double click on the `k`th buddy of the first group, as xwatch sees it (from the
// second press to the conversation's window mapped and drawn), and the buddy's name; the caller
// closes the IM again with `closeIm`.
export async function doubleClickBuddy(program, k) {
  const g = await geometry(await mainWindow(program));
  const row = await program.execute((k) => {
    const rows = document.querySelectorAll('#buddylist .group .buddy');
    const row = rows[1 + (k % 6)];
    const box = row.getBoundingClientRect();
    return { x: box.left + Math.min(40, box.width / 2), y: box.top + box.height / 2, name: row.querySelector('.name').firstChild.textContent };
  }, k);
  const seen = await xwatch(['open', String(Math.round(g.x + row.x)), String(Math.round(g.y + row.y))]);
  return { seen, name: row.name };
}

export function closeIm(program, name) {
  return program.execute(async (name) => (await import('/app/app')).closeConversation(`im:${name.toLowerCase()}`), name);
}

// The floor, on a display of its own with no window manager, opening a second view at a double
// click; its page closes that again 1.5 s later.
export async function floorOpen(env) {
  const seen = await xwatch(['open', '150', '200'], env);
  await sleep(1800);
  return seen?.window ? { map: seen.map, drawn: seen.drawn } : null;
}
