// Web views stay on the program's own pages: an https address elsewhere is not followed and is
// handed to the default browser; other schemes are neither followed nor opened. The default
// browser here is a stand-in registered the way any desktop registers one (mimeapps.list).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { quietPause, startProgram, waitFor } from './driver.js';
import { installRecordingHandler } from './recording-handler.js';

const opened = join(process.env.TMPDIR, 'opened.txt');
let program;

before(async () => {
  await installRecordingHandler(opened, ['http', 'https', 'mailto']);
  program = await startProgram();
});
after(() => program?.end());

const openedLines = () =>
  readFile(opened, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

test('an https link off the app is refused and handed to the default browser', async () => {
  await program.execute(() => {
    location.href = 'https://example.invalid/page?q=1#top';
  });
  await waitFor(async () => (await openedLines()).length > 0, 'the browser to be asked');
  assert.deepEqual(await openedLines(), ['https://example.invalid/page?q=1#top']);
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
});

test('mailto: and file: are neither followed nor opened; about:blank is followed', async () => {
  const before = (await openedLines()).length;
  for (const address of ['mailto:someone@example.invalid', 'file:///etc/passwd']) {
    await program.execute((a) => {
      location.href = a;
    }, address);
  }
  // Neither is followed nor handed on, however late.
  await quietPause();
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
  assert.equal((await openedLines()).length, before);

  await program.execute(() => {
    location.href = 'about:blank';
  });
  await waitFor(async () => (await program.url()) === 'about:blank', 'about:blank');
});
