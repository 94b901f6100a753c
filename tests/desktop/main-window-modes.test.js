// The main window's two modes on the real program with a window manager: the fixed sign-on box,
// the resizable buddy list whose size is remembered across a restart, and what closing does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startKindrellServer } from '../peers/kindrell-server.js';
import { BIN, startProgram, waitFor } from './driver.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';
import {
  allowedActions,
  closeWithWindowManager,
  frameExtents,
  normalHints,
  programWindows,
  takeOverModes,
} from './windows.js';

const settings = path.join(process.env.XDG_CONFIG_HOME, 'org.larkmoor.Kindrell');
// The host's trace says when it has seen the window manager's changes of the main window.
process.env.KINDRELL_TRACE = '';
const traceFile = path.join(process.env.TMPDIR, 'kindrell-trace.log');
const traced = () => readFile(traceFile, 'utf8').catch(() => '');
// Waits until the host has seen a change of the main window that came after `mark`.
const hostSaw = async (mark, change, what) => {
  const since = mark.length;
  await waitFor(async () => (await traced()).slice(since).includes(`event main ${change}`), what);
};
const readJson = async (name) => JSON.parse(await readFile(path.join(settings, name), 'utf8'));

let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
});
after(() => stopWindowManager?.());

const mainWindow = async () =>
  (await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window'))[0];

async function call(program, method, ...args) {
  return program.executeAsync(
    async (m, a) => {
      const { native } = await import('/app/desktop');
      return native[m](...a);
    },
    method,
    args,
  );
}

const size = async (id, width, height) =>
  waitFor(async () => {
    const g = await geometry(id);
    return g.width === width && g.height === height;
  }, `a ${width} x ${height} window`);

test('sign-on box, buddy list, and the buddy list size kept across a restart', async () => {
  let program = await startProgram();
  try {
    const id = await mainWindow();
    await takeOverModes(program);
    assert.deepEqual(await call(program, 'signOnWindow', 2000), { value: null });
    await size(id, 360, 900);
    assert.deepEqual(await call(program, 'signOnWindow', 412.3), { value: null });
    await size(id, 360, 412);
    const fixed = await normalHints(id);
    assert.deepEqual([fixed.min, fixed.max], [[360, 412], [360, 412]]);
    await waitFor(async () => !(await allowedActions(id)).includes('MAXIMIZE_VERT'), 'no maximize');

    assert.deepEqual(await call(program, 'buddyListWindow'), { value: null });
    await size(id, 300, 620);
    const list = await normalHints(id);
    assert.deepEqual(list.min, [240, 360]);
    assert.equal(list.max, undefined);
    await waitFor(async () => (await allowedActions(id)).includes('MAXIMIZE_VERT'), 'maximize');

    // The user resizes the buddy list; switching back to sign-on writes the size from before.
    let mark = await traced();
    await xdotool('windowsize', '--sync', id, '520', '700');
    await size(id, 520, 700);
    await hostSaw(mark, 'Resized { width: 520, height: 700 }', 'the host to see the new size');
    await call(program, 'signOnWindow', 400);
    await size(id, 360, 400);
    assert.deepEqual(await readJson('buddy-list.json'), { width: 520, height: 700 });
    assert.equal(
      await readFile(path.join(settings, 'buddy-list.json'), 'utf8'),
      '{"width":520.0,"height":700.0}',
    );

    // A window sticking out of the screen is moved back in when it is refitted, no further than
    // it must (never centred away from where the person left it).
    mark = await traced();
    await xdotool('windowmove', '--sync', id, '1100', '900');
    await hostSaw(mark, 'Moved', 'the host to see the move');
    await call(program, 'signOnWindow', 400);
    const frame = await frameExtents(id);
    const outerWidth = 360 + frame.left + frame.right;
    const outerHeight = 400 + frame.top + frame.bottom;
    await waitFor(async () => {
      const g = await geometry(id);
      return g.x - frame.left === 1280 - outerWidth && g.y - frame.top === 1024 - outerHeight;
    }, 'the window moved in against the bottom right corner');
  } finally {
    await program.end();
  }

  program = await startProgram();
  try {
    const id = await mainWindow();
    await takeOverModes(program);
    await call(program, 'buddyListWindow');
    await size(id, 520, 700);
  } finally {
    await program.end();
  }
});

test('closing hides the buddy list; in sign-on mode it ends the program, other windows and all', async () => {
  const program = await startProgram();
  try {
    const id = await mainWindow();
    await takeOverModes(program);
    await call(program, 'buddyListWindow');
    await closeWithWindowManager(id);
    await waitFor(async () => !(await geometry(id)).viewable, 'the main window to hide');
    // The page lives on behind the tray.
    assert.deepEqual(await call(program, 'buddyListWindow'), { value: null });

    const second = spawn(BIN, [], { stdio: 'ignore' });
    await once(second, 'exit');
    await waitFor(async () => (await geometry(id)).viewable, 'the main window to come back');

    await call(program, 'signOnWindow', 400);
    const opened = await program.execute(() =>
      Boolean(window.pageOpen('/app/window.html?label=im-robin&focus=0')),
    );
    assert.equal(opened, true);
    await waitFor(async () => (await programWindows()).length === 2, 'the conversation window');
    await closeWithWindowManager(id);
    await waitFor(async () => (await programWindows()).length === 0, 'the program to end');
    // The exit saved the conversation window's place.
    assert.deepEqual(Object.keys(await readJson('window-places.json')), ['im-robin']);
  } finally {
    await program.end();
  }
});

test('the window follows the sign-on screen: fitted to the form, the buddy list once it hides', async () => {
  const program = await startProgram();
  try {
    const id = await mainWindow();
    // The page's own sign-on screen when it has one; otherwise a stand-in watched the same way.
    const ready = await program.executeAsync(async () => {
      const { watchSignOn } = await import('/app/desktop');
      let signon = document.getElementById('signon');
      if (!signon) {
        signon = document.createElement('div');
        signon.id = 'signon';
        const form = document.createElement('form');
        form.id = 'signon-form';
        signon.append(form);
        document.body.append(signon);
        watchSignOn();
      }
      signon.classList.remove('hidden');
      signon.style.display = '';
      return true;
    });
    assert.deepEqual(ready, { value: true });
    const formBottom = () =>
      program.execute(() =>
        Math.ceil(document.getElementById('signon-form').getBoundingClientRect().bottom + window.scrollY),
      );
    const fitted = async () => {
      const bottom = await formBottom();
      const height = Math.min(900, Math.max(320, bottom));
      await size(id, 360, height);
      return height;
    };

    // A taller form (the Sign Up fields appearing) makes the window taller at once.
    await program.execute(() => {
      document.getElementById('signon-form').style.height = '700px';
    });
    assert.ok((await fitted()) >= 700);
    await program.execute(() => {
      document.getElementById('signon-form').style.height = '100px';
    });
    assert.equal(await fitted(), 320);

    await program.execute(() => document.getElementById('signon').classList.add('hidden'));
    await waitFor(async () => (await normalHints(id)).max === undefined, 'the buddy list mode');
    const list = await readJson('buddy-list.json').catch(() => ({ width: 300, height: 620 }));
    await size(id, list.width, list.height);

    await program.execute(() => document.getElementById('signon').classList.remove('hidden'));
    await waitFor(async () => (await geometry(id)).width === 360, 'the sign-on box again');
  } finally {
    await program.end();
  }
});

test('the sign-on window keeps its size and place when the error line comes and goes', async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount('Desk Top', 'toppassword');
  const program = await startProgram();
  try {
    const id = await mainWindow();
    await waitFor(() => program.execute(() => !!document.getElementById('f-server')), 'the sign-on form');
    await program.execute((port) => {
      const field = document.getElementById('f-server');
      field.value = `localhost:${port}`;
      field.dispatchEvent(new Event('change'));
      document.getElementById('f-name').value = 'desk top';
    }, server.port);
    // The member count comes from the server; it has its room either way, so wait for it.
    await waitFor(() => program.execute(() => document.getElementById('signon-stats').textContent !== ''), 'the count');
    // Every refit the page asks of the host is counted from here on.
    await program.executeAsync(async () => {
      const { native } = await import('/app/desktop');
      const fit = native.signOnWindow;
      window.refits = 0;
      native.signOnWindow = (height) => {
        window.refits += 1;
        return fit(height);
      };
    });
    const frame = await frameExtents(id);
    const centre = (elementId) =>
      program.execute((which) => {
        const r = document.getElementById(which).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      }, elementId);
    const formHeight = () =>
      program.execute(() => document.getElementById('signon-form').getBoundingClientRect().height);
    const settled = async () => {
      let last = null;
      await waitFor(async () => {
        const g = JSON.stringify(await geometry(id));
        const same = g === last;
        last = g;
        return same;
      }, 'the window to settle');
      return geometry(id);
    };
    const click = async (g, [x, y]) => {
      await xdotool('mousemove', '--sync', String(g.x + x), String(g.y + y));
      await xdotool('click', '1');
    };
    const errorShown = (shown) =>
      waitFor(
        () =>
          program.execute((want) => {
            const line = document.getElementById('signon-error');
            return !line.classList.contains('hidden') === want && getComputedStyle(line).visibility === (want ? 'visible' : 'hidden');
          }, shown),
        shown ? 'the error line' : 'the error line to go',
      );
    // A wrong password, sent with the real pointer.
    const failOnce = async (at) => {
      await program.execute(() => {
        document.getElementById('f-password').value = '';
        document.getElementById('f-password').focus();
      });
      await xdotool('type', 'wrong');
      await click(at, await centre('signon-button'));
      await errorShown(true);
    };
    // The click aimed at the password box before the error is taken by the password box, and
    // nothing asked the host for another size or place.
    const aimedStillLands = async (g, password) => {
      await program.execute(() => document.activeElement.blur());
      await click(g, password);
      await waitFor(() => program.execute(() => document.activeElement?.id === 'f-password'), 'the password box focused');
      assert.deepEqual(await centre('f-password'), password);
      assert.equal(await program.execute(() => window.refits), 0);
      assert.deepEqual(await geometry(id), g);
    };

    const tall = await formHeight();
    const places = [
      ['high on the screen', 100],
      // Low, wholly on the screen: a taller window would have had to move up.
      ['low on the screen', null],
      // Partly off the screen: a refit would have pulled it back on.
      ['partly off the screen', 20],
    ];
    for (const [where, at] of places) {
      await program.executeAsync(async () => (await import('/app/app')).showSignOnError(''));
      await errorShown(false);
      const before = await settled();
      const outer = before.height + frame.top + frame.bottom;
      const y = where === 'high on the screen' ? at : where === 'low on the screen' ? 1024 - outer : 1024 - outer + at;
      await xdotool('windowmove', '--sync', id, '300', String(y));
      const placed = await settled();
      await program.execute(() => (window.refits = 0));
      const password = await centre('f-password');
      await failOnce(placed);
      assert.equal(await formHeight(), tall, `${where}: the form keeps its height with the error`);
      await aimedStillLands(placed, password);
      // And when the error goes, nothing moves either.
      await program.executeAsync(async () => (await import('/app/app')).showSignOnError(''));
      await errorShown(false);
      assert.equal(await formHeight(), tall, `${where}: the form keeps its height without the error`);
      await aimedStillLands(placed, password);
    }
  } finally {
    await program.end();
    await server.close();
  }
});
