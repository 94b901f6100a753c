// Paired apps in the real program: the toolbar's app opens in the default browser (a stand-in
// registered the way any desktop registers one, which records the addresses it is given) with a
// ticket that signs the app in; an IM's button that points elsewhere opens only after the link
// warning, without a ticket.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { quietPause, startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { installRecordingHandler } from './recording-handler.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { startParlor } from '../peers/handlers-apps.js';

// Generous: the program shares the machine with every other test.
const LONG = 60000;
const opened = join(process.env.TMPDIR, 'opened-apps.txt');
let program;
let server;
let parlor;

before(async () => {
  await installRecordingHandler(opened);
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'challenges'] });
  parlor = await startParlor(server);
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bob'] });
  server.addAccount('Bob', 'bobpassword', { buddies: ['Deskie'] });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await parlor?.close();
  await server?.close();
});

const openedLines = () =>
  readFile(opened, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

test('a challenge opens in a window of its own, and answering it there closes that window', async () => {
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword', LONG);
  // On a busy machine a window may take longer than the program waits before it gives windows up;
  // this test is about the dialog once it shows.
  await program.executeAsync(async () => Object.assign((await import('/app/desktop-windows')).timing, { ready: 10000, take: 45000 }));
  const main = await program.handle();
  server.push('Deskie', {
    challenged: { id: 'w1', from: 'Bob', app: 'parlor', game: 'pool', gameName: '8-Ball Pool', expiresAt: Date.now() + 60000 },
  });
  // The IM with Bob opens in a window of its own too: the dialog's is the one that shows it. A
  // window that takes too long to be ready gives its dialog back to the main page. Every window is
  // looked in: the dialog may have taken the spare window made, hidden, before it came.
  let panel = null;
  const text = await waitFor(
    async () => {
      for (const handle of await program.handles()) {
        // Not the copy the main page holds, hidden, until the dialog's window is ready to take it.
        // A window can close while it is looked at (given up): it shows nothing then.
        const shown = await program
          .switchTo(handle)
          .then(() => program.execute(() => document.querySelector('.challenge-countdown:not(.panel-holder *)')?.textContent ?? null))
          .catch(() => null);
        if (shown) {
          panel = handle;
          return shown;
        }
      }
      return null;
    },
    'the dialog',
    LONG,
  );
  try {
    assert.match(text, /^\d+ seconds to answer$/);
    await program.execute(() => [...document.querySelectorAll('.modal button')].find((b) => b.textContent === 'Accept').click());
  } finally {
    await program.switchTo(main);
  }
  const answer = await server.waitFor((f) => f.name === 'answerChallenge', { timeout: LONG });
  assert.deepEqual(answer.body, { id: 'w1', accept: true });
  if (panel !== main) await waitFor(async () => !(await program.handles()).includes(panel), 'the challenge window to close', LONG);
  else await waitFor(async () => (await program.execute(() => document.querySelectorAll('.challenge-countdown').length)) === 0, 'the dialog to close', LONG);
});

test('the paired app opens in the browser signed in, and a button pointing elsewhere gets no ticket', async () => {
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
  await waitFor(() => program.execute(() => !!document.querySelector('#toolbar button[title="Game Parlor"]')), 'the app button', LONG);
  await program.execute(() => document.querySelector('#toolbar button[title="Game Parlor"]').click());
  const [link] = await waitFor(async () => {
    const lines = await openedLines();
    return lines.length ? lines : null;
  }, 'the browser to be asked', LONG);
  assert.ok(link.startsWith(`${parlor.url}#ticket=`), link);
  // The link the browser got signs the app in as this member, once.
  const ticket = new URLSearchParams(new URL(link).hash.slice(1)).get('ticket');
  const redeem = () =>
    fetch(new URL('/session', parlor.url), { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ticket }) });
  const first = await redeem();
  assert.equal(first.status, 200);
  assert.equal((await first.json()).name, 'Deskie');
  assert.equal((await redeem()).status, 403);

  server.push('Deskie', {
    im: { id: 77, from: 'Bob', fromNumber: 1002, text: 'join me', at: Date.now(), action: { app: 'parlor', url: 'http://127.0.0.1:9/table/x', label: 'Join' } },
  });
  await waitFor(() => program.execute(() => !!document.querySelector('.im-action')), 'the IM with its button', LONG);
  await program.execute(() => document.querySelector('.im-action').click());
  const title = await waitFor(
    () => program.execute(() => document.querySelector('#modal-layer .modal .strip .title')?.textContent),
    'the link warning',
    LONG,
  );
  assert.equal(title, 'Open 127.0.0.1?');
  await program.execute(() =>
    [...document.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Open').click(),
  );
  await waitFor(async () => (await openedLines()).length === 2, 'the second address', LONG);
  // Neither another address nor a ticket for this one comes after it.
  await quietPause();
  assert.deepEqual((await openedLines()).slice(1), ['http://127.0.0.1:9/table/x']);
  assert.equal(server.received.filter((f) => f.name === 'getTicket').length, 1);
});

test('a challenge counts down in the program until the server says it ran out', async () => {
  server.push('Deskie', {
    challenged: { id: 'd1', from: 'Bob', app: 'parlor', game: 'chess', gameName: 'Chess', rated: true, expiresAt: Date.now() + 30000 },
  });
  const countdown = () => program.execute(() => document.querySelector('#modal-layer .challenge-countdown')?.textContent ?? null);
  const first = await waitFor(countdown, 'the challenge dialog', LONG);
  assert.match(first, /^\d+ seconds to answer$/);
  await waitFor(async () => (await countdown()) !== first, 'the countdown to move', LONG);
  assert.equal(
    await program.execute(() => document.querySelector('#modal-layer .challenge-headline').textContent),
    'Bob has invited you to play rated Chess',
  );
  const shot = await program.screenshot();
  const out = process.env.KINDRELL_TEST_OUTPUT || 'build/test-output';
  await mkdir(out, { recursive: true });
  await writeFile(path.join(out, 'desktop-challenged.png'), Buffer.from(shot, 'base64'));

  server.push('Deskie', { challengeUpdate: { id: 'd1', state: 'expired' } });
  await waitFor(async () => (await countdown()) === null, 'the dialog to close', LONG);
  const lines = await program.executeAsync(async () => {
    const { state } = await import('/app/app');
    return state.conversations.get('im:bob').lines.filter((l) => l.kind === 'system').map((l) => l.text);
  });
  assert.deepEqual(lines.value.slice(-2), ['Bob challenged you to rated Chess.', 'The rated Chess challenge with Bob ran out of time.']);
});
