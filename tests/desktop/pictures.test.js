// Picture handling in the real program's web view (WebKitGTK): decoding with the recorded
// orientation, shrinking, refusing a cut-off file, uploading in parts to the local server, and a
// picture the server serves under /media/ loading in the page from the server's origin.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';

const TIMEOUT = 20000;

let program;
let server;
let fixtures;
before(async () => {
  const script = fileURLToPath(new URL('../browser/picture-fixtures.py', import.meta.url));
  fixtures = JSON.parse(execFileSync('/usr/bin/python3', [script], { maxBuffer: 64 << 20 }).toString());
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'media'] });
  server.addAccount('Deskie', 'deskpassword');
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

async function signOn() {
  await waitFor(
    () => program.execute(() => document.documentElement.classList.contains('desktop') && !!document.getElementById('f-server')),
    'the desktop sign-on form',
    TIMEOUT,
  );
  await program.execute((port) => {
    const field = document.getElementById('f-server');
    field.value = `localhost:${port}`;
    field.dispatchEvent(new Event('change'));
    document.getElementById('f-name').value = 'Deskie';
    document.getElementById('f-password').value = 'deskpassword';
    document.getElementById('signon-form').requestSubmit();
  }, server.port);
  await waitFor(() => program.execute(() => !document.getElementById('app').classList.contains('hidden')), 'sign-on', TIMEOUT);
}

test('pictures are checked, shrunk and uploaded in the program, and served pictures load from the server', async () => {
  await signOn();
  const answer = await program.executeAsync(
    async (rotated, truncated, kept) => {
      try {
        const { preparePropImage, prepareBackdrop, uploadImage } = await import('/app/rooms');
        const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const size = async (bytes) => {
          const bitmap = await createImageBitmap(new Blob([bytes]));
          return [bitmap.width, bitmap.height];
        };
        const canvas = document.createElement('canvas');
        canvas.width = 4000;
        canvas.height = 3000;
        canvas.getContext('2d').fillRect(0, 0, 4000, 3000);
        const jpeg = new File([await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.9))], 'big.jpg', { type: 'image/jpeg' });
        const out = {};
        out.prop = await size((await preparePropImage(jpeg)).bytes);
        out.backdrop = await size(await prepareBackdrop(jpeg));
        out.rotated = await size((await preparePropImage(new File([bytesOf(rotated)], 'r.jpg', { type: 'image/jpeg' }))).bytes);
        try {
          await preparePropImage(new File([bytesOf(truncated)], 'cut.png', { type: 'image/png' }));
          out.truncated = 'taken';
        } catch (error) {
          out.truncated = error.message;
        }
        const gif = await preparePropImage(new File([bytesOf(kept)], 'party.gif', { type: 'image/gif' }));
        out.keptSize = gif.bytes.length;
        const media = await uploadImage(gif.bytes, null, 'prop');
        out.media = media;
        return out;
      } catch (error) {
        return { failed: String(error) };
      }
    },
    fixtures['jpeg-rotated'],
    fixtures['png-truncated'],
    fixtures['gif-kept'],
  );
  const out = answer.value;
  assert.equal(out.failed, undefined);
  assert.deepEqual(out.prop, [128, 96]);
  assert.deepEqual(out.backdrop, [1333, 1000]);
  assert.deepEqual(out.rotated, [20, 40]);
  assert.equal(out.truncated, '“cut.png” isn\'t a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.');
  assert.equal(out.keptSize, 204800);
  assert.equal(out.media.status, 'waiting');

  server.approveMedia(out.media.id);
  const loaded = await program.executeAsync(async (url) => {
    const { mediaPath } = await import('/app/rooms');
    const image = new Image();
    image.src = mediaPath(url);
    await image.decode();
    return [image.naturalWidth, image.naturalHeight, mediaPath('/app/rooms.js')];
  }, `/media/${out.media.id}.gif`);
  assert.deepEqual(loaded.value, [100, 100, null]);
});
