// A buddy icon from the fake OSCAR icon service that claims 20000 × 20000 pixels (a tiny PNG) is
// refused before the real program's page decodes it: Bob's row keeps its stand-in, nothing of it
// is kept for later, and the page's process stays small.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { descendants, startProgram, waitFor } from './driver.js';
import { addAimAccount, signOnProgram } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { OscarServer, simpleFeedbag } from '../peers/oscar-server.js';
import { SocketDriver } from '../web/aim-driver.js';
import { Session, md5 } from '/app/oscar';

const TIMEOUT = 30000;
let program;
let kindrell;
let oscar;
let bob;
let huge;

before(async () => {
  const script = fileURLToPath(new URL('../browser/picture-fixtures.py', import.meta.url));
  huge = Buffer.from(JSON.parse(execFileSync('/usr/bin/python3', [script, 'png-huge'], { maxBuffer: 64 << 20 }).toString())['png-huge'], 'base64');
  kindrell = await startKindrellServer({ port: 0 });
  kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
  oscar = await new OscarServer({ accounts: { 'Alice Aim': 'alicepw', bob: 'bobpw' } }).start();
  oscar.setFeedbag('aliceaim', simpleFeedbag('Friends', ['bob']));
  oscar.setFeedbag('bob', simpleFeedbag('Buddies', ['Alice Aim']));
  program = await startProgram();
});

after(async () => {
  bob?.stop();
  await program?.end();
  await oscar?.close();
  await kindrell?.close();
});

// The resident memory of the program's largest process (its web process holds the page), in MB.
function largestMB() {
  let largest = 0;
  for (const pid of descendants(program.driver.pid)) {
    try {
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      largest = Math.max(largest, rss / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return Math.round(largest);
}

test('a 20000 × 20000 PNG as an AIM buddy icon is refused, never kept, and the page stays small', { timeout: 180000 }, async () => {
  // Bob's icon is on the icon service before the program's account sees him.
  bob = new SocketDriver(new Session({ host: '127.0.0.1', port: oscar.authPort, screenName: 'bob', password: 'bobpw' })).start();
  await bob.until({ type: 'signedOn' }, TIMEOUT);
  bob.call('setIcon', Uint8Array.from(huge));
  const hex = Buffer.from(md5(Uint8Array.from(huge))).toString('hex');
  await waitFor(() => oscar.icons.has(hex), 'the icon on the icon service', TIMEOUT);

  await signOnProgram(program, kindrell.port, 'Deskie', 'deskpassword', TIMEOUT);
  await program.executeAsync(async () => {
    const networks = await import('/app/networks');
    // Counts the icons that come from the icon service, whatever becomes of them.
    const arrived = networks.Account.prototype.iconArrived;
    window.iconsArrived = 0;
    networks.Account.prototype.iconArrived = function (...args) {
      window.iconsArrived += 1;
      return arrived.apply(this, args);
    };
  });
  const added = await addAimAccount(program, { port: oscar.authPort, screenName: 'alice aim', password: 'alicepw', protocol: 'oscar' });
  const id = added.value;
  await waitFor(() => program.execute((i) => !!document.querySelector(`.buddy[data-aim="${i}:bob"]`), id), 'bob in the buddy list', TIMEOUT);
  // The program asks the icon service for Bob's icon, gets the picture, and refuses it.
  await waitFor(() => program.execute(() => window.iconsArrived > 0), 'the icon to come', TIMEOUT);
  const seen = await program.executeAsync(async (i) => {
    const networks = await import('/app/networks');
    // Watched a while after the icon came: a picture taken would be in the row by then, however
    // busy the machine.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    return {
      img: !!document.querySelector(`.buddy[data-aim="${i}:bob"] img`),
      cached: networks.iconCache.size,
      stored: localStorage.getItem('kindrell.networks.icons') ?? '',
    };
  }, id);
  assert.deepEqual([seen.value.img, seen.value.cached], [false, 0]);
  assert.ok(!seen.value.stored.includes('data:'), 'nothing kept for a later run');
  const mb = largestMB();
  console.log(`largest process: ${mb} MB`);
  assert.ok(mb > 0 && mb < 500, `the program's largest process takes ${mb} MB`);
});
