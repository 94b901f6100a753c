// Views the main page opens (conversation windows) are made without complaints from WebKit: the
// program's log holds no GLib critical or warning from making them.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import { logPath, startProgram, waitFor } from './driver.js';

let program;
before(async () => {
  program = await startProgram();
  await program.executeAsync(async () => {
    window.pageOpen = (await import('/app/desktop-system')).openWindow;
  });
});
after(() => program?.end());

test('a window opened by the main page is made cleanly', async () => {
  const opened = await program.execute(() => {
    window.child = window.pageOpen('/app/window.html?label=im-robin');
    return Boolean(window.child);
  });
  assert.equal(opened, true);
  await waitFor(() => program.execute(() => window.child.document.readyState === 'complete'), 'the window page');
  const complaints = (await readFile(logPath(), 'utf8')).split('\n').filter((line) => /\((kindrell|WebKit)[^)]*\): [A-Za-z-]*(CRITICAL|WARNING)/.test(line));
  assert.deepEqual(complaints, []);
});
