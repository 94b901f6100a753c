// An AIM account's place in the buddy list and its IM panes, in the real program: "Add Buddy on
// …" from a group's header adds to that group (made on the account when it lacks it), and an IM
// pane's status line and typing note follow the account when its connection is lost.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnProgram } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, groupsOf, simpleFeedbag } from '../peers/oscar-server.js';
import { SocketDriver } from '../web/aim-driver.js';
import { Session } from '/app/oscar';

const TIMEOUT = 30000;

let program;
let kindrell;
let oscar;
let bob;

before(async () => {
  kindrell = await startKindrellServer({ port: 0 });
  // A Kindrell group "Work" the AIM account's list lacks: its header still offers the AIM add.
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  kindrell.findAccount('Deskie').groups = [{ name: 'Work', members: [] }];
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

test('the group header adds to its group; the IM pane follows a lost connection', { timeout: 150000 }, async () => {
  await signOnProgram(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
  const added = await addAimAccount(program, { port: oscar.authPort, screenName: 'alice', password: 'alicepw' });
  if (added?.error) throw new Error(added.error);
  const id = added?.value;
  await waitFor(() => inPage(async (i) => (await import('/app/networks')).accounts.find((a) => a.saved.id === i).state === 'online', id), 'the AIM account online', TIMEOUT);

  // The header's menu, as a right click opens it, then its AIM item.
  const preselected = await waitFor(
    () =>
      program.execute(() => {
        const header = document.querySelector('.group[data-group="Work"] .group-header');
        if (!header) return null;
        header.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
        const item = [...document.querySelectorAll('#menu button')].find((b) => b.textContent.startsWith('Add Buddy on 127.0.0.1'));
        if (!item) return null;
        item.click();
        const select = document.querySelector('#modal-layer .modal select');
        return select ? select.value : null;
      }),
    'the Add Buddy dialog from the Work header',
    TIMEOUT,
  );
  assert.equal(preselected, 'Work');
  await program.execute(() => {
    const modal = document.querySelector('#modal-layer .modal');
    modal.querySelector('input').value = 'carol';
    [...modal.querySelectorAll('button')].find((b) => b.textContent === 'Add').click();
  });
  await waitFor(() => groupsOf(oscar.feedbagOf('alice')).find((g) => g.name === 'Work')?.buddies.includes('carol'), 'carol in Work on the server', TIMEOUT);

  // Bob types to Alice; then her connection is lost.
  bob = new SocketDriver(new Session({ host: '127.0.0.1', port: oscar.authPort, screenName: 'bob', password: 'bobpw' })).start();
  await bob.until({ type: 'signedOn' }, TIMEOUT);

  // Bob's row stays the same element through redraws (a flood of notices must not build every
  // row each frame), and shows him away when he turns away.
  await waitFor(() => program.execute(() => document.querySelector('.buddy.online[data-aim$=":bob"]') !== null), "Bob's row", TIMEOUT);
  const kept = await inPage(async () => {
    const row = document.querySelector('.buddy[data-aim$=":bob"]');
    row.kept = true;
    (await import('/app/networks')).changed();
    return document.querySelector('.buddy[data-aim$=":bob"]').kept === true;
  });
  assert.equal(kept, true);
  bob.call('setAway', 'Out to lunch');
  await waitFor(
    () =>
      program.execute(() => {
        const row = document.querySelector('.buddy[data-aim$=":bob"]');
        return row?.classList.contains('away') && !row.classList.contains('online') && row.querySelector(':scope > .away') !== null;
      }),
    "Bob's row away",
    TIMEOUT,
  );

  bob.call('sendIM', 'alice', 'hi');
  await waitFor(() => program.execute(() => [...document.querySelectorAll('.aim-header')].length > 0), 'the IM pane', TIMEOUT);
  bob.call('setTyping', 'alice', 'typing');
  const pane = () =>
    program.execute(() => {
      const header = document.querySelector('.aim-header');
      const section = header?.closest('section.pane');
      return { status: header?.querySelector('.subtitle')?.textContent ?? '', typing: section?.querySelector('.typing')?.textContent ?? '' };
    });
  await waitFor(async () => (await pane()).typing.includes('typing'), 'the typing note', TIMEOUT);
  for (const link of oscar.links) if (link.session === 'alice') link.socket.destroy();
  const after = await waitFor(async () => {
    const p = await pane();
    return p.status.startsWith("You're signed off") ? p : null;
  }, 'the pane to say the account is off', TIMEOUT);
  assert.equal(after.typing, '');
  // KINDRELL_SHOT: where to keep a picture of the pane, to look at by hand.
  if (process.env.KINDRELL_SHOT) writeFileSync(process.env.KINDRELL_SHOT, Buffer.from(await program.screenshot(), 'base64'));
});
