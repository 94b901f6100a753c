// The real program and a Chromium client talk through the local Kindrell server: the IM opened by a
// double-click in the program's buddy list (WebDriver pointer actions), typed into its message box
// (WebDriver element send-keys, which WebKit turns into real key events), reaches the browser, and
// the browser's answer shows in the program.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { signOnInMainPage } from './sign-on.js';
import { startKindrellServer } from '../peers/kindrell-server.js';
import { launchBrowser, newPage } from '../browser/harness.js';
import { START_PAGE } from '../browser/client-helpers.js';

let program;
let server;
let browser;
before(async () => {
  server = await startKindrellServer({ port: 0 });
  server.addAccount('Deskie', 'deskpassword', { buddies: ['Bob'] });
  server.addAccount('Bob', 'bobpassword', { buddies: ['Deskie'] });
  [program, browser] = await Promise.all([startProgram(), launchBrowser()]);
});
after(async () => {
  await program?.end();
  await browser?.close();
  await server?.close();
});

const TIMEOUT = 20000;

// The lines of the IM with `name` in the program, with what each one draws.
const programLines = (name) =>
  program
    .executeAsync(async (n) => {
      const { state } = await import('/app/app');
      const convo = state.conversations.get(`im:${n.toLowerCase()}`);
      return (convo?.lines ?? []).map(({ el, ...line }) => ({ ...line, shown: el?.textContent ?? null }));
    }, name)
    .then((answer) => answer.value ?? []);

const browserLines = (page, name) =>
  page.evaluate(async (n) => {
    const { state } = await import('/app/app');
    const convo = state.conversations.get(`im:${n.toLowerCase()}`);
    return (convo?.lines ?? []).map(({ el, ...line }) => ({ ...line, shown: el?.textContent ?? null }));
  }, name);

// This test drives the IM in the main page (client-windows.test.js drives windows of their own).
const signOnProgram = () => signOnInMainPage(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

async function signOnBrowser() {
  const page = await newPage(browser, { viewport: { width: 1100, height: 700 } });
  await page.goto(server.url + START_PAGE);
  await page.fill('#f-name', 'Bob');
  await page.fill('#f-password', 'bobpassword');
  await page.click('#signon-button');
  await page.waitForFunction(() => !document.getElementById('app').classList.contains('hidden'), null, { timeout: TIMEOUT });
  return page;
}

test('an IM typed in the program reaches a browser client, and the answer shows in the program', async () => {
  const [, page] = await Promise.all([signOnProgram(), signOnBrowser()]);

  // A double-click on Bob, online in the program's buddy list, opens the IM.
  const row = await waitFor(
    () =>
      program.execute(
        () =>
          [...document.querySelectorAll('#buddylist .buddy.online')].find(
            (el) => el.querySelector('.name')?.textContent === 'Bob',
          ) ?? null,
      ),
    'Bob online in the buddy list',
    TIMEOUT,
  );
  const click = [
    { type: 'pointerDown', button: 0 },
    { type: 'pointerUp', button: 0 },
  ];
  await program.command('POST', '/actions', {
    actions: [
      { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: row, x: 0, y: 0 }, ...click, ...click] },
    ],
  });
  await waitFor(
    () => program.execute(() => !!document.querySelector('#panes section.pane:not(.hidden) .messagebox[aria-label="Message Bob"]')),
    'the IM with Bob to open',
    TIMEOUT,
  );
  const box = await program.command('POST', '/element', {
    using: 'css selector',
    value: '#panes section.pane:not(.hidden) .messagebox[aria-label="Message Bob"]',
  });
  const boxId = Object.values(box)[0];
  await program.command('POST', `/element/${boxId}/value`, { text: 'hello from the desk' });
  await waitFor(
    () => program.execute(() => document.querySelector('.messagebox[aria-label="Message Bob"]').textContent === 'hello from the desk'),
    'the typed text in the message box',
    TIMEOUT,
  );
  await program.command('POST', `/element/${boxId}/value`, { text: '\uE007' }); // Enter

  const frame = await server.waitFor((f) => f.name === 'im' && f.account === 'Deskie', { timeout: TIMEOUT });
  assert.equal(frame.body.to, 'Bob');
  assert.equal(frame.body.text, 'hello from the desk');
  // Real typing told Bob so, and sending ended it.
  const typing = server.received.filter((f) => f.name === 'typing' && f.account === 'Deskie').map((f) => f.body.isTyping);
  assert.deepEqual([typing[0], typing.at(-1)], [true, false]);
  assert.equal(await program.execute(() => document.querySelector('.messagebox[aria-label="Message Bob"]').textContent), '');

  const sent = await waitFor(
    async () => (await programLines('Bob')).find((l) => l.text === 'hello from the desk' && l.delivery === 'delivered'),
    'the program to see its IM delivered',
    TIMEOUT,
  );
  assert.equal(sent.shown, 'Deskie: hello from the desk');

  const got = await waitFor(
    async () => (await browserLines(page, 'Deskie')).find((l) => l.text === 'hello from the desk'),
    'the IM in the browser',
    TIMEOUT,
  );
  assert.equal(got.serverId, sent.serverId);
  assert.equal(got.shown, 'Deskie: hello from the desk');

  // Bob answers from the browser.
  const answerBox = page.locator('#panes section.pane:has(.messagebox[aria-label="Message Deskie"]) .messagebox');
  await answerBox.click();
  await answerBox.pressSequentially('hi desk, Bob here');
  await answerBox.press('Enter');

  const answer = await waitFor(
    async () => (await programLines('Bob')).find((l) => l.text === 'hi desk, Bob here'),
    'the answer in the program',
    TIMEOUT,
  );
  assert.equal(answer.shown, 'Bob: hi desk, Bob here');
  // Drawn in the open pane, after the program's own line.
  const drawn = await program.execute(() =>
    [...document.querySelectorAll('#panes section.pane:not(.hidden) .line')].map((el) => el.textContent),
  );
  assert.deepEqual(drawn.slice(-2), ['Deskie: hello from the desk', 'Bob: hi desk, Bob here']);
  assert.deepEqual(page.problems, []);
});
