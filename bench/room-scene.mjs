// One room with many occupants walking and talking, for 10 s: the scene's script time per frame
// (median and 95th percentile) and the frames dropped at 60 Hz. The local Kindrell server drives
// the room; the client is either Chromium (the real page) or the real program under a display
// (run through scripts/bench-rooms). Usage: node bench/room-scene.mjs chromium|program [occupants...]
import { launchBrowser, newPage } from '../tests/browser/harness.js';
import { startKindrellServer } from '../tests/peers/kindrell-server.js';
import { addRoom } from '../tests/peers/handlers-rooms.js';

const target = process.argv[2] ?? 'chromium';
const counts = (process.argv.slice(3).length ? process.argv.slice(3) : ['30', '100']).map(Number);
const SECONDS = Number(process.env.SECONDS_PER_RUN ?? 10);
const RUNS = Number(process.env.RUNS ?? 3);
const EMOJI = ['😎', '👾', '🐸', '🦊', '🤖', '👻', '🐱', '🌵', '🍕', '💾'];
const WORDS = 'hello there how is everyone doing tonight the music in here is great who wants to play'.split(' ');

// Runs in the page: times every frame's drawing of the room's scene for `seconds`.
function measure(seconds) {
  return (async () => {
    const { state } = await import('/app/app');
    const scene = state.conversations.get('room:bench hall').scene;
    const draw = scene.draw;
    const script = [];
    const stamps = [];
    scene.draw = function () {
      const start = performance.now();
      draw.call(this);
      script.push(performance.now() - start);
      stamps.push(start);
    };
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    scene.draw = draw;
    const sorted = [...script].sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    const period = 1000 / 60;
    let dropped = 0;
    for (let i = 1; i < stamps.length; i++) dropped += Math.max(0, Math.round((stamps[i] - stamps[i - 1]) / period) - 1);
    // WebKit gives performance.now() in whole milliseconds, so its medians move in steps of 1 ms;
    // the mean of many frames is the finer figure there.
    const mean = script.reduce((a, b) => a + b, 0) / Math.max(1, script.length);
    return { frames: script.length, median: at(0.5), p95: at(0.95), mean, dropped, balloons: scene.balloons.size, avatars: scene.avatars.size };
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
function drive(server, name, count) {
  let tick = 0;
  let said = 1;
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

const server = await startKindrellServer({ port: 0 });
server.addAccount('Bencher', 'password');
addRoom(server, { name: 'Bench Hall', category: 'Hangouts', scene: 'rooftop' });
const client = target === 'program' ? await programClient(server) : await chromiumClient(server);
try {
  await client.run(async () => (await import('/app/rooms')).join('Bench Hall'));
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
        `(median of ${RUNS} runs; each: ${results.map((x) => `${x.median.toFixed(2)}/${x.p95.toFixed(2)} ms, ${x.dropped} dropped`).join('; ')})`,
    );
  }
} finally {
  await client.close();
  await server.close();
}
