// The tray on the real program with a stand-in StatusNotifierWatcher on the private bus: the item
// registers, its properties and dbusmenu menu read right, `set_tray` changes them, a menu click
// raises the right "tray" event, and a primary click brings back the hidden buddy list.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { startDesktopServices } from './desktop-services.js';
import { closeWithWindowManager, takeOverModes } from './windows.js';
import { geometry, startWindowManager, windowsTitled } from './x11.js';

let services;
let program;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  services = await startDesktopServices({ notifications: false });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  services?.close();
  stopWindowManager?.();
});

const setTray = (...args) =>
  program.executeAsync(async (a) => {
    const { native } = await import('/app/desktop');
    return native.setTray(...a);
  }, args);

const menuState = async () =>
  Object.fromEntries(
    (await services.call('menu'))
      .filter((e) => e.label)
      .map((e) => [e.label, `${e.enabled === false ? 'off' : 'on'}${e['toggle-type'] ? (e['toggle-state'] ? ' ✓' : ' ☐') : ''}`]),
  );

test('the item registers with the watcher, and set_tray changes its icon, tooltip, badge and menu', async () => {
  const [[, service]] = await waitFor(() => services.call('items').then((i) => i.length && i), 'the tray item');
  assert.match(service, /^org\.kde\.StatusNotifierItem-\d+-1$/);

  const props = await services.call('props');
  assert.equal(props.Id, 'org.larkmoor.Kindrell');
  assert.equal(props.ItemIsMenu, false);
  assert.equal(props.Menu, '/MenuBar');
  assert.deepEqual(props.IconPixmap, [[32, 32, 32 * 32 * 4]]);
  assert.deepEqual(props.OverlayIconPixmap, []);
  assert.deepEqual(props.ToolTip, ['', [], 'Kindrell', 'Kindrell']);

  const labels = (await services.call('menu')).map((e) => e.label ?? e.type);
  assert.deepEqual(labels, ['Available', 'Away…', 'Appear offline', 'Custom status…', 'separator',
    'Open buddy list', 'Sign off', 'separator', 'Check for updates…', 'Quit Kindrell']);
  assert.deepEqual(await menuState(), {
    Available: 'off ☐', 'Away…': 'off ☐', 'Appear offline': 'off ☐', 'Custom status…': 'off',
    'Open buddy list': 'on', 'Sign off': 'off', 'Check for updates…': 'on', 'Quit Kindrell': 'on',
  });

  assert.deepEqual(await setTray('away', 'Kindrell: <b>me</b> & co', 12, true), { value: null });
  const after = await services.call('props');
  // Tray hosts may read the tooltip as markup.
  assert.equal(after.ToolTip[3], 'Kindrell: &lt;b&gt;me&lt;/b&gt; &amp; co · 12 unread messages');
  assert.deepEqual(after.OverlayIconPixmap, [[32, 32, 4096]]);
  assert.deepEqual(await menuState(), {
    Available: 'on ☐', 'Away…': 'on ✓', 'Appear offline': 'on ✓', 'Custom status…': 'on',
    'Open buddy list': 'on', 'Sign off': 'on', 'Check for updates…': 'on', 'Quit Kindrell': 'on',
  });
  const launcher = await waitFor(() => services.call('launcher').then((l) => l.length && l), 'the launcher count');
  assert.deepEqual(launcher.at(-1), { uri: 'application://org.larkmoor.Kindrell.desktop', count: 12, visible: true });

  assert.deepEqual(await setTray('Online', 'x', 0, false), { error: 'no tray icon for Online' });
  assert.deepEqual(await setTray('offline', 'Kindrell: signed off', 0, true), { value: null });
  assert.equal((await menuState())['Appear offline'], 'off ☐');
  assert.deepEqual((await services.call('props')).OverlayIconPixmap, []);
});

test('menu choices raise "tray"; Open and a primary click bring back the hidden buddy list', async () => {
  await takeOverModes(program);
  await program.executeAsync(async () => {
    // "Check for updates…" opens its answer as a dialog; in a window of its own (also titled
    // "Kindrell" while it loads) it could map and take the focus just before Alt+F4.
    (await import('/app/desktop-windows')).giveUp();
    const { native } = await import('/app/desktop');
    window.trayEvents = [];
    await native.listen('tray', (id) => window.trayEvents.push(id));
    await native.buddyListWindow();
  });
  const events = () => program.execute(() => window.trayEvents);
  await setTray('online', 'Kindrell: me (Available)', 0, false);
  // Sign off is left disabled by "offline" before it: clicks on a disabled entry do nothing.
  await services.call('click', { label: 'Available' });
  await setTray('offline', 'Kindrell: signed off', 0, false);
  for (const label of ['Sign off', 'Open buddy list', 'Check for updates…']) {
    await services.call('click', { label });
  }
  await waitFor(async () => (await events()).length === 2, 'two tray events');
  assert.deepEqual(await events(), ['available', 'check-updates']);

  const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window');
  await closeWithWindowManager(id);
  await waitFor(async () => !(await geometry(id)).viewable, 'the buddy list to hide in the tray');
  await services.call('activate');
  await waitFor(async () => (await geometry(id)).viewable, 'the buddy list to come back');

  await closeWithWindowManager(id);
  await waitFor(async () => !(await geometry(id)).viewable, 'the buddy list to hide again');
  await services.call('click', { label: 'Open buddy list' });
  await waitFor(async () => (await geometry(id)).viewable, 'Open buddy list to show it');
  assert.equal((await events()).length, 2); // "open" raises nothing
});

test('Quit ends the program half a second later through the ordinary exit', async () => {
  const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the main window');
  const chosen = Date.now();
  await services.call('click', { label: 'Quit Kindrell' });
  // (The page may be gone before it can be asked whether it saw "quit": the host's own tests
  // cover that the event goes out first.)
  await waitFor(() => geometry(id).then(() => false, () => true), 'the program to end', 60000);
  assert.ok(Date.now() - chosen >= 450, `ended after ${Date.now() - chosen} ms`);
  // The exit path saved the buddy-list size.
  const saved = JSON.parse(await readFile(path.join(process.env.XDG_CONFIG_HOME, 'org.larkmoor.Kindrell', 'buddy-list.json'), 'utf8'));
  assert.equal(typeof saved.width, 'number');
});
