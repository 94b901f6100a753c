// AIM connections through the real program: the page asks the host for a TCP connection to the
// fake OSCAR service, hears "oscar" events, and speaks the first steps of the sign-on with the
// client's own wire module. Bytes cross the bridge as base64 both ways.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, test } from 'node:test';

import { OscarServer } from '../peers/oscar-server.js';
import { freePort, startProgram, waitFor } from './driver.js';

let program;
let server;
before(async () => {
  server = await new OscarServer({ accounts: { bob: 'secret' }, key: Uint8Array.of(0xe9, 0x41) }).start();
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

test('connect, read the server hello, ask for the key, read it, close', async () => {
  const r = await program.executeAsync(async (port) => {
    const { native, listen } = await import('/app/desktop');
    const wire = await import('/app/oscar');
    const { bytesOf } = await import('/app/networks');
    const { base64FromBytes } = await import('/app/base64');
    const events = [];
    let wake = () => {};
    await listen('oscar', (payload) => {
      events.push(payload);
      wake();
    });
    const until = async (check) => {
      const end = Date.now() + 15000;
      while (!check()) {
        if (Date.now() > end) throw new Error('no event: ' + JSON.stringify(events));
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, 200);
        });
      }
    };
    const id = await native.oscarConnect(' 127.0.0.1 ', port);
    const mine = () => events.filter((e) => e.id === id);
    const decoder = new wire.FlapDecoder();
    const frames = [];
    const read = () => {
      for (const e of mine().filter((e) => e.kind === 'data' && !e.seen)) {
        e.seen = true;
        decoder.append(bytesOf(e.data));
      }
      for (let f = decoder.next(); f; f = decoder.next()) frames.push(f);
      return frames;
    };
    await until(() => read().length >= 1);
    const hello = frames.shift();

    const request = wire.encodeSNAC({ group: 0x17, sub: 0x06, requestID: 1, body: new wire.Writer().tlv(wire.tlvString(1, 'bob')).data });
    const bytes = [...wire.flap(1, 1, [0, 0, 0, 1]), ...wire.flap(2, 2, request)];
    const sent = await native.oscarSend(id, base64FromBytes(bytes));
    await until(() => read().length >= 1);
    const reply = wire.decodeSNAC(frames.shift().payload);
    const key = new wire.Reader(reply.body);

    const closed = await native.oscarClose(id);
    const sendAfter = await native.oscarSend(id, 'AQ==').catch((e) => e);
    // Watched a while for an event after the close, which must not come.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    return {
      id: typeof id,
      kinds: mine().map((e) => e.kind),
      keys: Object.keys(mine()[0]),
      hello: [hello.channel, [...hello.payload]],
      sent,
      reply: [reply.group, reply.sub, reply.requestID],
      key: [...key.take(key.u16())],
      closed,
      sendAfter,
    };
  }, server.authPort);
  assert.equal(r.error, undefined);
  assert.deepEqual(r.value, {
    id: 'number',
    kinds: ['open', 'data', 'data'], // and nothing after the page closed it
    keys: ['id', 'kind'],
    hello: [1, [0, 0, 0, 1]],
    sent: null,
    reply: [0x17, 0x07, 1],
    key: [0xe9, 0x41],
    closed: null,
    sendAfter: 'not connected',
  });
});

test('refusals and failures come back with their texts', async () => {
  const refusedPort = await freePort();
  const r = await program.executeAsync(async (port) => {
    const { native, listen } = await import('/app/desktop');
    const events = [];
    await listen('oscar', (payload) => events.push(payload));
    const answer = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    const badHost = await answer(native.oscarConnect('bad/host', 5190));
    const badPort = await answer(native.oscarConnect('127.0.0.1', 0));
    const id = await native.oscarConnect('127.0.0.1', port);
    const early = await answer(native.oscarSend(id, 'AQ=='));
    const end = Date.now() + 15000;
    while (!events.some((e) => e.id === id) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    return { badHost, badPort, early, events: events.filter((e) => e.id === id) };
  }, refusedPort);
  const v = r.value;
  assert.deepEqual(v.badHost, { error: "bad/host:5190 isn't a server address" });
  assert.deepEqual(v.badPort, { error: "127.0.0.1:0 isn't a server address" });
  assert.deepEqual(v.early, { error: 'not connected' });
  assert.equal(v.events.length, 1);
  assert.equal(v.events[0].kind, 'closed');
  assert.equal(v.events[0].error, 'Connection refused (os error 111)');
});

// A server that sends as fast as it can while the page is busy: the host stops reading once a
// limited number of bytes are on their way to the page, so the server's writes stall (its bytes
// wait in the kernel's buffers, not in the page), and every byte still arrives, whole and in
// order, once the page catches up.
test('a flood waits at the socket while the page is busy, and then arrives whole', async () => {
  const TOTAL = 24 << 20;
  const CHUNK = 64 << 10;
  const pattern = Buffer.alloc(CHUNK + 251, 0).map((_, i) => i % 251);
  const flushes = []; // [ms, bytes the kernel has taken so far]
  const flood = createServer((socket) => {
    let queued = 0;
    let flushed = 0;
    const more = () => {
      while (queued < TOTAL) {
        const n = Math.min(CHUNK, TOTAL - queued);
        const chunk = pattern.subarray(queued % 251, (queued % 251) + n);
        queued += n;
        const ok = socket.write(chunk, () => {
          flushed += n;
          flushes.push([performance.now(), flushed]);
        });
        if (!ok) return socket.once('drain', more);
      }
    };
    socket.on('error', () => {});
    more();
  });
  await new Promise((resolve) => flood.listen(0, '127.0.0.1', resolve));
  try {
    const r = await program.executeAsync(
      async (port, total) => {
        const { native, listen } = await import('/app/desktop');
        const { bytesOf } = await import('/app/networks');
        let id = null;
        let received = 0;
        let wrong = -1;
        let blocked = false;
        let wake = () => {};
        // Data can come before the connect command's answer names the socket, as the client's
        // own claim allows for: it is held until then.
        const early = [];
        const take = (payload) => {
          if (id === null) return early.push(payload);
          if (payload.id !== id || payload.kind !== 'data') return;
          if (!blocked) {
            // A page busy for 3 s, as under a long layout or a slow machine.
            blocked = true;
            const end = Date.now() + 3000;
            while (Date.now() < end);
          }
          const bytes = bytesOf(payload.data);
          for (let i = 0; i < bytes.length && wrong < 0; i++) if (bytes[i] !== (received + i) % 251) wrong = received + i;
          received += bytes.length;
          wake();
        };
        await listen('oscar', take);
        id = await native.oscarConnect('127.0.0.1', port);
        for (const payload of early.splice(0)) take(payload);
        const end = Date.now() + 120000;
        while (received < total && wrong < 0 && Date.now() < end) await new Promise((resolve) => ((wake = resolve), setTimeout(resolve, 500)));
        await native.oscarClose(id);
        return { received, wrong };
      },
      flood.address().port,
      TOTAL,
    );
    assert.equal(r.error, undefined);
    assert.deepEqual(r.value, { received: TOTAL, wrong: -1 });
    // The server's longest wait for the kernel to take more, and how much it had taken then.
    let wait = { ms: 0, at: 0 };
    for (let i = 1; i < flushes.length; i++) {
      const ms = flushes[i][0] - flushes[i - 1][0];
      if (ms > wait.ms) wait = { ms, at: flushes[i - 1][1] };
    }
    assert.ok(wait.ms >= 1500, `the server was never held back: ${JSON.stringify(wait)}`);
    // The kernel's send and receive buffers (at most a few MB on loopback) and the host's window.
    assert.ok(wait.at <= 12 << 20, `${wait.at} bytes were taken before the server had to wait`);
  } finally {
    flood.close();
  }
});

// Writes made while the connection's last command waits go to the host together: a busy session
// writes thousands of small requests. They still arrive whole and in order, as they were when
// written (the caller may reuse its buffer), however many batches they fill.
test('writes queued together arrive whole, in order, and as written', async () => {
  const WRITES = 300;
  const SIZE = 4096;
  const got = [];
  const sink = createServer((socket) => socket.on('data', (d) => got.push(d)).on('error', () => {}));
  await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
  try {
    const r = await program.executeAsync(
      async (port, writes, size) => {
        const { native, listen } = await import('/app/desktop');
        const { queueSend } = await import('/app/networks');
        // The open event can come before the connect command's answer on a busy machine.
        const opens = new Set();
        let check = () => {};
        await listen('oscar', (payload) => {
          if (payload.kind !== 'open') return;
          opens.add(payload.id);
          check();
        });
        const id = await native.oscarConnect('127.0.0.1', port);
        await new Promise((resolve) => {
          check = () => opens.has(id) && resolve();
          check();
        });
        const owner = { sendChain: Promise.resolve(), sendBatch: null };
        const failures = [];
        const buffer = new Uint8Array(size);
        for (let k = 0; k < writes; k++) {
          for (let i = 0; i < size; i++) buffer[i] = (k * size + i) % 251;
          queueSend(owner, id, buffer, (error) => failures.push(String(error)));
        }
        buffer.fill(0);
        await owner.sendChain;
        return { id, failures };
      },
      sink.address().port,
      WRITES,
      SIZE,
    );
    assert.equal(r.error, undefined);
    assert.deepEqual(r.value.failures, []);
    await waitFor(() => got.reduce((n, d) => n + d.length, 0) >= WRITES * SIZE, 'every byte at the server');
    const all = Buffer.concat(got);
    assert.equal(all.length, WRITES * SIZE);
    const wrong = all.findIndex((b, i) => b !== i % 251);
    assert.equal(wrong, -1, `byte ${wrong} differs`);
    await program.executeAsync(async (id) => (await import('/app/desktop')).native.oscarClose(id), r.value.id);
  } finally {
    sink.close();
  }
});
