// Picture handling in the real program's web view (WebKitGTK): decoding with the recorded
// orientation, shrinking, refusing a cut-off file, uploading in parts to the local server, and a
// picture the server serves under /media/ loading in the page from the server's origin.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startProgram } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';

const TIMEOUT = 20000;

let program;
let server;
let fixtures;
before(async () => {
  const script = fileURLToPath(new URL('../browser/picture-fixtures.py', import.meta.url));
  fixtures = JSON.parse(execFileSync('/usr/bin/python3', [script, 'jpeg-rotated', 'png-truncated', 'gif-kept'], { maxBuffer: 64 << 20 }).toString());
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'media'] });
  server.addAccount('Deskie', 'deskpassword');
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

const signOn = () => signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

test('pictures are checked, shrunk and uploaded in the program, and served pictures load from the server', async () => {
  await signOn();
  // Step by step, each well inside the driver's script timeout on a loaded machine.
  const step = async (what, fn, ...args) => {
    const answer = await program.executeAsync(fn, ...args);
    assert.equal(answer.value?.failed, undefined, what);
    return answer.value;
  };
  const out = {};
  out.prop = await step('a large JPEG as a prop', async () => {
    try {
      const { preparePropImage } = await import('/app/rooms');
      const canvas = document.createElement('canvas');
      canvas.width = 1700;
      canvas.height = 1275;
      canvas.getContext('2d').fillRect(0, 0, 1700, 1275);
      const blob = await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.9));
      globalThis.bigJPEG = new File([blob], 'big.jpg', { type: 'image/jpeg' });
      const bitmap = await createImageBitmap(new Blob([(await preparePropImage(globalThis.bigJPEG)).bytes]));
      return [bitmap.width, bitmap.height];
    } catch (error) {
      return { failed: String(error) };
    }
  });
  out.backdrop = await step('the JPEG as a room picture', async () => {
    try {
      const { prepareBackdrop } = await import('/app/rooms');
      const bitmap = await createImageBitmap(new Blob([await prepareBackdrop(globalThis.bigJPEG)]));
      return [bitmap.width, bitmap.height];
    } catch (error) {
      return { failed: String(error) };
    }
  });
  Object.assign(
    out,
    await step(
      'a turned JPEG, a cut-off PNG and a small GIF',
      async (rotated, truncated, kept) => {
        try {
          const { preparePropImage, uploadImage } = await import('/app/rooms');
          const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          const result = {};
          const turned = await createImageBitmap(new Blob([(await preparePropImage(new File([bytesOf(rotated)], 'r.jpg', { type: 'image/jpeg' }))).bytes]));
          result.rotated = [turned.width, turned.height];
          try {
            await preparePropImage(new File([bytesOf(truncated)], 'cut.png', { type: 'image/png' }));
            result.truncated = 'taken';
          } catch (error) {
            result.truncated = error.message;
          }
          const gif = await preparePropImage(new File([bytesOf(kept)], 'party.gif', { type: 'image/gif' }));
          result.keptSize = gif.bytes.length;
          result.media = await uploadImage(gif.bytes, null, 'prop');
          return result;
        } catch (error) {
          return { failed: String(error) };
        }
      },
      fixtures['jpeg-rotated'],
      fixtures['png-truncated'],
      fixtures['gif-kept'],
    ),
  );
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
