// The floor of this stack for the desktop benchmarks: a bare WebKitGTK window (bench/floor.cpp),
// started and given until it has drawn its first frame.
import { spawn } from 'node:child_process';

// Resolves once a window started with KINDRELL_BENCH (or the floor) says it drew its first frame
// after its page committed, with when it said each (process.hrtime.bigint(); `committed` is null
// for a build that does not say it); rejects when it ends first or says nothing within `limitMs`.
export function firstPaint(child, limitMs, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    let committed = null;
    const timer = setTimeout(() => reject(new Error(`${what} drew nothing within ${limitMs / 1000} s`)), limitMs);
    child.stderr.on('data', (chunk) => {
      const now = process.hrtime.bigint();
      text += chunk;
      if (committed === null && text.includes('kindrell-bench: committed')) committed = now;
      if (text.includes('kindrell-bench: first-paint')) {
        clearTimeout(timer);
        resolve({ committed, painted: now });
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended before drawing`));
    });
  });
}

// Resolves with the running window once it has drawn; `stop()` ends it and waits for the end.
// `args` and `env` go to the floor (another DISPLAY, say).
export async function startFloor(path, args = [], env = process.env) {
  const child = spawn(path, args, { stdio: ['ignore', 'ignore', 'pipe'], env });
  const stop = async () => {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  };
  try {
    // Generous: a loaded machine takes long to start a web process.
    await firstPaint(child, 120000, 'the floor');
  } catch (error) {
    await stop();
    throw error;
  }
  return { pid: child.pid, stop };
}

// The floor opening a second view `count` times (bench/floor.cpp --second-views): the time from
// each window.open to the end of the new view's first frame, in ms.
export function secondViews(path, count, limitMs = 120000) {
  return new Promise((resolve, reject) => {
    const child = spawn(path, ['--second-views', String(count)], { stdio: ['ignore', 'ignore', 'pipe'] });
    let text = '';
    const timer = setTimeout(() => child.kill('SIGTERM'), limitMs);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const found = /kindrell-bench: second-views ([\d. ]+)\n/.exec(text);
      if (found) {
        clearTimeout(timer);
        child.kill('SIGTERM');
        resolve(found[1].trim().split(' ').map(Number));
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error('the floor opened no second views'));
    });
  });
}

// A virtual display of its own, with no window manager, for the floor to open its windows on
// while the program runs under one on the first: resolves with its name and a stop function.
export function startDisplay() {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      const stop = async () => {
        server.kill('SIGTERM');
        await new Promise((done) => (server.exitCode !== null ? done() : server.once('exit', done)));
      };
      resolve({ display: `:${text.trim()}`, stop });
    });
    server.once('exit', () => reject(new Error('the second X server did not start')));
  });
}
