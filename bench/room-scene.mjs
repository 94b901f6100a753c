// One room with many occupants walking and talking, for 10 s: the scene's script time per frame
// (median and 95th percentile) and the frames dropped at 60 Hz. The local Kindrell server drives
// the room; the client is either Chromium (the real page) or the real program under a display
// (run through scripts/bench-rooms). Usage: node bench/room-scene.mjs chromium|program [occupants...]
import os from 'node:os';
import { launchBrowser, newPage } from '../tests/browser/harness.js';
import { startKindrellServer } from '../tests/peers/kindrell-server.js';
import { addRoom } from '../tests/peers/handlers-rooms.js';

const target = process.argv[2] ?? 'chromium';
const counts = (process.argv.slice(3).length ? process.argv.slice(3) : ['30', '100']).map(Number);
const SECONDS = Number(process.env.SECONDS_PER_RUN ?? 10);
const RUNS = Number(process.env.RUNS ?? 3);
const EMOJI = ['😎', '👾', '🐸', '🦊', '🤖', '👻', '🐱', '🌵', '🍕', '💾'];
const WORDS = 'hello there how is everyone doing tonight the music in here is great who wants to play'.split(' ');

// Runs in the page: for `seconds`, times every frame's drawing of the room's scene and notes the
// time of every animation frame (the timestamp the browser hands its callbacks).
//
// A dropped frame is a refresh of a 60 Hz display that got no new frame. The frame times are not
// all on a 60 Hz grid: Chromium's are (its frames follow a steady 60 Hz clock, to 0.1 ms, so a
// missed one leaves a gap of exactly 33.3 ms), but WebKitGTK under Xvfb has no display refresh to
// follow: it draws again once the program's window has taken the last picture, so its frames come
// 6 to 30 ms apart (65 to 75 a second on a quiet machine, fewer on a busy one), and its timestamps
// are whole milliseconds. A gap of 25 ms there may or may not span a whole refresh, depending on
// where the refreshes fall; only a gap of two refresh intervals or more certainly does. So a gap
// counts floor(gap / 16.7 ms) - 1 dropped frames, with 5 % of an interval to spare for timestamps
// rounded to the millisecond; gaps over 25 ms that are not drops by that rule are counted apart
// as `uneven`.
function measure(seconds) {
  return (async () => {
    const { state } = await import('/app/app');
    const scene = state.conversations.get('room:bench hall').scene;
    const draw = scene.draw;
    const script = [];
    const stamps = [];
    let running = true;
    // One callback every frame beside the scene's: it follows the scene if its pane changes window.
    const tick = (time) => {
      stamps.push(time);
      if (running) scene.view.requestAnimationFrame(tick);
    };
    scene.view.requestAnimationFrame(tick);
    scene.draw = function () {
      const start = performance.now();
      draw.call(this);
      script.push(performance.now() - start);
    };
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    running = false;
    scene.draw = draw;
    const sorted = [...script].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    const period = 1000 / 60;
    let dropped = 0;
    let uneven = 0;
    let longest = 0;
    for (let i = 1; i < stamps.length; i++) {
      const gap = stamps[i] - stamps[i - 1];
      const missed = Math.max(0, Math.floor(gap / period + 0.05) - 1);
      dropped += missed;
      if (!missed && gap > 1.5 * period) uneven += 1;
      longest = Math.max(longest, gap);
    }
    // WebKit gives performance.now() in whole milliseconds, so its medians move in steps of 1 ms;
    // the mean of many frames is the finer figure there.
    const mean = script.reduce((a, b) => a + b, 0) / Math.max(1, script.length);
    return {
      frames: stamps.length,
      drawn: script.length,
      median: at(0.5),
      p95: at(0.95),
      max: sorted[sorted.length - 1] ?? 0,
      mean,
      dropped,
      uneven,
      longest,
      balloons: scene.balloons.size,
      avatars: scene.avatars.size,
    };
  })();
}

function occupants(count, me) {
  const list = [{ name: me, x: 0.5, y: 0.5, avatar: '😎', props: [] }];
  for (let i = 0; i < count - 1; i++) {
    const props = i % 4 === 0 ? [{ emoji: '🎩', x: 0, y: -0.85 }] : [];
    list.push({ name: `Walker${i}`, x: (i * 0.137) % 1, y: 0.3 + ((i * 0.071) % 0.65), avatar: EMOJI[i % EMOJI.length], props });
  }
  return list;
}

// Pushes moves and talk at a steady pace: everyone walks every 2 s and talks every 5 s or so.
// Ids of what is said, never reused: the client skips a line whose id it has seen already, so a
// run that started again from 1 would have nobody talking.
let said = 1;

function drive(server, name, count) {
  let tick = 0;
  const timer = setInterval(() => {
    tick++;
    const walkers = Math.max(1, Math.round(count / 40));
    for (let k = 0; k < walkers; k++) {
      const i = (tick * walkers + k) % (count - 1);
      server.push(name, { moved: { room: 'Bench Hall', name: `Walker${i}`, x: Math.random(), y: 0.25 + Math.random() * 0.7 } });
    }
    if (tick % 5 === 0) {
      const talkers = Math.max(1, Math.round(count / 20));
      for (let k = 0; k < talkers; k++) {
        const i = Math.floor(Math.random() * (count - 1));
        const words = Array.from({ length: 3 + (i % 12) }, (_, w) => WORDS[(i + w) % WORDS.length]).join(' ');
        const text = ['', '!', '^', ':'][i % 4] + words;
        server.push(name, { said: { room: 'Bench Hall', id: said++, from: `Walker${i}`, text, at: Date.now() } });
      }
    }
  }, 50);
  return () => clearInterval(timer);
}

async function chromiumClient(server) {
  const browser = await launchBrowser();
  const page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await page.goto(`${server.url}/index.html`);
  await page.fill('#f-name', 'Bencher');
  await page.fill('#f-password', 'password');
  await page.click('#signon-button');
  await page.waitForFunction(() => !document.getElementById('app').classList.contains('hidden'));
  return {
    run: (fn, arg) => page.evaluate(fn, arg),
    close: () => browser.close(),
  };
}

async function programClient(server) {
  const { startProgram, waitFor } = await import('../tests/desktop/driver.js');
  const program = await startProgram();
  await waitFor(() => program.execute(() => document.documentElement.classList.contains('desktop') && !!document.getElementById('f-server')), 'the sign-on form', 20000);
  await program.execute((port) => {
    const field = document.getElementById('f-server');
    field.value = `localhost:${port}`;
    field.dispatchEvent(new Event('change'));
    document.getElementById('f-name').value = 'Bencher';
    document.getElementById('f-password').value = 'password';
    document.getElementById('signon-form').requestSubmit();
  }, server.port);
  await waitFor(() => program.execute(() => !document.getElementById('app').classList.contains('hidden')), 'sign-on', 20000);
  return {
    run: async (fn, arg) => {
      const answer = await program.executeAsync(fn, arg);
      if (answer.error) throw new Error(answer.error);
      return answer.value;
    },
    close: () => program.end(),
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
// The machine's load averages (1, 5, 15 minutes): the machine may be shared, and a busy one drops frames.
const loads = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

const server = await startKindrellServer({ port: 0 });
server.addAccount('Bencher', 'password');
addRoom(server, { name: 'Bench Hall', category: 'Hangouts', scene: 'rooftop' });
const client = target === 'program' ? await programClient(server) : await chromiumClient(server);
try {
  await client.run(async () => (await import('/app/rooms')).join('Bench Hall'));
  // Unmeasured, the largest crowd walks and talks for a few seconds first: the figures are for a
  // room in full swing, not for the moments after joining (the room's window opening, the emoji
  // font loading, everyone's name tag being drawn once).
  server.push('Bencher', {
    roomState: { room: { name: 'Bench Hall', topic: '', scene: 'rooftop', category: 'Hangouts', canEdit: false, locked: false }, occupants: occupants(Math.max(...counts), 'Bencher') },
  });
  const warm = drive(server, 'Bencher', Math.max(...counts));
  await new Promise((resolve) => setTimeout(resolve, 3000));
  warm();
  for (const count of counts) {
    const results = [];
    for (let r = 0; r < RUNS; r++) {
      server.push('Bencher', {
        roomState: { room: { name: 'Bench Hall', topic: '', scene: 'rooftop', category: 'Hangouts', canEdit: false, locked: false }, occupants: occupants(count, 'Bencher') },
      });
      const stop = drive(server, 'Bencher', count);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      results.push(await client.run(measure, SECONDS));
      stop();
    }
    const pick = (k) => median(results.map((x) => x[k]));
    console.log(
      `${target} ${count} occupants: script per frame median ${pick('median').toFixed(2)} ms, ` +
        `p95 ${pick('p95').toFixed(2)} ms, mean ${pick('mean').toFixed(2)} ms; ${pick('frames')} frames, ${pick('dropped')} dropped in ${SECONDS} s ` +
        `(median of ${RUNS} runs; each: ${results
          .map((x) => `${x.median.toFixed(2)}/${x.p95.toFixed(2)}/max ${x.max.toFixed(0)} ms, ${x.frames} frames, ${x.dropped} dropped, ${x.uneven} uneven, longest gap ${x.longest.toFixed(0)} ms`)
          .join('; ')}) load ${loads()}`,
    );
  }
} finally {
  await client.close();
  await server.close();
}
