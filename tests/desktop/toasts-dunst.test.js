// A smoke run against a real notification daemon from Debian (dunst) under Xvfb: the program's
// toast arrives with its sender, its text and the actions dunst offers.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';

const run = promisify(execFile);
let dunst;
let program;
before(async () => {
  dunst = spawn('dunst', ['-config', '/dev/null'], { stdio: 'ignore' });
  // Asked before this dunst holds the name, dunstctl would have the bus start Debian's own dunst
  // (its default settings offer body markup): the name is watched without starting anything
  // until this one holds it.
  const owner = () =>
    run('dbus-send', [
      '--session', '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.Notifications',
    ]).then(({ stdout }) => Number(stdout.trim().split(/\s+/).at(-1)), () => null);
  await waitFor(async () => (await owner()) === dunst.pid, 'dunst to hold the notification name');
  program = await startProgram();
});
after(async () => {
  await program?.end();
  dunst?.kill();
  if (dunst) await once(dunst, 'exit');
});

test('dunst shows the toast', async () => {
  const answer = await program.executeAsync(async () => {
    const { native } = await import('/app/desktop');
    return native.notify('Bob', 'hi <b>there</b> & co', 'Bob');
  });
  assert.deepEqual(answer, { value: null });
  await waitFor(async () => Number((await run('dunstctl', ['count', 'displayed'])).stdout) === 1, 'the toast on screen');
  await run('dunstctl', ['close-all']);
  const history = await waitFor(async () => {
    const { data } = JSON.parse((await run('dunstctl', ['history'])).stdout);
    return data[0].length && data[0];
  }, 'the toast in the history');
  assert.equal(history[0].summary.data, 'Bob');
  assert.equal(history[0].appname.data, 'Kindrell');
  // dunst offers no body markup here, so the text goes as typed.
  assert.equal(history[0].body.data, 'hi <b>there</b> & co');
});
