// Bytes as base64 for the desktop host's bridge, on an engine without its own base64 methods
// (the page's engine has them; the desktop tests cover that path).
import { test } from "node:test";
import assert from "node:assert/strict";
import { base64FromBytes, base64Into, bytesFromBase64 } from "/app/base64";

test("bytes and base64 text both ways, at every padding and over many reads' worth", () => {
  const cases = [
    [[], ""],
    [[0], "AA=="],
    [[0xff, 0xfe], "//4="],
    [[0x61, 0x62, 0x63], "YWJj"],
    [[0xfb, 0xff, 0xbf, 0x00], "+/+/AA=="],
  ];
  for (const [bytes, text] of cases) {
    assert.equal(base64FromBytes(Uint8Array.from(bytes)), text);
    assert.equal(base64FromBytes(bytes), text, "a list of byte values");
    assert.deepEqual(bytesFromBase64(text), Uint8Array.from(bytes));
  }
  // Longer than the chunk the encoder builds its text in, with every byte value.
  const big = Uint8Array.from({ length: 40000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
  for (const length of [big.length, big.length - 1, big.length - 2]) {
    const part = big.subarray(0, length);
    assert.equal(base64FromBytes(part), Buffer.from(part).toString("base64"));
    assert.deepEqual(bytesFromBase64(Buffer.from(part).toString("base64")), part);
  }
  assert.deepEqual(bytesFromBase64(undefined), new Uint8Array(0), "no data member reads as no bytes");
});

test("base64 text decoded a slice at a time into one buffer gives the bytes; text that is not base64 throws", () => {
  const big = Uint8Array.from({ length: 40000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
  const out = new Uint8Array(3000);
  for (const length of [big.length, big.length - 1, big.length - 2, 0, 1]) {
    const text = Buffer.from(big.subarray(0, length)).toString("base64");
    const got = [];
    for (let at = 0; at < text.length; at += 4000) {
      const n = base64Into(text, at, Math.min(text.length, at + 4000), out);
      got.push(...out.subarray(0, n));
    }
    assert.deepEqual(Uint8Array.from(got), big.subarray(0, length), `${length} bytes`);
  }
  for (const bad of ["A", "AB=", "A*==", "AB=C", "AA==AA==", "YW.j", "YWJ\u0100"]) {
    assert.throws(() => base64Into(bad, 0, bad.length, out), /not base64/, JSON.stringify(bad));
  }
});
