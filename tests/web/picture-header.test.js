// Reading a picture's claimed size from its header, before anything decodes it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MAX_PIXELS, MAX_SIDE, dataAddress, dataBytes, decodableHeader, pictureHeader } from "/app/picture-header";
import { iconURL } from "/app/networks-logic";
import { md5 } from "/app/oscar";

const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p)));
const be32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const le16 = (n) => [n & 255, n >>> 8];
const le32 = (n) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255];

const png = (w, h) => bytes([0x89], "PNG\r\n\x1a\n", be32(13), "IHDR", be32(w), be32(h), [8, 6, 0, 0, 0]);
// A GIF whose screen is 10 × 10 and whose one frame sits at (5, 2) and is 30000 × 8.
const gif = bytes("GIF89a", le16(10), le16(10), [0x80, 0, 0], Array(6).fill(0),
  [0x21, 0xf9, 4, 0, 0, 0, 0, 0],
  [0x2c], le16(5), le16(2), le16(30000), le16(8), [0], [2, 1, 0, 0], [0x3b]);
const jpeg = bytes([0xff, 0xd8, 0xff, 0xe0], [0, 4, 0, 0], [0xff, 0xc0, 0, 11, 8], [0x4e, 0x20], [0x4e, 0x20], [3, 0, 0, 0, 0]);
const webpX = bytes("RIFF", le32(30), "WEBP", "VP8X", le32(10), [0, 0, 0, 0], [0x1f, 0x4e, 0], [0x1f, 0x4e, 0]);
const webpL = bytes("RIFF", le32(30), "WEBP", "VP8L", le32(10), [0x2f], le32((99) | (49 << 14)), [0, 0, 0, 0, 0]);
const bmp = (header, w, h) => bytes("BM", le32(0), le32(0), le32(26), le32(header), header === 12 ? [...le16(w), ...le16(h), 1, 0, 24, 0] : [...le32(w), ...le32(h)]);

test("the size each kind of picture claims, and none for what is not a picture or is cut short", () => {
  const cases = [
    ["PNG", png(20000, 20000), { type: "image/png", width: 20000, height: 20000 }],
    ["GIF frame beyond its screen", gif, { type: "image/gif", width: 30005, height: 10 }],
    ["JPEG", jpeg, { type: "image/jpeg", width: 20000, height: 20000 }],
    ["WebP extended", webpX, { type: "image/webp", width: 20000, height: 20000 }],
    ["WebP lossless", webpL, { type: "image/webp", width: 100, height: 50 }],
    ["BMP", bmp(40, 20000, -20000), { type: "image/bmp", width: 20000, height: 20000 }],
    ["BMP, old header", bmp(12, 300, 200), { type: "image/bmp", width: 300, height: 200 }],
    ["PNG cut short", png(10, 10).slice(0, 20), null],
    ["SVG", bytes("<svg xmlns='http://www.w3.org/2000/svg' width='9'/>"), null],
    ["nothing", new Uint8Array(0), null],
  ];
  for (const [name, data, expected] of cases) assert.deepEqual(pictureHeader(data), expected, name);
});

test("a picture from outside is decoded only within both its side and its pixel limits", () => {
  const cases = [
    // 16000 × 16000 is within a side's limit but would take a gigabyte decoded.
    [{ width: 16000, height: 16000 }, false],
    [{ width: 16384, height: 16384 }, false],
    [{ width: 6000, height: 6000 }, true],
    [{ width: 8000, height: 5000 }, true],
    [{ width: 8000, height: 5001 }, false],
    [{ width: MAX_SIDE, height: 1 }, true],
    [{ width: MAX_SIDE + 1, height: 1 }, false],
    [{ width: 1, height: MAX_PIXELS + 1 }, false],
    [{ width: 0, height: 10 }, false],
    [null, false],
  ];
  for (const [header, expected] of cases) assert.equal(decodableHeader(header), expected, JSON.stringify(header));
  // Read from a crafted header of a few dozen bytes.
  assert.equal(decodableHeader(pictureHeader(png(16000, 16000))), false);
  assert.equal(decodableHeader(pictureHeader(png(1600, 1000))), true);
});

test("a data: address gives back its bytes; a huge AIM icon is refused even with the right hash", () => {
  const small = png(48, 48);
  const address = dataAddress(pictureHeader(small), small);
  assert.ok(address.startsWith("data:image/png;base64,"));
  assert.deepEqual(dataBytes(address), small);
  assert.equal(dataBytes("https://example.invalid/x.png"), null);
  assert.equal(dataBytes("data:image/png;base64,%%%"), null);
  assert.ok(iconURL(md5(small), small));
  const huge = png(20000, 20000);
  assert.equal(iconURL(md5(huge), huge), null);
});
