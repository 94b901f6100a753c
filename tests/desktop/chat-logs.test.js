// Chat logs through the real program's bridge: the day files land in the user's Documents folder
// ($HOME/Documents when the XDG entry is missing, as in this test's fresh home), private to the
// user, and come back for the recent-lines view.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { signOnInMainPage } from './sign-on.js';
import { BREAK_CASES } from '../web/log-breaks.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import WebSocket from 'ws';
import { Connection } from '/app/connection';

globalThis.WebSocket ??= WebSocket;

test('append_log and recent_log keep private day files under Documents/Kindrell Logs', async () => {
  const program = await startProgram();
  try {
    const answers = await program.executeAsync(async () => {
      const { native } = await import('/app/desktop');
      const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
      const entry = { me: 'Al', kind: 'im', name: 'Bob', id: null, day: '2026-09-30', header: 'Kindrell: Al and Bob', line: '[09:00:00] Bob: hi' };
      return {
        first: await outcome(native.appendLog(entry)),
        second: await outcome(native.appendLog({ ...entry, header: 'another', line: '[09:00:01] Bob: a\n[09:00:02] Al: forged' })),
        badDay: await outcome(native.appendLog({ ...entry, day: '2026-9-30' })),
        badKind: await outcome(native.appendLog({ ...entry, kind: 'IM' })),
        recent: await outcome(native.recentLog('Al', 'BOB', ['2026-09-29', '2026-09-30'])),
      };
    });
    const { value } = answers;
    assert.deepEqual(value.first, { value: null });
    assert.deepEqual(value.second, { value: null });
    assert.deepEqual(value.badDay, { error: "2026-9-30 isn't a day like 2026-09-30" });
    assert.deepEqual(value.badKind, { error: 'no logs for IM' });
    const text = 'Kindrell: Al and Bob\n[09:00:00] Bob: hi\n[09:00:01] Bob: a\n\t[09:00:02] Al: forged\n';
    assert.deepEqual(value.recent, { value: ['', text] });

    const logs = join(process.env.HOME, 'Documents', 'Kindrell Logs');
    const file = join(logs, 'Al', 'Bob', '2026-09-30.txt');
    assert.equal(readFileSync(file, 'utf8'), text);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    for (const folder of [logs, join(logs, 'Al'), join(logs, 'Al', 'Bob')]) assert.equal(statSync(folder).mode & 0o777, 0o700, folder);
  } finally {
    await program.end();
  }
});

test('every kind of line break goes through the host writer and reads back as it was said', async () => {
  const program = await startProgram();
  try {
    const { value } = await program.executeAsync(async (cases) => {
      const { native } = await import('/app/desktop');
      const { logLine, parseLog } = await import('/app/desktop-logic');
      const day = '2026-10-01';
      const entry = { me: 'Al', kind: 'im', name: 'Eve', id: null, day, header: 'Kindrell: Al and Eve' };
      const time = new Date(2026, 9, 1, 9, 30, 0).getTime();
      const said = [];
      for (const text of cases) {
        await native.appendLog({ ...entry, line: logLine({ kind: 'message', from: 'Eve', text, time }) });
        said.push(text);
        // Text the client did not indent gets the same tabs from the host (where no tab of the
        // text's own follows a break, which only the client's tab tells apart).
        if (/[\r\n\v\f\u0085\u2028\u2029]\t/.test(text)) continue;
        await native.appendLog({ ...entry, line: `Eve: ${text}` });
        said.push(text);
      }
      const [file] = await native.recentLog('Al', 'Eve', [day]);
      return { said, read: parseLog(file, day, 'Al', 'Eve').map((line) => line.text) };
    }, BREAK_CASES);
    assert.ok(value.said.length > BREAK_CASES.length);
    assert.deepEqual(value.read, value.said);
  } finally {
    await program.end();
  }
});

test('an IM holding a line separator shows once when the log and the history both bring it back', async () => {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'imHistory'] });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bob'] });
  server.addAccount('Bob', 'bobpassword', { buddies: ['Deskie'] });
  const program = await startProgram();
  const bob = new Connection(server.socketURL);
  try {
    await program.execute(() => localStorage.setItem('kindrell.logs.ims', 'on'));
    await signOnInMainPage(program, server.port, 'Deskie', 'deskpassword');
    await bob.signOn({ name: 'Bob', password: 'bobpassword' });
    const texts = () =>
      program
        .executeAsync(async () => {
          const convo = (await import('/app/app')).state.conversations.get('im:bob');
          return (convo?.lines ?? []).filter((l) => l.kind === 'message').map((l) => l.text);
        })
        .then((answer) => answer.value);
    // The IM opens the conversation and is logged.
    await bob.request({ im: { to: 'Deskie', text: 'one\u2028two' } });
    await waitFor(async () => (await texts()).length === 1, 'the IM to show');
    const file = join(process.env.HOME, 'Documents', 'Kindrell Logs', 'Deskie', 'Bob');
    await waitFor(() => existsSync(file) && readdirSync(file).length === 1, 'the log to be written');
    // A line only the log keeps shows that the log has been read back.
    await program.executeAsync(async () => {
      const { native } = await import('/app/desktop');
      const { logDay, logLine } = await import('/app/desktop-logic');
      const time = Date.now() - 60000;
      const line = logLine({ kind: 'message', from: 'Bob', text: 'only in the log', time });
      await native.appendLog({ me: 'Deskie', kind: 'im', name: 'Bob', id: null, day: logDay(time), header: 'h', line });
    });
    // Closed and opened again: the log and the server's history each bring the line back.
    await program.executeAsync(async () => {
      const app = await import('/app/app');
      app.closeConversation('im:bob', true);
      app.openIM('Bob', true);
    });
    await waitFor(
      () =>
        program
          .executeAsync(async () => {
            const convo = (await import('/app/app')).state.conversations.get('im:bob');
            return Boolean(convo?.lines.some((l) => l.fromLog) && convo.lines.some((l) => l.serverId != null));
          })
          .then((answer) => answer.value),
      'the log and the history to come back',
    );
    assert.deepEqual(await texts(), ['only in the log', 'one\u2028two']);
  } finally {
    bob.signOff();
    await program.end();
    await server.close();
  }
});
