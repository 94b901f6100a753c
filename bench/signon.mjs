// Sign-on at 2,000 buddies in the real program beside Chromium, in the same runs: each run starts
// the program in a new profile (and a second build of it, KINDRELL_OTHER, when given) and a new
// Chromium context, in turn, and times the first and the second sign-on from the press of Sign On
// to the end of the frame that shows the list's first screenful, and the first to the frame that
// shows every row (bench/buddylist-scenario.mjs, as scripts/bench-desktop and
// scripts/bench-buddylist time it). Run through scripts/bench-signon (needs a display).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { launchBrowser, newPage } from '../tests/browser/harness.js';
import { startProgram, waitFor } from '../tests/desktop/driver.js';
import { startWindowManager } from '../tests/desktop/x11.js';
import { ms, pageSignOff, pageSignOn } from './buddylist-scenario.mjs';

const RUNS = Number(process.env.RUNS ?? 8);
const BIG = Number(process.env.BIG ?? 2000);
const BIN = process.env.KINDRELL_BIN ?? 'build/src/kindrell';
const OTHER = process.env.KINDRELL_OTHER ?? null;
const viewport = { width: 360, height: 620 }; // the program's window

const run = async (program, fn, arg) => {
  const answer = await program.executeAsync(fn, arg);
  if (answer.error) throw new Error(answer.error);
  return answer.value;
};

// The program as at a person's first start: settings folders of its own, nothing remembered.
async function programSide(bin, args) {
  const names = ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME'];
  const saved = names.map((name) => process.env[name]);
  const profile = mkdtempSync(join(tmpdir(), 'kindrell-bench-signon-'));
  for (const name of names) process.env[name] = join(profile, name.toLowerCase());
  let program;
  try {
    program = await startProgram({ bin });
  } finally {
    names.forEach((name, i) => {
      if (saved[i] === undefined) delete process.env[name];
      else process.env[name] = saved[i];
    });
  }
  try {
    await program.command('POST', '/timeouts', { script: 120000 });
    await waitFor(() => program.execute(() => !!document.getElementById('signon-button')), 'the sign-on form', 30000);
    await sleep(1000);
    const first = await run(program, pageSignOn, args);
    await run(program, pageSignOff);
    const second = await run(program, pageSignOn, args);
    await run(program, pageSignOff);
    return { first, second };
  } finally {
    await program.end();
  }
}

async function chromiumSide(browser, args) {
  const page = await newPage(browser, { viewport });
  try {
    await page.goto(`${args.url}/index.html`);
    await page.waitForFunction(() => document.getElementById('signon-button'));
    await sleep(1000);
    const first = await page.evaluate(pageSignOn, args);
    await page.evaluate(pageSignOff);
    const second = await page.evaluate(pageSignOn, args);
    await page.evaluate(pageSignOff);
    if (page.problems.length) console.error(`chromium page problems: ${page.problems.join('; ')}`);
    return { first, second };
  } finally {
    await page.context().close();
  }
}

// The server runs apart: see bench/signon-server.mjs.
const serverProcess = spawn(process.execPath, [fileURLToPath(new URL('./signon-server.mjs', import.meta.url))], {
  env: { ...process.env, BIG: String(BIG) },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const args = await new Promise((resolve, reject) => {
  let text = '';
  serverProcess.stdout.on('data', (chunk) => {
    text += chunk;
    if (text.includes('\n')) resolve(JSON.parse(text.slice(0, text.indexOf('\n'))));
  });
  serverProcess.on('exit', (code) => reject(new Error(`the benchmark's server ended (${code})`)));
});
const browser = await launchBrowser();
const stopWindowManager = await startWindowManager();
const sides = [
  { name: `the program (${BIN})`, take: () => programSide(BIN, args), runs: [] },
  ...(OTHER ? [{ name: `the other build (${OTHER})`, take: () => programSide(OTHER, args), runs: [] }] : []),
  { name: 'Chromium', take: () => chromiumSide(browser, args), runs: [] },
];
const loads = [];
try {
  for (let i = 0; i < RUNS; i++) {
    // Each run starts with another side, so no side always follows the same one.
    for (let k = 0; k < sides.length; k++) {
      const side = sides[(i + k) % sides.length];
      side.runs.push(await side.take());
    }
    loads.push(loadavg()[0]);
    console.error(`run ${i + 1}/${RUNS}: ${sides.map((s) => `${s.name.split(' (')[0]} ${ms(s.runs.at(-1).first.listDrawn)}`).join(', ')}; load ${loads.at(-1).toFixed(1)}`);
  }
} finally {
  stopWindowManager();
  await browser.close();
  serverProcess.stdin.end();
  await new Promise((resolve) => serverProcess.once('exit', resolve));
}

const sorted = (xs) => xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(sorted(xs).length / 2)];
const p90 = (xs) => sorted(xs)[Math.min(sorted(xs).length - 1, Math.ceil(0.9 * sorted(xs).length) - 1)];
const spread = (xs) => {
  const s = sorted(xs);
  return `${ms(median(s))} (${ms(s[0])}–${ms(s.at(-1))}, ${s.length} runs, p90 ${ms(p90(s))})`;
};
const cpus = readFileSync('/proc/cpuinfo', 'utf8').match(/^processor/gm).length;
console.log(`sign-on with ${BIG} buddies, press to the first screenful of the list shown, ${RUNS} runs taking turns` +
  ` (load ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)} on ${cpus} cores):`);
const chromium = sides.at(-1);
for (const side of sides) {
  const first = side.runs.map((r) => r.first.listDrawn);
  console.log(`  ${side.name}:`);
  console.log(`    first sign-on  ${spread(first)}; to every row shown ${spread(side.runs.map((r) => r.first.wholeList))}`);
  console.log(`    second sign-on ${spread(side.runs.map((r) => r.second.listDrawn))}`);
  if (side !== chromium) {
    const ratio = median(first) / median(chromium.runs.map((r) => r.first.listDrawn));
    console.log(`    first sign-on's first screenful to Chromium's: ${ratio.toFixed(2)}×`);
  }
}
