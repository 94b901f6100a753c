// Buddy icons in the real program's web view: a picture decodes with its stored orientation, the
// crop dialog gives a 128 × 128 PNG, and the icon, uploaded to the local Kindrell server, is
// loaded from that server's "/media/" (the page itself lives on the program's own scheme), first
// as your own preview and, once approved, at its public address.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startProgram, waitFor } from './driver.js';
import { signOnProgram } from './sign-on.js';
import { DEFAULT_CAPABILITIES, startKindrellServer } from '../peers/kindrell-server.js';

const TIMEOUT = 20000;

let program;
let server;
before(async () => {
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, 'icons', 'media'] });
  server.addAccount('Deskie', 'deskpassword');
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

let fixtures = null;
const fixture = (name) => {
  const script = fileURLToPath(new URL('../browser/picture-fixtures.py', import.meta.url));
  fixtures ??= JSON.parse(execFileSync('/usr/bin/python3', [script, 'jpeg-rotated', 'png-truncated'], { maxBuffer: 64 << 20 }).toString());
  return fixtures[name];
};

const inPage = (fn, ...args) => program.inPage(fn, ...args);

test('an icon is cropped, uploaded and shown from the server in the program', async () => {
  await signOnProgram(program, server.port, 'Deskie', 'deskpassword', TIMEOUT);

  // Stored 40 wide and 20 high with Orientation 6: decoded upright, 20 × 40.
  const rotated = await inPage(async (text) => {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const file = new File([bytes], 'turned.jpg', { type: 'image/jpeg' });
    const bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
    return [bitmap.width, bitmap.height];
  }, fixture('jpeg-rotated'));
  assert.deepEqual(rotated, [20, 40]);

  // A PNG cut short, which this engine would decode with a part missing: refused as unreadable.
  const cut = await inPage(async (text) => {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    const file = new File([bytes], 'cut.png', { type: 'image/png' });
    const crop = await import('/app/icon-crop');
    const fits = await crop.fitsAsIcon(file);
    return [fits, await crop.cropToIcon(file).then(() => 'cropped', (error) => error.message)];
  }, fixture('png-truncated'));
  assert.deepEqual(cut, [false, "“cut.png” isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures."]);

  // A 300 × 200 picture: not an icon as it is; cropped in the dialog to a 128 × 128 PNG.
  const fits = await inPage(async () => {
    const made = (w, h) =>
      new Promise((resolve) => {
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext('2d');
        g.fillStyle = '#0a0';
        g.fillRect(0, 0, w, h);
        canvas.toBlob((blob) => resolve(new File([blob], `${w}.png`, { type: 'image/png' })), 'image/png');
      });
    const crop = await import('/app/icon-crop');
    const wide = await made(300, 200);
    window.iconCrop = crop.cropToIcon(wide);
    return [await crop.fitsAsIcon(await made(128, 128)), await crop.fitsAsIcon(wide)];
  });
  assert.deepEqual(fits, [true, false]);
  await waitFor(() => program.execute(() => !!document.querySelector('#modal-layer .modal canvas.crop-view')), 'the crop dialog', TIMEOUT);
  await program.execute(() => [...document.querySelectorAll('#modal-layer .modal button')].find((b) => b.textContent === 'Use This').click());
  const made = await inPage(async () => {
    const bytes = await window.iconCrop;
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const { uploadImage } = await import('/app/rooms');
    const media = await uploadImage(bytes, null, 'icon');
    await (await import('/app/icons')).useIcon(media.id);
    return { png: bytes[0] === 0x89 && bytes[1] === 0x50, size: [bitmap.width, bitmap.height], id: media.id };
  });
  assert.deepEqual([made.png, made.size], [true, [128, 128]]);
  const record = server.media.get(made.id);

  // Your own preview, from the server (not the program's own scheme), loaded.
  const shown = () =>
    program.execute(() => {
      const img = document.querySelector('#me-avatar img.avatar-icon');
      // The picture is shown from bytes whose size was read first: the address it came from is
      // kept beside them.
      return img && img.complete && img.naturalWidth === 128 ? img.dataset.picture : null;
    });
  await waitFor(async () => (await shown()) === `http://localhost:${server.port}${record.previewURL}`, 'the preview in your strip', TIMEOUT);

  server.approveMedia(record.id);
  await waitFor(async () => (await shown()) === `http://localhost:${server.port}${record.url}`, 'the approved icon in your strip', TIMEOUT);
});

test('your icon shows in a room\'s list and in My Profile, each in a window of its own', async () => {
  // The icon approved above is the account's: every place that draws it loads it lazily, and
  // these two draw it into windows of their own.
  await inPage(async () => {
    const rooms = await import('/app/rooms');
    rooms.join('Picture Den');
    return true;
  });
  const loaded = (where) =>
    program.execute((selector) => {
      const img = window.iconTestRoot?.querySelector(selector);
      return img && img.complete && img.naturalWidth === 128 && img.ownerDocument !== document;
    }, where);
  await waitFor(
    () =>
      inPage(async () => {
        const { state } = await import('/app/app');
        window.iconTestRoot = state.conversations.get('room:picture den')?.pane ?? null;
        return !!window.iconTestRoot && window.iconTestRoot.ownerDocument !== document;
      }),
    'the room in its own window',
    TIMEOUT,
  );
  await waitFor(() => loaded('.occupants img.avatar-icon'), 'your icon in the room\'s list', TIMEOUT);

  await inPage(async () => {
    const { state } = await import('/app/app');
    const features = await import('/app/features');
    window.iconTestRoot = await features.openProfile(state.me.name);
    return true;
  });
  await waitFor(() => loaded('.big-avatar img.avatar-icon'), 'your icon in My Profile', TIMEOUT);
});
