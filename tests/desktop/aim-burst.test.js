// A burst of IMs typed in the real program to an AIM buddy, against a fake OSCAR service at the
// levels real servers give and enforcing them: each IM waits its turn showing as being sent,
// all arrive in order and are shown delivered, the account stays on, and the person is told
// once that they are held back.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnInMainPage } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, simpleFeedbag } from '../peers/oscar-server.js';
import { SocketDriver } from '../web/aim-driver.js';
import { Session } from '/app/oscar';

const TIMEOUT = 30000;
const TOO_FAST = "You're sending messages too fast. Slow down for a moment.";

let program;
let kindrell;
let oscar;
let bob;

before(async () => {
  kindrell = await startKindrellServer({ port: 0 });
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  oscar = await new OscarServer({ accounts: { alice: 'alicepw', bob: 'bobpw' } }).start();
  oscar.setFeedbag('alice', simpleFeedbag('Buddies', ['bob']));
  oscar.setFeedbag('bob', simpleFeedbag('Buddies', ['alice']));
  program = await startProgram();
});

after(async () => {
  bob?.stop();
  await program?.end();
  await oscar?.close();
  await kindrell?.close();
});

const inPage = (fn, ...args) => program.inPage(fn, ...args);

test('a burst of typed IMs waits as being sent, and every one arrives in order', { timeout: 240000 }, async () => {
  await signOnInMainPage(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
  const added = await addAimAccount(program, { port: oscar.authPort, screenName: 'alice', password: 'alicepw' });
  if (added?.error) throw new Error(added.error);
  const id = added.value;
  const account = () =>
    inPage(async (i) => {
      const a = (await import('/app/networks')).accounts.find((x) => x.saved.id === i);
      return { state: a.state, problem: a.problem };
    }, id);
  await waitFor(async () => (await account()).state === 'online', 'the AIM account online', TIMEOUT);
  bob = new SocketDriver(new Session({ host: '127.0.0.1', port: oscar.authPort, screenName: 'bob', password: 'bobpw' })).start();
  await bob.until({ type: 'signedOn' }, TIMEOUT);
  bob.call('sendIM', 'alice', 'you there?');
  const key = `aim:${id}:bob`;
  const lines = () =>
    inPage(async (k) => {
      const { state } = await import('/app/app-state');
      return (state.conversations.get(k)?.lines ?? []).filter((l) => l.mine).map((l) => ({ text: l.text, delivery: l.delivery ?? null, reason: l.reason ?? null }));
    }, key);
  await waitFor(() => program.execute(() => Boolean([...document.querySelectorAll('section.pane')].find((p) => p.querySelector('.aim-header'))?.querySelector('form.compose input'))), 'the IM pane', TIMEOUT);

  // What the IM pane's notice line shows, each time it changes.
  await program.execute(() => {
    const pane = [...document.querySelectorAll('section.pane')].find((p) => p.querySelector('.aim-header'));
    const notice = pane.querySelector('.aim-notice');
    window.noticesSeen = [];
    new MutationObserver(() => window.noticesSeen.push(notice.hidden ? '' : notice.textContent)).observe(notice, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  const notice = () =>
    program.execute(() => {
      const el = [...document.querySelectorAll('section.pane')].find((p) => p.querySelector('.aim-header')).querySelector('.aim-notice');
      return el.hidden ? '' : el.textContent;
    });

  // Eight lines typed about a quarter of a second apart, as fast as a person sends short ones.
  const typed = Array.from({ length: 8 }, (_, i) => `line ${i + 1}`);
  for (const text of typed) {
    await program.execute((t) => {
      const pane = [...document.querySelectorAll('section.pane')].find((p) => p.querySelector('.aim-header'));
      pane.querySelector('form.compose input').value = t;
      pane.querySelector('form.compose').requestSubmit();
    }, text);
    await new Promise((r) => setTimeout(r, 250));
  }
  const early = await lines();
  assert.deepEqual(early.map((l) => l.text), typed);
  assert.ok(early.some((l) => l.delivery === 'sending'), 'some wait their turn');
  assert.ok(early.every((l) => l.delivery !== 'failed'), JSON.stringify(early));
  // Shown as being sent while they wait.
  const waiting = await program.execute(() => document.querySelectorAll('section.pane .line.sending').length);
  assert.ok(waiting > 0);
  if (process.env.KINDRELL_SHOT) writeFileSync(process.env.KINDRELL_SHOT, Buffer.from(await program.screenshot(), 'base64'));

  await waitFor(async () => (await lines()).every((l) => l.delivery === 'delivered'), 'every IM delivered', 120000);
  const got = bob.events.filter((e) => e.type === 'message').map((e) => e.text);
  assert.deepEqual(got, typed);
  const now = await account();
  assert.equal(now.state, 'online');
  // "Too fast" was told in the IM's own pane while lines waited, and is gone now none does; the
  // account at the foot of the list never carried it.
  assert.ok((await program.execute(() => window.noticesSeen)).includes(TOO_FAST));
  await waitFor(async () => (await notice()) === '', 'the notice to go', TIMEOUT);
  assert.equal(now.problem, null);
  assert.deepEqual(oscar.log.filter((l) => l.dropped || l.disconnected), []);
});
