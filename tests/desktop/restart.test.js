// What survives a restart: the main window's position (".window-state.json" in the settings
// folder; a broken file leaves it centred) and the page's local storage.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';

const stateFile = join(process.env.XDG_CONFIG_HOME, 'org.larkmoor.Kindrell', '.window-state.json');
const mainWindow = () => waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids[0]), 'the window');
// Ends the program the way a session ends it (SIGTERM), so it leaves through its normal exit.
async function endProgram(program) {
  const id = await mainWindow();
  process.kill(Number(await xdotool('getwindowpid', id)), 'SIGTERM');
  await gone();
  await program.end();
}
const gone = () => waitFor(async () => (await windowsTitled('Kindrell')).length === 0, 'the program to end');

test('the main window opens where it was when the program last ended', async () => {
  let program = await startProgram();
  let id = await mainWindow();
  await xdotool('windowmove', '--sync', id, 100, 150);
  await waitFor(async () => (await geometry(id)).x === 100, 'the move');
  await endProgram(program);
  const saved = await waitFor(() => readFile(stateFile, 'utf8').catch(() => ''), 'the saved position');
  assert.deepEqual(JSON.parse(saved), { main: { x: 100, y: 150 } });

  program = await startProgram();
  try {
    id = await mainWindow();
    const g = await geometry(id);
    // The height is the sign-on screen's to fit once the page has loaded.
    assert.deepEqual([g.x, g.y, g.width], [100, 150, 360]);
  } finally {
    await endProgram(program);
  }

  await writeFile(stateFile, '{"main": {"x": "100", "y": 150}}');
  program = await startProgram();
  try {
    const g = await geometry(await mainWindow());
    assert.deepEqual([g.x, g.y], [(1280 - 360) / 2, (1024 - 560) / 2]);
  } finally {
    await endProgram(program);
  }
});

test('a remembered position on no monitor any more opens the main window centred', async () => {
  // The screen is 1280 x 1024: a corner past it, or too near its edge to grab, is not used.
  for (const [x, y] of [[3000, 200], [-900, 100], [1250, 400]]) {
    await writeFile(stateFile, JSON.stringify({ main: { x, y } }));
    const program = await startProgram();
    try {
      const g = await geometry(await mainWindow());
      assert.deepEqual([g.x, g.y], [(1280 - 360) / 2, (1024 - 560) / 2], `${x}, ${y}`);
    } finally {
      await endProgram(program);
    }
  }
});

test('a maximised main window is remembered where it was before it was maximised', async () => {
  const stopWindowManager = await startWindowManager();
  const program = await startProgram();
  try {
    const id = await mainWindow();
    // Only the buddy list may be maximised: leave the sign-on screen, as signing on does.
    await program.executeAsync(async () => {
      document.getElementById('signon').classList.add('hidden');
      await (await import('/app/desktop')).native.buddyListWindow();
    });
    await waitFor(async () => (await geometry(id)).width === 300, 'the buddy list');
    await xdotool('windowmove', '--sync', id, 120, 160);
    await program.command('POST', '/window/maximize', {});
    await waitFor(async () => (await geometry(id)).width === 1280, 'the window to be maximised');
    await endProgram(program);
    assert.deepEqual(JSON.parse(await readFile(stateFile, 'utf8')), { main: { x: 120, y: 160 } });
  } finally {
    await program.end();
    stopWindowManager();
  }
});

test('local storage survives a restart', async () => {
  let program = await startProgram();
  await program.execute(() => localStorage.setItem('kindrell.test', 'kept'));
  await endProgram(program);
  program = await startProgram();
  try {
    assert.equal(await program.execute(() => localStorage.getItem('kindrell.test')), 'kept');
  } finally {
    await endProgram(program);
  }
});
