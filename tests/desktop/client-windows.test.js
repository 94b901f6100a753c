// The real program shows conversations and dialogs in windows of their own: an incoming IM opens
// behind the buddy list without taking the focus, closing its window closes it, a dialog's window
// answers into the main page, and when the host refuses a window everything goes back to tabs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { startWindowManager, windowsTitled, xdotool } from './x11.js';
import { activeWindow, closeWithWindowManager } from './windows.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { addRoom } from '../peers/handlers-rooms.js';

const TIMEOUT = 20000;

let program;
let server;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword');
  server.addAccount('Bob', 'bobpassword');
  addRoom(server, { name: 'Lobby', category: 'Hangouts' });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
  stopWindowManager?.();
});

const signOn = () => signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

// Where a conversation's pane is: 'window' (a document of its own), 'main', or null.
const paneOf = (key) =>
  program
    .executeAsync(async (k) => {
      const pane = (await import('/app/app')).state.conversations.get(k)?.pane;
      if (!pane?.isConnected) return null;
      return pane.ownerDocument === document ? 'main' : 'window';
    }, key)
    .then((answer) => answer.value);

const im = (from, text) => ({ im: { id: Math.floor(Math.random() * 1e9), from, fromNumber: 2, text, at: Date.now() } });

test('conversations and a dialog in windows of their own, and back to tabs when a window is refused', async () => {
  await signOn();
  const [main] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window', TIMEOUT);
  try {
    await waitFor(async () => (await activeWindow()) === main, 'the main window to have the focus', 3000);
  } catch {
    await xdotool('windowactivate', '--sync', main);
  }
  assert.equal(await program.execute(() => document.documentElement.classList.contains('windowed')), true);

  // An incoming IM: its own window, behind, titled with the buddy; the focus stays.
  server.push('Deskie', im('Bob', 'knock knock'));
  const [bob] = await waitFor(() => windowsTitled('Bob').then((ids) => ids.length && ids), "Bob's window", TIMEOUT);
  await waitFor(async () => (await paneOf('im:bob')) === 'window', "the IM's pane in its window", TIMEOUT);
  assert.equal(await activeWindow(), main, 'the incoming IM did not take the focus');
  const unread = await program.executeAsync(async () => (await import('/app/app')).state.conversations.get('im:bob').unread);
  assert.equal(unread.value, 1);

  // Closing the window closes the conversation.
  await closeWithWindowManager(bob);
  await waitFor(async () => (await paneOf('im:bob')) === null, 'the IM to close', TIMEOUT);

  // A dialog in a window of its own; picking a room there joins it, in the main page's session.
  await program.executeAsync(async () => {
    window.directory = (await import('/app/rooms')).openDirectory();
  });
  await waitFor(() => windowsTitled('Chat Rooms').then((ids) => ids.length), 'the Chat Rooms window', TIMEOUT);
  await waitFor(
    () => program.execute(() => window.directory.ownerDocument !== document && !!window.directory.querySelector('.room-entry')),
    'the directory filled in its window',
    TIMEOUT,
  );
  await program.execute(() => window.directory.querySelector('.room-entry').click());
  await waitFor(() => windowsTitled('Lobby').then((ids) => ids.length), "the room's window", TIMEOUT);
  await waitFor(async () => (await paneOf('room:lobby')) === 'window', "the room's pane in its window", TIMEOUT);
  await waitFor(() => windowsTitled('Chat Rooms').then((ids) => !ids.length), 'the Chat Rooms window to close', TIMEOUT);

  // A name whose window label is over the host's limit: the host refuses, and everything goes
  // back to tabs with nothing lost.
  server.push('Deskie', im('中'.repeat(40), 'a long name'));
  await waitFor(() => program.execute(() => !document.documentElement.classList.contains('windowed')), 'tabs again', TIMEOUT);
  await waitFor(async () => (await paneOf('room:lobby')) === 'main', "the room's pane back in the main page", TIMEOUT);
  await waitFor(() => windowsTitled('Lobby').then((ids) => !ids.length), "the room's window to close", TIMEOUT);
  const tabs = await program.execute(() => [...document.querySelectorAll('#tabs .tab')].map((t) => t.textContent));
  assert.equal(tabs.filter((t) => t.includes('Lobby') || t.includes('中')).length, 2);
  const line = await program.execute(() => document.querySelector('#panes section.pane:not(.hidden) .log')?.textContent ?? '');
  assert.match(line, /a long name/);
});
