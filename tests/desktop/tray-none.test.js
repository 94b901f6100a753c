// Without a tray host (no StatusNotifierWatcher on the bus, no system tray on the X display for
// the status icon), closing the buddy list minimises it instead of hiding it, so the program
// stays reachable from the window manager.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { closeWithWindowManager, takeOverModes } from './windows.js';
import { startWindowManager, windowsTitled, xdotool } from './x11.js';

const run = promisify(execFile);
let program;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  program = await startProgram();
});
after(async () => {
  await program?.end();
  stopWindowManager?.();
});

const wmState = async (id) => (await run('xprop', ['-id', id, 'WM_STATE'])).stdout.match(/window state: (\w+)/)?.[1];

test('closing the buddy list with no tray minimises it', async () => {
  const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window');
  await takeOverModes(program);
  await program.executeAsync(async () => (await import('/app/desktop')).native.buddyListWindow());
  await closeWithWindowManager(id);
  await waitFor(async () => (await wmState(id)) === 'Iconic', 'the buddy list to be minimised');
  await xdotool('windowactivate', '--sync', id);
  await waitFor(async () => (await wmState(id)) === 'Normal', 'the buddy list back from the window manager');
  assert.equal(await program.execute(() => document.visibilityState), 'visible');
});
