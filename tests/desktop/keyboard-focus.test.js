// The keyboard's place drawn in the real program, walked with real keys and the real pointer
// through the window manager: a buddy's row reached with Down, a menu's entries, where a
// dialog closed with Escape gives the focus back, and the row a keyed menu is for.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';

let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
});
after(() => stopWindowManager?.());

test('Down in the buddy list, arrows in a menu, Escape from a dialog and the keyed menu of a row leave a visible mark on the right row', async () => {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'warnings'] });
  server.addAccount('Alice', 'password1', { buddies: ['Bob', 'Carol'] });
  server.addAccount('Bob', 'password1', { buddies: ['Alice'] });
  server.addAccount('Carol', 'password1', { buddies: ['Alice'] });
  const program = await startProgram();
  try {
    const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window');
    await signOnProgram(program, server.port, 'Alice', 'password1');
    await waitFor(() => program.execute(() => document.querySelectorAll('#buddylist .buddy[tabindex]').length >= 2), 'the rows');

    // The focused element, and whether it shows: an outline, or a menu entry's highlight.
    const focus = () =>
      program.execute(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
        const highlight = Boolean(el.closest('.menu')) && style.backgroundColor !== 'rgba(0, 0, 0, 0)';
        return { text: el.textContent.trim(), row: el.matches('.buddy'), drawn: outline || highlight };
      });
    const atRow = async (index, button) => {
      const [x, y] = await program.execute((i) => {
        const r = document.querySelectorAll('#buddylist .buddy[tabindex]')[i].getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
      }, index);
      const g = await geometry(id);
      await xdotool('mousemove', '--sync', String(g.x + x), String(g.y + y));
      await xdotool('click', String(button));
    };
    const names = () => program.execute(() => [...document.querySelectorAll('#buddylist .buddy[tabindex]')].map((r) => r.textContent.trim()));
    const [first, second] = await names();

    // Pressed with the pointer: focused, not marked. Down: the next row, marked.
    await atRow(0, 1);
    await waitFor(async () => (await focus()).text === first, 'the first row focused');
    assert.equal((await focus()).drawn, false);
    await xdotool('key', 'Down');
    await waitFor(async () => (await focus()).text === second, 'Down to the next row');
    assert.equal((await focus()).drawn, true, 'the row reached by Down is marked');

    // A menu opened with the pointer, walked with the arrows: the entry reached is highlighted.
    await atRow(0, 3);
    await waitFor(() => program.execute(() => !document.getElementById('menu').classList.contains('hidden')), 'the menu');
    await xdotool('key', 'Down');
    await waitFor(async () => (await focus()).text !== 'Send Instant Message' && (await focus()).text !== second, 'Down in the menu');
    assert.equal((await focus()).drawn, true, 'the menu entry reached by Down is highlighted');

    // Warn… from the menu; Escape closes the dialog and the row the menu came from has the
    // focus again, marked.
    for (let tries = 0; tries < 12 && !(await focus()).text.startsWith('Warn'); tries++) {
      const was = (await focus()).text;
      await xdotool('key', 'Down');
      await waitFor(async () => (await focus()).text !== was, 'the next entry');
    }
    assert.match((await focus()).text, /^Warn /);
    await xdotool('key', 'Return');
    await waitFor(() => program.execute(() => !!document.querySelector('#modal-layer .modal')), 'the Warn dialog');
    await xdotool('key', 'Escape');
    await waitFor(() => program.execute(() => !document.querySelector('#modal-layer .modal')), 'the dialog to close');
    await waitFor(async () => (await focus()).text === first, 'the focus back on the row');
    assert.equal((await focus()).drawn, true, 'the row the focus came back to is marked');

    // The Menu key and Shift+F10 open the focused row's menu, though the engine places a keyed
    // menu at the row's lower edge, where its hit lands on the row below; Escape gives the row
    // its focus back, marked.
    const menuFor = () => program.execute(() => [...document.querySelectorAll('#menu:not(.hidden) button')].map((b) => b.textContent).join('|'));
    const firstName = first.replace(/^\W+/u, '');
    for (const key of ['Menu', 'shift+F10']) {
      assert.equal((await focus()).text, first);
      await xdotool('key', key);
      await waitFor(async () => (await menuFor()) !== '', `the menu from ${key}`);
      assert.match(await menuFor(), new RegExp(`\\|Block ${firstName}\\|`), `${key}: the focused row's menu`);
      await xdotool('key', 'Escape');
      await waitFor(async () => (await menuFor()) === '', `the menu from ${key} to close`);
      assert.equal((await focus()).text, first, `${key}: the focus back on the row`);
      assert.equal((await focus()).drawn, true, `${key}: the row marked`);
    }
  } finally {
    await program.end();
    await server.close();
  }
});
