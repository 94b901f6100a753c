// In the real program, a room picture and a buddy icon from the server that claim 16000 × 16000
// pixels (tiny PNGs) are refused before the page decodes them: the scene keeps its own backdrop,
// the row keeps its emoji, and the program's processes stay small.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { descendants, startProgram, waitFor } from './driver.js';
import { signOnInMainPage } from './sign-on.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';
import { Connection } from '/app/connection';
import WebSocket from 'ws';

globalThis.WebSocket ??= WebSocket;

const TIMEOUT = 30000;
let program;
let server;
let bob;
const served = [];

before(async () => {
  const script = fileURLToPath(new URL('../browser/picture-fixtures.py', import.meta.url));
  const huge = Buffer.from(JSON.parse(execFileSync('/usr/bin/python3', [script, 'png-16000'], { maxBuffer: 64 << 20 }).toString())['png-16000'], 'base64');
  server = await startKindrellServer({
    port: 0,
    capabilities: [...DEFAULT_CAPABILITIES, 'media', 'icons'],
    extra: async (req) => {
      served.push(req.url);
      return false;
    },
  });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bobby'] });
  server.addAccount('Bobby', 'bobbypw', { buddies: ['Deskie'] });
  server.media ??= new Map();
  for (const [id, kind] of [['0badf00d', 'backdrop'], ['0badf00e', 'icon']]) {
    server.media.set(id, { id, owner: 'Bobby', kind, bytes: huge, type: 'png', animated: false, status: 'approved', url: `/media/${id}.png` });
  }
  server.findAccount('Bobby').icon = '0badf00e';
  addRoom(server, { name: 'Den', owner: 'Bobby', backdrop: '0badf00d.png' });
  program = await startProgram();
});

after(async () => {
  bob?.stop();
  await program?.end();
  await server?.close();
});

function largestMB() {
  let largest = 0;
  for (const pid of descendants(program.driver.pid)) {
    try {
      largest = Math.max(largest, Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return Math.round(largest);
}

test('a 16000 × 16000 PNG as a room picture and as a buddy icon is refused in the program', { timeout: 180000 }, async () => {
  bob = new Connection(server.socketURL);
  await bob.signOn({ name: 'Bobby', password: 'bobbypw' });
  await signOnInMainPage(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);
  await program.executeAsync(async () => (await import('/app/rooms')).join('Den'));
  await waitFor(() => program.execute(() => !!document.querySelector('canvas[aria-label="Den: click to walk around"]')), 'the room', TIMEOUT);
  await waitFor(() => ['/media/0badf00d.png', '/media/0badf00e.png'].every((p) => served.includes(p)), 'both pictures asked for', TIMEOUT);
  // The icon's place goes back to the emoji once its header was read.
  await waitFor(
    () => program.execute(() => {
      const row = [...document.querySelectorAll('#buddylist .buddy')].find((r) => r.textContent.includes('Bobby'));
      return !!row && !row.querySelector('img');
    }),
    "Bobby's row without a picture",
    TIMEOUT,
  );
  // A few frames of the scene: a picture taken would be drawn, and decoded, by now.
  await program.executeAsync(() => new Promise((resolve) => setTimeout(resolve, 2000)));
  const mb = largestMB();
  console.log(`largest process: ${mb} MB`);
  assert.ok(mb > 0 && mb < 500, `the program's largest process takes ${mb} MB`);
});
