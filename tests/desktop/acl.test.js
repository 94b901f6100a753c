// Only the main window's stored page may call the host: the same call from another window, or
// from a page of another origin, is refused even when it carries the run's token.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';

let program;
let mainHandle;
let token;
before(async () => {
  program = await startProgram();
  mainHandle = await program.handle();
  // Whatever runs in the stored page can see its own requests; a test can too.
  const r = await program.executeAsync(async () => {
    const original = window.fetch;
    let seen;
    window.fetch = (url, init) => {
      seen = JSON.parse(init.body).token;
      return original(url, init);
    };
    try {
      await window.__KINDRELL__.invoke('app_info').catch(() => {});
    } finally {
      window.fetch = original;
    }
    return seen;
  });
  token = r.value;
  assert.match(token, /^[0-9a-f]{64}$/);
});
after(() => program?.end());

const call = (command, withToken) =>
  fetch('kindrell://localhost/__ipc/' + command, {
    method: 'POST',
    body: JSON.stringify({ token: withToken, args: {} }),
  }).then(async (r) => ({ status: r.status, text: await r.json() }));

test('the main page is answered by the dispatcher', async () => {
  const r = await program.executeAsync(call, 'notify', token);
  assert.deepEqual(r.value, {
    status: 400,
    text: 'invalid args `title` for command `notify`: command notify missing required key title',
  });
});

test('a wrong token or a GET is refused from the main page too', async () => {
  const wrong = await program.executeAsync(call, 'notify', '0'.repeat(64));
  assert.deepEqual(wrong.value, { status: 403, text: 'Command notify not allowed by ACL' });
  const get = await program.executeAsync(() =>
    fetch('/__ipc/notify').then(async (r) => ({ status: r.status, text: await r.json() })),
  );
  assert.deepEqual(get.value, { status: 403, text: 'Command notify not allowed by ACL' });
});

test('another window of the program, on the stored page, is refused', async () => {
  const { handle } = await program.newWindow();
  try {
    await program.switchTo(handle);
    await program.navigate('kindrell://localhost/index.html');
    const r = await program.executeAsync(async () => {
      const { native } = await import('/app/desktop');
      return native.notify('t', 'b', 'im:x').then(
        () => 'answered',
        (error) => error,
      );
    });
    assert.equal(r.value, 'Command notify not allowed by ACL');
    const stolen = await program.executeAsync(call, 'notify', token);
    assert.deepEqual(stolen.value, { status: 403, text: 'Command notify not allowed by ACL' });
  } finally {
    await program.command('DELETE', '/window');
    await program.switchTo(mainHandle);
  }
});

test('a page of another origin in the main window is refused, token or not', async () => {
  await program.navigate('about:blank');
  try {
    assert.equal(await program.execute(() => typeof window.__KINDRELL__), 'undefined');
    const r = await program.executeAsync(call, 'notify', token);
    assert.deepEqual(r.value, { status: 403, text: 'Command notify not allowed by ACL' });
  } finally {
    await program.navigate('kindrell://localhost/index.html');
    await waitFor(() => program.execute(() => typeof window.__KINDRELL__ === 'object'), 'the bridge');
  }
  const back = await program.executeAsync(call, 'notify', token);
  assert.equal(back.value.status, 400);
});
