// The real program keeps every IM that reached it while its page was blocked past the heartbeat's
// deadline: the answer to its ping and 20 IMs wait unread behind a deadline already due, and all
// 20 are shown afterwards on the same link.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

import { quietPause, startProgram, waitFor } from './driver.js';
import { signOnInMainPage } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { Connection } from '/app/connection';

globalThis.WebSocket ??= WebSocket;

const TIMEOUT = 30000;
let program;
let server;
let bob;

before(async () => {
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bobby'] });
  server.addAccount('Bobby', 'bobbypw', { buddies: ['Deskie'] });
  program = await startProgram();
});

after(async () => {
  bob?.stop();
  await program?.end();
  await server?.close();
});

const lines = () =>
  program
    .executeAsync(async () => {
      const { state } = await import('/app/app');
      return (state.conversations.get('im:bobby')?.lines ?? []).map((l) => l.text);
    })
    .then((r) => r.value ?? []);

test('a page blocked 12 s right after its ping shows all 20 IMs sent meanwhile, on the same link', { timeout: 180000 }, async () => {
  await signOnInMainPage(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

  bob = new Connection(server.socketURL);
  await bob.signOn({ name: 'Bobby', password: 'bobbypw' });
  await bob.request({ im: { to: 'Deskie', text: 'before' } });
  await waitFor(async () => (await lines()).includes('before'), 'the first IM', TIMEOUT);

  const since = server.received.length;
  server.silence('ping');
  await program.executeAsync(async () => {
    const { connection } = await import('/app/app');
    connection.checkAlive();
    setTimeout(() => {
      const end = Date.now() + 12000;
      while (Date.now() < end);
    }, 0);
  });
  const ping = await server.waitFor((f) => f.name === 'ping' && f.account === 'Deskie', { since, timeout: TIMEOUT });
  server.answer('ping');
  // The answer comes after the deadline has passed inside the stall; the IMs after it.
  await new Promise((resolve) => setTimeout(resolve, 10500));
  server.send(ping.client, { re: ping.id, pong: {} });
  const sent = [];
  for (let i = 1; i <= 20; i++) {
    const reply = await bob.request({ im: { to: 'Deskie', text: `stalled ${i}` } });
    assert.deepEqual([reply.name, reply.body.stored], ['sent', false]);
    sent.push(`stalled ${i}`);
  }
  await waitFor(async () => (await lines()).includes('stalled 20'), 'the 20 IMs', 60000);
  // No IM shows twice, however late a copy would come.
  await quietPause();
  assert.deepEqual(await lines(), ['before', ...sent]);
  const state = await program.executeAsync(async () => (await import('/app/app')).connection.state);
  assert.equal(state.value, 'signedOn');
  assert.equal(server.received.slice(since).filter((f) => f.name === 'signOn' && f.account === null && f.body.name === 'Deskie').length, 0);
});
