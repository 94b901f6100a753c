// Looks at window-manager details of the program's windows: size hints, frame extents, and the
// close button (the window manager's own close, as a person would use it).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { xdotool } from './x11.js';

const run = promisify(execFile);

// The minimum and maximum sizes a window asks of the window manager ([width, height] or undefined).
export async function normalHints(id) {
  const { stdout } = await run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  const pair = (name) => {
    const m = stdout.match(new RegExp(`program specified ${name} size: (\\d+) by (\\d+)`));
    return m ? [Number(m[1]), Number(m[2])] : undefined;
  };
  return { min: pair('minimum'), max: pair('maximum') };
}

// The frame the window manager puts around a window: {left, right, top, bottom}.
export async function frameExtents(id) {
  const { stdout } = await run('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
  const m = stdout.match(/= (\d+), (\d+), (\d+), (\d+)/);
  if (!m) return { left: 0, right: 0, top: 0, bottom: 0 };
  const [left, right, top, bottom] = m.slice(1).map(Number);
  return { left, right, top, bottom };
}

// Closes a window the way its close button does: openbox's Alt+F4 on the active window.
export async function closeWithWindowManager(id) {
  await xdotool('windowactivate', '--sync', id);
  await xdotool('key', '--clearmodifiers', 'alt+F4');
}

export async function activeWindow() {
  return xdotool('getactivewindow').catch(() => '');
}

// The program's visible top-level windows (X window ids), whatever their titles.
export async function programWindows() {
  try {
    return (await xdotool('search', '--all', '--onlyvisible', '--class', '^kindrell$'))
      .split('\n')
      .filter(Boolean);
  } catch {
    return [];
  }
}

// The page's own sign-on screen, when it has one, refits the main window whenever it changes.
// Tests that set the window's mode themselves put that screen out of the way first, and wait until
// the host has made the refits it causes.
export async function takeOverModes(program) {
  await program.executeAsync(async () => {
    if (document.readyState !== 'complete')
      await new Promise((r) => window.addEventListener('load', r, { once: true }));
    const signon = document.getElementById('signon');
    if (signon) {
      signon.classList.add('hidden');
      signon.style.display = 'none';
    }
    await import('/app/desktop');
    // The page's own window.open, for conversation windows: window.open itself sends its
    // addresses to the browser.
    window.pageOpen = (await import('/app/desktop-system')).openWindow;
    // The screen's class change refits at once; its form's size observer reports at the next
    // rendering, which is over once a task queued from that rendering's frame callback runs.
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    // The host runs window commands in the order they come: a fit asked now, the same as theirs
    // (the buddy list, which it already is), is answered only after theirs.
    await (await import('/app/desktop')).native.buddyListWindow();
  });
}

// What the window manager lets the user do with a window ("MAXIMIZE_VERT", "RESIZE", ...).
export async function allowedActions(id) {
  const { stdout } = await run('xprop', ['-id', id, '_NET_WM_ALLOWED_ACTIONS']);
  return [...stdout.matchAll(/_NET_WM_ACTION_(\w+)/g)].map((m) => m[1]);
}
