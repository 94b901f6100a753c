// A pane in a conversation window of its own works there as in the main page: links go through
// the link warning and the default browser, the message box and its formatting bar use the
// selection of the window's document, and the window's title follows renames of every kind.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { quietPause, startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { startWindowManager, windowsTitled, xdotool } from './x11.js';
import { closeWithWindowManager } from './windows.js';
import { installRecordingHandler } from './recording-handler.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';

const TIMEOUT = 60000;
const opened = join(process.env.TMPDIR, 'opened.txt');

let program;
let server;
let stopWindowManager;
before(async () => {
  await installRecordingHandler(opened);
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Bob', 'bobpassword');
  addRoom(server, { name: 'Lobby', category: 'Hangouts' });
  program = await startProgram();
  await signOn();
  // On a busy machine a window may take longer than the program waits before it goes back to
  // tabs; these tests are about what happens once the panes are in their windows.
  await program.executeAsync(async () => Object.assign((await import('/app/desktop-windows')).timing, { ready: 10000, take: 45000 }));
});
after(async () => {
  await program?.end();
  await server?.close();
  stopWindowManager?.();
});

const signOn = () => signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

const openedLines = () =>
  readFile(opened, 'utf8').then(
    (text) => text.split('\n').filter(Boolean),
    () => [],
  );

// Runs `fn(pane, convo)` in the main page for the conversation under `key`, whose pane must be
// in a window of its own.
const inPane = (key, fn, ...args) =>
  program
    .executeAsync(
      `async (k, rest) => {
        const convo = (await import('/app/app')).state.conversations.get(k);
        const pane = convo?.pane;
        if (!pane?.isConnected || pane.ownerDocument === document) return { notInWindow: true };
        return { value: await (${fn})(pane, convo, ...rest) };
      }`,
      key,
      args,
    )
    .then((answer) => {
      if (answer.error) throw new Error(answer.error);
      return answer.value;
    });

const inWindow = (key) => inPane(key, () => true).then((r) => r?.value === true);

const im = (from, text) => ({ im: { id: Math.floor(Math.random() * 1e9), from, fromNumber: 2, text, at: Date.now() } });

async function imWindow(name, text) {
  server.push('Deskie', im(name, text));
  const key = `im:${name.toLowerCase()}`;
  await waitFor(() => inWindow(key), `${name}'s pane in its window`, TIMEOUT);
  const [id] = await waitFor(() => windowsTitled(name).then((ids) => ids.length && ids), `${name}'s window`, TIMEOUT);
  return { key, id };
}

test('links in a conversation window: a message link warns there first, any other link goes to the browser', async () => {
  const { key } = await imWindow('Bob', 'look at https://warned.example/x please');

  // The message link's warning shows in the conversation's window; Open hands it to the browser.
  const warning = await inPane(key, (pane) => {
    pane.querySelector('a.msg-link').click();
    const modal = pane.ownerDocument.querySelector('#modal-layer .modal');
    return modal ? modal.textContent : null;
  });
  assert.match(warning.value, /warned\.example/);
  assert.deepEqual(await openedLines(), [], 'nothing opens before the warning is answered');
  await inPane(key, (pane) => {
    const open = [...pane.ownerDocument.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Open');
    open.click();
  });
  await waitFor(async () => (await openedLines()).includes('https://warned.example/x'), 'the warned link in the browser', TIMEOUT);

  // Any other link to another origin in that document, even one meant for a new window, goes to
  // the browser, and the window stays on its page.
  const location = await inPane(key, (pane) => {
    const doc = pane.ownerDocument;
    const link = doc.createElement('a');
    link.href = 'https://plain.example/y';
    link.target = '_blank';
    link.textContent = 'plain';
    pane.querySelector('.log').append(link);
    link.click();
    return doc.location.pathname;
  });
  await waitFor(async () => (await openedLines()).includes('https://plain.example/y'), 'the plain link in the browser', TIMEOUT);
  assert.equal(location.value, '/app/window.html');
  assert.equal((await inPane(key, (pane) => pane.ownerDocument.location.pathname)).value, '/app/window.html');
});

test("a window's message box uses its own document's selection, and presses there forget it", async () => {
  const { key, id } = await imWindow('Bob', 'bold me');
  await inPane(key, (pane, convo) => {
    const box = convo.inputEl;
    box.focus();
    box.value = 'hello world';
    box.setSelectionRange(6, 11);
  });
  const selected = await inPane(key, (pane, convo) => ({
    live: pane.ownerDocument.getSelection().toString(),
    remembered: convo.inputEl.hasSelection(),
  }));
  assert.deepEqual(selected.value, { live: 'world', remembered: true });

  // A press in the main page leaves the window's selection alone.
  await program.execute(() => document.getElementById('buddylist').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  assert.equal((await inPane(key, (pane, convo) => convo.inputEl.hasSelection())).value, true);

  // Ctrl+B typed in that window bolds the selected word, not the end of the text.
  await xdotool('windowactivate', '--sync', id);
  await inPane(key, (pane, convo) => {
    convo.inputEl.focus();
    convo.inputEl.setSelectionRange(6, 11);
  });
  await xdotool('key', '--clearmodifiers', 'ctrl+b');
  await waitFor(
    () => inPane(key, (pane, convo) => convo.inputEl.value).then((r) => r.value === 'hello *world*'),
    'the word in bold',
    TIMEOUT,
  );

  // A press elsewhere in the window's own document forgets the selection for the bar.
  await inPane(key, (pane, convo) => convo.inputEl.setSelectionRange(0, 5));
  assert.equal((await inPane(key, (pane, convo) => convo.inputEl.hasSelection())).value, true);
  await inPane(key, (pane) => pane.querySelector('.log').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
  assert.equal((await inPane(key, (pane, convo) => convo.inputEl.hasSelection())).value, false);
});

test('window titles follow renames: an IM buddy, a room and a group chat', async () => {
  const { key } = await imWindow('Bob', 'about to change my name');
  const count = (title) => windowsTitled(title).then((ids) => ids.length);

  // An IM: the buddy's rename retitles the window, which still belongs to the conversation.
  server.push('Deskie', { renamed: { number: 2, from: 'Bob', to: 'Robert' } });
  await waitFor(async () => (await count('Robert')) === 1 && (await count('Bob')) === 0, 'the window titled Robert', TIMEOUT);
  assert.equal(await inWindow('im:robert'), true);
  assert.equal(await inWindow(key), false);
  // Bringing it forward uses that window rather than making another.
  await program.executeAsync(async () => (await import('/app/app')).activate('im:robert'));
  // No second window comes, however late.
  await quietPause();
  assert.equal(await count('Robert'), 1);
  const looking = await program.executeAsync(async () => {
    const { state, hooks } = await import('/app/app');
    return hooks.looking(state.conversations.get('im:robert'));
  });
  assert.equal(typeof looking.value, 'boolean');

  // A room renamed by the server.
  await program.executeAsync(async () => (await import('/app/rooms')).join('Lobby'));
  await waitFor(async () => (await count('Lobby')) === 1, "the room's window", TIMEOUT);
  await waitFor(() => inWindow('room:lobby'), "the room's pane in its window", TIMEOUT);
  server.push('Deskie', { roomRenamed: { from: 'Lobby', to: 'Great Hall' } });
  await waitFor(async () => (await count('Great Hall')) === 1 && (await count('Lobby')) === 0, 'the window titled Great Hall', TIMEOUT);

  // A group chat whose name changes.
  const chat = { id: 'c1', name: 'Plans', members: [{ name: 'Deskie', online: true }, { name: 'Robert', online: true }] };
  server.push('Deskie', { groupChat: { chat } });
  await program.executeAsync(async () => {
    const { state } = await import('/app/app');
    const chats = await import('/app/groupchats');
    await new Promise((resolve) => {
      const check = () => (state.groupChats?.get('c1') ? resolve() : setTimeout(check, 50));
      check();
    });
    chats.openChat(state.groupChats.get('c1'), false);
  });
  await waitFor(async () => (await count('Plans')) === 1, "the group chat's window", TIMEOUT);
  server.push('Deskie', { groupChat: { chat: { ...chat, name: 'Weekend plans' } } });
  await waitFor(async () => (await count('Weekend plans')) === 1 && (await count('Plans')) === 0, 'the window titled Weekend plans', TIMEOUT);

  // Closing the renamed IM's window closes the conversation under its new key.
  const [robert] = await windowsTitled('Robert');
  await closeWithWindowManager(robert);
  await waitFor(
    () => program.executeAsync(async () => !(await import('/app/app')).state.conversations.has('im:robert')).then((a) => a.value),
    'the renamed IM to close',
    TIMEOUT,
  );
});
