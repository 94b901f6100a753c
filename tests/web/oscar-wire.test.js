// OSCAR's wire format against byte vectors written out by hand from the protocol, so the
// encoder is checked against the wire and not only against our own decoder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { RATE_CLASSES, RATE_PAIRS, rateReplyBody } from "../peers/oscar-server.js";
import {
  DEFAULT_PORT,
  DEFAULT_TOC_PORT,
  FlapDecoder,
  NINA_HOST,
  Reader,
  UTF8_CAPABILITY,
  VERSIONS,
  WireError,
  Writer,
  decodeCharset,
  decodeSNAC,
  decodeText,
  disconnectReason,
  encodeSNAC,
  escapeHTML,
  flap,
  htmlFromPlain,
  itemOrder,
  loginError,
  md5,
  messageError,
  messageFragments,
  messageText,
  normalize,
  passwordHash,
  plainFromHTML,
  rateClassIDs,
  rateClasses,
  readItem,
  readUserInfo,
  setItemOrder,
  splitAddress,
  tlv,
  tlvString,
  tlvU16,
  tlvU32,
  tlvU8,
  tlvs,
  writeItem,
  writeUserInfo,
} from "/app/oscar";

// "2A 02 00 01" → bytes.
const hex = (text) => Uint8Array.from(text.split(/\s+/).filter(Boolean), (b) => parseInt(b, 16));
const wireError = (message) => (error) =>
  error instanceof WireError && error.message === message;
const ENDED = wireError("message ended early");
const TOO_LONG = wireError("too long to send");

test("fixed values", () => {
  assert.equal(DEFAULT_PORT, 5190);
  assert.equal(DEFAULT_TOC_PORT, 9898);
  assert.match(NINA_HOST, /^[a-z0-9.-]+$/);
  assert.deepEqual(UTF8_CAPABILITY, hex("09 46 13 4E 4C 7F 11 D1 82 22 44 45 53 54 00 00"));
  assert.deepEqual(
    [0x01, 0x13, 0x02, 0x03, 0x04, 0x09, 0x05, 0x17].map((f) => VERSIONS.get(f)),
    [4, 4, 1, 1, 1, 1, undefined, undefined],
  );
});

test("normalize lowers case and drops only U+0020 spaces", () => {
  assert.equal(normalize("Some Body 99"), "somebody99");
  assert.equal(normalize("a\tb\u00a0c"), "a\tb\u00a0c");
});

test("decodeText: strict UTF-8, otherwise Latin-1 byte for byte", () => {
  assert.equal(decodeText(hex("EF BB BF 68 C3 A9")), "hé"); // the byte-order mark is dropped
  assert.equal(decodeText(hex("68 E9")), "h\u00e9");
  // 0x80..0x9F stay the C1 characters of Latin-1 (windows-1252 would make 0x80 a euro sign).
  assert.equal(decodeText(hex("80 93 9F E9")), "\u0080\u0093\u009f\u00e9");
  assert.equal(decodeText(hex("C0 80")), "\u00c0\u0080"); // an overlong form is not UTF-8
  assert.equal(decodeText(hex("ED A0 80")), "\u00ed\u00a0\u0080"); // nor is an encoded surrogate
  assert.equal(decodeText([]), "");
  const big = new Uint8Array(200000).fill(0xe9);
  assert.equal(decodeText(big), "\u00e9".repeat(200000));
});

test("writer: integers, strings and TLVs in network order", () => {
  const w = new Writer()
    .u8(0x1ff)
    .u16(0x12345)
    .u32(0xdeadbeef)
    .string8("hé")
    .string16("ab")
    .tlv({ tag: 0x0102, value: [9] })
    .tlvBlock([tlvU16(1, 0x0109), tlvString(3, "hi")])
    .tlvLBlock([tlvU8(0x4a, 1), tlv(0x4c)]);
  assert.deepEqual(
    w.data,
    hex(`FF 23 45 DE AD BE EF 03 68 C3 A9 00 02 61 62 01 02 00 01 09
         00 02 00 01 00 02 01 09 00 03 00 02 68 69
         00 09 00 4A 00 01 01 00 4C 00 00`),
  );
  assert.deepEqual(tlvU32(0x14, 0x01020304), { tag: 0x14, value: hex("01 02 03 04") });
  assert.ok(Array.isArray(w.bytes));
});

test("writer refuses a length that does not fit its field instead of cutting it", () => {
  assert.equal(new Writer().string8("x".repeat(255)).bytes.length, 256);
  assert.throws(() => new Writer().string8("x".repeat(256)), TOO_LONG);
  assert.throws(() => new Writer().string8("é".repeat(128)), TOO_LONG); // 256 bytes in UTF-8
  assert.equal(new Writer().string16("x".repeat(65535)).bytes.length, 65537);
  assert.throws(() => new Writer().string16("x".repeat(65536)), TOO_LONG);
  assert.throws(() => new Writer().tlv(tlv(1, new Uint8Array(65536))), TOO_LONG);
  assert.throws(() => new Writer().tlvBlock(Array.from({ length: 65536 }, () => tlv(1))), TOO_LONG);
  assert.throws(
    () => new Writer().tlvLBlock([tlv(1, new Uint8Array(40000)), tlv(2, new Uint8Array(40000))]),
    TOO_LONG,
  );
  assert.equal(flap(2, 0, new Uint8Array(65535)).length, 65541);
  assert.throws(() => flap(2, 0, new Uint8Array(65536)), TOO_LONG);
});

test("reader: integers, strings, TLV blocks, and every short read refused", () => {
  const r = new Reader(hex("FF 12 34 DE AD BE EF 02 68 E9 00 01 41 00 07 00 02 AB CD"));
  assert.equal(r.u8(), 0xff);
  assert.equal(r.u16(), 0x1234);
  assert.equal(r.u32(), 0xdeadbeef);
  assert.equal(r.string8(), "h\u00e9");
  assert.equal(r.string16(), "A");
  assert.equal(r.remaining, 6);
  assert.deepEqual(r.tlv(), { tag: 7, value: hex("AB CD") });
  assert.ok(r.atEnd);
  assert.deepEqual(r.rest(), new Uint8Array(0));

  for (const [bytes, read] of [
    ["01", (x) => x.u16()],
    ["01 02 03", (x) => x.u32()],
    ["05 61 62", (x) => x.string8()],
    ["00 01 00 03 41", (x) => x.tlv()],
    ["00 02 00 01 00 00", (x) => x.tlvBlock()],
    ["00 05 00 01 00 00", (x) => x.tlvLBlock()],
    // The block is 4 bytes, its TLV claims 5: the bytes after the block don't count.
    ["00 04 00 01 00 05 41 42 43 44 45", (x) => x.tlvLBlock()],
    ["00 01 00 01", (x) => x.tlvsToEnd()],
    ["01 02", (x) => x.take(-1)],
    ["01 02", (x) => x.take(3)],
  ]) {
    assert.throws(() => read(new Reader(hex(bytes))), ENDED, bytes);
  }
  assert.deepEqual(new Reader(hex("00 05 00 01 00 01 41")).tlvLBlock(), [
    { tag: 1, value: hex("41") },
  ]);
});

test("TLV lookups take the first TLV of a tag and give nothing when too short", () => {
  const list = [tlv(1, hex("00")), tlv(2, hex("01 02 03 04")), tlv(2, hex("FF FF")), tlv(5, hex("68 E9"))];
  assert.equal(tlvs.find(list, 2).value.length, 4);
  assert.deepEqual(tlvs.bytes(list, 5), hex("68 E9"));
  assert.equal(tlvs.string(list, 5), "h\u00e9");
  assert.equal(tlvs.u16(list, 2), 0x0102);
  assert.equal(tlvs.u32(list, 2), 0x01020304);
  assert.equal(tlvs.u16(list, 1), undefined);
  assert.equal(tlvs.u32(list, 5), undefined);
  assert.equal(tlvs.find(list, 9), undefined);
  assert.equal(tlvs.string(list, 9), undefined);
});

test("FLAP frames: writing, and reading whatever way the bytes arrive", () => {
  assert.deepEqual(flap(2, 0x1234, [0xaa, 0xbb]), hex("2A 02 12 34 00 02 AA BB"));
  assert.deepEqual(flap(5, 0x10001, []), hex("2A 05 00 01 00 00"));

  const stream = hex("2A 01 00 07 00 04 00 00 00 01 2A 02 00 08 00 03 41 42 43 2A 05 FF FF 00 00");
  const expected = [
    { channel: 1, sequence: 7, payload: hex("00 00 00 01") },
    { channel: 2, sequence: 8, payload: hex("41 42 43") },
    { channel: 5, sequence: 0xffff, payload: hex("") },
  ];
  // All at once.
  const whole = new FlapDecoder();
  whole.append(stream);
  assert.deepEqual([whole.next(), whole.next(), whole.next(), whole.next()], [...expected, null]);
  // One byte at a time: each frame comes out once its last byte is in, not before.
  const bytewise = new FlapDecoder();
  const got = [];
  for (const b of stream) {
    bytewise.append([b]);
    for (let f = bytewise.next(); f; f = bytewise.next()) got.push(f);
  }
  assert.deepEqual(got, expected);

  // A frame of the largest size split in odd pieces.
  const big = flap(2, 1, Uint8Array.from({ length: 65535 }, (_, i) => i % 251));
  const pieces = new FlapDecoder();
  for (let i = 0; i < big.length; i += 1000) {
    assert.equal(pieces.next(), null);
    pieces.append(big.subarray(i, i + 1000));
  }
  assert.deepEqual(pieces.next().payload, big.subarray(6));
  assert.equal(pieces.next(), null);
});

test("a decoder that reuses its buffer reads every frame as it came, whatever way the bytes arrive", () => {
  // Frames from empty to the largest, in pieces from one byte to more than the buffer holds:
  // unread bytes move to the front (and the buffer grows) many times over.
  const sizes = [0, 1, 100, 1017, 4000, 65535, 3, 30000, 0, 700, 20000, 5];
  const frames = [...sizes, ...sizes, ...sizes, ...sizes].map((n, i) => flap(2, i, Uint8Array.from({ length: n }, (_, j) => (j * 7 + i) % 256)));
  const stream = Uint8Array.from(frames.flatMap((f) => [...f]));
  for (const piece of [1, 7, 500, 1024, 16384, 70000]) {
    const d = new FlapDecoder({ reuse: true });
    const got = [];
    for (let at = 0; at < stream.length; at += piece) {
      d.append(stream.subarray(at, at + piece));
      // Each frame is read before the next append, as the sessions read them.
      for (let f = d.next(); f; f = d.next()) got.push(flap(f.channel, f.sequence, f.payload.slice()));
    }
    assert.deepEqual(got, frames, `pieces of ${piece}`);
  }
});

test("a stream without the FLAP marker fails once a whole header is in, not before", () => {
  const d = new FlapDecoder();
  d.append(hex("48 54 54 50 2F"));
  assert.equal(d.next(), null);
  d.append(hex("31"));
  assert.throws(() => d.next(), wireError("not an OSCAR server"));
});

test("SNACs: header, extra data skipped, short payloads refused", () => {
  assert.deepEqual(
    encodeSNAC({ group: 0x17, sub: 0x06, requestID: 0x01020304, body: hex("00 01 00 03 61 62 63") }),
    hex("00 17 00 06 00 00 01 02 03 04 00 01 00 03 61 62 63"),
  );
  assert.deepEqual(encodeSNAC({ group: 1, sub: 2 }), hex("00 01 00 02 00 00 00 00 00 00"));

  assert.deepEqual(decodeSNAC(hex("00 13 00 06 00 01 80 00 00 2A 00 05")), {
    group: 0x13,
    sub: 0x06,
    flags: 0x0001,
    requestID: 0x8000002a,
    body: hex("00 05"),
  });
  const extra = decodeSNAC(hex("00 01 00 03 80 00 00 00 00 07 00 02 AB CD 00 05 00 04"));
  assert.equal(extra.flags, 0x8000);
  assert.deepEqual(extra.body, hex("00 05 00 04"));
  assert.throws(() => decodeSNAC(hex("00 01 00 03 00 00 00 00 00")), ENDED);
  assert.throws(() => decodeSNAC(hex("00 01 00 03 80 00 00 00 00 07 00 09 AB")), ENDED);
});

test("buddy-list items and their order attribute", () => {
  // Group "Buddies", id 1, class 1 (group), order [3, 4], plus attribute 0x131 = "x".
  const bytes = hex("00 07 42 75 64 64 69 65 73 00 01 00 00 00 01 00 0D 01 31 00 01 78 00 C8 00 04 00 03 00 04");
  const item = readItem(new Reader(bytes));
  assert.equal(item.name, "Buddies");
  assert.deepEqual([item.groupID, item.itemID, item.classID], [1, 0, 1]);
  assert.deepEqual(itemOrder(item), [3, 4]);
  assert.deepEqual(writeItem(new Writer(), item).data, bytes);

  setItemOrder(item, [4, 3, 9]);
  assert.deepEqual(item.attributes.map((a) => a.tag), [0x131, 0xc8]);
  assert.deepEqual(itemOrder(item), [4, 3, 9]);
  setItemOrder(item, []);
  assert.deepEqual(item.attributes[1], { tag: 0xc8, value: new Uint8Array(0) });
  assert.deepEqual(itemOrder({ attributes: [tlv(0xc8, hex("00 01 00"))] }), [1]);
  assert.deepEqual(itemOrder({ name: "x", attributes: [] }), []);
  // Attributes that run past the item's stated length.
  assert.throws(() => readItem(new Reader(hex("00 01 61 00 01 00 02 00 00 00 03 00 C8 00"))), ENDED);
});

test("user info blocks", () => {
  const info = readUserInfo(new Reader(hex("05 61 6C 69 63 65 00 64 00 02 00 01 00 02 00 20 00 04 00 02 00 0A")));
  assert.equal(info.screenName, "alice");
  assert.equal(info.warningLevel, 100);
  assert.equal(tlvs.u16(info.tlvs, 1), 0x20);
  assert.equal(tlvs.u16(info.tlvs, 4), 10);
  assert.deepEqual(writeUserInfo(new Writer(), { screenName: "bob" }).data, hex("03 62 6F 62 00 00 00 00"));
  assert.throws(() => readUserInfo(new Reader(hex("05 61 6C 69 63 65 00 64 00 02 00 01 00 02 00 20"))), ENDED);
});

test("IM text blocks: ASCII, UTF-16 and what reads back", () => {
  assert.deepEqual(messageFragments("hi"), hex("05 01 00 01 01 01 01 00 06 00 00 00 00 68 69"));
  assert.deepEqual(messageFragments(""), hex("05 01 00 01 01 01 01 00 04 00 00 00 00"));
  assert.deepEqual(messageFragments("é"), hex("05 01 00 01 01 01 01 00 06 00 02 00 00 00 E9"));
  assert.deepEqual(
    messageFragments("a😀"),
    hex("05 01 00 01 01 01 01 00 0A 00 02 00 00 00 61 D8 3D DE 00"),
  );
  for (const text of ["hi", "", "é ü", "a😀b", "<HTML>x</HTML>"]) {
    assert.equal(messageText(messageFragments(text)), text);
  }

  const cases = [
    // fragment 5 (capabilities) and an unknown fragment 0x0D are skipped
    ["05 01 00 01 01 0D 01 00 02 AA BB 01 01 00 06 00 00 00 00 6F 6B", "ok"],
    ["01 01 00 06 00 00 00 00 C3 A9", "é"], // charset 0, UTF-8 bytes
    ["01 01 00 05 00 03 00 00 E9", "é"], // charset 3, Latin-1
    ["01 01 00 07 00 02 00 00 00 41 42", "A"], // an odd last byte is dropped
    ["01 01 00 06 00 00 00 00 61 62 01 01 00 05 00 00 00 00 63", "ab"], // the first text wins
  ];
  for (const [bytes, text] of cases) assert.equal(messageText(hex(bytes)), text, bytes);

  assert.throws(() => messageText(hex("05 01 00 01 01")), wireError("an IM with no text"));
  assert.throws(() => messageText(hex("")), wireError("an IM with no text"));
  assert.throws(() => messageText(hex("01 01 00 09 00 00 00 00 68")), ENDED);
  assert.throws(() => messageText(hex("01 01 00 03 00 00 00")), ENDED);
  assert.throws(() => messageText(hex("05 01 00")), ENDED);
  assert.equal(decodeCharset(hex("00 68 D8 3D DE 00"), 2), "h😀");
});

test("an IM text too long for its fragment is refused", () => {
  assert.equal(messageFragments("x".repeat(65531)).length, 5 + 4 + 65535);
  assert.throws(() => messageFragments("x".repeat(65532)), TOO_LONG);
  assert.equal(messageFragments("é".repeat(32765)).length, 5 + 4 + 65534);
  assert.throws(() => messageFragments("é".repeat(32766)), TOO_LONG);
});

test("plain text to AIM's HTML", () => {
  assert.equal(escapeHTML(`a & b < c > d "e" 'f'`), "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'");
  assert.equal(htmlFromPlain("1 < 2\nnext\r\n"), "<HTML><BODY>1 &lt; 2<BR>next\r<BR></BODY></HTML>");
  assert.equal(plainFromHTML(htmlFromPlain("  1 < 2\nx & \"y\"  ")), "1 < 2\nx & \"y\"");
});

test("AIM's HTML to plain text", () => {
  const cases = [
    ["  no markup at all  ", "  no markup at all  "],
    ["<HTML><BODY><FONT COLOR=\"#ff0000\">hi</FONT></BODY></HTML>", "hi"],
    ["&#65;&#x41;&#X41;&#65abc;", "AAAA"],
    ["&AMP;&Lt;&gt;&quot;&apos;a&nbsp;b", "&<>\"'a b"],
    ["&copy; &unknown; & x &#; &#x110000;", "&copy; &unknown; & x &#; &#x110000;"],
    ["&amp.........;", "&amp.........;"], // no ";" among the next nine characters
    ["&toString; &__proto__; &valueOf;", "&toString; &__proto__; &valueOf;"], // not entities
    ["&#128512;", "😀"],
    ["a<br>b<BR/>c<br />d</p>e</DIV>f<p>g", "a\nb\nc\nd\ne\nf" + "g"],
    ["<a href=\"http://x.org/y\">x.org/y</a>", "x.org/y"], // the text ends the target
    ["<A HREF = 'http://x.org'>Site</A>", "Site (http://x.org)"],
    ["see <a href=http://x.org>  </a>!", "see   http://x.org!"],
    ["<a>plain</a> <a href=\"\">empty</a>", "plain empty"],
    ["<a href=\"u\">one</a><a href=\"v\">two</a>", "one (u)two (v)"],
    ["a < b", "a < b"], // no ">" after the "<"
    ["x<y", "x<y"],
    ["<<b>>", ">"],
    ["<notatag attr='1'>t", "t"],
  ];
  for (const [html, text] of cases) assert.equal(plainFromHTML(html), text, html);
});

test("MD5 matches RFC 1321 and an independent implementation", () => {
  const rfc = [
    ["", "d41d8cd98f00b204e9800998ecf8427e"],
    ["a", "0cc175b9c0f1b6a831c399e269772661"],
    ["abc", "900150983cd24fb0d6963f7d28e17f72"],
    ["message digest", "f96b697d7cb7938d525a2f31aaf161d0"],
    ["abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"],
    [
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
      "57edf4a22be3c955ac49da2e2107b67a",
    ],
  ];
  const toHex = (b) => Buffer.from(b).toString("hex");
  for (const [text, digest] of rfc) assert.equal(toHex(md5(new TextEncoder().encode(text))), digest);
  // Every length around the block and padding edges.
  for (let n = 0; n < 200; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff);
    assert.equal(toHex(md5(bytes)), createHash("md5").update(bytes).digest("hex"), `length ${n}`);
  }
});

test("the sign-on hash is MD5(key, MD5(password), the client string) over raw key bytes", () => {
  const reference = (keyBytes, password) =>
    createHash("md5")
      .update(keyBytes)
      .update(createHash("md5").update(password, "utf8").digest())
      .update("AOL Instant Messenger (SM)")
      .digest();
  const asciiKey = Buffer.from("3141592653", "latin1");
  assert.deepEqual(Buffer.from(passwordHash("pässword", asciiKey)), reference(asciiKey, "pässword"));
  assert.deepEqual(Buffer.from(passwordHash("pässword", "3141592653")), reference(asciiKey, "pässword"));
  // A key that is not UTF-8: hashed as the bytes the server sent. Decoding it to text and
  // encoding that again would hash other bytes (C3 A9 for E9) and the sign-on would fail.
  const rawKey = hex("E9 FF 00 80 41");
  assert.deepEqual(Buffer.from(passwordHash("pw", rawKey)), reference(rawKey, "pw"));
  assert.notDeepEqual(
    Buffer.from(passwordHash("pw", decodeText(rawKey))),
    reference(rawKey, "pw"),
  );
  assert.equal(passwordHash("pw", rawKey).length, 16);
});

test("server codes to texts", () => {
  const login = {
    "That screen name or password isn't right.": [0x01, 0x04, 0x05, 0x08],
    "That account is suspended.": [0x11, 0x22],
    "That account isn't active.": [0x07, 0x09],
    "You've connected too often. Wait a few minutes and try again.": [0x18, 0x1d],
    "That account has been warned too much to sign on right now.": [0x19],
    "The server says this client is too old.": [0x1c],
    "The server wouldn't let you sign on (error 32).": [0x20],
  };
  for (const [text, codes] of Object.entries(login)) {
    for (const code of codes) assert.equal(loginError(code), text);
  }
  assert.equal(disconnectReason(1), "You signed on from somewhere else.");
  assert.equal(disconnectReason(2), "The server signed you off (code 2).");
  const message = {
    "They're not signed on.": [0x04],
    "You're sending too fast. Slow down.": [0x02, 0x03],
    "They're not accepting messages.": [0x09, 0x0a],
    "The server couldn't read that message.": [0x0e],
    "You've blocked them.": [0x10],
    "Your warning level is too high to send that.": [0x11],
    "Their warning level is too high to receive it.": [0x12],
    "They're unavailable right now.": [0x13],
    "The server refused it (error 26).": [0x1a],
  };
  for (const [text, codes] of Object.entries(message)) {
    for (const code of codes) assert.equal(messageError(code), text);
  }
});

test("host:port addresses", () => {
  const cases = [
    ["[::1]:5191", { host: "::1", port: 5191 }],
    ["[::1]", { host: "::1", port: 5190 }],
    ["::1", { host: "::1", port: 5190 }],
    ["bos.example:5191", { host: "bos.example", port: 5191 }],
    ["bos.example:", { host: "bos.example:", port: 5190 }],
    ["bos.example:x1", { host: "bos.example:x1", port: 5190 }],
    ["bos.example", { host: "bos.example", port: 5190 }],
    ["127.0.0.1:99999", { host: "127.0.0.1", port: 99999 }], // the bridge refuses the range
  ];
  for (const [address, expected] of cases) assert.deepEqual(splitAddress(address, 5190), expected);
});

// A rate-limits reply: the count, entries of `size` bytes (id first), then a group per class.
function rateReply(ids, size, { groupIDs = ids, trailing = [] } = {}) {
  const w = new Writer().u16(ids.length);
  for (const id of ids) w.u16(id).raw(new Uint8Array(size - 2).fill(0x11));
  for (const id of groupIDs) w.u16(id).u16(2).u32(0x00010002).u32(0x00030004);
  return w.raw(trailing).data;
}

test("rate classes in either entry size, with fallbacks", () => {
  assert.deepEqual(rateClassIDs(rateReply([1, 2, 3, 4, 5], 39)), [1, 2, 3, 4, 5]);
  assert.deepEqual(rateClassIDs(rateReply([7, 3, 9], 34)), [7, 3, 9]);
  assert.deepEqual(rateClassIDs(rateReply([7, 3, 9], 39, { trailing: [0] })), [1, 2, 3]);
  assert.deepEqual(rateClassIDs(rateReply([7, 3, 9], 39, { groupIDs: [7, 3, 8] })), [1, 2, 3]);
  assert.deepEqual(rateClassIDs(rateReply([10, 20, 30, 40, 50], 39).subarray(0, 100)), [1, 2, 3, 4, 5]);
  assert.deepEqual(rateClassIDs(hex("00 00")), []);
  assert.deepEqual(rateClassIDs(hex("00 00 01")), [1]);
  assert.throws(() => rateClassIDs(hex("00")), ENDED);
});

// The reply as servers send it: 5 classes of 35-byte entries (levels, last time, state byte)
// and 220 pairs, 1,077 bytes; written by the fake server's own encoder. The older sizes, and
// an entry size nobody names, read the same way.
test("the rate-limits reply in 35-byte entries gives every level and pair; other entry sizes too", () => {
  const real = rateReplyBody();
  assert.equal(real.length, 1077);
  assert.equal(RATE_PAIRS.size, 220);
  for (const size of [35, 34, 39, 41]) {
    const body = rateReplyBody(RATE_CLASSES, RATE_PAIRS, size);
    assert.deepEqual(rateClassIDs(body), [1, 2, 3, 4, 5], `size ${size}`);
    const read = rateClasses(body);
    assert.deepEqual(read.classes, RATE_CLASSES, `size ${size}`);
    assert.deepEqual(read.pairs, RATE_PAIRS, `size ${size}`);
  }
  const { classes, pairs } = rateClasses(real);
  assert.deepEqual(classes[2], { id: 3, window: 20, clear: 5100, alert: 5000, limit: 4000, disconnect: 3000, current: 6000, max: 6000 });
  assert.equal(pairs.get(0x00040006), 3, "IMs");
  assert.equal(pairs.get(0x00020005), 3, "away messages and Get Info");
  assert.equal(pairs.get(0x00130008), 1, "buddy-list adds");
  assert.equal(rateClasses(real.subarray(0, real.length - 1)), null);
});
