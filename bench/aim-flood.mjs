// An AIM server that floods a signed-on account, in the real program (WebKitGTK under Xvfb): the
// account is added and signed on as a person does it, then its BOS connection sends, as fast as
// the program takes them,
//   arrivals:  buddy-arrival notices (3/11), one buddy each, cycling through LIST buddies on the
//              list and ever new names that are not on it (ARRIVAL_MB, ARRIVAL_S);
//   bytes:     frames the session has no use for (RAW_MB, RAW_S): the largest a frame may be.
// The listed buddies are reported on first (some away, some idle), as on a list signed on a while.
// For each: the longest the page's main thread was kept from a 10 ms timer (a task that long, or
// longer, ran), how many such gaps were over 100 ms, MB the server got to send, and the resident
// memory of the web process (MB) signed on, at its peak during the flood, and AFTER_S (10) s after
// it ended, with the page's JavaScript heap after the engine's last collection then (from its own
// log, JSC_logGC) and whether that was a full one: the engine collects the young objects often
// but the old ones only in a full collection, which an idle page may not get for minutes, so
// what a flood left behind stays counted until then. To tell that garbage from what the page
// keeps, the arrivals flood then runs once more in a program of its own whose engine makes every
// collection a full one (JSC_useGenerationalGC=0; LIVE=0 leaves it out). PROFILE=1 adds where the page's time went (each frame's style and layout forced and
// counted) and what ran in the longest gaps; PAUSE=n prints the page's process id and waits n s
// before the flood, for a profiler to be attached.
// Run through scripts/bench-aim-flood (it starts a display).
import { mkdtempSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { descendants, logPath, startProgram, waitFor } from '../tests/desktop/driver.js';
import { addAimAccount, signOnInMainPage } from '../tests/desktop/sign-on.js';
import { startKindrellServer } from '../tests/peers/kindrell-server.js';
import { OscarServer, flap, simpleFeedbag, snac, tlv, u16, u32, userInfo } from '../tests/peers/oscar-server.js';

const LIST = Number(process.env.LIST ?? 200);
const ARRIVAL_MB = Number(process.env.ARRIVAL_MB ?? 12);
const ARRIVAL_S = Number(process.env.ARRIVAL_S ?? 20);
const RAW_MB = Number(process.env.RAW_MB ?? 1000);
const RAW_S = Number(process.env.RAW_S ?? 60);
const AFTER_S = Number(process.env.AFTER_S ?? 10);
const LIVE = process.env.LIVE !== '0';

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const rssMB = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
};
// The largest web process (the main window's page) and the host.
function memory(program) {
  const pids = descendants(program.driver.pid);
  const pages = pids.filter((pid) => comm(pid).startsWith('WebKitWebProces'));
  const host = pids.find((pid) => comm(pid) === 'kindrell');
  return { page: Math.max(0, ...pages.map(rssMB)), host: host ? rssMB(host) : 0 };
}

// The engine's log of its collections (JSC_logGC, on the web processes' stderr, which the driver
// keeps in its log): where it stands, and the page's heap after the last collection since then
// (the largest heap logged, the main window's page): its size in MB and its kind.
const logSize = () => {
  try {
    return statSync(logPath()).size;
  } catch {
    return 0;
  }
};
function lastCollection(since) {
  let text = '';
  try {
    text = readFileSync(logPath()).subarray(since).toString('latin1');
  } catch {}
  const heaps = new Map();
  for (const line of text.split('\n')) {
    const heap = /^\[GC<(\w+)>: /.exec(line)?.[1];
    if (!heap) continue;
    const h = heaps.get(heap) ?? heaps.set(heap, { kind: null, last: null, fulls: 0 }).get(heap);
    const start = /START M \d+kb => (\w+)Collection/.exec(line);
    if (start) h.kind = start[1];
    const end = /=> (\d+)kb, p=/.exec(line);
    if (end && h.kind) {
      h.last = { mb: Number(end[1]) / 1024, kind: h.kind };
      if (h.kind === 'Full') h.fulls++;
    }
  }
  const found = [...heaps.values()].filter((h) => h.last).sort((a, b) => b.last.mb - a.last.mb)[0];
  return found ? { ...found.last, fulls: found.fulls } : null;
}
const heapText = (c) =>
  c ? `JS heap ${c.mb.toFixed(0)} MB after the last collection (${c.kind === 'Full' ? 'a full one' : 'a young one'}; ${c.fulls} full during the flood and after)` : 'no collection logged';

// A 10 ms timer in the page that notes how late it fires: a late one means a task held the
// main thread that long.
function installProbe() {
  const probe = (globalThis.__floodProbe ??= { last: performance.now(), max: 0, long: 0, running: false });
  globalThis.__floodStart = performance.now();
  probe.max = 0;
  probe.long = 0;
  if (!probe.running) {
    probe.running = true;
    const tick = () => {
      const now = performance.now();
      const gap = now - probe.last;
      probe.last = now;
      if (gap > probe.max) probe.max = gap;
      if (gap > 100) probe.long += 1;
      if (gap > 80) (globalThis.__floodGaps ??= []).push([probe.last - gap, now]);
      setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
  }
  return true;
}
const readProbe = () => ({ max: globalThis.__floodProbe.max, long: globalThis.__floodProbe.long });

// Writes frames made by `next()` on the socket as fast as it takes them, up to `total` bytes or
// `seconds`, whichever comes first; answers the bytes sent.
async function flood(socket, next, total, seconds) {
  const end = Date.now() + seconds * 1000;
  let sent = 0;
  while (sent < total && Date.now() < end && !socket.destroyed) {
    const chunk = next();
    sent += chunk.length;
    if (!socket.write(chunk)) {
      await Promise.race([new Promise((resolve) => socket.once('drain', resolve)), sleep(Math.max(0, end - Date.now()))]);
    }
  }
  return sent;
}

// Frames of arrival notices, 64 KiB at a time: on the list and strangers in turn.
function arrivals(start) {
  let n = 0;
  return () => {
    const parts = [];
    let size = 0;
    while (size < 65536) {
      const k = n++;
      const name = k % 2 === 0 ? `buddy${(k >> 1) % LIST}` : `stranger${k}`;
      const info = userInfo(name, [tlv(0x01, u16(k % 3 === 0 ? 0x30 : 0x10)), tlv(0x03, u32(start)), tlv(0x04, u16(k % 7))]);
      const frame = flap(2, k & 0xffff, snac(0x03, 0x0b, 0, info));
      parts.push(frame);
      size += frame.length;
    }
    return Buffer.concat(parts);
  };
}

// The largest frames, holding a SNAC of a family the session does not know.
function junk() {
  const body = Buffer.alloc(0xffff - 10, 0x41);
  const frame = flap(2, 0, snac(0x7f, 0x01, 0, body));
  return () => frame;
}

// With PROFILE set: where the page's main thread spends its time (listeners, timers, frames,
// and the account's handling by event type).
async function installProfile() {
  const { Account } = await import('/app/networks');
  const t = (globalThis.__floodTimes = new Map());
  const add = (key, ms) => {
    const e = t.get(key) ?? { n: 0, ms: 0, max: 0 };
    e.n += 1;
    e.ms += ms;
    e.max = Math.max(e.max, ms);
    t.set(key, e);
  };
  const timed = (key, fn) =>
    function (...args) {
      const start = performance.now();
      try {
        return fn.apply(this, args);
      } finally {
        const end = performance.now();
        add(typeof key === 'function' ? key(args) : key, end - start);
        if (end - start > 1) (globalThis.__floodPieces ??= []).push([typeof key === 'function' ? key(args) : key, start, end]);
      }
    };
  for (const name of ['socketEvent', 'drain', 'perform', 'write', 'wakeIn']) Account.prototype[name] = timed(`account.${name}`, Account.prototype[name]);
  Account.prototype.handle = timed((a) => `handle.${a[0]?.type}`, Account.prototype.handle);
  const where = () => (new Error().stack ?? '').split('\n').slice(2, 4).map((l) => l.trim().replace(/^at /, '').replace(/kindrell:\/\/localhost\/app\//, '')).join(' < ');
  const setTimeout0 = globalThis.setTimeout;
  globalThis.setTimeout = (fn, ms, ...rest) => {
    const key = `timeout ${where()}`;
    return setTimeout0(typeof fn === 'function' ? timed(key, fn) : fn, ms, ...rest);
  };
  const raf0 = globalThis.requestAnimationFrame;
  const key = () => `frame ${where()}`;
  globalThis.requestAnimationFrame = (fn) => {
    const k = key();
    return raf0(timed(k, (...a) => {
      const r = fn(...a);
      const t0 = performance.now();
      void getComputedStyle(document.body).color;
      const ts = performance.now();
      void document.body.offsetHeight;
      const t1 = performance.now();
      add('style after frame', ts - t0);
      add('layout after frame', t1 - ts);
      if (t1 - t0 > 1) (globalThis.__floodPieces ??= []).push(['layout', t0, t1]);
      return r;
    }));
  };
  return true;
}
const readGaps = () => (globalThis.__floodGaps ?? []).slice(0, 12).map(([a, b]) => {
  const inside = (globalThis.__floodPieces ?? []).filter(([, s, e]) => e > a && s < b);
  const busy = inside.reduce((t, [, s, e]) => t + Math.min(e, b) - Math.max(s, a), 0);
  return `at ${((a - globalThis.__floodStart) / 1000).toFixed(2)} s, gap ${(b - a).toFixed(0)} ms: ${busy.toFixed(0)} ms in ${inside.length} pieces: ` + inside.map(([k, s, e]) => `${k.split(' ')[0].split('@')[0]} ${(e - s).toFixed(0)}@${(s - a).toFixed(0)}`).join(', ');
}).join('\n');
const readProfile = () =>
  [...globalThis.__floodTimes].sort((a, b) => b[1].ms - a[1].ms).slice(0, 25).map(([k, e]) => `${e.ms.toFixed(0).padStart(7)} ms ${String(e.n).padStart(7)}× max ${e.max.toFixed(0).padStart(5)}  ${k}`).join('\n');

async function run(program, oscar, label, make, total, seconds) {
  if (process.env.PROFILE) await program.executeAsync(installProfile);
  const link = oscar.online.get('alice');
  if (!link) throw new Error('alice is not signed on');
  if (process.env.PAUSE) {
    const pids = descendants(program.driver.pid).filter((pid) => comm(pid).startsWith('WebKitWebProces'));
    console.log(`ready ${pids.sort((a, b) => rssMB(b) - rssMB(a))[0]}`);
    await sleep(Number(process.env.PAUSE) * 1000);
  }
  const base = memory(program);
  const logAt = logSize();
  const started = Date.now();
  await program.execute(installProbe);
  let peak = { ...base };
  const sampler = setInterval(() => {
    const m = memory(program);
    peak = { page: Math.max(peak.page, m.page), host: Math.max(peak.host, m.host) };
    if (process.env.VERBOSE) console.log(`  ${((Date.now() - started) / 1000).toFixed(1)} s: page ${m.page.toFixed(0)} MB, host ${m.host.toFixed(0)} MB`);
  }, process.env.VERBOSE ? 1000 : 200);
  const sent = await flood(link.socket, make, total, seconds);
  const took = (Date.now() - started) / 1000;
  // What the program still has to read once the server stopped.
  const probeNow = await program.execute(readProbe);
  await sleep(AFTER_S * 1000);
  clearInterval(sampler);
  const after = memory(program);
  const probe = await program.execute(readProbe);
  console.log(
    `${label}: ${(sent / 1e6).toFixed(0)} MB sent in ${took.toFixed(1)} s (${(sent / 1e6 / took).toFixed(1)} MB/s); ` +
      `longest task ≥ ${probe.max.toFixed(0)} ms, ${probe.long} over 100 ms (during: ${probeNow.max.toFixed(0)} ms); ` +
      `page ${base.page.toFixed(0)} → peak ${peak.page.toFixed(0)} → ${after.page.toFixed(0)} MB ${AFTER_S} s after ` +
      `(${heapText(lastCollection(logAt))}); host ${base.host.toFixed(0)} → peak ${peak.host.toFixed(0)} MB`,
  );
}

const kindrell = await startKindrellServer({ port: 0 });
kindrell.addAccount('Deskie', 'deskpassword', { buddies: [] });
const names = Array.from({ length: LIST }, (_, i) => `buddy${i}`);
const oscar = await new OscarServer({ accounts: { alice: 'alicepw', ...Object.fromEntries(names.map((n) => [n, 'pw'])) } }).start();
oscar.setFeedbag('alice', simpleFeedbag('Buddies', names));
// The program signed on to both servers, the AIM account online and its list drawn, in a new
// profile of its own with `env` added to its environment.
async function signedOn(env) {
  const vars = ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', ...Object.keys(env)];
  const saved = vars.map((name) => process.env[name]);
  const profile = mkdtempSync(join(tmpdir(), 'kindrell-bench-flood-'));
  for (const name of vars.slice(0, 3)) process.env[name] = join(profile, name.toLowerCase());
  Object.assign(process.env, env);
  let program;
  try {
    program = await startProgram();
  } finally {
    vars.forEach((name, i) => {
      if (saved[i] === undefined) delete process.env[name];
      else process.env[name] = saved[i];
    });
  }
  try {
    await program.command('POST', '/timeouts', { script: 600000 });
    await signOnInMainPage(program, kindrell.port, 'Deskie', 'deskpassword', 30000);
    const added = await addAimAccount(program, { port: oscar.authPort, screenName: 'alice', password: 'alicepw' });
    if (added.error) throw new Error(added.error);
    await waitFor(
      async () => (await program.executeAsync(async () => (await import('/app/networks')).accounts[0]?.state)).value === 'online',
      'the AIM account online',
      30000,
    );
    // As on a list signed on a while: its buddies on, some away and some idle, drawn before the
    // flood. (The first away or idle row a page draws costs it 50-70 ms of layout once, for what
    // it draws the first time; WARM=0 leaves that to the flood's first frame.)
    if (process.env.WARM !== '0') {
      const start = Math.floor(Date.now() / 1000);
      const warm = names.map((name, k) => flap(2, k, snac(0x03, 0x0b, 0, userInfo(name, [tlv(0x01, u16(k % 3 === 0 ? 0x30 : 0x10)), tlv(0x03, u32(start)), tlv(0x04, u16(k % 7))]))));
      oscar.online.get('alice').socket.write(Buffer.concat(warm));
    }
    await sleep(5000);
    return program;
  } catch (error) {
    await program.end();
    throw error;
  }
}

const which = (process.env.FLOODS ?? 'arrivals,bytes').split(',');
try {
  const program = await signedOn({ JSC_logGC: '1' });
  try {
    if (which.includes('arrivals')) await run(program, oscar, 'arrivals', arrivals(Math.floor(Date.now() / 1000)), ARRIVAL_MB * 1e6, ARRIVAL_S);
    if (which.includes('bytes')) await run(program, oscar, 'bytes', junk(), RAW_MB * 1e6, RAW_S);
    const state = await program.executeAsync(async () => {
      const a = (await import('/app/networks')).accounts[0];
      return { state: a.state, buddies: a.session?.buddies.size ?? 0 };
    });
    if (process.env.PROFILE) console.log((await program.execute(readProfile)));
    if (process.env.PROFILE) console.log((await program.execute(readGaps)));
    console.log(`afterwards: account ${state.value.state}, ${state.value.buddies} buddy records`);
  } finally {
    await program.end();
  }
  if (LIVE && which.includes('arrivals')) {
    const full = await signedOn({ JSC_logGC: '1', JSC_useGenerationalGC: '0' });
    try {
      await run(full, oscar, 'arrivals, every collection a full one (what the page keeps)', arrivals(Math.floor(Date.now() / 1000)), ARRIVAL_MB * 1e6, ARRIVAL_S);
    } finally {
      await full.end();
    }
  }
} finally {
  await oscar.close();
  await kindrell.close();
}
