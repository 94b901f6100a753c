// A second start hands over to the running copy: its main window comes forward, un-minimised
// and focused, and the second copy ends. Focus and minimising need a window manager.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { BIN, startProgram, waitFor } from './driver.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';

let stopWindowManager;
let program;
before(async () => {
  stopWindowManager = await startWindowManager();
  program = await startProgram();
});
after(async () => {
  await program?.end();
  stopWindowManager?.();
});

test('a second start brings the minimised main window forward and ends', async () => {
  const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the window');
  // The window manager may not manage the new window yet: ask again until it is minimised.
  await waitFor(async () => {
    await xdotool('windowminimize', id);
    return waitFor(async () => !(await geometry(id)).viewable, 'the minimise', 3000).then(
      () => true,
      () => false,
    );
  }, 'the window to be minimised', 60000);

  const second = spawn(BIN, ['second', 'start'], { stdio: 'ignore' });
  const [code] = await once(second, 'exit');
  assert.equal(code, 0);

  await waitFor(async () => (await geometry(id)).viewable, 'the window to be shown again');
  await waitFor(async () => (await xdotool('getactivewindow').catch(() => '')) === id, 'the window to have the focus');
  assert.equal((await windowsTitled('Kindrell')).length, 1);
});
