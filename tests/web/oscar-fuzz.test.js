// The wire decoders fed random and mutated input: they return or raise their own WireError,
// nothing else, and finish. Seeded, so a failure names the case that reproduces it.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  FlapDecoder,
  Reader,
  WireError,
  Writer,
  decodeSNAC,
  decodeText,
  encodeSNAC,
  flap,
  messageFragments,
  messageText,
  plainFromHTML,
  rateClassIDs,
  readItem,
  readUserInfo,
  tlv,
  tlvString,
  tlvU16,
  writeItem,
  writeUserInfo,
} from "/app/oscar";
import { random } from "./seeded-random.js";

const SEED = Number(process.env.FUZZ_SEED ?? 20261212);
const ROUNDS = Number(process.env.FUZZ_ROUNDS ?? 4000);

function samples() {
  const item = writeItem(new Writer(), {
    name: "Buddies",
    groupID: 1,
    itemID: 0,
    classID: 1,
    attributes: [tlv(0xc8, [0, 3, 0, 4]), tlvString(0x131, "x")],
  }).data;
  const user = writeUserInfo(new Writer(), {
    screenName: "alice",
    warningLevel: 100,
    tlvs: [tlvU16(1, 0x20), tlv(0x1d, [0, 1, 1, 16, ...new Array(16).fill(7)])],
  }).data;
  const rates = new Writer().u16(2);
  for (const id of [1, 2]) rates.u16(id).raw(new Uint8Array(37));
  for (const id of [1, 2]) rates.u16(id).u16(1).u32(0x00010002);
  const im = messageFragments("héllo 😀");
  const snac = encodeSNAC({ group: 4, sub: 7, flags: 0x8000, requestID: 9, body: [0, 2, 0xab, 0xcd, ...im] });
  return [item, user, rates.data, im, snac, flap(2, 1, snac), flap(1, 2, [0, 0, 0, 1])];
}

function mutate(rand, base) {
  const bytes = Array.from(base);
  const edits = 1 + Math.floor(rand() * 4);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(rand() * (bytes.length + 1));
    switch (Math.floor(rand() * 6)) {
      case 0: // flip a bit
        if (bytes.length) bytes[at % bytes.length] ^= 1 << Math.floor(rand() * 8);
        break;
      case 1: // cut the end off
        bytes.length = at;
        break;
      case 2: // insert a byte
        bytes.splice(at, 0, Math.floor(rand() * 256));
        break;
      case 3: // drop a byte
        bytes.splice(at, 1);
        break;
      case 4: // an extreme value, often a length field
        if (bytes.length) bytes[at % bytes.length] = rand() < 0.5 ? 0xff : 0x00;
        break;
      default: // a duplicated run
        bytes.splice(at, 0, ...bytes.slice(at, at + Math.floor(rand() * 16)));
    }
  }
  return Uint8Array.from(bytes);
}

function randomBytes(rand, max) {
  return Uint8Array.from({ length: Math.floor(rand() * max) }, () => Math.floor(rand() * 256));
}

// Runs one decoder; anything but success or a WireError fails the test with the case.
function decode(name, input, fn) {
  try {
    fn(input);
  } catch (error) {
    if (!(error instanceof WireError)) {
      assert.fail(`${name} threw ${error?.stack ?? error} for ${Buffer.from(input).toString("hex")}`);
    }
  }
}

const DECODERS = {
  readItem: (b) => readItem(new Reader(b)),
  readUserInfo: (b) => readUserInfo(new Reader(b)),
  rateClassIDs: (b) => rateClassIDs(b),
  messageText: (b) => messageText(b),
  decodeSNAC: (b) => decodeSNAC(b),
  tlvBlocks: (b) => {
    new Reader(b).tlvBlock();
    new Reader(b).tlvLBlock();
    new Reader(b).tlvsToEnd();
  },
  decodeText: (b) => decodeText(b),
};

test("decoders given random and mutated bytes raise only WireError", { timeout: 120000 }, () => {
  const rand = random(SEED);
  const bases = samples();
  for (let round = 0; round < ROUNDS; round++) {
    const input = rand() < 0.3 ? randomBytes(rand, 96) : mutate(rand, bases[round % bases.length]);
    for (const [name, fn] of Object.entries(DECODERS)) decode(name, input, fn);
  }
});

test("the FLAP decoder given mutated streams in random pieces never stalls or breaks", { timeout: 120000 }, () => {
  const rand = random(SEED + 1);
  const bases = samples();
  for (let round = 0; round < ROUNDS / 4; round++) {
    const frames = [];
    for (let i = 0; i < 1 + rand() * 5; i++) frames.push(...flap(2, i, bases[Math.floor(rand() * bases.length)]));
    const stream = rand() < 0.5 ? mutate(rand, frames) : Uint8Array.from(frames);
    const decoder = new FlapDecoder();
    let offset = 0;
    let taken = 0;
    try {
      while (offset < stream.length) {
        const n = 1 + Math.floor(rand() * 40);
        decoder.append(stream.subarray(offset, offset + n));
        offset += n;
        for (let f = decoder.next(); f; f = decoder.next()) {
          taken += 6 + f.payload.length;
          decode("decodeSNAC", f.payload, (p) => decodeSNAC(p));
        }
      }
      // Whatever is left is less than one whole frame.
      assert.ok(stream.length - taken < 6 + 0xffff);
    } catch (error) {
      if (!(error instanceof WireError)) throw error;
    }
  }
});

test("HTML to plain text given tag soup always returns text", { timeout: 120000 }, () => {
  const rand = random(SEED + 2);
  const atoms = ["<", ">", "&", ";", "#", "x", "a", " ", "/", "=", '"', "'", "href", "br", "p", "div", "amp", "65", "é", "\n"];
  for (let round = 0; round < ROUNDS; round++) {
    let html = "";
    const n = Math.floor(rand() * 60);
    for (let i = 0; i < n; i++) html += atoms[Math.floor(rand() * atoms.length)];
    const text = plainFromHTML(html);
    assert.equal(typeof text, "string");
  }
});
