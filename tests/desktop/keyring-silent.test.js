// A keyring that never answers (a fake Secret Service on the test's bus that takes every call
// and answers none): the program still signs the Kindrell account on, the AIM account whose
// saved password cannot be read asks for it, and SIGTERM ends the program within seconds (about one; the
// limits leave room for a loaded machine, where a hang lasts for ever).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { descendants, startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnProgram } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, simpleFeedbag } from '../peers/oscar-server.js';

const TIMEOUT = 30000;
const SCRIPT = fileURLToPath(new URL('./fakes/silent-keyring.py', import.meta.url));

let keyring;
let asked = [];
let program;
let kindrell;
let oscar;

before(async () => {
  // Debian's interpreter: its python3-gi is the one installed.
  keyring = spawn('/usr/bin/python3', [SCRIPT], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: keyring.stdout });
  await new Promise((resolve, reject) => {
    lines.on('line', (line) => (line === 'ready' ? resolve() : asked.push(line)));
    keyring.once('exit', () => reject(new Error('the fake keyring ended')));
  });
  kindrell = await startKindrellServer({ port: 0 });
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  oscar = await new OscarServer({ accounts: { alice: 'alicepw' } }).start();
  oscar.setFeedbag('alice', simpleFeedbag('Buddies', []));
});

after(async () => {
  await program?.end();
  await oscar?.close();
  await kindrell?.close();
  keyring?.kill();
});

async function signOnKindrell() {
  await signOnProgram(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
}

const accountState = (id) =>
  program
    .executeAsync(async (i) => {
      const { accounts } = await import('/app/networks');
      const a = accounts.find((x) => x.saved.id === i);
      return a ? { state: a.state, status: a.status } : null;
    }, id)
    .then((r) => r.value);

// The program itself among the driver's children (not its web processes).
function programPid() {
  return descendants(program.driver.pid).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--automation');
    } catch {
      return false;
    }
  });
}

const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Sends SIGTERM to the program and answers how long it took to end.
async function quitTime() {
  const pid = programPid();
  assert.ok(pid, 'the program is running');
  const sent = Date.now();
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !alive(pid), 'the program to end', 30000);
  return Date.now() - sent;
}

test('a keyring that never answers holds back neither the sign-on nor quitting', { timeout: 180000 }, async () => {
  // First run: the account is added with its password saved; saving never finishes.
  program = await startProgram();
  await signOnKindrell();
  const id = await addAimAccount(program, { port: oscar.authPort, screenName: 'alice', password: 'alicepw' }).then((r) => r.value);
  await waitFor(async () => (await accountState(id))?.state === 'online', 'the AIM account to sign on', TIMEOUT);
  await waitFor(() => asked.length > 0, 'the program to ask the keyring', TIMEOUT);
  // Quitting while the password's saving waits on the keyring.
  const first = await quitTime();
  assert.ok(first <= 5000, `the program took ${first} ms to end`);
  await program.end();

  // Second run: the password lookup never answers; Kindrell signs on, the account asks.
  program = await startProgram();
  await signOnKindrell();
  const status = await waitFor(
    async () => {
      const s = await accountState(id);
      return s?.state === 'failed' ? s.status : null;
    },
    'the AIM account to ask for its password',
    TIMEOUT,
  );
  assert.equal(status, "Enter this account's password in Settings.");
  const shown = await program.execute(() => document.getElementById('app').textContent);
  assert.match(shown, /Enter this account's password in Settings\./);
  if (process.env.KINDRELL_SHOT) writeFileSync(process.env.KINDRELL_SHOT, Buffer.from(await program.screenshot(), 'base64'));

  const second = await quitTime();
  assert.ok(second <= 5000, `the program took ${second} ms to end`);
});
