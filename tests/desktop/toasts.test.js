// Toasts on the real program with a stand-in notification server on the private bus, while the
// buddy list sits hidden in the tray: an IM from a browser client raises a toast (escaped only
// because the server reads markup), a second one replaces it, a reply through the host's reply
// window or inline reaches the browser as an IM with the main window still hidden, signals from
// anyone but the server are ignored, a click on the toast opens the conversation, and a reply to
// an AIM conversation goes to that AIM account even after its conversation was closed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { startDesktopServices } from './desktop-services.js';
import { signOnProgram } from './sign-on.js';
import { closeWithWindowManager } from './windows.js';
import { geometry, startWindowManager, windowsTitled, xdotool } from './x11.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { launchBrowser, newPage } from '../browser/harness.js';
import { START_PAGE } from '../browser/client-helpers.js';

const run = promisify(execFile);
const TIMEOUT = 45000; // generous: the whole suite shares the machine
let services;
let program;
let server;
let browser;
let stopWindowManager;
let mainWindow; // the buddy list's X window, found while it shows
before(async () => {
  stopWindowManager = await startWindowManager();
  services = await startDesktopServices({ caps: ['actions', 'body-markup'] });
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bob'] });
  server.addAccount('Bob', 'bobpassword', { buddies: ['Deskie'] });
  [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
});
after(async () => {
  await program?.end();
  await browser?.close();
  await server?.close();
  services?.close();
  stopWindowManager?.();
});

async function signOnBrowser() {
  const page = await newPage(browser, { viewport: { width: 1100, height: 700 } });
  await page.goto(server.url + START_PAGE);
  await page.fill('#f-name', 'Bob');
  await page.fill('#f-password', 'bobpassword');
  await page.click('#signon-button');
  await page.waitForFunction(() => !document.getElementById('app').classList.contains('hidden'), null, { timeout: TIMEOUT });
  return page;
}

const imFromBob = (page, text) =>
  page.evaluate(async (t) => {
    const { sendIMTo } = await import('/app/app');
    await sendIMTo('Deskie', t);
  }, text);
const bobGot = (page, text) =>
  waitFor(
    () => page.evaluate(async (t) => {
      const { state } = await import('/app/app');
      return (state.conversations.get('im:deskie')?.lines ?? []).some((l) => l.text === t && l.from === 'Deskie');
    }, text),
    `Bob to get "${text}"`,
    TIMEOUT,
  );
const toasts = () => services.call('notifications');
const toastCount = (n) => waitFor(async () => (await toasts()).length >= n && (await toasts()), `toast ${n}`, TIMEOUT);

test('toasts while the buddy list is hidden in the tray, and replies that never show it', async () => {
  const [, page] = await Promise.all([signOnProgram(program, server.port, 'Deskie', 'deskpassword', 60000), signOnBrowser()]);
  // Toasts for a conversation nobody is looking at: in tabs of the hidden buddy list. (With a
  // window of its own, the conversation's window takes the focus once the reply window goes.)
  await program.executeAsync(async () => (await import('/app/desktop-windows')).giveUp());
  const [main] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window', TIMEOUT);
  mainWindow = main;
  await waitFor(() => services.call('items').then((i) => i.length), 'the tray item', TIMEOUT);
  await closeWithWindowManager(main);
  await waitFor(async () => !(await geometry(main)).viewable, 'the buddy list to hide in the tray', TIMEOUT);

  await imFromBob(page, 'hi <b>there</b> & you');
  const [first] = await toastCount(1);
  assert.equal(first.summary, 'Bob');
  assert.equal(first.body, 'hi &lt;b&gt;there&lt;/b&gt; &amp; you');
  assert.deepEqual(first.actions, ['default', 'Open', 'reply', 'Reply…']);
  assert.equal(first.replaces_id, 0);
  assert.equal(first.hints.urgency, 1);

  // Another process's signal, and one for an id that is not ours, open nothing.
  await services.call('emit', { signal: 'ActionInvoked', id: first.id, arg: 'reply', stranger: true });
  await services.call('emit', { signal: 'ActionInvoked', id: first.id + 100, arg: 'reply' });
  await services.call('emit', { signal: 'ActionInvoked', id: first.id, arg: 'reply' });
  const [reply] = await waitFor(() => windowsTitled('Reply to Bob').then((ids) => ids.length && ids), 'the reply window', TIMEOUT);
  assert.equal((await windowsTitled('Reply to Bob')).length, 1);
  await xdotool('windowactivate', '--sync', reply);
  await xdotool('type', '--delay', '20', 'sent from the toast');
  await xdotool('key', 'Return');
  await bobGot(page, 'sent from the toast');
  assert.deepEqual(await windowsTitled('Reply to Bob'), []);
  assert.equal((await geometry(main)).viewable, false);

  // A server with inline replies: the next toast of the conversation replaces the first.
  await services.call('caps', { caps: ['actions', 'inline-reply'] });
  await imFromBob(page, 'and <i>again</i>');
  const second = (await toastCount(2))[1];
  assert.equal(second.replaces_id, first.id);
  assert.equal(second.body, 'and <i>again</i>'); // no markup read: shown as typed
  assert.deepEqual(second.actions, ['default', 'Open', 'inline-reply', 'Reply']);
  await services.call('emit', { signal: 'NotificationReplied', id: second.id, arg: 'spoofed', stranger: true });
  await services.call('emit', { signal: 'NotificationReplied', id: second.id, arg: 'answered inline' });
  await bobGot(page, 'answered inline');
  const sent = server.received.filter((f) => f.name === 'im' && f.account === 'Deskie').map((f) => f.body.text);
  assert.deepEqual(sent, ['sent from the toast', 'answered inline']);
  assert.equal((await geometry(main)).viewable, false);

  // A click on the toast brings the buddy list back with the conversation in front.
  await services.call('emit', { signal: 'ActionInvoked', id: second.id, arg: 'default' });
  await waitFor(async () => (await geometry(main)).viewable, 'the buddy list to come back', TIMEOUT);
  const active = await program.executeAsync(async () => (await import('/app/app')).state.active);
  assert.equal(active.value, 'im:bob');
});

test('a reply to an AIM conversation goes to that AIM account, open or closed', async () => {
  const before = (await toasts()).length;
  await program.executeAsync(async () => {
    const { state, hooks, addLine } = await import('/app/app');
    window.aimSent = [];
    const convo = { key: 'aim:ab12:carol', kind: 'aim', title: 'carol', me: 'MyAimName', lines: [], unread: 0 };
    convo.reply = (text) => window.aimSent.push(['open', text]);
    state.conversations.set(convo.key, convo);
    // What the other-networks module does when it makes an AIM pane.
    hooks.renderPane.aim = (c) => {
      c.reply = (text) => window.aimSent.push(['reopened', c.key, text]);
      c.me = 'MyAimName';
      return document.createElement('section');
    };
    addLine(convo, { kind: 'message', from: 'carol', text: '/me waves' });
  });
  const toast = (await toastCount(before + 1)).at(-1);
  assert.equal(toast.summary, 'carol');
  assert.equal(toast.body, '* carol waves');

  const aimSent = () => program.execute(() => window.aimSent);
  await services.call('emit', { signal: 'NotificationReplied', id: toast.id, arg: 'hi carol' });
  await waitFor(async () => (await aimSent()).length === 1, 'the reply on the AIM account', TIMEOUT);
  await program.executeAsync(async () => (await import('/app/app')).closeConversation('aim:ab12:carol', true));
  await services.call('emit', { signal: 'NotificationReplied', id: toast.id, arg: 'still there?' });
  await waitFor(async () => (await aimSent()).length === 2, 'the reply after the conversation closed', TIMEOUT);
  assert.deepEqual(await aimSent(), [['open', 'hi carol'], ['reopened', 'aim:ab12:carol', 'still there?']]);
  // Never a Kindrell IM to a made-up name.
  assert.equal(server.received.filter((f) => f.name === 'im' && /aim:|carol/.test(f.body.to)).length, 0);
});

test('a toast asks for attention on the buddy list only while it is visible and not in front', async () => {
  const main = mainWindow;
  const urgent = async () => /urgency hint bit is set/.test((await run('xprop', ['-id', main, 'WM_HINTS'])).stdout);
  const notify = (body) =>
    program.executeAsync(async (b) => (await import('/app/desktop')).native.notify('Bob', b, 'Bob'), body);
  await xdotool('windowactivate', '--sync', main);
  await notify('while in front');
  assert.equal(await urgent(), false);

  const toast = (await toasts()).at(-1);
  await services.call('emit', { signal: 'ActionInvoked', id: toast.id, arg: 'reply' });
  const [reply] = await waitFor(() => windowsTitled('Reply to Bob').then((ids) => ids.length && ids), 'the reply window', TIMEOUT);
  await xdotool('windowactivate', '--sync', reply);
  await notify('while behind');
  assert.equal(await urgent(), true);
  await xdotool('key', 'Escape');
  await waitFor(async () => (await windowsTitled('Reply to Bob')).length === 0, 'Escape to close the reply window', TIMEOUT);
  await xdotool('windowactivate', '--sync', main);
  await waitFor(async () => !(await urgent()), 'the request to end in front', TIMEOUT);

  await closeWithWindowManager(main);
  await waitFor(async () => !(await geometry(main)).viewable, 'the buddy list to hide', TIMEOUT);
  await notify('while hidden');
  assert.equal(await urgent(), false);
});

test('the tray follows the session, and its choices act in the page', async () => {
  const main = mainWindow;
  const tooltip = async () => (await services.call('props')).ToolTip[3];
  assert.match(await tooltip(), /^Kindrell: Deskie \(Available\)( · \d+ unread messages?)?$/);

  // While the link is down the tray says so, as it does signed off; back, the status returns.
  // The link is kept down by a server that takes the retries' sockets but answers no sign-on.
  const available = async () => (await services.call('menu')).find((e) => e.label === 'Available');
  server.silence('signOn');
  server.drop('Deskie');
  await waitFor(async () => (await tooltip()).startsWith('Kindrell: Deskie (Not connected · reconnecting…)'), 'the link-down tooltip', TIMEOUT);
  assert.equal((await available()).enabled, false);
  server.answer('signOn');
  server.drop('Deskie');
  await waitFor(async () => (await tooltip()).startsWith('Kindrell: Deskie (Available)'), 'the tooltip once back', 60000);
  assert.equal((await available())['toggle-state'], 1);

  // Away… brings the buddy list forward and asks for the away message there.
  await services.call('click', { label: 'Away…' });
  await waitFor(async () => (await geometry(main)).viewable, 'the buddy list to come forward', TIMEOUT);
  await waitFor(
    () => program.execute(() => document.querySelector('#modal-layer .modal')?.getAttribute('aria-label')),
    'the away message dialog',
    TIMEOUT,
  ).then((title) => assert.equal(title, 'Set Away Message'));
  await program.execute(() => {
    const input = document.querySelector('#modal-layer .modal input');
    input.value = 'at lunch';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  });
  await waitFor(async () => (await tooltip()).startsWith('Kindrell: Deskie (Away: at lunch)'), 'the away tooltip', TIMEOUT);
  const menu = await services.call('menu');
  assert.equal(menu.find((e) => e.label === 'Away…')['toggle-state'], 1);

  await services.call('click', { label: 'Sign off' });
  await waitFor(async () => (await tooltip()) === 'Kindrell: signed off', 'the signed-off tooltip', TIMEOUT);
  const state = await program.executeAsync(async () => (await import('/app/app')).connection.state);
  assert.equal(state.value, 'signedOff');
  assert.equal((await services.call('menu')).find((e) => e.label === 'Sign off').enabled, false);
  assert.deepEqual((await services.call('props')).OverlayIconPixmap, []);
});
