// Picture handling without a page: the sizes pictures shrink to, the messages for files that can't
// be used, the header sizes read before decoding, and uploads cut into parts against a stand-in
// connection that answers like the server.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  backdropSize,
  claimedSize,
  decodable,
  looksComplete,
  propSize,
  toBase64,
  unreadable,
  uploadId,
  uploadParts,
} from "../../web/app/rooms-pictures-logic.js";
import { connection } from "../../web/app/app-state.js";
import { pictureProblem, uploadImage } from "../../web/app/rooms-pictures.js";
import { encodePNG } from "../peers/handlers-props.js";

test("shrunk sizes: never enlarged, the limiting side exactly at its limit", () => {
  const cases = [
    // [width, height] -> prop, backdrop
    [[4000, 3000], [128, 96], [1333, 1000]],
    [[128, 128], [128, 128], [128, 128]],
    [[129, 128], [128, 127], [129, 128]],
    [[100, 100], [100, 100], [100, 100]],
    [[1600, 1000], [128, 80], [1600, 1000]],
    [[1601, 1000], [128, 80], [1600, 999]],
    [[1600, 1001], [128, 80], [1598, 1000]],
    [[4000, 1000], [128, 32], [1600, 400]],
    [[1062, 1062], [128, 128], [1000, 1000]],
    [[20000, 1], [128, 1], [1600, 1]],
    [[1, 20000], [1, 128], [1, 1000]],
    [[3000, 4000], [96, 128], [750, 1000]],
  ];
  for (const [[w, h], prop, backdrop] of cases) {
    assert.deepEqual(propSize(w, h), { width: prop[0], height: prop[1] }, `prop ${w}x${h}`);
    assert.deepEqual(backdropSize(w, h), { width: backdrop[0], height: backdrop[1] }, `backdrop ${w}x${h}`);
  }
  // Every size that floating-point scaling gets one short comes out at the limit.
  for (let side = 1001; side <= 20000; side++) {
    assert.equal(backdropSize(side, side * 1).height, 1000);
    assert.equal(backdropSize(side + 600, side).height, 1000, `${side + 600}x${side}`);
    assert.equal(backdropSize(side + 600, 1).width, 1600);
    assert.equal(propSize(side, side - 1).width, 128);
    assert.equal(propSize(side - 1, side).height, 128);
  }
});

test("files that can't be used are named in typographic quotes, HEIC by type or name in any case", () => {
  const heic = (name) =>
    `“${name}” is a HEIC photo (the iPhone's usual format), which this browser can't open. Save it as a JPEG or PNG first, or take a screenshot of it and use that.`;
  const general = (name) => `${name} isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.`;
  assert.equal(unreadable({ name: "IMG_1.HEIC", type: "" }), heic("IMG_1.HEIC"));
  assert.equal(unreadable({ name: "photo.Heif", type: "" }), heic("photo.Heif"));
  assert.equal(unreadable({ name: "x", type: "image/heic" }), heic("x"));
  assert.equal(unreadable({ name: "notes.txt", type: "text/plain" }), general("“notes.txt”"));
  assert.equal(unreadable({ name: "", type: "" }), general("That file"));
  assert.equal(unreadable({ type: "image/heif" }).startsWith("That file is a HEIC photo"), true);
});

test("sizes claimed in headers are read before decoding, so a huge picture in a small file is never decoded", () => {
  const png = encodePNG(3, () => [1, 2, 3, 4]);
  assert.deepEqual(claimedSize(png), { width: 3, height: 3 });
  const huge = Buffer.from(png);
  huge.writeUInt32BE(20000, 16);
  huge.writeUInt32BE(20000, 20);
  assert.equal(decodable(claimedSize(huge)), false);
  assert.equal(decodable({ width: 16384, height: 16384 }), true);
  assert.equal(decodable({ width: 16385, height: 16384 }), false);
  // Cut short or not a picture: nothing claimed, left to the decoder to refuse.
  assert.equal(claimedSize(png.subarray(0, 20)), null);
  assert.equal(claimedSize(Buffer.from("hello, world, this is text")), null);
  assert.equal(decodable(null), true);
  // A file cut short is turned away before decoding; what isn't one of the checked types is left alone.
  assert.equal(looksComplete(png), true);
  assert.equal(looksComplete(png.subarray(0, png.length - 12)), false);
  assert.equal(looksComplete(png.subarray(0, 40)), false);
  assert.equal(looksComplete(Buffer.from("GIF89a")), true);
});

test("uploads: parts of 32768 bytes one after another with progress; the last reply must be mediaUploaded", async () => {
  const sent = [];
  const notes = [];
  let failAt = -1;
  let lastName = "mediaUploaded";
  connection.request = async (message) => {
    sent.push(message.uploadPart);
    const part = message.uploadPart;
    if (part.index === failAt) return { name: "error", body: { code: "tooLarge", message: "That picture is too large." } };
    if (part.index < part.count - 1) return { name: "ok", body: {} };
    return { name: lastName, body: { media: { id: "m1", status: "waiting", previewURL: "/media/preview/x.png" } } };
  };
  connection.send = (message) => notes.push(message);
  try {
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    const progress = [];
    const media = await uploadImage(bytes, (p) => progress.push(p), "prop");
    assert.equal(media.id, "m1");
    assert.deepEqual(sent.map((p) => [p.index, p.count, p.kind, Buffer.from(p.data, "base64").length]), [
      [0, 3, "prop", 32768],
      [1, 3, "prop", 32768],
      [2, 3, "prop", 4464],
    ]);
    assert.deepEqual(Buffer.concat(sent.map((p) => Buffer.from(p.data, "base64"))), Buffer.from(bytes));
    assert.equal(new Set(sent.map((p) => p.upload)).size, 1);
    assert.deepEqual(progress, [1 / 3, 2 / 3, 1]);

    sent.length = 0;
    await uploadImage(new Uint8Array(5000), null);
    assert.deepEqual(sent.map((p) => [p.index, p.count, p.kind]), [[0, 1, "backdrop"]]);

    // An error stops at once with the server's words; no parts, or a wrong last reply, isn't taken.
    sent.length = 0;
    failAt = 1;
    await assert.rejects(uploadImage(bytes, null), { message: "That picture is too large." });
    assert.equal(sent.length, 2);
    failAt = -1;
    await assert.rejects(uploadImage(new Uint8Array(0), null), { message: "The server didn't take the image." });
    lastName = "ok";
    await assert.rejects(uploadImage(new Uint8Array(10), null), { message: "The server didn't take the image." });
    assert.deepEqual(notes, []);

    const error = pictureProblem("“a.txt” isn't a picture", "Prop");
    assert.equal(error.message, "“a.txt” isn't a picture");
    assert.deepEqual(notes, [{ noteProblem: { kind: "upload", text: "Prop: “a.txt” isn't a picture" } }]);
  } finally {
    delete connection.request;
    delete connection.send;
  }
});

test("parts, base64 and upload ids", () => {
  assert.deepEqual(uploadParts(0), []);
  assert.deepEqual(uploadParts(32768), [[0, 32768]]);
  assert.deepEqual(uploadParts(32769), [[0, 32768], [32768, 32769]]);
  const bytes = new Uint8Array(100000).map((_, i) => (i * 7) % 256);
  assert.equal(toBase64(bytes), Buffer.from(bytes).toString("base64"));
  assert.match(uploadId(), /^[0-9a-f-]{36}$/);
  // Without randomUUID (outside a secure context): digits from the cryptographic source.
  const digits = uploadId({ getRandomValues: (a) => a.fill(7) });
  assert.match(digits, /^\d+$/);
});
