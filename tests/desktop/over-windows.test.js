// What lies over the program's windows for a while goes away cleanly, under a window manager and
// with the pointer of a person: a button's tooltip stays away from the menu its click opened, and
// what a window above uncovers is painted again at once. The program runs with the engine's
// default drawing, as a person starts it (the other desktop tests turn its compositing off).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { connect } from '../web/bare-client.js';

const run = promisify(execFile);
const shots = new URL('./fakes/screen-shot.py', import.meta.url).pathname;
const cover = new URL('./fakes/cover.py', import.meta.url).pathname;
const TIMEOUT = 30000;

let stopWindowManager;
let server;
let program;
let kim;
let folder;
before(async () => {
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'warnings'] });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Kim', 'kimpassword');
  delete process.env.WEBKIT_DISABLE_COMPOSITING_MODE;
  program = await startProgram();
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);
  kim = await connect(server.port);
  await kim.request({ signOn: { name: 'Kim', password: 'kimpassword' } });
  folder = await mkdtemp(path.join(os.tmpdir(), 'kindrell-over-'));
});
after(async () => {
  kim?.close();
  await program?.end();
  await server?.close();
  stopWindowManager?.();
  if (folder) await rm(folder, { recursive: true, force: true });
});

// The program's tooltip windows on the screen: [{x, y, width, height}].
async function tooltipsShown() {
  let ids = [];
  try {
    ids = (await xdotool('search', '--all', '--onlyvisible', '--class', '^kindrell$')).split('\n').filter(Boolean);
  } catch {
    return []; // none at all
  }
  const shown = [];
  for (const id of ids) {
    const { stdout } = await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']).catch(() => ({ stdout: '' }));
    if (/_NET_WM_WINDOW_TYPE_TOOLTIP/.test(stdout)) shown.push(await geometry(id));
  }
  return shown;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// Where an element of the IM with Kim lies on the screen, and its window.
async function onScreen(selector) {
  const [id] = await waitFor(() => windowsTitled('Kim').then((ids) => ids.length && ids), "Kim's window", TIMEOUT);
  const rect = await waitFor(
    () =>
      program
        .executeAsync(async (s) => {
          const { state } = await import('/app/app');
          const pane = state.conversations.get('im:kim')?.pane;
          const el = pane?.ownerDocument !== document ? pane?.querySelector(s) : null;
          const r = el?.getBoundingClientRect();
          return r && r.width > 0 ? { x: r.x, y: r.y, width: r.width, height: r.height, title: el.title } : null;
        }, selector)
        .then((answer) => answer.value),
    `${selector} in Kim's window`,
    TIMEOUT,
  );
  const box = await geometry(id);
  return { ...rect, x: box.x + rect.x, y: box.y + rect.y, window: id };
}

test("the ⋯ button's tooltip names its menu, and stays away once a click opened it", async () => {
  // An IM arrives: its window opens behind, not focused, as a person finds it.
  kim.send({ im: { to: 'Deskie', text: 'hi' } });
  const more = await onScreen('button[aria-label="More"]');
  const spot = [Math.round(more.x + more.width / 2), Math.round(more.y + more.height / 2)];
  // The pointer comes to rest on the button and the tooltip shows.
  await xdotool('mousemove', spot[0] - 3, spot[1] - 3);
  await xdotool('mousemove', ...spot.map(String));
  const [tip] = await waitFor(() => tooltipsShown().then((t) => t.length && t), 'the tooltip', TIMEOUT);
  assert.ok(overlaps(tip, { x: more.x - 40, y: more.y, width: more.width + 80, height: more.height + 60 }), 'the tooltip is the button\'s');
  await xdotool('click', '1');
  const menu = await waitFor(
    () =>
      program
        .executeAsync(async () => {
          const { state } = await import('/app/app');
          const doc = state.conversations.get('im:kim')?.pane?.ownerDocument;
          const el = doc?.getElementById('menu');
          if (!el || el.classList.contains('hidden')) return null;
          const r = el.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height, entries: [...el.querySelectorAll('[role=menuitem]')].map((b) => b.textContent) };
        })
        .then((answer) => answer.value),
    'the menu',
    TIMEOUT,
  );
  assert.deepEqual(menu.entries, ['Block Kim', 'Report Kim…', 'Warn Kim…']);
  assert.equal(more.title, 'Block, report or warn');
  // The window was focused by the click and the page changed under the pointer: the tooltip was
  // asked for again then. It must not come back while the pointer rests where it clicked.
  const box = await geometry(more.window);
  const onMenu = { ...menu, x: box.x + menu.x, y: box.y + menu.y };
  for (let i = 0; i < 6; i++) {
    await new Promise((resolve) => setTimeout(resolve, 500));
    const over = (await tooltipsShown()).filter((t) => overlaps(t, onMenu));
    assert.deepEqual(over, [], 'a tooltip lies over the menu');
  }
  await xdotool('key', 'Escape');
});

test('what a window above uncovers is painted again at once', async () => {
  const [id] = await windowsTitled('Kindrell');
  await xdotool('windowactivate', '--sync', id);
  const box = await geometry(id);
  const area = { x: box.x + 20, y: box.y + 40, width: Math.min(200, box.width - 40), height: 150 };
  const grab = (name) => run('/usr/bin/python3', [shots, 'grab', area.x, area.y, area.width, area.height, path.join(folder, name)].map(String));
  const differs = async (a, b) => {
    const { stdout } = await run('/usr/bin/python3', [shots, 'diff', path.join(folder, a), path.join(folder, b), String(area.height)]);
    return Number(stdout.trim().split(' ')[0]);
  };
  // The buddy list at rest: two grabs a moment apart agree.
  await grab('before.png');
  await waitFor(async () => {
    await new Promise((resolve) => setTimeout(resolve, 500));
    await grab('again.png');
    const same = (await differs('before.png', 'again.png')) < 0.01;
    if (!same) await run('cp', [path.join(folder, 'again.png'), path.join(folder, 'before.png')]);
    return same;
  }, 'the buddy list at rest', TIMEOUT);
  // A window lies over it for a moment and goes, as a tooltip or a closed window does.
  const child = spawn('/usr/bin/python3', [cover, area.x, area.y, area.width, area.height, 700].map(String), { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  child.stdout.on('data', (d) => (said += d));
  await waitFor(() => said.includes('gone'), 'the covering window to come and go', TIMEOUT);
  let last;
  await waitFor(async () => {
    await grab('after.png');
    last = await differs('before.png', 'after.png');
    return last < 0.01;
  }, 'the uncovered part painted', 5000).catch((error) => {
    throw new Error(`${error.message}: ${(last * 100).toFixed(1)}% of it still differs`);
  });
});
