// Questions, offers and notices in the real program show in the window the person is using, and
// nothing they do stops the other windows; the engine's own menu and reload keys never throw the
// page (and the session) away.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { quietPause, startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';
import { activeWindow, closeWithWindowManager, programWindows } from './windows.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';
import { addGroupChat } from '../peers/handlers-groupchats.js';

const TIMEOUT = 60000;
const shots = new URL('./fakes/screen-shot.py', import.meta.url).pathname;

// Saves what the X server shows of a window when KINDRELL_SHOTS names a folder, to look at.
async function shot(id, name) {
  if (!process.env.KINDRELL_SHOTS) return;
  const g = await geometry(id);
  await promisify(execFile)('/usr/bin/python3', [shots, 'grab', g.x, g.y, g.width, g.height, path.join(process.env.KINDRELL_SHOTS, name)].map(String));
}
const traceFile = path.join(process.env.TMPDIR, 'kindrell-trace.log');

let program;
let server;
let stopWindowManager;
let main;
before(async () => {
  process.env.KINDRELL_TRACE = '';
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'groupChats'] });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Bob', 'bobpassword');
  addRoom(server, { name: 'Lobby', category: 'Hangouts' });
  addGroupChat(server, { name: 'Crew', members: ['Deskie', 'Bob'] });
  program = await startProgram();
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);
  await program.executeAsync(async () => Object.assign((await import('/app/desktop-windows')).timing, { ready: 10000, take: 45000 }));
  [main] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window', TIMEOUT);
});
after(async () => {
  await program?.end();
  await server?.close();
  stopWindowManager?.();
});

// Runs `fn(doc, convo)` in the main page with the document of the window holding `key`'s pane.
const inWindowOf = (key, fn, ...args) =>
  program
    .executeAsync(
      `async (k, rest) => {
        const convo = (await import('/app/app')).state.conversations.get(k);
        const doc = convo?.pane?.isConnected ? convo.pane.ownerDocument : null;
        if (!doc || doc === document) return null;
        return await (${fn})(doc, convo, ...rest);
      }`,
      key,
      args,
    )
    .then((answer) => {
      if (answer.error) throw new Error(answer.error);
      return answer.value;
    });

// The dialog showing in the window of `key`'s pane: its text and where it is in the window.
const dialogIn = (key) =>
  inWindowOf(key, (doc) => {
    const modal = doc.querySelector('#modal-layer:not(.hidden) .modal');
    if (!modal) return null;
    const r = modal.getBoundingClientRect();
    return { text: modal.textContent, x: r.x, y: r.y, width: r.width, height: r.height, inner: [doc.defaultView.innerWidth, doc.defaultView.innerHeight] };
  });

const mainDialog = () => program.execute(() => document.querySelector('#modal-layer:not(.hidden) .modal')?.textContent ?? null);

async function windowOf(key, title) {
  await waitFor(() => inWindowOf(key, () => true), `${title}'s pane in its window`, TIMEOUT);
  const [id] = await waitFor(() => windowsTitled(title).then((ids) => ids.length && ids), `${title}'s window`, TIMEOUT);
  return id;
}

const said = (text) => server.push('Deskie', { said: { room: 'Lobby', id: Math.floor(Math.random() * 1e9), from: 'Bob', text, at: Date.now() } });
const roomLog = () => inWindowOf('room:lobby', (doc, convo) => convo.logEl.textContent);

let room;
let chat;
test('with the buddy list hidden, Leave Group Chat asks in the chat window while the room window keeps drawing', async () => {
  await program.executeAsync(async () => (await import('/app/rooms')).join('Lobby'));
  room = await windowOf('room:lobby', 'Lobby');
  const key = await waitFor(
    () =>
      program
        .executeAsync(async () => {
          const { hooks, state } = await import('/app/app');
          const [id] = state.groupChats?.keys() ?? [];
          if (id) hooks.openGroupChat(id);
          return [...state.conversations.keys()].find((k) => k.startsWith('chat:')) ?? null;
        })
        .then((a) => a.value),
    'the chat conversation',
    TIMEOUT,
  );
  chat = await windowOf(key, 'Crew');
  await closeWithWindowManager(main);
  await waitFor(async () => !(await geometry(main)).viewable, 'the buddy list to hide', TIMEOUT);

  // The chat's own menu, as a click in its window gives it.
  await xdotool('windowactivate', '--sync', chat);
  await inWindowOf(key, (doc) => {
    doc.querySelector('button[aria-label="More"]').click();
    [...doc.querySelectorAll('#menu button')].find((b) => b.textContent === 'Leave Group Chat…').click();
    return true;
  });
  const question = await waitFor(() => dialogIn(key), 'the question in the chat window', TIMEOUT);
  assert.match(question.text, /Leave Crew\? You'll need someone to invite you back\./);
  // Wholly inside the chat window, which is on the screen under its own title.
  assert.ok(question.x >= 0 && question.y >= 0 && question.x + question.width <= question.inner[0] && question.y + question.height <= question.inner[1], JSON.stringify(question));
  assert.equal(await xdotool('getwindowname', chat), 'Crew');
  assert.ok((await geometry(chat)).viewable);
  assert.equal(await mainDialog(), null, 'nothing asks in the hidden buddy list');
  await shot(chat, 'leave-question.png');

  // Meanwhile the room goes on.
  said('still talking');
  await waitFor(async () => (await roomLog())?.includes('still talking'), 'the room to draw a new line', TIMEOUT);

  // Cancel leaves the chat as it was; Leave leaves it.
  await inWindowOf(key, (doc) => [...doc.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Cancel').click());
  assert.equal(await dialogIn(key), null);
  assert.equal(server.received.filter((r) => r.name === 'leaveGroupChat').length, 0);
  await inWindowOf(key, (doc) => {
    doc.querySelector('button[aria-label="More"]').click();
    [...doc.querySelectorAll('#menu button')].find((b) => b.textContent === 'Leave Group Chat…').click();
    [...doc.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Leave').click();
    return true;
  });
  await waitFor(() => server.received.some((r) => r.name === 'leaveGroupChat'), 'the chat to be left', TIMEOUT);
});

test('a prop offer arriving while the room window has the focus shows in it', async () => {
  await xdotool('windowactivate', '--sync', room);
  await inWindowOf('room:lobby', (doc) => {
    doc.querySelector('form.compose .messagebox, form.compose input')?.focus();
    return true;
  });
  server.push('Deskie', { propOffered: { room: 'Lobby', from: 'Bob', emoji: '🎩' } });
  const offer = await waitFor(() => dialogIn('room:lobby'), 'the offer in the room window', TIMEOUT);
  assert.match(offer.text, /A Prop for You.*Bob offered you 🎩 in Lobby\./);
  assert.equal(await mainDialog(), null);
  await shot(room, 'prop-offer.png');
  await inWindowOf('room:lobby', (doc) => [...doc.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'No Thanks').click());
});

test("an operators' notice waits while a report is half typed in the window in use", async () => {
  await xdotool('windowactivate', '--sync', room);
  await inWindowOf('room:lobby', (doc) => {
    doc.querySelector('.occupants')?.click();
    return true;
  });
  await program.executeAsync(async () => {
    (await import('/app/safety')).openReport('Bob', [{ from: 'Bob', text: 'rude' }], 'Lobby');
  });
  const typed = 'He keeps shouting at everyone';
  await inWindowOf(
    'room:lobby',
    (doc, convo, text) => {
      const note = doc.querySelector('#modal-layer .modal textarea');
      note.value = text;
      return true;
    },
    typed,
  );
  // Marked once the notice has come and the page has looked for room for it (a turn after the
  // page's own handler, which runs first).
  await program.executeAsync(async () => {
    const { hooks } = await import('/app/app');
    hooks.onMessage.push((frame) => {
      if (frame.name === 'error' && frame.body?.code === 'operatorNotice') setTimeout(() => setTimeout(() => (window.noticeCame = true)));
    });
  });
  server.push('Deskie', { error: { code: 'operatorNotice', message: 'Please be kind in Lobby.' } });
  await waitFor(() => program.execute(() => window.noticeCame === true), 'the notice to come', TIMEOUT);
  const still = await inWindowOf('room:lobby', (doc) => {
    const modal = doc.querySelector('#modal-layer .modal');
    return { title: modal?.getAttribute('aria-label'), note: modal?.querySelector('textarea')?.value };
  });
  assert.deepEqual(still, { title: 'Report Bob', note: typed });
  await inWindowOf('room:lobby', (doc) => [...doc.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Cancel').click());
  const notice = await waitFor(() => dialogIn('room:lobby'), 'the notice once the report is put away', TIMEOUT);
  assert.match(notice.text, /From the Kindrell operators.*Please be kind in Lobby\./);
  await inWindowOf('room:lobby', (doc) => doc.querySelector('#modal-layer .modal button').click());
});

test('right-click offers no Reload, and F5 and Ctrl+R leave the session signed on', async () => {
  await xdotool('windowactivate', '--sync', room);
  const g = await geometry(room);
  // The room window's header, then its log.
  for (const [dx, dy] of [
    [60, 12],
    [g.width / 2, g.height - 120],
  ]) {
    await xdotool('mousemove', '--window', room, String(Math.round(dx)), String(Math.round(dy)));
    await xdotool('click', '3');
    await xdotool('key', 'Escape');
  }
  const menus = await waitFor(
    async () => {
      const lines = (await readFile(traceFile, 'utf8').catch(() => '')).split('\n').filter((l) => l.includes('context menu: '));
      return lines.length >= 2 && lines;
    },
    'both menus in the trace',
    TIMEOUT,
  );
  for (const line of menus) {
    const shown = line.split(' -> ')[1] ?? '';
    assert.doesNotMatch(shown, /Reload|Back|Forward|Stop|Download/, line);
  }
  assert.ok(menus.some((l) => /Reload/.test(l.split(' -> ')[0])), 'the engine did offer Reload before it was taken out');

  const pageId = await program.execute(() => (window.__pageMark ??= Math.random()));
  const compose = () => inWindowOf('room:lobby', (doc) => doc.querySelector('form.compose .messagebox')?.value ?? null);
  await inWindowOf('room:lobby', (doc) => {
    const field = doc.querySelector('form.compose .messagebox');
    field.value = '';
    field.focus();
    return true;
  });
  for (const key of ['F5', 'ctrl+r', 'ctrl+shift+r']) {
    await xdotool('windowactivate', '--sync', room);
    await xdotool('key', '--clearmodifiers', key);
  }
  // A letter typed after the keys reaches the page only once they have been dealt with; a reload
  // they started would then still have to come, and is watched for a while.
  await xdotool('type', 'q');
  await waitFor(async () => (await compose()) === 'q', 'a key after them to reach the page', TIMEOUT);
  await quietPause();
  assert.deepEqual(await program.execute(() => window.__pageMark), pageId, 'the page was not loaded again');
  assert.equal(await program.execute(() => !document.getElementById('app').classList.contains('hidden')), true);
  assert.ok((await geometry(room)).viewable, 'the room window is still open');
  assert.equal(await activeWindow(), room);
});

test('with the buddy list hidden to the tray and no other window, a notice brings the buddy list back', async () => {
  await closeWithWindowManager(room);
  await waitFor(async () => (await programWindows()).length === 0, 'no window of the program on the screen', TIMEOUT);
  await waitFor(() => program.execute(() => document.visibilityState === 'hidden'), 'the page to know it is hidden', TIMEOUT);

  server.push('Deskie', { error: { code: 'operatorNotice', message: 'The lounge closes at midnight.' } });
  await waitFor(async () => (await geometry(main)).viewable && (await activeWindow()) === main, 'the buddy list to come back with the focus', TIMEOUT);
  const notice = await waitFor(mainDialog, 'the notice in the buddy list', TIMEOUT);
  assert.match(notice, /From the Kindrell operators.*The lounge closes at midnight\./);
  await program.execute(() => document.querySelector('#modal-layer .modal button').click());
});

test('keys: Escape closes a dialog window, Ctrl+W a conversation window, and signing off puts the focus in the password', async () => {
  // A dialog in a window of its own.
  await program.executeAsync(async () => {
    const app = await import('/app/app');
    app.useDocument(document);
    (await import('/app/safety')).openReport('Bob');
  });
  const [report] = await waitFor(() => windowsTitled('Report Bob').then((ids) => ids.length && ids), 'the report window', TIMEOUT);
  await xdotool('windowactivate', '--sync', report);
  await waitFor(async () => (await activeWindow()) === report, 'the report window to have the focus', TIMEOUT);
  await xdotool('key', '--clearmodifiers', 'Escape');
  await waitFor(async () => (await windowsTitled('Report Bob')).length === 0, 'Escape to close the report window', TIMEOUT);

  // A conversation window.
  server.push('Deskie', { im: { id: 77, from: 'Bob', fromNumber: 2, text: 'hi there', at: Date.now() } });
  const bob = await windowOf('im:bob', 'Bob');
  await xdotool('windowactivate', '--sync', bob);
  await waitFor(async () => (await activeWindow()) === bob, "Bob's window to have the focus", TIMEOUT);
  // A request showing there when the window closes comes back in a window still open.
  server.push('Deskie', { buddyRequests: { list: [{ name: 'Carol', number: 9 }] } });
  assert.match((await waitFor(() => dialogIn('im:bob'), "the request in Bob's window", TIMEOUT)).text, /Buddy Request.*Carol/);
  await xdotool('key', '--clearmodifiers', 'ctrl+w');
  await waitFor(async () => (await windowsTitled('Bob')).length === 0, "Ctrl+W to close Bob's window", TIMEOUT);
  await waitFor(
    () => program.executeAsync(async () => !(await import('/app/app')).state.conversations.has('im:bob')).then((a) => a.value),
    'the IM with Bob to close',
    TIMEOUT,
  );
  const answered = await waitFor(
    () =>
      program
        .executeAsync(async () => {
          const { state } = await import('/app/app');
          const docs = new Set([document, ...[...state.conversations.values()].map((c) => c.pane?.ownerDocument)]);
          for (const doc of docs) {
            const modal = doc?.querySelector('#modal-layer:not(.hidden) .modal');
            if (!/Buddy Request.*Carol/.test(modal?.textContent ?? '')) continue;
            [...modal.querySelectorAll('button')].find((b) => b.textContent === 'Deny').click();
            return true;
          }
          return false;
        })
        .then((a) => a.value),
    'the request again in a window still open',
    TIMEOUT,
  );
  assert.equal(answered, true);

  await program.executeAsync(async () => (await import('/app/app')).connection.signOff());
  await waitFor(() => program.execute(() => !document.getElementById('signon').classList.contains('hidden')), 'the sign-on screen', TIMEOUT);
  assert.equal(await program.execute(() => document.activeElement?.id), 'f-password');
});
