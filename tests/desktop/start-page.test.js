// The start page in the real program under Xvfb: served from the stored files, styled, with every
// module it loads in place.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';

const LOAD_ORDER = ['app', 'rooms', 'features', 'safety', 'push', 'invites', 'groupchats', 'apps', 'warnings',
  'icons', 'newcomers', 'challenges', 'live', 'tour', 'recovery', 'invisible', 'devices', 'classic'].map((m) => `/app/${m}`);

let program;
before(async () => {
  program = await startProgram();
  await waitFor(() => program.execute(() => document.readyState === 'complete'), 'the page to load');
});
after(() => program?.end());

test('the stored start page shows the sign-on card, styled, with the main layout hidden', async () => {
  assert.equal(await program.url(), 'kindrell://localhost/index.html');
  const seen = await program.execute(() => {
    const shown = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    };
    return {
      title: document.title,
      body: [...document.body.children].map((c) => c.id),
      scripts: [...document.querySelectorAll('script[type=module]')].map((s) => s.getAttribute('src')),
      signOn: shown('signon'),
      app: shown('app'),
      menu: shown('menu'),
      // The main window is 360 px wide: the phone layout, the card filling the window.
      card: getComputedStyle(document.getElementById('signon')).borderRadius,
      cardWidth: Math.round(document.getElementById('signon').getBoundingClientRect().width),
      ink: getComputedStyle(document.documentElement).getPropertyValue('--ink').trim(),
      rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
    };
  });
  assert.equal(seen.title, 'Kindrell');
  assert.deepEqual(seen.body, ['signon', 'app', 'menu', 'modal-layer']);
  assert.deepEqual(seen.scripts, LOAD_ORDER);
  assert.deepEqual([seen.signOn, seen.app, seen.menu], [true, false, false]);
  assert.equal(seen.card, '0px');
  assert.equal(seen.cardWidth, 360);
  assert.match(seen.ink, /^#(1d1b22|eee9f5)$/);
  assert.ok(seen.rules > 100, `only ${seen.rules} style rules applied`);
});

test('every module the page loads, the page helpers and the sounds load from the stored files', async () => {
  const r = await program.executeAsync(async (paths) => {
    const failed = [];
    for (const p of paths) {
      try {
        await import(p);
      } catch (error) {
        failed.push(`${p}: ${error}`);
      }
    }
    const { h } = await import('/app/dom');
    const { PACKS } = await import('/app/sounds');
    return { failed, built: h('b.x', {}, '<i>text</i>').outerHTML, packs: Object.keys(PACKS) };
  }, [...LOAD_ORDER, '/app/window']);
  assert.deepEqual(r.value, { failed: [], built: '<b class="x">&lt;i&gt;text&lt;/i&gt;</b>', packs: ['chiptune', 'soft'] });
});

test('the manifest and the icons are served', async () => {
  const r = await program.executeAsync(async () => {
    const out = {};
    for (const p of ['/app/manifest.webmanifest', '/app/icon-192.png', '/app/icon-512.png', '/app/icon-maskable-512.png', '/app/apple-touch-icon.png']) {
      const response = await fetch(p);
      const bytes = new Uint8Array(await response.arrayBuffer());
      out[p] = [response.status, response.headers.get('content-type'), bytes.length > 100];
    }
    out.manifest = (await (await fetch('/app/manifest.webmanifest')).json()).name;
    return out;
  });
  assert.deepEqual(r.value, {
    '/app/manifest.webmanifest': [200, 'application/manifest+json', true],
    '/app/icon-192.png': [200, 'image/png', true],
    '/app/icon-512.png': [200, 'image/png', true],
    '/app/icon-maskable-512.png': [200, 'image/png', true],
    '/app/apple-touch-icon.png': [200, 'image/png', true],
    manifest: 'Kindrell',
  });
});
