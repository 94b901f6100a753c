// Chat logs through the real program's bridge: the day files land in the user's Documents folder
// ($HOME/Documents when the XDG entry is missing, as in this test's fresh home), private to the
// user, and come back for the recent-lines view.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { startProgram } from './driver.js';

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
