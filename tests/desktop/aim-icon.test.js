// "Use my Kindrell picture as my buddy icon" in the real program with the local server: the
// approved picture is read from the server across origins, made a JPEG and uploaded to the fake
// OSCAR service; a picture that cannot be read is said so, and the account's choice is kept.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnProgram } from './sign-on.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, simpleFeedbag } from '../peers/oscar-server.js';

const TIMEOUT = 30000;
const PICTURE = readFileSync(new URL('../../web/app/icon-192.png', import.meta.url));

let program;
let kindrell;
let oscar;

// An approved icon picture of the account's own, as if uploaded and approved.
function giveIcon(server, name) {
  const id = randomBytes(8).toString('hex');
  const record = { id, owner: name, kind: 'icon', bytes: PICTURE, type: 'png', animated: false, status: 'approved', url: `/media/${id}.png` };
  record.previewURL = record.url;
  (server.media ??= new Map()).set(id, record);
  server.findAccount(name).icon = id;
  return record;
}

before(async () => {
  kindrell = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'icons', 'media'] });
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  kindrell.addAccount('Brokie', 'brokepassword', { buddies: [] });
  oscar = await new OscarServer({ accounts: { alice: 'alicepw' } }).start();
  oscar.setFeedbag('alice', simpleFeedbag('Buddies', []));
});

after(async () => {
  await program?.end();
  await oscar?.close();
  await kindrell?.close();
});

async function addAccount(port) {
  const r = await addAimAccount(program, { port, screenName: 'alice', password: 'alicepw' });
  assert.equal(r.error, undefined);
  return r.value;
}

test('your approved Kindrell picture becomes your AIM buddy icon', { timeout: 120000 }, async () => {
  giveIcon(kindrell, 'Deskie');
  program = await startProgram();
  await signOnProgram(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
  await addAccount(oscar.authPort);
  const uploaded = await waitFor(() => [...oscar.icons.values()][0], 'the icon uploaded to AIM', TIMEOUT);
  // A JPEG, as the program makes it.
  assert.deepEqual([uploaded[0], uploaded[1]], [0xff, 0xd8]);
  assert.ok(oscar.stateOf('alice').icon);
  await program.end();
  program = null;
});

test('a picture that cannot be read is said so, and the choice stays as it was', { timeout: 120000 }, async () => {
  // Bytes no picture decoder reads, behind an approved picture's address.
  giveIcon(kindrell, 'Brokie').bytes = Buffer.from('not a picture at all');
  program = await startProgram();
  await signOnProgram(program, kindrell.port, 'Brokie', 'brokepassword', TIMEOUT);
  // An account that sends the picture (ticked by hand: a new account starts unticked once the
  // picture is known not to work), signed on.
  const id = (await addAimAccount(program, { port: oscar.authPort, screenName: 'alice', password: 'alicepw', picture: true })).value;
  await waitFor(
    async () => (await program.executeAsync(async (i) => (await import('/app/networks')).accounts.find((a) => a.saved.id === i).online, id)).value,
    'the AIM sign-on',
    TIMEOUT,
  );
  // The picture fails again (a new one that cannot be read either): said so, the choice kept.
  await program.executeAsync(async () => (await import('/app/networks')).setKindrellIcon('/media/none-such.png'));
  const shown = await waitFor(
    async () =>
      (
        await program.executeAsync(async (i) => {
          const networks = await import('/app/networks');
          const account = networks.accounts.find((a) => a.saved.id === i);
          if (!account.problem) return null;
          const dialog = networks.editAccount(account);
          const box = [...dialog.querySelectorAll('label.check')].find((l) => l.textContent.includes('Kindrell picture'));
          const stored = JSON.parse(localStorage.getItem('kindrell.networks.accounts')).find((a) => a.id === i);
          return { ticked: box.querySelector('input').checked, said: dialog.textContent, problem: account.problem, sendIcon: account.saved.sendIcon, storedSendIcon: stored.sendIcon };
        }, id)
      ).value,
    'the icon failure',
    TIMEOUT,
  );
  // A passing fault must not turn the choice off for good.
  assert.equal(shown.ticked, true);
  assert.equal(shown.sendIcon, true);
  assert.equal(shown.storedSendIcon, true);
  assert.match(shown.problem, /Kindrell couldn't use your picture as your buddy icon/);
  // KINDRELL_SHOT: where to keep a picture of the account's dialog, to look at by hand.
  if (process.env.KINDRELL_SHOT) writeFileSync(process.env.KINDRELL_SHOT, Buffer.from(await program.screenshot(), 'base64'));
  assert.match(shown.said, /Kindrell couldn't use your picture as your buddy icon/);
});
