// The buddy list hidden in the tray for five minutes (KINDRELL_SOAK_SECONDS to change it) under
// Xvfb: the page keeps running although WebKit throttles hidden pages. The connection stays up
// (no second sign-on), its 30 s heartbeat keeps reaching the server, and IMs sent to the hidden
// program (one a minute, the last in the final minute) each raise a toast. What was seen is
// written to the test output as tray-soak.json: heartbeat gaps, toast delays, page timer ticks.
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { startDesktopServices } from './desktop-services.js';
import { signOnProgram } from './sign-on.js';
import { closeWithWindowManager } from './windows.js';
import { geometry, startWindowManager, windowsTitled } from './x11.js';
import { startKindrellServer } from '../peers/kindrell-server.js';

const SOAK_MS = Number(process.env.KINDRELL_SOAK_SECONDS ?? 300) * 1000;
const IM_EVERY_MS = 60000;

let services;
let program;
let server;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  services = await startDesktopServices({ caps: ['actions'] });
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bob'] });
  server.addAccount('Bob', 'bobpassword', { buddies: ['Deskie'] });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
  services?.close();
  stopWindowManager?.();
});

const framesOf = (name) => server.received.filter((f) => f.name === name && f.account === 'Deskie');

test('hidden in the tray for minutes: no reconnect, heartbeats go on, IMs raise toasts', { timeout: SOAK_MS + 120000 }, async (t) => {
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword', 60000);
  // Conversations stay in tabs of the hidden buddy list, so nobody is looking at them.
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
  const [main] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window', 60000);
  await waitFor(() => services.call('items').then((i) => i.length), 'the tray item', 60000);
  // A one-second page timer shows how far WebKit slows the hidden page.
  await program.execute(() => {
    window.soakTicks = [];
    setInterval(() => window.soakTicks.push(Date.now()), 1000);
  });
  await closeWithWindowManager(main);
  await waitFor(async () => !(await geometry(main)).viewable, 'the buddy list to hide in the tray', 60000);
  assert.equal(await program.execute(() => document.visibilityState), 'hidden');

  const hiddenAt = Date.now();
  const signOns = framesOf('signOn').length;
  const pings = []; // when each heartbeat reached the server
  let seenPings = framesOf('ping').length;
  const ims = []; // {sentAt, text}
  let nextIm = hiddenAt + IM_EVERY_MS - 5000;
  const bob = server.findAccount('Bob');
  const deskie = server.findAccount('Deskie');
  while (Date.now() - hiddenAt < SOAK_MS) {
    const now = Date.now();
    const count = framesOf('ping').length;
    for (; seenPings < count; seenPings++) pings.push(now);
    if (now >= nextIm) {
      const text = `soak ${ims.length + 1}`;
      server.deliver(bob, deskie, { text });
      ims.push({ sentAt: now, text });
      nextIm += IM_EVERY_MS;
    }
    await sleep(250);
  }
  await sleep(2000);
  const toasts = await services.call('notifications');
  const ticks = await program.execute((from) => window.soakTicks.filter((at) => at >= from), hiddenAt);
  const gaps = (list) => list.slice(1).map((at, i) => at - list[i]);
  const delays = ims.map(({ sentAt, text }) => {
    const toast = toasts.find((n) => n.body === text);
    return toast ? toast.at - sentAt : null;
  });
  const report = {
    hiddenSeconds: Math.round((Date.now() - hiddenAt) / 1000),
    reconnects: framesOf('signOn').length - signOns,
    heartbeats: pings.length,
    heartbeatGapsMs: gaps(pings),
    imsSent: ims.length,
    toastDelaysMs: delays,
    pageTimerTicks: ticks.length,
    pageTimerGapMaxMs: Math.max(0, ...gaps(ticks)),
    stillHidden: !(await geometry(main)).viewable,
  };
  t.diagnostic(JSON.stringify(report));
  await writeFile(join(process.env.KINDRELL_TEST_OUTPUT ?? '/tmp', 'tray-soak.json'), JSON.stringify(report, null, 2) + '\n').catch(() => {});

  assert.equal(report.reconnects, 0);
  assert.equal(await program.executeAsync(async () => (await import('/app/app')).connection.state).then((a) => a.value), 'signedOn');
  // About one heartbeat every 30 s; a missing one would show as a gap near a minute.
  assert.ok(report.heartbeats >= Math.floor(SOAK_MS / 30000) - 1, `heartbeats: ${report.heartbeats}`);
  assert.ok(ims.length >= 1 && Date.now() - ims.at(-1).sentAt < 60000 + 5000, 'an IM in the last minute');
  assert.ok(delays.every((d) => d !== null), `every IM raised a toast: ${JSON.stringify(delays)}`);
  assert.ok(report.stillHidden);
});
