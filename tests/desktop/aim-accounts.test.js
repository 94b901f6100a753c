// AIM accounts in the real program: an account added in its dialog signs on to the fake OSCAR
// service over the host's sockets, its buddy shows in the buddy list, IMs go both ways with a
// client of the fake service; the password is kept by a real gnome-keyring on the test's own
// bus and in no file of the program; after a restart the account signs on again by itself.
// The same over TOC.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnInMainPage } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, simpleFeedbag } from '../peers/oscar-server.js';
import { TocServer } from '../peers/toc-server.js';
import { SocketDriver } from '../web/aim-driver.js';
import { Session } from '/app/oscar';

const TIMEOUT = 25000;
const PASSWORD = 'pässwörd 42';
const TOC_PASSWORD = 'tocsecret';

let keyring;
let program;
let kindrell;
let oscar;
let toc;
const bobs = [];

before(async () => {
  // A real Secret Service on this test's private bus, its login keyring unlocked.
  keyring = spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'], { stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('kindrell-test-keyring');
  // Asking the service before the daemon owns its name would start another, locked one.
  const owned = () =>
    execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets']).toString().includes('true');
  await waitFor(owned, 'the keyring on the bus');
  await waitFor(() => {
    try {
      execFileSync('secret-tool', ['store', '--label=probe', 'probe', 'ready'], { input: 'x', timeout: 5000 });
      return true;
    } catch {
      return false;
    }
  }, 'the keyring to take a secret');

  kindrell = await startKindrellServer({ port: 0 });
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  oscar = await new OscarServer({ accounts: { 'Alice Aim': PASSWORD, bob: 'bobpw', carol: TOC_PASSWORD } }).start();
  oscar.setFeedbag('aliceaim', simpleFeedbag('Friends', ['bob']));
  oscar.setFeedbag('carol', simpleFeedbag('Buddies', ['bob']));
  oscar.setFeedbag('bob', simpleFeedbag('Buddies', ['Alice Aim', 'carol']));
  toc = await new TocServer({ world: oscar }).start();
  program = await startProgram();
});

after(async () => {
  for (const b of bobs) b.stop();
  await program?.end();
  await toc?.close();
  await oscar?.close();
  await kindrell?.close();
  keyring?.kill();
});

async function signOnKindrell() {
  await signOnInMainPage(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
}

// Fills the account dialog as a person would and presses Add.
async function addAccount({ screenName, password, port, protocol }) {
  const r = await addAimAccount(program, { screenName, password, port, protocol });
  assert.equal(r.error, undefined);
  return r.value;
}

const accountState = (id) =>
  program
    .executeAsync(async (i) => {
      const { accounts } = await import('/app/networks');
      const a = accounts.find((x) => x.saved.id === i);
      return a ? { state: a.state, status: a.status } : null;
    }, id)
    .then((r) => r.value);

const aimLines = (key) =>
  program
    .executeAsync(async (k) => {
      const { state } = await import('/app/app');
      return (state.conversations.get(k)?.lines ?? []).map((l) => ({ from: l.from, text: l.text, delivery: l.delivery ?? null }));
    }, key)
    .then((r) => r.value ?? []);

function bob() {
  const d = new SocketDriver(new Session({ host: '127.0.0.1', port: oscar.authPort, screenName: 'bob', password: 'bobpw' }));
  bobs.push(d);
  return d.start();
}

// Every file under the program's folders (the keyring's own encrypted files aside), searched for
// the password as UTF-8 and as UTF-16 (web storage keeps text either way).
function filesHolding(secret) {
  const needles = [Buffer.from(secret, 'utf8'), Buffer.from(secret, 'utf16le')];
  const found = [];
  const walk = (dir) => {
    let entries = [];
    try {
      entries = readdirSync(dir);
    } catch {
      return;
    }
    for (const name of entries) {
      const full = path.join(dir, name);
      if (full.includes(`${path.sep}keyrings`)) continue;
      let info;
      try {
        info = statSync(full);
      } catch {
        continue;
      }
      if (info.isDirectory()) walk(full);
      else if (info.isFile() && info.size < 64 * 1024 * 1024) {
        const bytes = readFileSync(full);
        if (needles.some((n) => bytes.includes(n))) found.push(full);
      }
    }
  };
  for (const dir of new Set([process.env.HOME, process.env.XDG_CONFIG_HOME, process.env.XDG_DATA_HOME, process.env.XDG_CACHE_HOME])) walk(dir);
  return found;
}

// What the keyring holds for `id`, once it is `password` or the wait ends: the program stores it
// beside the sign-on, without waiting, so it can come after the account is online.
async function keyringHolding(id, password) {
  let last = null;
  await waitFor(() => {
    try {
      last = execFileSync('secret-tool', ['lookup', 'account', id], { timeout: 5000 }).toString();
    } catch {
      last = null; // nothing stored yet
    }
    return last === password;
  }, 'the password in the keyring', TIMEOUT).catch(() => {});
  return last;
}

test('an AIM account over OSCAR: added, signed on, buddies, IMs both ways, password in the keyring, and back after a restart', { timeout: 120000 }, async () => {
  await signOnKindrell();
  const id = await addAccount({ screenName: 'alice aim', password: PASSWORD, port: oscar.authPort, protocol: 'oscar' });
  await waitFor(async () => (await accountState(id))?.state === 'online', 'the AIM account to sign on', TIMEOUT);

  const other = bob();
  await other.until({ type: 'signedOn' }, TIMEOUT);
  // Bob shows in the program's buddy list, in his AIM group, with the service's badge.
  const row = await waitFor(
    () => program.execute((i) => document.querySelector(`.buddy[data-aim="${i}:bob"]`)?.textContent ?? null, id),
    'bob in the buddy list',
    TIMEOUT,
  );
  assert.match(row, /bob/);
  assert.match(row, /127\.0\.0\.1/);

  other.call('sendIM', 'Alice Aim', 'hi from AIM');
  const key = `aim:${id}:bob`;
  await waitFor(async () => (await aimLines(key)).some((l) => l.text === 'hi from AIM'), 'the IM in the program', TIMEOUT);
  // The answer typed into the pane's box.
  await program.execute(() => {
    const pane = [...document.querySelectorAll('section.pane')].find((p) => p.querySelector('.aim-header'));
    const input = pane.querySelector('form.compose input');
    input.value = 'hello back, Bob';
    pane.querySelector('form.compose').requestSubmit();
  });
  assert.equal((await other.until({ type: 'message' }, TIMEOUT)).text, 'hello back, Bob');
  await waitFor(async () => (await aimLines(key)).some((l) => l.text === 'hello back, Bob' && l.delivery === 'delivered'), 'the IM delivered', TIMEOUT);

  // The password is in the keyring under the account's id, and in no file of the program.
  assert.equal(await keyringHolding(id, PASSWORD), PASSWORD);
  const stored = await program.execute(() => localStorage.getItem('kindrell.networks.accounts'));
  assert.ok(!stored.includes(PASSWORD));
  await new Promise((r) => setTimeout(r, 1500)); // let web storage reach its files
  assert.deepEqual(filesHolding(PASSWORD), []);

  // A restart: the account signs on again with the keyring's password, without asking.
  await program.end();
  program = await startProgram();
  await signOnKindrell();
  await waitFor(async () => (await accountState(id))?.state === 'online', 'the AIM account after a restart', TIMEOUT);
});

test('an AIM account over TOC talks with an OSCAR user; its IMs show as sent, not delivered', { timeout: 60000 }, async () => {
  const id = await addAccount({ screenName: 'carol', password: TOC_PASSWORD, port: toc.port, protocol: 'toc' });
  await waitFor(async () => (await accountState(id))?.state === 'online', 'the TOC account to sign on', TIMEOUT);
  // The program counts the account on as it tells the service it is ready; the service shows it
  // to others once that word has arrived. An IM sent in between finds no one.
  await waitFor(() => oscar.isVisible('carol'), 'carol shown on the service', TIMEOUT);
  const other = bobs[0];
  other.call('sendIM', 'carol', 'hi over TOC');
  const key = `aim:${id}:bob`;
  await waitFor(async () => (await aimLines(key)).some((l) => l.text === 'hi over TOC'), 'the IM over TOC', TIMEOUT);
  await program.executeAsync(
    async (i, text) => {
      const { accounts } = await import('/app/networks');
      accounts.find((a) => a.saved.id === i).sendIM('bob', text);
    },
    id,
    'TOC answers',
  );
  assert.equal((await other.until((e) => e.type === 'message' && e.text === 'TOC answers', TIMEOUT)).from, 'carol');
  const lines = await aimLines(key);
  assert.equal(lines.find((l) => l.text === 'TOC answers').delivery, 'sent');
  assert.equal(await keyringHolding(id, TOC_PASSWORD), TOC_PASSWORD);
});
