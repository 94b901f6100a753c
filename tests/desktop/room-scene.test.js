// The real program joins a room of the local Kindrell server and its scene animates: someone the
// server moves glides across the canvas, seen in the canvas's pixels. It keeps animating after the
// main window is hidden to the tray and shown again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { BIN, startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { geometry, startWindowManager, windowsTitled } from './x11.js';
import { closeWithWindowManager } from './windows.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';

const TIMEOUT = 20000;

let program;
let server;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Walker', 'walkpassword');
  addRoom(server, { name: 'Lobby', category: 'Hangouts' });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
  stopWindowManager?.();
});

const signOn = () => signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

// The canvas's colour at (x, y) in 0..1 of the scene, 23 px under the point (the top of a name tag's pill, above its text).
// The room's pane is found through its conversation: it lives in a window of its own, or in the
// main page once windows are given up.
const tagPixel = (x, y) =>
  program
    .executeAsync(
      async (px, py) => {
        const { state } = await import('/app/app');
        const canvas = state.conversations.get('room:lobby')?.pane?.querySelector('canvas.scene');
        if (!canvas || !canvas.clientWidth) return null;
        const r = canvas.width / canvas.clientWidth;
        const cx = Math.round(px * canvas.clientWidth * r);
        const cy = Math.round((py * canvas.clientHeight + 23) * r);
        return [...canvas.getContext('2d').getImageData(cx, cy, 1, 1).data];
      },
      x,
      y,
    )
    .then((answer) => answer.value ?? null);

const far = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) > 60;

// The server moves Walker to (x, y); the program's canvas must show Walker's tag there.
async function walkerGoes(x, y) {
  const before = await tagPixel(x, y);
  server.push('Deskie', { moved: { room: 'Lobby', name: 'Walker', x, y } });
  await waitFor(async () => {
    const now = await tagPixel(x, y);
    return now && far(now, before);
  }, `Walker's tag to appear at ${x}, ${y}`, TIMEOUT);
}

test('a room scene animates in the program, and again after the main window was hidden and shown', async () => {
  await signOn();
  const id = (await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window'))[0];
  await program.executeAsync(async () => (await import('/app/rooms')).join('Lobby'));
  const paneWhere = () =>
    program
      .executeAsync(async () => {
        const pane = (await import('/app/app')).state.conversations.get('room:lobby')?.pane;
        return pane?.querySelector('canvas.scene') ? (pane.ownerDocument === document ? 'main' : 'window') : null;
      })
      .then((answer) => answer.value);
  // The room's pane moves into a window of its own.
  await waitFor(async () => (await paneWhere()) === 'window', 'the room pane in its window', TIMEOUT);
  // Walker is in the room too, as far as this client knows.
  server.push('Deskie', { entered: { room: 'Lobby', occupant: { name: 'Walker', x: 0.1, y: 0.3, avatar: '🐸' } } });
  await waitFor(
    () =>
      program
        .executeAsync(async () => {
          const pane = (await import('/app/app')).state.conversations.get('room:lobby')?.pane;
          return pane?.querySelector('.room-side .label')?.textContent === 'In this room (2)';
        })
        .then((answer) => answer.value),
    'Walker in the list',
    TIMEOUT,
  );
  await walkerGoes(0.7, 0.3);

  // Hidden to the tray (closing the buddy list hides it), then back through a second start.
  await closeWithWindowManager(id);
  await waitFor(async () => !(await geometry(id)).viewable, 'the main window to hide', TIMEOUT);
  server.push('Deskie', { moved: { room: 'Lobby', name: 'Walker', x: 0.4, y: 0.2 } });
  await new Promise((r) => setTimeout(r, 500));
  const second = spawn(BIN, [], { stdio: 'ignore' });
  await once(second, 'exit');
  await waitFor(async () => (await geometry(id)).viewable, 'the main window to come back', TIMEOUT);

  await walkerGoes(0.25, 0.15);
  await walkerGoes(0.55, 0.35);

  // Windows given up: the pane comes back to the main page and keeps animating there.
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
  await waitFor(async () => (await paneWhere()) === 'main', 'the room pane back in the main page', TIMEOUT);
  await walkerGoes(0.3, 0.3);
  await walkerGoes(0.65, 0.2);
  const problems = await program.execute(() => document.getElementById('banners')?.textContent ?? '');
  assert.equal(problems, '');
});
