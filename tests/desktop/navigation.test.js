// Web views stay on the program's own pages: an https address elsewhere is not followed and is
// handed to the default browser; other schemes are neither followed nor opened. The default
// browser here is a stand-in registered the way any desktop registers one (mimeapps.list).
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';

const opened = join(process.env.TMPDIR, 'opened.txt');
let program;

before(async () => {
  const browser = join(process.env.TMPDIR, 'fake-browser');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browser, 0o755);
  const apps = join(process.env.XDG_DATA_HOME, 'applications');
  await mkdir(apps, { recursive: true });
  await writeFile(
    join(apps, 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${browser} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n',
  );
  await writeFile(
    join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n' +
      'x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n',
  );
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
  await sleep(500);
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
  assert.equal((await openedLines()).length, before);

  await program.execute(() => {
    location.href = 'about:blank';
  });
  await waitFor(async () => (await program.url()) === 'about:blank', 'about:blank');
});
