// The real program under Xvfb: its main window, the stored page and the command bridge.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { geometry, windowsTitled } from './x11.js';

let program;
before(async () => {
  program = await startProgram();
});
after(() => program?.end());

test('the main window maps at 360 x 560, centred, titled "Kindrell", on the stored page', async () => {
  const [id] = await waitFor(() => windowsTitled('Kindrell').then((ids) => ids.length && ids), 'the window');
  // Built at 360 x 560 and centred; once the page runs, the desktop module fits the height to the
  // sign-on form (between 320 and 900), so the height is checked against what the form asks for.
  const g = await waitFor(async () => {
    const wanted = await program.execute(() => {
      const form = document.getElementById('signon-form');
      return form && Math.min(900, Math.max(320, Math.ceil(form.getBoundingClientRect().bottom + window.scrollY)));
    });
    const now = await geometry(id);
    return wanted && now.height === wanted && now;
  }, 'the window fitted to the sign-on form');
  assert.equal(g.width, 360);
  assert.ok(g.viewable);
  // The screen is 1280 x 1024 (tests/desktop/with-display).
  assert.equal(g.x, (1280 - 360) / 2);
  assert.equal(g.y, (1024 - 560) / 2);
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
  const page = await program.execute(() => ({
    secure: window.isSecureContext,
    origin: location.origin,
    uuid: typeof crypto.randomUUID,
  }));
  assert.deepEqual(page, { secure: true, origin: 'kindrell://localhost', uuid: 'function' });
});

test('stored files are served with their type and the page policy', async () => {
  const r = await program.executeAsync(async () => {
    const module = await fetch('/app/desktop');
    const missing = await fetch('/app/no-such-file');
    return {
      type: module.headers.get('content-type'),
      policy: module.headers.get('content-security-policy'),
      missing: missing.status,
      same: (await (await fetch('/index.html')).text()) === (await (await fetch('/app/index.html')).text()),
    };
  });
  assert.equal(r.value.type, 'text/javascript; charset=utf-8');
  assert.match(r.value.policy, /^default-src 'self'; script-src 'self';/);
  assert.equal(r.value.missing, 404);
  assert.equal(r.value.same, true);
});

test('an inline script is blocked by the page policy', async () => {
  const r = await program.executeAsync(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve({ ran: window.inlineRan === true, directive: e.effectiveDirective }), { once: true });
        const script = document.createElement('script');
        script.textContent = 'window.inlineRan = true;';
        document.head.append(script);
        // Only a deadline: the report of the blocked script is what is waited for.
        setTimeout(() => resolve({ ran: window.inlineRan === true, directive: null }), 20000);
      }),
  );
  assert.deepEqual(r.value, { ran: false, directive: 'script-src-elem' });
});

test('commands round-trip from the main page through desktop.js', async () => {
  const r = await program.executeAsync(async () => {
    const { native, isDesktop } = await import('/app/desktop');
    const answer = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return {
      isDesktop,
      appInfo: await answer(native.appInfo()),
      badHeight: await answer(native.signOnWindow('400')),
      missing: await answer(window.__KINDRELL__.invoke('notify', { title: 't', body: 'b' })),
      badBytes: await answer(native.oscarSend(1, 'AQ=')),
      fraction: await answer(native.oscarClose(1.5)),
      notACommand: await answer(window.__KINDRELL__.invoke('quit')),
      task: await answer(native.idleSeconds()),
      startsAtLogin: await answer(native.startsAtLogin()),
    };
  });
  const v = r.value;
  assert.equal(v.isDesktop, true);
  assert.equal(v.appInfo.value.client, 'Kindrell for Linux 0.56.0');
  assert.deepEqual(v.badHeight, {
    error: 'invalid args `height` for command `window_sign_on`: invalid type: string "400", expected a number',
  });
  assert.deepEqual(v.missing, {
    error: 'invalid args `conversation` for command `notify`: command notify missing required key conversation',
  });
  assert.equal(v.badBytes.error, 'invalid args `data` for command `oscar_send`: invalid value: not base64 text');
  assert.match(v.fraction.error, /^invalid args `id` for command `oscar_close`: invalid type: floating point `1.5`/);
  assert.deepEqual(v.notACommand, { error: 'Command quit not allowed by ACL' });
  assert.equal(typeof v.task.value, 'number');
  assert.deepEqual(v.startsAtLogin, { value: false });
});

test('a host event reaches a listener with its payload only', async () => {
  const r = await program.executeAsync(async () => {
    const { native, listen } = await import('/app/desktop');
    const got = [];
    const id = await listen('oscar', (payload) => got.push(payload));
    await listen('tray', (payload) => got.push(['tray', payload]));
    await window.__KINDRELL__.invoke('event_emit', { event: 'oscar', payload: { id: 7, kind: 'data', data: [1, 2] } });
    await window.__KINDRELL__.invoke('event_emit', { event: 'oscar', payload: '</script><b>"quoted"' });
    const end = Date.now() + 20000;
    while (got.length < 2 && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50));
    return { id: typeof id, got, native: typeof native.listen };
  });
  assert.deepEqual(r.value, {
    id: 'number',
    got: [{ id: 7, kind: 'data', data: [1, 2] }, '</script><b>"quoted"'],
    native: 'function',
  });
});

test('every native method reaches its command with arguments the host accepts', async () => {
  const r = await program.executeAsync(async () => {
    const { native } = await import('/app/desktop');
    const calls = {
      signOnWindow: [400],
      buddyListWindow: [],
      setTray: ['available', 'Kindrell', 0, false],
      notify: ['title', 'body', 'im:bob'],
      idleSeconds: [],
      appInfo: [],
      openExternal: ['https://example.invalid/'],
      nowPlaying: [],
      appendLog: [{ me: 'me', kind: 'im', name: 'bob', day: '2026-09-30', header: 'h', line: 'l' }],
      recentLog: ['me', 'bob', ['2026-09-30']],
      openLogsFolder: [],
      checkUpdate: [],
      downloadUpdate: [],
      installUpdate: [],
      conversationWindow: ['im-bob', 'focus'],
      oscarConnect: ['127.0.0.1', 5190],
      oscarSend: [1, 'AP8='],
      oscarClose: [1],
      secretStore: ['not an id!', 'label', 'pw'],
      secretLookup: ['not an id!'],
      secretClear: ['not an id!'],
    };
    const out = {};
    for (const [method, args] of Object.entries(calls)) {
      out[method] = await native[method](...args).then((v) => ({ value: v }), (e) => e);
    }
    return { out, methods: Object.keys(native).sort() };
  });
  const command = (method) => method.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
  const renamed = { signOnWindow: 'window_sign_on', buddyListWindow: 'window_buddy_list' };
  // Commands whose bodies stand answer for real (no conversation window "im-bob" is open; nothing
  // listens on 5190 here, so the AIM connection never opens).
  const answered = {
    signOnWindow: null,
    buddyListWindow: null,
    conversationWindow: null,
    oscarClose: null,
    appendLog: null,
    recentLog: ['h\nl\n'], // the line appendLog wrote just before
  };
  // Answered with an error text: the built-in configuration has no update key yet, and no check
  // has offered anything.
  const failed = {
    checkUpdate: 'this build has no key to check updates',
    downloadUpdate: 'no update to download',
    installUpdate: 'no update to install',
  };
  // The saved-password commands refuse an id the client would never make, before any keyring.
  for (const method of ['secretStore', 'secretLookup', 'secretClear']) {
    assert.equal(r.value.out[method], "That isn't an account id.", method);
    delete r.value.out[method];
  }
  assert.equal(typeof r.value.out.oscarConnect.value, 'number');
  assert.equal(r.value.out.oscarSend, 'not connected');
  // The tray checks the status; a toast goes to whatever notification server the bus starts.
  assert.equal(r.value.out.setTray, 'no tray icon for available');
  assert.ok(r.value.out.notify.value === null || !/isn't available|invalid args/.test(r.value.out.notify), r.value.out.notify);
  // Idle time, system information, links and now playing answer for real (their own tests say
  // what); here only that they are there.
  const built = ['idleSeconds', 'appInfo', 'openExternal', 'nowPlaying'];
  for (const method of built) {
    assert.notEqual(r.value.out[method], `${command(method)} isn't available yet`, method);
  }
  for (const [method, answer] of Object.entries(r.value.out)) {
    if (['oscarConnect', 'oscarSend', 'setTray', 'notify', ...built].includes(method)) continue;
    // This test's machine may have no file manager: the opener's own answer either way.
    if (method === 'openLogsFolder') assert.ok(answer?.value === null || (typeof answer === 'string' && !/available yet/.test(answer)), method);
    else if (method in failed) assert.equal(answer, failed[method], method);
    else if (method in answered) assert.deepEqual(answer, { value: answered[method] }, method);
    else assert.equal(answer, `${renamed[method] ?? command(method)} isn't available yet`, method);
  }
  assert.equal(r.value.methods.length, 24);
});
