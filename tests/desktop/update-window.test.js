// The update answer in the program as people run it, without the automation the other desktop
// tests drive it through (the engine carries out a page's own window resizing only under
// automation): the tray's "Check for updates…" in a build without a release key opens "Updates"
// in a window sized to its one line, as the X server measures it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { BIN, logPath, quietPause, waitFor } from './driver.js';
import { startDesktopServices } from './desktop-services.js';
import { geometry, startWindowManager, windowsTitled } from './x11.js';

let services;
let program;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  services = await startDesktopServices({ notifications: false });
  const log = openSync(logPath(), 'a');
  program = spawn(BIN, [], { stdio: ['ignore', log, log] });
  closeSync(log);
});
after(async () => {
  if (program && program.exitCode === null) {
    program.kill('SIGTERM');
    await new Promise((resolve) => program.once('exit', resolve));
  }
  services?.close();
  stopWindowManager?.();
});

test('"Check for updates…" without a release key opens a window as small as its one line', async () => {
  await waitFor(() => services.call('items').then((i) => i.length > 0), 'the tray item', 60000);
  await waitFor(async () => (await windowsTitled('Kindrell')).length > 0, 'the main window', 60000);
  // The page listens for the tray once its desktop module has loaded: ask until it answers,
  // slowly enough that the window comes from one click, not refitted by a later one.
  const [id] = await waitFor(
    async () => {
      const found = await windowsTitled('Updates');
      if (found.length) return found;
      await services.call('click', { label: 'Check for updates…' });
      await sleep(6000);
      return windowsTitled('Updates').then((ids) => ids.length > 0 && ids);
    },
    'the Updates window',
    60000,
  );
  // The label's own size is 420 x 540; fitted, it is no taller than the windows' least height
  // (260) when the line, its heading and its button take less.
  await waitFor(async () => (await geometry(id)).height <= 300, 'the window fitted to its line', 60000);
  const fitted = await geometry(id);
  assert.equal(fitted.width, 420);
  // And it stays so: nothing refits it back to the label's size, however late.
  await quietPause();
  assert.deepEqual(await geometry(id), fitted);
});
