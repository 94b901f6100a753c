// Looks at the program's windows from outside, as a window manager or a person would.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args);
  return stdout.trim();
}

// Visible top-level windows whose title is exactly `title` (X window ids).
export async function windowsTitled(title) {
  try {
    const ids = (await xdotool('search', '--all', '--onlyvisible', '--name', `^${title}$`)).split('\n');
    const exact = [];
    for (const id of ids.filter(Boolean)) {
      if ((await xdotool('getwindowname', id)) === title) exact.push(id);
    }
    return exact;
  } catch {
    return []; // xdotool answers 1 when nothing matches
  }
}

export async function geometry(id) {
  let stdout;
  try {
    ({ stdout } = await run('xwininfo', ['-id', id]));
  } catch (error) {
    // The window manager can take its frame away between xwininfo's questions (the window is
    // being hidden or shown): what it read of the window itself still stands. A window that is
    // gone has nothing read.
    if (!/Map State:/.test(error.stdout ?? '')) throw error;
    stdout = error.stdout;
  }
  const field = (name) => Number(stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
    viewable: /Map State: IsViewable/.test(stdout),
  };
}

// Starts openbox for tests where focus and minimising matter; answers a stop function.
export async function startWindowManager() {
  // On a loaded machine openbox has now and then ended at once, before it came up: it is started
  // again, up to three times.
  let failure;
  for (let attempt = 0; attempt < 3; attempt++) {
    const started = await startOpenbox();
    if (started.stop) return started.stop;
    failure = started.failure;
  }
  throw new Error(failure);
}

async function startOpenbox() {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let said = '';
  wm.stderr.on('data', (d) => (said += d));
  // 'close', not 'exit': what it said is only all read by then.
  const ended = new Promise((resolve) => wm.on('close', (code, signal) => resolve(signal ?? code)));
  let status = null;
  ended.then((s) => (status = s));
  // On a loaded machine openbox can take many seconds to come up; a test that went on without it
  // would fail later on something that only looks like the program's fault.
  const end = Date.now() + 60000;
  for (;;) {
    try {
      // Ready once it says what it supports, activating windows among it.
      const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK', '_NET_SUPPORTED']);
      if (/window id/.test(stdout) && /_NET_ACTIVE_WINDOW/.test(stdout)) return { stop: () => wm.kill() };
    } catch {
      // not yet
    }
    if (status !== null) return { failure: `the window manager ended (${status}) before it came up: ${said.trim()}` };
    if (Date.now() > end) {
      wm.kill();
      await ended;
      return { failure: `the window manager did not come up within 60 s: ${said.trim()}` };
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}
