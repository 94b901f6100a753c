// Drives the real program through WebKitGTK's own WebDriver (/usr/bin/WebKitWebDriver). The
// driver starts the program with "--automation", the one switch that lets WebKit's automation
// steer its views; normal runs never pass it.
import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const BIN = process.env.KINDRELL_BIN ?? 'build/src/kindrell';

export const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// The deadline is only for a test that fails: CI runs on a machine a few times slower and busier
// than a developer's, so the default is generous.
export async function waitFor(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// How long a test watches for something that must NOT happen (a second window, another address
// for the browser) once what must happen has: long enough for a busy machine to have done it.
export const QUIET_MS = 3000;
export const quietPause = () => sleep(QUIET_MS);

class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  async command(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // Runs `fn` (a function, passed as text) in the current page and answers its result.
  execute(fn, ...args) {
    return this.command('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // Runs an async `fn` in the page; its resolved value (or {error}) comes back.
  executeAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${fn}).apply(null, Array.from(arguments).slice(0, -1)))
        .then((value) => done({ value }), (error) => done({ error: String(error?.message ?? error) }));`;
    return this.command('POST', '/execute/async', { script, args });
  }

  // The same, answering the value itself; an error in the page is thrown here.
  async inPage(fn, ...args) {
    const result = await this.executeAsync(fn, ...args);
    if (result?.error) throw new Error(result.error);
    return result?.value;
  }

  // The current page as a base64 PNG. WebKit takes it at the view's next drawing, and a page
  // with nothing changing draws nothing (the screenshot then waited for the next minute's stats):
  // the page repaints itself a few times just after the request has gone out.
  async screenshot() {
    await this.execute(() => {
      const root = document.documentElement;
      const repaint = () => {
        root.style.outline = '1px solid rgba(0, 0, 0, 0.01)';
        setTimeout(() => (root.style.outline = ''), 50);
      };
      for (const at of [200, 700, 2000, 5000]) setTimeout(repaint, at);
    });
    return this.command('GET', '/screenshot');
  }

  url() {
    return this.command('GET', '/url');
  }
  navigate(url) {
    return this.command('POST', '/url', { url });
  }
  handles() {
    return this.command('GET', '/window/handles');
  }
  handle() {
    return this.command('GET', '/window');
  }
  newWindow() {
    return this.command('POST', '/window/new', { type: 'window' });
  }
  switchTo(handle) {
    return this.command('POST', '/window', { handle });
  }
  // Ends the session, then makes sure the program and its web processes are gone before the
  // driver is: an orphaned program would outlive the test.
  async end() {
    const programs = descendants(this.driver.pid);
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE', signal: AbortSignal.timeout(5000) });
    } catch {}
    for (const pid of programs) signal(pid, 'SIGTERM');
    await waitFor(() => programs.every((pid) => !alive(pid)), 'the program to end', 5000).catch(() => {
      for (const pid of programs) signal(pid, 'SIGKILL');
    });
    this.driver.kill();
  }
}

const signal = (pid, name) => {
  try {
    process.kill(pid, name);
  } catch {}
};
const alive = (pid) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Every process below `pid` (the program the driver started, and the program's own helpers).
export function descendants(pid) {
  const out = [];
  const visit = (parent) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {}
    for (const task of tasks) {
      let children = '';
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8');
      } catch {}
      for (const child of children.split(' ').filter(Boolean).map(Number)) {
        out.push(child);
        visit(child);
      }
    }
  };
  visit(pid);
  return out;
}

// The driver's and the program's output go to a file, never to a pipe that a stray process could
// hold open.
export function logPath() {
  const dir = process.env.KINDRELL_TEST_OUTPUT ?? tmpdir();
  mkdirSync(dir, { recursive: true });
  const name = basename(process.argv[1] ?? 'desktop', '.js');
  return join(dir, `${name}-${process.pid}.log`);
}
const logFile = () => openSync(logPath(), 'a');

// Starts the driver and, through it, the program; answers a session on the main window's page.
export async function startProgram({ args = [], bin = BIN } = {}) {
  const port = await freePort();
  const log = logFile();
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', log, log] });
  closeSync(log);
  const base = `http://127.0.0.1:${port}`;
  await waitFor(
    () =>
      fetch(`${base}/status`)
        .then((r) => r.ok)
        .catch(() => false),
    'the WebDriver service',
  );
  // The driver waits for ever for a program that never came up (no display, a crash at start).
  const response = await fetch(`${base}/session`, {
    method: 'POST',
    signal: AbortSignal.timeout(120000),
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: bin, args: ['--automation', ...args] },
        },
      },
    }),
  }).catch((error) => {
    driver.kill();
    throw new Error(`the program did not start (${error.message}); its output is in ${logPath()}`);
  });
  const json = await response.json();
  if (!response.ok) {
    driver.kill();
    throw new Error(`new session: ${JSON.stringify(json.value)}`);
  }
  const session = new Session(base, json.value.sessionId, driver);
  await waitFor(async () => (await session.url()).startsWith('kindrell://localhost/'), 'the page');
  // The page runs its modules in a fixed order: the start page's, then the desktop ones, which
  // it imports itself, the last of them giving the page its own window.open. A test that imported
  // one of them before the page had run them all would run them in another order.
  await waitFor(
    () => session.execute(() => document.readyState === 'complete' && window.open.name === 'openThroughLinks'),
    'the page to load',
  );
  return session;
}
