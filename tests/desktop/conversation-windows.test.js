// Conversation and dialog windows of the real program, with a window manager: made only for the
// window page with a valid label, placed where they were last time when that is on a monitor,
// focused or not as asked, closed by the page or the user, and never outliving the main page.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { quietPause, startProgram, waitFor } from './driver.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';
import { activeWindow, frameExtents, programWindows, takeOverModes } from './windows.js';

const settings = path.join(process.env.XDG_CONFIG_HOME, 'org.larkmoor.Kindrell');
const traceFile = path.join(process.env.TMPDIR, 'kindrell-trace.log');

let stopWindowManager;
let program;
let main;
before(async () => {
  await mkdir(settings, { recursive: true });
  await writeFile(
    path.join(settings, 'window-places.json'),
    JSON.stringify({
      'im-robin': { x: 100, y: 150, width: 430, height: 470 },
      'room-far': { x: 5000, y: 5000, width: 500, height: 500 },
      'panel-profile': { x: 20, y: 10, width: 500, height: 1000 },
      'im-kim': { x: 200, y: 120, width: 440, height: 480 },
      'room-low': { x: 100, y: 600, width: 820, height: 620 },
    }),
  );
  process.env.KINDRELL_TRACE = '';
  stopWindowManager = await startWindowManager();
  program = await startProgram();
  [main] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window');
  // The focus tests below start from a focused main window. A window manager still starting up
  // under load may map the window without focusing it; that start-up race is not what they test.
  try {
    await waitFor(async () => (await activeWindow()) === main, 'the main window to have the focus', 3000);
  } catch {
    await xdotool('windowactivate', '--sync', main);
  }
  await waitFor(async () => (await activeWindow()) === main, 'the main window to have the focus');
  await takeOverModes(program);
  const listening = await program.executeAsync(async () => {
    const { listen, native } = await import('/app/desktop');
    // The page's own window.open: the desktop module sends window.open's addresses to the browser.
    window.pageOpen = (await import('/app/desktop-system')).openWindow;
    window.closedWindows = [];
    window.opened = {};
    await listen('conversation-window-closed', (label) => window.closedWindows.push(label));
    await native.buddyListWindow();
    return true;
  });
  assert.deepEqual(listening, { value: true });
});
after(async () => {
  await program?.end();
  stopWindowManager?.();
});

// Opens a window from the main page; answers whether the page got a handle.
const open = (label, focus) =>
  program.execute(
    (l, f) => {
      const query = f === undefined ? `label=${l}` : `label=${l}&focus=${f}`;
      const handle = window.pageOpen(`/app/window.html?${query}`);
      if (handle) window.opened[l] = handle;
      return Boolean(handle);
    },
    label,
    focus,
  );

const command = (label, action) =>
  program.executeAsync(
    async (l, a) => {
      const { native } = await import('/app/desktop');
      return native.conversationWindow(l, a);
    },
    label,
    action,
  );

async function newWindow(before) {
  const ids = await waitFor(async () => {
    const now = await programWindows();
    return now.length > before.length && now;
  }, 'a new window');
  return ids.find((id) => !before.includes(id));
}

async function outer(id) {
  const g = await geometry(id);
  const frame = await frameExtents(id);
  return { x: g.x - frame.left, y: g.y - frame.top, width: g.width, height: g.height };
}

let robin;
test('a remembered place on the screen is used, and focus=0 leaves the focus where it is', async () => {
  const before = await programWindows();
  assert.equal(await open('im-robin', '0'), true);
  robin = await newWindow(before);
  await waitFor(async () => (await geometry(robin)).viewable, 'the window to show');
  assert.deepEqual(await outer(robin), { x: 100, y: 150, width: 430, height: 470 });
  assert.equal(await activeWindow(), main);

  // The window's title follows its document's.
  await waitFor(
    () => program.execute(() => window.opened['im-robin'].document.readyState === 'complete'),
    'the window page',
  );
  await program.execute(() => {
    window.opened['im-robin'].document.title = 'Robin';
  });
  await waitFor(async () => (await xdotool('getwindowname', robin)) === 'Robin', 'the title');
});

test('asking again for an open label focuses that window and gives no new one', async () => {
  const before = await programWindows();
  assert.equal(await open('im-robin', '1'), false);
  await waitFor(async () => (await activeWindow()) === robin, 'the window to take the focus');
  assert.deepEqual(await programWindows(), before);
});

test('a place off every monitor is ignored; heights are capped to the work area', async () => {
  let before = await programWindows();
  assert.equal(await open('room-far'), true);
  const room = await newWindow(before);
  await waitFor(async () => (await geometry(room)).viewable, 'the room window');
  const g = await geometry(room);
  assert.deepEqual([g.width, g.height], [820, 620]);
  const frame = await frameExtents(room);
  const o = await outer(room);
  assert.ok(o.x >= 0 && o.y >= 0, 'placed on the screen');
  assert.ok(o.x + g.width + frame.left + frame.right <= 1280 && o.y + g.height + frame.top + frame.bottom <= 1024, 'whole');
  await waitFor(async () => (await activeWindow()) === room, 'the room window to take the focus');

  before = await programWindows();
  assert.equal(await open('panel-profile'), true);
  const panel = await newWindow(before);
  await waitFor(async () => (await geometry(panel)).viewable, 'the panel window');
  // The screen is 1024 high with no panels: 1024 - 80.
  assert.deepEqual(await outer(panel), { x: 20, y: 10, width: 500, height: 944 });
});

test('a window comes whole onto the screen, moved from its remembered place no further than it must', async () => {
  const before = await programWindows();
  assert.equal(await open('room-low'), true);
  const room = await newWindow(before);
  await waitFor(async () => (await geometry(room)).viewable, 'the room window');
  const frame = await frameExtents(room);
  const whole = 620 + frame.top + frame.bottom;
  // Remembered at y 600 it reached past the bottom of the 1024-pixel screen.
  await waitFor(async () => (await outer(room)).y === 1024 - whole, 'the window moved up');
  assert.deepEqual(await outer(room), { x: 100, y: 1024 - whole, width: 820, height: 620 });
  assert.deepEqual(await command('room-low', 'close'), { value: null });
  await waitFor(async () => !(await programWindows()).includes(room), 'the window closed');
});

test('only the window page with a valid label opens a window', async () => {
  const before = await programWindows();
  const refused = await program.execute(() =>
    [
      '/app/window.html?label=im-Robin',
      '/app/window.html?label=im-a-b',
      '/app/window.html?label=game-x',
      '/app/window.html',
      '/app/index.html?label=im-x',
      'about:blank',
      '/app/window.html?label=im-x&spare=1',
      '/app/window.html?label=spare-x&spare=1',
    ].map((address) => window.pageOpen(address) === null),
  );
  assert.deepEqual(refused, [true, true, true, true, true, true, true, true]);
  // And no window comes later either.
  await quietPause();
  assert.deepEqual(await programWindows(), before);
});

test('conversation_window focuses and closes; the closing reaches the page', async () => {
  assert.deepEqual(await command('tray', 'focus'), { error: "tray isn't a conversation window" });
  assert.deepEqual(await command('main', 'close'), { error: "can't close the buddy list" });
  assert.deepEqual(await command('im-robin', 'explode'), { error: "can't explode a window" });
  assert.deepEqual(await command('im-nobody', 'close'), { value: null });

  assert.deepEqual(await command('im-robin', 'focus'), { value: null });
  await waitFor(async () => (await activeWindow()) === robin, 'the window to take the focus');

  await xdotool('windowmove', '--sync', robin, '300', '240');
  await waitFor(async () => (await outer(robin)).x === 300, 'the move');
  const moved = await outer(robin);
  assert.deepEqual(await command('im-robin', 'close'), { value: null });
  await waitFor(
    () => program.execute(() => window.closedWindows.includes('im-robin')),
    'conversation-window-closed',
  );
  assert.ok(!(await programWindows()).includes(robin));
  const places = JSON.parse(await readFile(path.join(settings, 'window-places.json'), 'utf8'));
  assert.deepEqual(places['im-robin'], { x: moved.x, y: moved.y, width: 430, height: 470 });

  const trace = await readFile(traceFile, 'utf8');
  for (const line of [
    / ThreadId\(\d+\) new window asked for: kindrell:\/\/localhost\/app\/window.html\?label=im-robin&focus=0\n/,
    / ThreadId\(\d+\) making im-robin\n/,
    / ThreadId\(\d+\) made im-robin: true\n/,
    / ThreadId\(\d+\) close im-robin\n/,
    / ThreadId\(\d+\) event im-robin CloseRequested\n/,
    / ThreadId\(\d+\) event im-robin Destroyed\n/,
  ])
    assert.match(trace, line);
});

const take = (spare, label, focus) =>
  program.executeAsync(
    (s, l, f) => window.__KINDRELL__.invoke('conversation_window_take', { spare: s, label: l, focus: f }),
    spare,
    label,
    focus,
  );

test('a spare window stays hidden until a conversation takes it, then shows as that conversation', async () => {
  const before = await programWindows();
  assert.equal(await open('spare-7&spare=1'), true);
  assert.equal(await open('spare-8&spare=1'), true);
  await waitFor(
    () => program.execute(() => window.opened['spare-7&spare=1'].document.readyState === 'complete'),
    'the spare page',
  );
  assert.deepEqual(await programWindows(), before, 'nothing shows yet');

  const active = await activeWindow();
  assert.deepEqual(await take('spare-7', 'im-kim', false), { value: null });
  const kim = await newWindow(before);
  await waitFor(async () => (await geometry(kim)).viewable, 'the window to show');
  assert.deepEqual(await outer(kim), { x: 200, y: 120, width: 440, height: 480 });
  assert.equal(await activeWindow(), active);
  await program.execute(() => {
    window.opened['spare-7&spare=1'].document.title = 'Kim';
  });
  await waitFor(async () => (await xdotool('getwindowname', kim)) === 'Kim', 'the title');
  // It goes by its new label: focused and closed as im-kim.
  assert.deepEqual(await command('im-kim', 'focus'), { value: null });
  await waitFor(async () => (await activeWindow()) === kim, 'the window to take the focus');

  assert.deepEqual(await take('spare-7', 'im-lee', true), { error: 'there is no spare window spare-7' });
  assert.deepEqual(await take('spare-8', 'im-kim', true), { error: 'im-kim is open already' });
  assert.deepEqual(await take('spare-8', 'spare-9', true), { error: "spare-9 isn't a conversation window" });
  assert.deepEqual(await take('main', 'im-lee', true), { error: 'there is no spare window main' });

  assert.deepEqual(await command('im-kim', 'close'), { value: null });
  await waitFor(() => program.execute(() => window.closedWindows.includes('im-kim')), 'conversation-window-closed');
  assert.ok(!(await programWindows()).includes(kim));
});

test('a new page in the main window closes the windows the old page drove', async () => {
  assert.ok((await programWindows()).length > 1);
  await program.navigate('kindrell://localhost/index.html');
  await waitFor(async () => (await programWindows()).length === 1, 'the windows to close');
  assert.deepEqual(await programWindows(), [main]);
  // The hidden spare with them.
  await waitFor(async () => /event spare-8 Destroyed\n/.test(await readFile(traceFile, 'utf8')), 'the spare to close');
});
