// The program's own kindrell:// links act inside the real program: a room link clicked in an IM,
// one opened through window.open and one in a plain link of the page all do their thing here,
// never reach open_external, and never leave for the desktop's handler of the scheme (a stand-in
// browser registered for it, which records what it is given).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { quietPause, startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { installRecordingHandler } from './recording-handler.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';

const TIMEOUT = 20000;
const opened = join(process.env.TMPDIR, 'opened-links.txt');
let program;
let server;

before(async () => {
  await installRecordingHandler(opened, ['http', 'https', 'kindrell']);
  server = await startKindrellServer({ port: 0, capabilities: ['buddies', 'im', 'rooms', 'scenes', 'profiles'] });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Alice', 'alicepassword');
  addRoom(server, { name: 'Arcade', category: 'Games' });
  addRoom(server, { name: 'Rooftop', category: 'Music' });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

const openedLines = () =>
  readFile(opened, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

const joined = (room, since) =>
  server.waitFor((r) => r.account === 'Deskie' && r.name === 'join' && r.body.room === room, { since, timeout: TIMEOUT });

const active = () => program.executeAsync(async () => (await import('/app/app')).state.active).then((a) => a.value);

test('kindrell:// links act inside the program and never go to open_external', async () => {
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword');
  await program.executeAsync(async () => {
    (await import('/app/desktop-windows')).giveUp();
    // Every call of open_external is recorded on its way to the host.
    const { native } = await import('/app/desktop');
    const open = native.openExternal;
    window.openedExternally = [];
    native.openExternal = (url) => {
      window.openedExternally.push(url);
      return open(url);
    };
  });

  // A room link in an IM, clicked with the pointer.
  server.deliver(server.findAccount('Alice'), server.findAccount('Deskie'), { text: 'meet me at kindrell://room/Arcade!' });
  await waitFor(() => program.executeAsync(async () => (await import('/app/app')).state.conversations.has('im:alice')).then((a) => a.value), 'the IM', TIMEOUT);
  await program.executeAsync(async () => (await import('/app/app')).activate('im:alice'));
  const link = await waitFor(
    () => program.execute(() => document.querySelector('#panes section.pane:not(.hidden) a.msg-link')),
    'the link in the IM',
    TIMEOUT,
  );
  assert.equal(await program.execute((a) => a.textContent, link), 'kindrell://room/Arcade');
  let since = server.received.length;
  const click = [
    { type: 'pointerDown', button: 0 },
    { type: 'pointerUp', button: 0 },
  ];
  await program.command('POST', '/actions', {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: link, x: 0, y: 0 }, ...click] }],
  });
  await joined('Arcade', since);
  await waitFor(async () => (await active()) === 'room:arcade', 'the Arcade to open', TIMEOUT);

  // Through window.open, which the desktop app hands to its link handling.
  since = server.received.length;
  await program.execute(() => {
    window.open('kindrell://room/Rooftop', '_blank', 'noopener');
  });
  await joined('Rooftop', since);
  await waitFor(async () => (await active()) === 'room:rooftop', 'the Rooftop to open', TIMEOUT);

  // A plain link of the page, followed by a click: Add a Buddy opens for the name.
  await program.execute(() => {
    const a = document.createElement('a');
    a.href = 'kindrell://add/Alice';
    a.textContent = 'add';
    document.body.append(a);
    a.click();
    a.remove();
  });
  await waitFor(
    () => program.execute(() => document.querySelector('#modal-layer .modal')?.getAttribute('aria-label') === 'Add a Buddy'),
    'Add a Buddy',
    TIMEOUT,
  );

  // Nor is it handed on as well, however late.
  await quietPause();
  assert.deepEqual((await program.execute(() => window.openedExternally)), []);
  assert.deepEqual(await openedLines(), []);
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
});
