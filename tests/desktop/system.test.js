// Idle time, system information, links, downloads and start at login in the real program. The
// default browser is a stand-in registered the way any desktop registers one, which records the
// addresses it is given.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { BIN, quietPause, startProgram, waitFor } from './driver.js';
import { installRecordingHandler } from './recording-handler.js';

const run = promisify(execFile);
const opened = join(process.env.TMPDIR, 'opened.txt');
const traceFile = join(process.env.TMPDIR, 'kindrell-trace.log');
let program;

before(async () => {
  await installRecordingHandler(opened, ['http', 'https', 'file']);
  process.env.KINDRELL_TRACE = '';
  program = await startProgram();
});
after(() => program?.end());

const openedLines = () =>
  readFile(opened, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

const call = (method, ...args) =>
  program.executeAsync(
    async (m, a) => {
      const { native } = await import('/app/desktop');
      return native[m](...a);
    },
    method,
    args,
  );

test('app_info names the client and the system from os-release, and says this build is not installed and does not check for updates', async () => {
  const release = await readFile('/etc/os-release', 'utf8');
  const pretty = /^PRETTY_NAME="?([^"\n]*)"?$/m.exec(release)?.[1] ?? null;
  assert.deepEqual(await call('appInfo'), { value: { client: 'Kindrell for Linux 0.56.0', platform: pretty, installed: false, updates: false } });
});

test('idle time follows the whole desktop: it grows, and input anywhere sets it back', async () => {
  await run('xdotool', ['mousemove', '5', '5']);
  const idle = await waitFor(async () => {
    const { value } = await call('idleSeconds');
    assert.equal(typeof value, 'number');
    return value >= 2 && value;
  }, 'the idle time to grow');
  await run('xdotool', ['mousemove', '300', '300']);
  const after = (await call('idleSeconds')).value;
  assert.ok(after < idle && after <= 1, `idle after input ${after}`);
});

test('open_external hands http and https to the browser and refuses every other scheme', async () => {
  assert.deepEqual(await call('openExternal', 'HTTPS://Example.invalid/a b'), { value: null });
  assert.deepEqual(await call('openExternal', 'javascript:alert(1)'), { error: "won't open javascript links" });
  assert.deepEqual(await call('openExternal', 'file:///etc/passwd'), { error: "won't open file links" });
  await waitFor(async () => (await openedLines()).length > 0, 'the browser to be asked');
  // The refused ones never follow, however late.
  await quietPause();
  assert.deepEqual(await openedLines(), ['https://example.invalid/a%20b']);
});

test('window.open reaches the browser through the host; a target=_blank link is traced and refused', async () => {
  const before = (await openedLines()).length;
  await program.executeAsync(async () => {
    await import('/app/desktop-system');
    window.open('https://opened.example/page', '_blank', 'noopener');
    // A link the desktop module never sees (its click stops before the document).
    const a = document.createElement('a');
    a.href = 'https://blank.example/page';
    a.target = '_blank';
    a.addEventListener('click', (event) => event.stopPropagation());
    document.body.append(a);
    a.click();
    a.remove();
  });
  await waitFor(async () => (await openedLines()).length > before, 'the browser');
  // The refused link never follows, however late.
  await quietPause();
  assert.deepEqual((await openedLines()).slice(before), ['https://opened.example/page']);
  const trace = await readFile(traceFile, 'utf8');
  assert.match(trace, / new window asked for: https:\/\/blank\.example\/page\n/);
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
});

test('downloads are refused: nothing is saved anywhere', async () => {
  await program.execute(() => {
    const a = document.createElement('a');
    a.href = '/app/icon-192.png';
    a.download = 'autostart.desktop';
    document.body.append(a);
    a.click();
    a.remove();
  });
  await waitFor(async () => (await readFile(traceFile, 'utf8')).includes('download refused: kindrell://localhost/app/icon-192.png'), 'the refusal');
  // Nothing is written after the refusal either.
  await quietPause();
  const files = await readdir(process.env.HOME, { recursive: true });
  assert.deepEqual(files.filter((f) => f.includes('autostart') || f.includes('icon-192')), []);
});

test('start at login is an autostart entry that starts this program', async () => {
  const file = join(process.env.XDG_CONFIG_HOME, 'autostart', 'org.larkmoor.Kindrell.desktop');
  assert.deepEqual(await call('startsAtLogin'), { value: false });
  assert.deepEqual(await call('setStartsAtLogin', true), { value: null });
  const entry = await readFile(file, 'utf8');
  assert.match(entry, /^\[Desktop Entry\]\n/);
  assert.ok(entry.includes(`\nExec="${resolve(BIN)}"\n`), entry);
  assert.deepEqual(await call('startsAtLogin'), { value: true });
  assert.deepEqual(await call('setStartsAtLogin', false), { value: null });
  await assert.rejects(readFile(file));
  assert.deepEqual(await call('startsAtLogin'), { value: false });
});

test('a move is traced as a move only, a resize as a resize only', async () => {
  const { programWindows } = await import('./windows.js');
  const [main] = await programWindows();
  const lines = async () => (await readFile(traceFile, 'utf8')).split('\n').filter((l) => l.includes(' event main '));
  const before = (await lines()).length;
  await run('xdotool', ['windowmove', String(main), '37', '41']);
  await waitFor(async () => (await lines()).slice(before).some((l) => l.includes('Moved')), 'the move');
  // No resize follows the move, however late.
  await quietPause();
  const moved = (await lines()).slice(before);
  assert.ok(moved.every((l) => !l.includes('Resized')), moved.join('\n'));
  assert.match(moved.join('\n'), /event main Moved \{ x: 37, y: 41 \}/);
});
