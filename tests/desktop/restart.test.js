// What survives a restart: the main window's position (".window-state.json" in the settings
// folder; a broken file leaves it centred) and the page's local storage.
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { geometry, windowsTitled, xdotool } from './x11.js';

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
    assert.deepEqual([g.x, g.y, g.width, g.height], [100, 150, 360, 560]);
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
