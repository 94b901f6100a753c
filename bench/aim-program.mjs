// A busy AIM session in the real program (WebKitGTK under Xvfb, driven through WebKitWebDriver):
// a sign-on with a 10,000-buddy list, then rounds of online traffic (presence, away messages,
// typing, IMs), served over real sockets on 127.0.0.1 by an authorizer and a BOS server that play
// the recorded stream of bench/aim-session.js. The page drives the client's own OSCAR session
// through the host's connections, as an account does: every byte goes socket → host → bridge
// event → the page's byte delivery → the session, and what the session sends goes back the same
// way. Drawing is left out (the buddy list's own benchmarks time that).
//
// Figures, each the median of RUNS runs (best beside it, every run's figure in brackets): end to
// end, from the first connect to the last byte handled, in MB/s of the bytes the servers sent,
// through an account's own read path (what the program does with a connection's events: any
// queueing, slicing and yielding), and the sign-on alone (to the session online) the same way;
// then, taking turns with those runs, the same with the run's own handler in place of the
// account's (the host and the bridge without the program's read path); and the page engine's own
// decoding of the same stream already in memory (the limit the bridge is measured against).
// KINDRELL_OTHER=<binary> times a second build in the same run.
// Run through scripts/bench-aim-session (needs a display; it starts one).
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { createServer } from 'node:net';

import { descendants, startProgram } from '../tests/desktop/driver.js';
import { busyStream } from '../tests/web/aim-captures.js';

const RUNS = Number(process.env.RUNS ?? 5);
const ROUNDS = Number(process.env.ROUNDS ?? 800);
const BUDDIES = Number(process.env.BUDDIES ?? 10000);
// The login reply ends the authorizer's part of a capture: what follows is the BOS server's.
const AUTH_CHUNKS = 3;

const size = (chunks) => chunks.reduce((n, c) => n + c.length, 0);

// CPU time in ms (the kernel counts it in ns) of a task, or of every thread of a process. On a
// shared machine the clock also counts other people's work; CPU time counts far less of it.
function taskMs(pid, tid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return 0;
  }
}
function processMs(pid) {
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {}
  return tasks.reduce((ms, tid) => ms + taskMs(pid, tid), 0);
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
// The page's main thread (every web process's, the busy one being the main window's), and the
// whole program: the host, its web and network processes.
function cpu(program) {
  const pids = descendants(program.driver.pid).filter((pid) => !['bwrap', 'xdg-dbus-proxy'].includes(comm(pid)));
  const pages = pids.filter((pid) => comm(pid).startsWith('WebKitWebProces'));
  return { page: pages.reduce((ms, pid) => ms + taskMs(pid, pid), 0), all: pids.reduce((ms, pid) => ms + processMs(pid), 0) };
}

// Two servers that answer their k-th connection with the k-th capture's part, all at once
// (captures may be added once the servers' ports are known).
async function servers(captures) {
  const listen = (part) =>
    new Promise((resolve) => {
      let next = 0;
      const server = createServer((socket) => {
        socket.on('error', () => {});
        const capture = captures[next++];
        if (!capture) return socket.destroy();
        // One write: the kernel, not this server's pace, then sets the sizes of the host's reads.
        socket.write(Buffer.concat(part(capture)));
      });
      server.listen(0, '127.0.0.1', () => resolve(server));
    });
  const auth = await listen((c) => c.signOn.slice(0, AUTH_CHUNKS));
  const bos = await listen((c) => [...c.signOn.slice(AUTH_CHUNKS), ...c.online]);
  return { auth, bos };
}

// In the page: one session over the host's connections, timed. `bosBytes` is what the BOS server
// sends; the run ends when the session has handled all of it. With `viaAccount`, the events take
// an account's own read path (its socket handler, whatever it queues or slices) into the session;
// only what the session asks for is the run's own.
async function pageRun(authPort, bosBytes, viaAccount) {
  const { native, listen } = await import('/app/desktop');
  const { Session } = await import('/app/oscar');
  const networks = await import('/app/networks');
  // An older build has neither: it carried bytes as lists of numbers.
  const decode = networks.bytesOf ?? ((data) => Uint8Array.from(data ?? []));
  const encode = await import('/app/base64').then(
    (m) => m.base64FromBytes,
    () => (bytes) => Array.from(bytes),
  );
  // Writes as an account makes them (batched where this build does so).
  const writer = { sendChain: Promise.resolve(), sendBatch: null };
  const write = networks.queueSend
    ? (id, bytes) => networks.queueSend(writer, id, bytes, () => {})
    : (id, bytes) => {
        const data = encode(bytes);
        writer.sendChain = writer.sendChain.then(() => native.oscarSend(id, data).catch(() => {}));
      };
  // Events reach the session as an account's do: claimed from the client's own listener. An older
  // build could not claim, so there the run listens beside it.
  const bench = (globalThis.__aimBench ??= { handler: null });
  if (!networks.claim && !bench.listening) {
    bench.listening = true;
    await listen('oscar', (event) => bench.handler?.(event));
  }
  return new Promise((resolve, reject) => {
    const session = new Session({ screenName: 'alice', password: 'pw', host: '127.0.0.1', port: authPort });
    session.now = () => 1.8e12;
    const sockets = new Map(); // id → which connection ('auth', 'bos')
    const early = new Map();
    let current = null;
    let bos = 0;
    let signedOn = null;
    const start = performance.now();
    const finish = (error) => {
      bench.handler = null;
      for (const id of sockets.keys()) native.oscarClose(id).catch(() => {});
      if (error) return reject(error);
      resolve({ ms: performance.now() - start, signOnMs: signedOn - start, phase: session.phase, viaAccount: account !== null });
    };
    const perform = (outputs) => {
      for (const o of outputs ?? []) {
        if (o.connect) {
          // A new connection replaces the one before, as an account's does.
          if (current !== null) {
            const old = current;
            sockets.delete(old);
            current = null;
            writer.sendChain = writer.sendChain.then(() => native.oscarClose(old).catch(() => {}));
          }
          const which = session.phase === 'connectingBOS' ? 'bos' : 'auth';
          native.oscarConnect(o.connect.host, o.connect.port).then((id) => {
            sockets.set(id, which);
            current = id;
            networks.claim?.(id, (event) => handle(event));
            for (const event of early.get(id) ?? []) handle(event);
            early.delete(id);
          }, finish);
        } else if (o.send) {
          write(current, o.send);
        } else if (o.close) {
          const id = current;
          writer.sendChain = writer.sendChain.then(() => native.oscarClose(id).catch(() => {}));
        }
      }
    };
    let handle = (event) => {
      if (!sockets.has(event.id)) {
        if (!early.has(event.id)) early.set(event.id, []);
        return early.get(event.id).push(event);
      }
      if (event.kind === 'open') return perform(session.connected());
      if (event.kind === 'closed') return sockets.get(event.id) === 'bos' && finish(new Error('BOS closed: ' + event.error));
      const bytes = decode(event.data);
      perform(session.received(bytes));
      if (signedOn === null && session.phase === 'online') signedOn = performance.now();
      if (sockets.get(event.id) === 'bos' && (bos += bytes.length) >= bosBytes) finish();
    };
    // A stand-in account: the build's own read path, the run's own outputs.
    let account = null;
    if (viaAccount && networks.Account) {
      account = new networks.Account({ id: 'bench', service: 'aim', screenName: 'alice' });
      Object.assign(account, { token: {}, session, perform });
    }
    const handled = (event, bytes) => {
      if (signedOn === null && session.phase === 'online') signedOn = performance.now();
      if (sockets.get(event.id) === 'bos' && (bos += bytes) >= bosBytes) finish();
    };
    const viaRead = (event) => {
      if (event.kind === 'open' || event.kind === 'closed') return handle(event);
      const bytes = Math.floor((event.data.length * 3) / 4) - (event.data.endsWith('==') ? 2 : event.data.endsWith('=') ? 1 : 0);
      const answer = account.socketEvent(account.token, event);
      if (answer && typeof answer.then === 'function') answer.then(() => handled(event, bytes));
      else handled(event, bytes);
      return answer;
    };
    const first = handle;
    if (account) handle = (event) => (sockets.has(event.id) && event.kind === 'data' ? viaRead(event) : first(event));
    bench.handler = handle;
    perform(session.start());
    setTimeout(() => finish(new Error(`timed out at ${bos} of ${bosBytes} bytes, ${session.phase}`)), 300000);
  });
}

// In the page: the same stream already in memory, fed in 16 KiB reads as the host reads them.
async function pageDecode(signOnTexts, onlineText) {
  const { Session } = await import('/app/oscar');
  const fromText = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  const signOn = signOnTexts.map(fromText);
  const online = fromText(onlineText);
  const s = new Session({ screenName: 'alice', password: 'pw' });
  s.now = () => 1.8e12;
  const start = performance.now();
  s.start();
  s.connected();
  for (const c of signOn) s.received(c);
  for (let at = 0; at < online.length; at += 16384) s.received(online.subarray(at, at + 16384));
  return { ms: performance.now() - start, phase: s.phase };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const rate = (bytes, ms) => bytes / 1e3 / ms;
const fmt = (bytes, times) =>
  `${rate(bytes, median(times)).toFixed(1)} MB/s (best ${rate(bytes, Math.min(...times)).toFixed(1)}, median ${median(times).toFixed(0)} ms)`;

// Every run's figure, slowest to fastest.
const spread = (bytes, times) => [...times].sort((a, b) => b - a).map((ms) => rate(bytes, ms).toFixed(1)).join(' ');

async function measure(label) {
  const load0 = loadavg().map((l) => l.toFixed(1)).join(' ');
  const program = await startProgram();
  try {
    // An older build on a busy machine takes far longer than the driver's 30 s per script.
    await program.command('POST', '/timeouts', { script: 600000 });
    const runs = RUNS + 1; // the first warms the engine up and is not counted
    const captures = [];
    const { auth, bos } = await servers(captures);
    // The login reply names the BOS server; every run reads names it never read before.
    const bosAddress = `127.0.0.1:${bos.address().port}`;
    // Each run twice, in turn: an account's read path, then the run's own handler.
    for (let k = 0; k < 2 * runs; k++) captures.push(busyStream({ buddies: BUDDIES, rounds: ROUNDS, prefix: `run${k}x`, bos: bosAddress }));
    const signOnBytes = size(captures[0].signOn);
    const bosBytes = size(captures[0].signOn.slice(AUTH_CHUNKS)) + size(captures[0].online);
    const total = signOnBytes + size(captures[0].online);
    const ways = new Map([true, false].map((viaAccount) => [viaAccount, { ends: [], signOns: [], pageCPU: [], allCPU: [], account: false }]));
    for (let k = 0; k < runs; k++) {
      for (const viaAccount of [true, false]) {
        const before = cpu(program);
        const r = await program.executeAsync(pageRun, auth.address().port, bosBytes, viaAccount);
        const after = cpu(program);
        if (r.error) throw new Error(r.error);
        if (r.value.phase !== 'online') throw new Error('the session did not stay online: ' + r.value.phase);
        if (k === 0) continue;
        const way = ways.get(viaAccount);
        way.ends.push(r.value.ms);
        way.signOns.push(r.value.signOnMs);
        way.pageCPU.push(after.page - before.page);
        way.allCPU.push(after.all - before.all);
        way.account = r.value.viaAccount;
      }
    }
    const accountWay = ways.get(true);
    const own = ways.get(false);
    auth.close();
    bos.close();
    const text = (b) => Buffer.from(b).toString('base64');
    const memory = [];
    for (let k = 0; k < runs; k++) {
      const c = busyStream({ buddies: BUDDIES, rounds: ROUNDS, prefix: `mem${k}x` });
      const r = await program.executeAsync(pageDecode, c.signOn.map(text), text(Buffer.concat(c.online)));
      if (r.error) throw new Error(r.error);
      if (k > 0) memory.push(r.value.ms);
    }
    console.log(`\n${label}: ${BUDDIES} buddies, ${ROUNDS} rounds, ${(total / 1e6).toFixed(2)} MB a session; load ${load0} at the start, ${loadavg().map((l) => l.toFixed(1)).join(' ')} at the end`);
    // An older build with no accounts' read path to take runs the run's own handler both ways.
    const path = accountWay.account ? "an account's read path, the program's own" : 'NO ACCOUNT READ PATH IN THIS BUILD: the run\'s own handler';
    console.log(`  end to end through the host, ${path}: ${fmt(total, accountWay.ends)}  [${spread(total, accountWay.ends)}]`);
    console.log(`    per CPU time of the page's main thread:  ${fmt(total, accountWay.pageCPU)}`);
    console.log(`    per CPU time of the whole program:       ${fmt(total, accountWay.allCPU)}`);
    console.log(`  sign-on through the host, the same path:   ${fmt(signOnBytes, accountWay.signOns)}`);
    console.log(`  the bench's own handler in place of the account's (host and bridge alone), in turn with those runs:`);
    console.log(`    end to end:                              ${fmt(total, own.ends)}  [${spread(total, own.ends)}]`);
    console.log(`    per CPU time of the page's main thread:  ${fmt(total, own.pageCPU)}`);
    console.log(`    per CPU time of the whole program:       ${fmt(total, own.allCPU)}`);
    console.log(`    sign-on:                                 ${fmt(signOnBytes, own.signOns)}`);
    console.log(`  the page engine, from memory:  ${fmt(total, memory)}`);
  } finally {
    await program.end();
  }
}

await measure(process.env.BENCH_LABEL ?? `this build (${process.env.KINDRELL_BIN ?? 'build/src/kindrell'})`);
// The other build in a process of its own: the driver reads the program's path at load.
if (process.env.KINDRELL_OTHER) {
  const env = { ...process.env, KINDRELL_BIN: process.env.KINDRELL_OTHER, BENCH_LABEL: `other build (${process.env.KINDRELL_OTHER})` };
  delete env.KINDRELL_OTHER;
  spawnSync(process.execPath, [process.argv[1]], { env, stdio: 'inherit' });
}
