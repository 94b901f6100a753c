// AIM's OSCAR protocol below the level of a session: bytes, frames, messages, texts.
// Every function here takes and returns bytes, records or text; nothing touches the network.
import { AimSession, MAX_REMEMBERED, blank, ev, keptIdleSince } from "./aim-session";

// ---------------------------------------------------------------------------------------------
// Fixed values

export const NINA_HOST = "login.nina.chat";
export const DEFAULT_PORT = 5190;
export const DEFAULT_TOC_PORT = 9898;

// The SNAC family versions this client speaks; a family not in the map has none.
export const VERSIONS = new Map([
  [0x01, 4],
  [0x13, 4],
  [0x02, 1],
  [0x03, 1],
  [0x04, 1],
  [0x09, 1],
]);

// {0946134E-4C7F-11D1-8222-444553540000}: the published UTF-8 messaging capability.
export const UTF8_CAPABILITY = Uint8Array.of(
  0x09, 0x46, 0x13, 0x4e, 0x4c, 0x7f, 0x11, 0xd1, 0x82, 0x22, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00,
);

// ---------------------------------------------------------------------------------------------
// Errors

export class WireError extends Error {
  constructor(message) {
    super(message);
    this.name = "WireError";
  }
}

const ENDED_EARLY = "message ended early";
const NOT_OSCAR = "not an OSCAR server";
const NO_TEXT = "an IM with no text";
// A count or length that does not fit its field is refused: cutting it would send a
// different message than the one asked for (or a broken character).
const TOO_LONG = "too long to send";

function fits(n, max) {
  if (n > max) throw new WireError(TOO_LONG);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Text and bytes

const EMPTY = new Uint8Array(0);
const encoder = new TextEncoder();
// Strict UTF-8; a leading byte-order mark is dropped (ignoreBOM is false).
const utf8Decoder = new TextDecoder("utf-8", { fatal: true });

function asBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes == null) return EMPTY;
  return Uint8Array.from(bytes);
}

function utf8(text) {
  const s = String(text ?? "");
  // Short ASCII (screen names) is written here: the encoder's own cost per call is many times
  // that of such a string.
  if (s.length <= 64) {
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x80) return encoder.encode(s);
      out[i] = c;
    }
    return out;
  }
  return encoder.encode(s);
}

// A string from a list of character codes, built in slices so that neither the argument limit
// of fromCharCode nor repeated concatenation gets in the way.
function fromCodes(codes) {
  const CHUNK = 8192;
  if (codes.length <= CHUNK) return String.fromCharCode.apply(null, codes);
  const parts = [];
  for (let i = 0; i < codes.length; i += CHUNK) {
    parts.push(String.fromCharCode.apply(null, codes.subarray(i, i + CHUNK)));
  }
  return parts.join("");
}

// Latin-1 byte for byte. (The web's "latin1" decoder is really windows-1252, which would turn
// 0x80..0x9F into other characters.)
function latin1(bytes) {
  return fromCodes(bytes);
}

export function normalize(name) {
  const lower = String(name).toLowerCase();
  return lower.includes(" ") ? lower.replaceAll(" ", "") : lower;
}

export function decodeText(bytes) {
  const data = asBytes(bytes);
  return textAt(data, 0, data.length);
}

// decodeText of bytes start to end of data, read where they lie.
export function decodeTextAt(data, start, end) {
  return textAt(data, start, end);
}

// decodeText of bytes start to end, read in place. Short ASCII is read here: the platform
// decoder's own cost per call is several times that of a string of a few characters.
function textAt(data, start, end) {
  if (end - start <= SHORT_ASCII) {
    let i = start;
    while (i < end && data[i] < 0x80) i++;
    if (i === end) return asciiAt(data, start, end);
  }
  const view = start === 0 && end === data.length ? data : shortView(data, start, end) ?? data.subarray(start, end);
  try {
    return utf8Decoder.decode(view);
  } catch {
    return latin1(view);
  }
}

// Texts up to this long are decoded from a copy in one buffer, through a view of it kept for
// each length: a view made for each text costs more than the text.
const SHORT_TEXT = 256;
let shortBuffer = null;
let shortViews = null;

function shortView(data, start, end) {
  const n = end - start;
  if (n > SHORT_TEXT) return null;
  if (shortBuffer === null) {
    shortBuffer = new Uint8Array(SHORT_TEXT);
    shortViews = Array.from({ length: SHORT_TEXT + 1 }, (_, i) => shortBuffer.subarray(0, i));
  }
  for (let i = 0; i < n; i++) shortBuffer[i] = data[start + i];
  return shortViews[n];
}

// Up to this many ASCII bytes (most screen names) are read with one fromCharCode call; longer
// texts go to the platform decoder, whose cost per call is flat where a string built in pieces
// costs a string and a join per piece.
const SHORT_ASCII = 16;

// The text of ASCII bytes start to end: one string made, whatever the length.
function asciiAt(d, s, end) {
  switch (end - s) {
    case 0:
      return "";
    case 1:
      return String.fromCharCode(d[s]);
    case 2:
      return String.fromCharCode(d[s], d[s + 1]);
    case 3:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2]);
    case 4:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3]);
    case 5:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4]);
    case 6:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5]);
    case 7:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6]);
    case 8:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7]);
    case 9:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8]);
    case 10:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9]);
    case 11:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10]);
    case 12:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10], d[s + 11]);
    case 13:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10], d[s + 11], d[s + 12]);
    case 14:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10], d[s + 11], d[s + 12], d[s + 13]);
    case 15:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10], d[s + 11], d[s + 12], d[s + 13], d[s + 14]);
    case 16:
      return String.fromCharCode(d[s], d[s + 1], d[s + 2], d[s + 3], d[s + 4], d[s + 5], d[s + 6], d[s + 7], d[s + 8], d[s + 9], d[s + 10], d[s + 11], d[s + 12], d[s + 13], d[s + 14], d[s + 15]);
    default:
      // ASCII is UTF-8 as it stands.
      return utf8Decoder.decode(shortView(d, s, end) ?? d.subarray(s, end));
  }
}

// For the session written on top of this layer (cookies, ids): private to the module.
function randomBytes(n) {
  const out = new Uint8Array(n);
  crypto.getRandomValues(out);
  return out;
}

function hex(bytes) {
  const out = [];
  for (const b of asBytes(bytes)) out.push(b.toString(16).padStart(2, "0"));
  return out.join("");
}

// ---------------------------------------------------------------------------------------------
// Writer and reader

export class Writer {
  constructor() {
    this.bytes = [];
  }

  get data() {
    return new Uint8Array(this.bytes);
  }

  u8(v) {
    this.bytes.push(v & 0xff);
    return this;
  }

  u16(v) {
    this.bytes.push((v >>> 8) & 0xff, v & 0xff);
    return this;
  }

  u32(v) {
    this.bytes.push((v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff);
    return this;
  }

  raw(bytes) {
    const out = this.bytes;
    const data = asBytes(bytes);
    for (let i = 0; i < data.length; i++) out.push(data[i]);
    return this;
  }

  string8(text) {
    const bytes = utf8(text);
    return this.u8(fits(bytes.length, 0xff)).raw(bytes);
  }

  string16(text) {
    const bytes = utf8(text);
    return this.u16(fits(bytes.length, 0xffff)).raw(bytes);
  }

  tlv({ tag, value }) {
    const bytes = asBytes(value);
    return this.u16(tag).u16(fits(bytes.length, 0xffff)).raw(bytes);
  }

  tlvs(list) {
    for (const t of list) this.tlv(t);
    return this;
  }

  tlvBlock(list) {
    return this.u16(fits(list.length, 0xffff)).tlvs(list);
  }

  tlvLBlock(list) {
    const inner = new Writer().tlvs(list).bytes;
    return this.u16(fits(inner.length, 0xffff)).raw(inner);
  }
}

// Reads a slice of bytes: the whole of them, or `start` to `end` of them in place (the session
// reads each frame where it lies in the receive buffer, without a view of its own).
export class Reader {
  constructor(bytes, start = 0, end = undefined) {
    this.data = asBytes(bytes);
    this.offset = start;
    this.end = end === undefined ? this.data.length : end;
  }

  get remaining() {
    return this.end - this.offset;
  }

  get atEnd() {
    return this.offset >= this.end;
  }

  take(n) {
    const at = this.skip(n);
    // A view, not a copy: readers only read, and a copy per field would dominate the cost.
    return this.data.subarray(at, at + n);
  }

  // Passes over n bytes and returns where they start.
  skip(n) {
    if (!Number.isInteger(n) || n < 0 || n > this.end - this.offset) throw new WireError(ENDED_EARLY);
    const at = this.offset;
    this.offset = at + n;
    return at;
  }

  // The numbers are read in place: a view per field would cost more than the reading.
  #need(n) {
    if (this.end - this.offset < n) throw new WireError(ENDED_EARLY);
    const at = this.offset;
    this.offset = at + n;
    return at;
  }

  u8() {
    return this.data[this.#need(1)];
  }

  u16() {
    const at = this.#need(2);
    return (this.data[at] << 8) | this.data[at + 1];
  }

  u32() {
    const at = this.#need(4);
    const d = this.data;
    return ((d[at] << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3]) >>> 0;
  }

  rest() {
    return this.take(this.remaining);
  }

  string8() {
    const n = this.u8();
    const at = this.skip(n);
    return nameOrTextAt(this.data, at, at + n);
  }

  string16() {
    const n = this.u16();
    const at = this.skip(n);
    return nameOrTextAt(this.data, at, at + n);
  }

  tlv() {
    const tag = this.u16();
    const value = this.take(this.u16());
    return { tag, value };
  }

  tlvsToEnd() {
    const list = [];
    while (!this.atEnd) list.push(this.tlv());
    return list;
  }

  tlvBlock() {
    const count = this.u16();
    const list = [];
    for (let i = 0; i < count; i++) list.push(this.tlv());
    return list;
  }

  tlvLBlock() {
    const n = this.u16();
    const at = this.skip(n);
    return n === 0 ? [] : new Reader(this.data, at, at + n).tlvsToEnd();
  }
}

// ---------------------------------------------------------------------------------------------
// TLVs

export function tlv(tag, value) {
  return { tag, value: value === undefined ? EMPTY : asBytes(value) };
}

export function tlvString(tag, text) {
  return { tag, value: utf8(text) };
}

export function tlvU8(tag, v) {
  return { tag, value: Uint8Array.of(v & 0xff) };
}

export function tlvU16(tag, v) {
  return { tag, value: new Writer().u16(v).data };
}

export function tlvU32(tag, v) {
  return { tag, value: new Writer().u32(v).data };
}

function find(list, tag) {
  return list.find((t) => t.tag === tag);
}

export const tlvs = {
  find,
  bytes(list, tag) {
    return find(list, tag)?.value;
  },
  string(list, tag) {
    const t = find(list, tag);
    return t === undefined ? undefined : decodeText(t.value);
  },
  u16(list, tag) {
    const v = find(list, tag)?.value;
    return v !== undefined && v.length >= 2 ? (v[0] << 8) | v[1] : undefined;
  },
  u32(list, tag) {
    const v = find(list, tag)?.value;
    return v !== undefined && v.length >= 4
      ? ((v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3]) >>> 0
      : undefined;
  },
};

// ---------------------------------------------------------------------------------------------
// FLAP frames

export function flap(channel, sequence, payload) {
  const bytes = asBytes(payload);
  fits(bytes.length, 0xffff);
  const out = new Uint8Array(6 + bytes.length);
  out[0] = 0x2a;
  out[1] = channel & 0xff;
  out[2] = (sequence >>> 8) & 0xff;
  out[3] = sequence & 0xff;
  out[4] = bytes.length >>> 8;
  out[5] = bytes.length & 0xff;
  out.set(bytes, 6);
  return out;
}

// Collects received bytes and cuts whole frames off the front. The buffer grows by doubling and
// is compacted only when it has to grow, so a stream costs time in proportion to its length
// however it is split into pieces. Frames handed out stay as they are: a full buffer is left
// behind, not written again. A reader that is done with each frame before the next append (a
// session reading frames where they lie) asks for reuse: unread bytes then move to the front
// of the same buffer while they fill at most half of it with what comes in, so a long stream
// keeps one buffer instead of taking fresh memory every few reads.
export class FlapDecoder {
  constructor({ reuse = false } = {}) {
    this.buffer = new Uint8Array(1024);
    this.start = 0;
    this.end = 0;
    this.reuse = reuse;
  }

  append(bytes) {
    const data = asBytes(bytes);
    if (this.reuse && this.end + data.length > this.buffer.length) {
      const used = this.end - this.start;
      if (used + data.length <= this.buffer.length >>> 1) {
        this.buffer.copyWithin(0, this.start, this.end);
        this.start = 0;
        this.end = used;
      }
    }
    if (this.end + data.length > this.buffer.length) {
      // Move the unread bytes to the front of a new buffer at least twice what they need, so
      // every byte is copied a bounded number of times. The old buffer is never written again:
      // frames handed out are views of it.
      const used = this.end - this.start;
      // 64 KiB for a stream under way, so a few reads share a buffer; larger buffers come from
      // fresh pages of the system, which cost more to fill than the copy itself.
      let size = used + data.length <= 512 ? 1024 : 64 * 1024;
      while (size < 2 * (used + data.length)) size *= 2;
      const grown = new Uint8Array(size);
      grown.set(this.buffer.subarray(this.start, this.end));
      this.buffer = grown;
      this.start = 0;
      this.end = used;
    }
    this.buffer.set(data, this.end);
    this.end += data.length;
  }

  next() {
    const at = this.nextAt();
    if (at < 0) return null;
    const b = this.buffer;
    return {
      channel: b[at + 1],
      sequence: (b[at + 2] << 8) | b[at + 3],
      payload: b.subarray(at + 6, at + 6 + ((b[at + 4] << 8) | b[at + 5])),
    };
  }

  // Where the next whole frame starts in `buffer` (its payload follows its 6-byte header), or
  // -1 when none has come in whole yet. For a reader that takes the frame where it lies.
  nextAt() {
    const b = this.buffer;
    const s = this.start;
    if (this.end - s < 6) return -1;
    if (b[s] !== 0x2a) throw new WireError(NOT_OSCAR);
    const length = (b[s + 4] << 8) | b[s + 5];
    if (this.end - s < 6 + length) return -1;
    this.start = s + 6 + length;
    return s;
  }
}

// ---------------------------------------------------------------------------------------------
// SNACs

export function encodeSNAC({ group, sub, flags = 0, requestID = 0, body = EMPTY }) {
  const data = asBytes(body);
  const out = new Uint8Array(10 + data.length);
  out[0] = group >>> 8;
  out[1] = group;
  out[2] = sub >>> 8;
  out[3] = sub;
  out[4] = flags >>> 8;
  out[5] = flags;
  out[6] = requestID >>> 24;
  out[7] = requestID >>> 16;
  out[8] = requestID >>> 8;
  out[9] = requestID;
  out.set(data, 10);
  return out;
}

export function decodeSNAC(payload) {
  const r = new Reader(payload);
  if (r.remaining < 10) throw new WireError(ENDED_EARLY);
  const group = r.u16();
  const sub = r.u16();
  const flags = r.u16();
  const requestID = r.u32();
  if (flags & 0x8000) r.take(r.u16());
  return { group, sub, flags, requestID, body: r.rest() };
}

// ---------------------------------------------------------------------------------------------
// Buddy-list items and user info

// The attributes of an item that has none: one list for all (nothing changes an item's list in
// place; an edit gives the item a new one), so a long buddy list costs no array per buddy.
const NO_ATTRIBUTES = Object.freeze([]);

function copiedTLV(t) {
  return { tag: t.tag, value: t.value.slice() };
}

// An item's attributes at start to end of d. The values are copies: an item is kept for as long
// as the list, and a view would keep (or, for a receive buffer that is written again, lose) the
// bytes it lies in.
function attributesAt(d, start, end) {
  return new Reader(d, start, end).tlvsToEnd().map(copiedTLV);
}

export function readItem(reader) {
  const list = [];
  readItems(reader, 1, list);
  return list[0];
}

// Reads count items into list, from the bytes where they lie: a sign-on reads thousands, and a
// reader's call per field costs more than the field until the code is compiled.
function readItems(reader, count, list) {
  const d = reader.data;
  const end = reader.end;
  let at = reader.offset;
  for (let i = 0; i < count; i++) {
    if (end - at < 2) throw new WireError(ENDED_EARLY);
    const n = (d[at] << 8) | d[at + 1];
    at += 2;
    // The name, then group id, item id, class id and the attributes' length.
    if (end - at < n + 8) throw new WireError(ENDED_EARLY);
    const name = nameOrTextAt(d, at, at + n);
    at += n;
    const groupID = (d[at] << 8) | d[at + 1];
    const itemID = (d[at + 2] << 8) | d[at + 3];
    const classID = (d[at + 4] << 8) | d[at + 5];
    const length = (d[at + 6] << 8) | d[at + 7];
    at += 8;
    if (end - at < length) throw new WireError(ENDED_EARLY);
    const attributes = length === 0 ? NO_ATTRIBUTES : attributesAt(d, at, at + length);
    at += length;
    reader.offset = at;
    list.push({ name, groupID, itemID, classID, attributes });
  }
}

export function writeItem(writer, item) {
  return writer
    .string16(item.name)
    .u16(item.groupID)
    .u16(item.itemID)
    .u16(item.classID)
    .tlvLBlock(item.attributes ?? []);
}

const ORDER = 0xc8;

export function itemOrder(item) {
  const v = find(item.attributes ?? [], ORDER)?.value;
  const ids = [];
  if (v === undefined) return ids;
  for (let i = 0; i + 1 < v.length; i += 2) ids.push((v[i] << 8) | v[i + 1]);
  return ids;
}

export function setItemOrder(item, ids) {
  const value = new Writer();
  for (const id of ids) value.u16(id);
  item.attributes = [
    ...(item.attributes ?? []).filter((t) => t.tag !== ORDER),
    { tag: ORDER, value: value.data },
  ];
  return item;
}

export function readUserInfo(reader) {
  const screenName = reader.string8();
  const warningLevel = reader.u16();
  const list = reader.tlvBlock();
  return { screenName, warningLevel, tlvs: list };
}

export function writeUserInfo(writer, info) {
  return writer
    .string8(info.screenName)
    .u16(info.warningLevel ?? 0)
    .tlvBlock(info.tlvs ?? []);
}

// ---------------------------------------------------------------------------------------------
// IM text blocks

const CAPABILITIES_FRAGMENT = [0x05, 0x01, 0x00, 0x01, 0x01];

export function messageFragments(text) {
  const s = String(text);
  const content = new Writer();
  if (/^[\x00-\x7f]*$/.test(s)) {
    content.u16(0).u16(0);
    for (let i = 0; i < s.length; i++) content.bytes.push(s.charCodeAt(i));
  } else {
    content.u16(2).u16(0);
    for (let i = 0; i < s.length; i++) content.u16(s.charCodeAt(i));
  }
  const w = new Writer().raw(CAPABILITIES_FRAGMENT).u8(1).u8(1);
  return w.u16(fits(content.bytes.length, 0xffff)).raw(content.bytes).data;
}

export function messageText(bytes) {
  const data = asBytes(bytes);
  return messageTextAt(data, 0, data.length);
}

// messageText of bytes start to end of data, read in place: fragments of id (1), version (1),
// length (2) and content; the text's content starts with its charset (2) and subset (2).
function messageTextAt(data, start, end) {
  let at = start;
  while (at < end) {
    if (end - at < 4) throw new WireError(ENDED_EARLY);
    const id = data[at];
    const length = (data[at + 2] << 8) | data[at + 3];
    at += 4;
    if (end - at < length) throw new WireError(ENDED_EARLY);
    if (id === 1) {
      if (length < 4) throw new WireError(ENDED_EARLY);
      return charsetTextAt(data, at + 4, at + length, (data[at] << 8) | data[at + 1]);
    }
    at += length;
  }
  throw new WireError(NO_TEXT);
}

export function decodeCharset(bytes, charset) {
  const data = asBytes(bytes);
  return charsetTextAt(data, 0, data.length, charset);
}

function charsetTextAt(data, start, end, charset) {
  if (charset !== 2) return textAt(data, start, end);
  const units = new Uint16Array((end - start) >>> 1);
  for (let i = 0; i < units.length; i++) units[i] = (data[start + 2 * i] << 8) | data[start + 2 * i + 1];
  return fromCodes(units);
}

// ---------------------------------------------------------------------------------------------
// Plain text and AIM's HTML

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" };

export function escapeHTML(text) {
  return String(text).replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

export function htmlFromPlain(text) {
  return "<HTML><BODY>" + escapeHTML(text).replaceAll("\n", "<BR>") + "</BODY></HTML>";
}

const NAMED_ENTITIES = new Map([
  ["amp", "&"],
  ["lt", "<"],
  ["gt", ">"],
  ["quot", '"'],
  ["apos", "'"],
  ["nbsp", " "],
]);
// What a regular expression's \s matches: white space and line ends.
function isSpace(c) {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return (
    c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
    c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

// The tags the plain text cares about, told apart without a string per tag.
const OTHER_TAG = 0;
const BR = 1;
const P = 2;
const DIV = 3;
const A = 4;

// The kind of the tag at start to end of text (its trimmed inside): its name is its first word,
// as splitting it at white space and slashes gives, in any case. (No character outside ASCII
// lowercases to a letter of these names.)
function tagKindAt(text, start, end) {
  let a = start;
  while (a < end && (text.charCodeAt(a) === 0x2f || isSpace(text.charCodeAt(a)))) a++;
  let z = a;
  while (z < end && text.charCodeAt(z) !== 0x2f && !isSpace(text.charCodeAt(z))) z++;
  const c0 = text.charCodeAt(a) | 0x20;
  switch (z - a) {
    case 1:
      return c0 === 0x61 ? A : c0 === 0x70 ? P : OTHER_TAG;
    case 2:
      return c0 === 0x62 && (text.charCodeAt(a + 1) | 0x20) === 0x72 ? BR : OTHER_TAG;
    case 3:
      return c0 === 0x64 && (text.charCodeAt(a + 1) | 0x20) === 0x69 && (text.charCodeAt(a + 2) | 0x20) === 0x76 ? DIV : OTHER_TAG;
    default:
      return OTHER_TAG;
  }
}

const HREF = /(?:^|\s)href\s*=\s*(?:"([^"]*)"|'([^']*)'|(\S+))/i;

function entity(name) {
  const named = NAMED_ENTITIES.get(name.toLowerCase());
  if (named !== undefined) return named;
  if (name[0] !== "#") return undefined;
  const isHex = name[1] === "x" || name[1] === "X";
  const digits = (isHex ? /^[0-9a-f]+/i : /^[0-9]+/).exec(name.slice(isHex ? 2 : 1));
  if (digits === null) return undefined;
  const code = parseInt(digits[0], isHex ? 16 : 10);
  return code <= 0x10ffff ? String.fromCodePoint(code) : undefined;
}

export function plainFromHTML(html) {
  const text = String(html);
  if (!text.includes("<") && !text.includes("&")) return text;
  // The output is joined as it goes, and so is a link's text from the pieces added since it
  // began: each piece belongs to at most one link, so the walk stays linear.
  let out = "";
  let shown = "";
  const lastClose = text.lastIndexOf(">");
  let linkTarget = "";
  // Where the open link began in out; -1 outside a link.
  let linkStart = -1;
  let nextTag = -1;
  let nextAmp = -1;
  let i = 0;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === 0x3c && i < lastClose) {
      const close = text.indexOf(">", i + 1);
      // The tag's inside, trimmed, read where it lies.
      let a = i + 1;
      let z = close;
      while (a < z && isSpace(text.charCodeAt(a))) a++;
      while (z > a && isSpace(text.charCodeAt(z - 1))) z--;
      const closing = a < z && text.charCodeAt(a) === 0x2f;
      const kind = tagKindAt(text, a, z);
      if (kind === BR || (closing && (kind === P || kind === DIV))) {
        out += "\n";
        if (linkStart >= 0) shown += "\n";
      } else if (kind === A && !closing) {
        const m = HREF.exec(text.slice(a, z));
        linkTarget = m === null ? "" : (m[1] ?? m[2] ?? m[3]);
        linkStart = out.length;
        shown = "";
      } else if (kind === A && closing) {
        if (linkTarget !== "" && linkStart >= 0) {
          const trimmed = shown.trim();
          if (trimmed === "") out += linkTarget;
          else if (!linkTarget.toLowerCase().endsWith(trimmed.toLowerCase())) {
            out += " (" + linkTarget + ")";
          }
        }
        linkTarget = "";
        linkStart = -1;
        shown = "";
      }
      i = close + 1;
      continue;
    }
    if (c === 0x26) {
      // Only the next nine characters are looked at, so a run of "&" stays linear.
      const semi = text.slice(i + 1, i + 10).indexOf(";") + i + 1;
      if (semi > i) {
        const decoded = entity(text.slice(i + 1, semi));
        if (decoded !== undefined) {
          out += decoded;
          if (linkStart >= 0) shown += decoded;
          i = semi + 1;
          continue;
        }
      }
    }
    // A run of characters up to the next tag or "&" goes out in one piece (a "<" after the last
    // ">" opens no tag).
    // Where the next of each lies is looked up once and kept until passed, so the search stays
    // linear however many runs there are.
    if (nextTag <= i) {
      nextTag = text.indexOf("<", i + 1);
      if (nextTag < 0 || nextTag >= lastClose) nextTag = text.length;
    }
    if (nextAmp <= i) {
      nextAmp = text.indexOf("&", i + 1);
      if (nextAmp < 0) nextAmp = text.length;
    }
    const j = nextTag < nextAmp ? nextTag : nextAmp;
    const piece = text.slice(i, j);
    out += piece;
    if (linkStart >= 0) shown += piece;
    i = j;
  }
  return out.trim();
}

// ---------------------------------------------------------------------------------------------
// MD5 (RFC 1321) and the sign-on hash

const MD5_SHIFTS = [
  7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14,
  20, 5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6,
  10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
];
const MD5_K = Int32Array.from({ length: 64 }, (_, i) =>
  Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32),
);

export function md5(bytes) {
  const input = asBytes(bytes);
  const blocks = ((input.length + 8) >>> 6) + 1;
  const padded = new Uint8Array(blocks * 64);
  padded.set(input);
  padded[input.length] = 0x80;
  const bits = input.length * 8;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, bits >>> 0, true);
  view.setUint32(padded.length - 4, Math.floor(bits / 2 ** 32), true);

  let a0 = 0x67452301;
  let b0 = 0xefcdab89 | 0;
  let c0 = 0x98badcfe | 0;
  let d0 = 0x10325476;
  const m = new Int32Array(16);
  for (let block = 0; block < blocks; block++) {
    for (let j = 0; j < 16; j++) m[j] = view.getInt32(block * 64 + j * 4, true);
    let a = a0;
    let b = b0;
    let c = c0;
    let d = d0;
    for (let i = 0; i < 64; i++) {
      let f;
      let g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      const sum = (a + f + MD5_K[i] + m[g]) | 0;
      a = d;
      d = c;
      c = b;
      b = (b + ((sum << MD5_SHIFTS[i]) | (sum >>> (32 - MD5_SHIFTS[i])))) | 0;
    }
    a0 = (a0 + a) | 0;
    b0 = (b0 + b) | 0;
    c0 = (c0 + c) | 0;
    d0 = (d0 + d) | 0;
  }
  const out = new Uint8Array(16);
  const outView = new DataView(out.buffer);
  outView.setInt32(0, a0, true);
  outView.setInt32(4, b0, true);
  outView.setInt32(8, c0, true);
  outView.setInt32(12, d0, true);
  return out;
}

const SIGN_ON_SALT = utf8("AOL Instant Messenger (SM)");

// AIM's MD5 sign-on hash. The key is hashed as the bytes the server sent: a key given as text
// (decoded from bytes that were not UTF-8) would come out as other bytes and never match.
export function passwordHash(password, key) {
  const keyBytes = typeof key === "string" ? utf8(key) : asBytes(key);
  const passwordMD5 = md5(utf8(password));
  const all = new Uint8Array(keyBytes.length + 16 + SIGN_ON_SALT.length);
  all.set(keyBytes, 0);
  all.set(passwordMD5, keyBytes.length);
  all.set(SIGN_ON_SALT, keyBytes.length + 16);
  return md5(all);
}

// ---------------------------------------------------------------------------------------------
// Server codes to texts

export function loginError(code) {
  switch (code) {
    case 0x01:
    case 0x04:
    case 0x05:
    case 0x08:
      return "That screen name or password isn't right.";
    case 0x11:
    case 0x22:
      return "That account is suspended.";
    case 0x07:
    case 0x09:
      return "That account isn't active.";
    case 0x18:
    case 0x1d:
      return "You've connected too often. Wait a few minutes and try again.";
    case 0x19:
      return "That account has been warned too much to sign on right now.";
    case 0x1c:
      return "The server says this client is too old.";
    default:
      return `The server wouldn't let you sign on (error ${code}).`;
  }
}

export function disconnectReason(code) {
  return code === 1
    ? "You signed on from somewhere else."
    : `The server signed you off (code ${code}).`;
}

export function messageError(code) {
  switch (code) {
    case 0x04:
      return "They're not signed on.";
    case 0x02:
    case 0x03:
      return "You're sending too fast. Slow down.";
    case 0x09:
    case 0x0a:
      return "They're not accepting messages.";
    case 0x0e:
      return "The server couldn't read that message.";
    case 0x10:
      return "You've blocked them.";
    case 0x11:
      return "Your warning level is too high to send that.";
    case 0x12:
      return "Their warning level is too high to receive it.";
    case 0x13:
      return "They're unavailable right now.";
    default:
      return `The server refused it (error ${code}).`;
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses and rate classes

export function splitAddress(address, defaultPort) {
  const text = String(address);
  const bracketed = /^\[([^\]]*)\](?::([0-9]+))?$/.exec(text);
  if (bracketed !== null) {
    return {
      host: bracketed[1],
      port: bracketed[2] === undefined ? defaultPort : Number(bracketed[2]),
    };
  }
  const parts = text.split(":");
  if (parts.length === 2 && /^[0-9]+$/.test(parts[1])) {
    return { host: parts[0], port: Number(parts[1]) };
  }
  return { host: text, port: defaultPort };
}

function rateClassesWithEntrySize(body, size) {
  try {
    const r = new Reader(body);
    const count = r.u16();
    const ids = [];
    for (let i = 0; i < count; i++) {
      ids.push(r.u16());
      r.take(size - 2);
    }
    const known = new Set(ids);
    for (let i = 0; i < count; i++) {
      if (!known.has(r.u16())) return null;
      r.take(4 * r.u16());
    }
    return r.atEnd ? ids : null;
  } catch (error) {
    if (error instanceof WireError) return null;
    throw error;
  }
}

// A class entry is its id, seven levels (u32 each) and then whatever the server adds: servers
// send 35 bytes (the last time, u32, and a state byte), older forms 34 and 39. The size taken is
// the one whose groups then read and end the body exactly; the common ones are tried first.
const RATE_ENTRY_SIZES = [35, 39, 34, ...Array.from({ length: 35 }, (_, i) => 30 + i).filter((n) => n !== 34 && n !== 35 && n !== 39)];

function rateEntrySize(body) {
  for (const size of RATE_ENTRY_SIZES) {
    const ids = rateClassesWithEntrySize(body, size);
    if (ids !== null) return { size, ids };
  }
  return null;
}

// The rate classes in full: for each class its id and levels (window, clear, alert, limit,
// disconnect, current, max), and the class of each family/subtype pair (K(group, sub) → id).
// Null when the body fits no size of entry.
export function rateClasses(body) {
  const found = rateEntrySize(body);
  if (found === null) return null;
  const r = new Reader(body);
  const count = r.u16();
  const classes = [];
  for (let i = 0; i < count; i++) {
    const id = r.u16();
    const [window, clear, alert, limit, disconnect, current, max] = Array.from({ length: 7 }, () => r.u32());
    r.take(found.size - 30);
    classes.push({ id, window, clear, alert, limit, disconnect, current, max });
  }
  const pairs = new Map();
  for (let i = 0; i < count; i++) {
    const id = r.u16();
    const n = r.u16();
    for (let j = 0; j < n; j++) {
      const group = r.u16();
      pairs.set((group << 16) | r.u16(), id);
    }
  }
  return { classes, pairs };
}

// One rate class as the server keeps it: its level is the moving average, over `window` SNACs,
// of the milliseconds between them (at most `max`). A server drops SNACs of a class whose level
// is below its limit, until it climbs back over clear, and ends the session below disconnect.
export class RateClass {
  constructor(levels, now) {
    this.limited = false;
    this.update(levels, now);
  }

  update({ id, window, clear, alert, limit, disconnect, current, max }, now) {
    Object.assign(this, { id, window: Math.max(1, window), clear, alert, limit, disconnect, max });
    this.level = current;
    this.last = now;
  }

  // The level once a SNAC goes at `now`.
  levelAt(now) {
    return Math.min(this.max, ((this.window - 1) * this.level + (now - this.last)) / this.window);
  }

  // Milliseconds to wait before the next SNAC, so the level stays over the alert level (over
  // clear while the server holds the class limited), with a tenth more (at least 10 ms) for the
  // time the bytes take to reach the server, which can bring SNACs closer together there.
  waitAt(now) {
    // Levels that leave no room under max to pace in are not a class anything can keep to.
    if (this.alert >= this.max) return 0;
    const floor = this.limited ? Math.max(this.clear, this.alert) : this.alert;
    const target = Math.min(this.max, floor + Math.max(10, Math.ceil(floor / 10)));
    const need = this.window * target - (this.window - 1) * this.level;
    return Math.max(0, Math.ceil(need - (now - this.last)));
  }

  sent(now) {
    this.level = this.levelAt(now);
    this.last = now;
    if (this.level >= this.clear) this.limited = false;
  }
}

export function rateClassIDs(body) {
  const count = new Reader(body).u16();
  const found = rateEntrySize(body);
  if (found !== null) return found.ids;
  return Array.from({ length: Math.max(count, 1) }, (_, i) => i + 1);
}

// ---------------------------------------------------------------------------------------------
// The OSCAR session: one AIM account as a state machine. Every call takes what happened (bytes,
// a closed connection, a wish of the user) and returns the outputs for its driver to carry out
// in order; nothing here touches the network or holds a timer.

export const CLEAR_ICON = Uint8Array.of(0x02, 0x01, 0xd2, 0x04, 0x72);
const LARGEST_ICON = 65535;
// A FLAP frame carries at most 65535 payload bytes; the upload SNAC's header (10), icon id (2)
// and length (2) leave this much for the picture itself.
export const LARGEST_ICON_IN_A_FRAME = 0xffff - 14;
const TOOL_ID = 0x0110;
const TOOL_VERSION = 0x164f;
const ICON_RECORD = 0x14;
const ICON_ATTRIBUTE = 0x00d5;
const NOT_SIGNED_ON = "You're not signed on to AIM.";
const LIST_NOT_SAVED = "The server didn't save that change to your buddy list.";
const LIST_FULL = "Your buddy list is full.";
const TOO_FAST = "You're sending messages too fast. Slow down for a moment.";
// How long IMs may wait for their rate class before the person is told.
const HELD_BACK = 5000;
const IM_KEY = 0x00040006; // 4/6
// Caps on what the server can make the session keep: a server that keeps saying "more follows"
// or a flood of senders must not grow memory without end.
const MAX_FEEDBAG_ITEMS = 0x10000;
// A SNAC's family and subtype as one number, as the dispatch below writes them.
const K = (group, sub) => (group << 16) | sub;
// SNACs whose content another AIM user wrote (the server only relays it). One that cannot be
// read is dropped on its own: a stranger must not be able to end the session with it. (Compared,
// not looked up in a set: every SNAC is asked.)
function relayed(key) {
  return key === K(4, 7) || key === K(4, 20) || key === K(2, 6) || key === K(3, 11) || key === K(3, 12);
}

export function newBuddy(name) {
  return {
    name,
    online: false,
    away: false,
    mobile: false,
    idleSince: null,
    onlineSince: null,
    warning: 0,
    awayMessage: null,
    iconHash: null,
  };
}

function sameBytes(a, b) {
  if (a == null || b == null) return a == null && b == null;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The MIME type and bytes of an away message or profile.
function htmlTLVs(text) {
  const html = htmlFromPlain(text ?? "");
  const ascii = /^[\x00-\x7f]*$/.test(html);
  return { mime: `text/aolrtf; charset="${ascii ? "us-ascii" : "utf-8"}"`, html: utf8(html) };
}

// The plain text of HTML at start to end of data, in the charset its MIME type at mimeStart to
// mimeEnd names (-1: none).
function textByMimeAt(data, start, end, mimeStart, mimeEnd) {
  const isUnicode = mimeStart >= 0 && mimeNamesUnicode(data, mimeStart, mimeEnd);
  return plainFromHTML(isUnicode ? charsetTextAt(data, start, end, 2) : textAt(data, start, end));
}

const UNICODE = "unicode";

// Whether the MIME type's text holds "unicode" in any case. ASCII is searched as it lies; other
// text is decoded and lowercased as any text.
function mimeNamesUnicode(data, start, end) {
  for (let i = start; i < end; i++) {
    if (data[i] >= 0x80) return textAt(data, start, end).toLowerCase().includes(UNICODE);
  }
  for (let i = start; i + UNICODE.length <= end; i++) {
    let j = 0;
    while (j < UNICODE.length && (data[i + j] | 0x20) === UNICODE.charCodeAt(j)) j++;
    if (j === UNICODE.length) return true;
  }
  return false;
}

// The first type-1 entry of the icon list at start to end of data with a real hash; a list that
// runs short gives none. The same hash as `known` gives `known`, so a record keeps no view of a
// receive buffer it does not need.
function iconHashAt(data, start, end, known) {
  let at = start;
  while (at < end) {
    if (end - at < 4) return null;
    const type = (data[at] << 8) | data[at + 1];
    const length = data[at + 3];
    at += 4;
    if (end - at < length) return null;
    if (type === 1 && length > 0 && !sameBytesAt(data, at, length, CLEAR_ICON)) {
      // A copy: a view would keep the whole receive buffer it lies in for as long as the record.
      return known != null && sameBytesAt(data, at, length, known) ? known : data.slice(at, at + length);
    }
    at += length;
  }
  return null;
}

function sameBytesAt(data, at, length, bytes) {
  if (bytes.length !== length) return false;
  for (let i = 0; i < length; i++) if (data[at + i] !== bytes[i]) return false;
  return true;
}

// Screen names read before, by a hash of their bytes. A presence storm names the same few
// thousand people again and again; a name read afresh costs a string, its lowercase key and the
// key's hash (for every map it is looked up in) each time, which dominated such a storm. Each
// hash has two places, the newer name in the first; the name and its key are kept side by side
// (no record per name: a sign-on reads thousands), and the table is made when first needed.
const NAME_SLOTS = 32768;
let knownText = null;
let knownKey = null;

function nameHash(h) {
  return (h ^ (h >>> 16)) & (NAME_SLOTS - 2);
}

function sameName(text, d, start, n) {
  if (text === null || text.length !== n) return false;
  let i = 0;
  while (i < n && text.charCodeAt(i) === d[start + i]) i++;
  return i === n;
}

// Whether normalize changes the ASCII name at start to end of data: only capitals and spaces do.
function normalizes(d, start, end) {
  for (let i = start; i < end; i++) {
    const c = d[i];
    if (c === 0x20 || (c >= 0x41 && c <= 0x5a)) return true;
  }
  return false;
}

// The place in the table of the name at start to end of data (read into it when new), or -1
// for one too long or not ASCII (read as any other text).
function nameSlot(d, start, end) {
  const n = end - start;
  if (n > 48) return -1;
  let h = n;
  for (let i = start; i < end; i++) {
    const c = d[i];
    if (c >= 0x80) return -1;
    h = Math.imul(h ^ c, 0x01000193);
  }
  const slot = nameHash(h);
  if (knownText !== null) {
    if (sameName(knownText[slot], d, start, n)) return slot;
    if (sameName(knownText[slot + 1], d, start, n)) return slot + 1;
  }
  return newName(d, start, end, slot);
}

// Reads a name not in the table into the first of its places. (Apart from nameSlot, so that
// the many readers that take in nameSlot do not each take in this too.)
function newName(d, start, end, slot) {
  if (knownText === null) {
    knownText = new Array(NAME_SLOTS).fill(null);
    knownKey = new Array(NAME_SLOTS).fill(null);
  }
  const text = asciiAt(d, start, end);
  knownText[slot + 1] = knownText[slot];
  knownKey[slot + 1] = knownKey[slot];
  knownText[slot] = text;
  knownKey[slot] = normalizes(d, start, end) ? normalize(text) : text;
  return slot;
}

// The text of the bytes start to end of data, from the table when it is a name read there.
function nameOrTextAt(d, start, end) {
  const slot = nameSlot(d, start, end);
  return slot >= 0 ? knownText[slot] : textAt(d, start, end);
}

// Reads the screen name of ASCII bytes start to end of data into name.text and name.key (its
// key normalized), from the table of names read before; false for one too long or not ASCII.
export function readScreenName(data, start, end, name) {
  const slot = nameSlot(data, start, end);
  if (slot < 0) return false;
  name.text = knownText[slot];
  name.key = knownKey[slot];
  return true;
}

// The key of a name (normalize), from the table when the name was read there.
function keyOf(text) {
  const n = text.length;
  if (n <= 48 && knownText !== null) {
    let h = n;
    for (let i = 0; i < n; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193);
    const slot = nameHash(h);
    if (knownText[slot] === text) return knownKey[slot];
    if (knownText[slot + 1] === text) return knownKey[slot + 1];
  }
  return normalize(text);
}

// A user-info block as a presence notice needs it, read without a record per TLV: of each TLV
// the first one counts, as with tlvs.u16 and tlvs.u32 (one too short to hold its number gives 0).
// The icon list is where it lies: iconStart to iconEnd of r.data, or iconStart -1. The record is
// one for all: each is used before the next is read, and a storm reads tens of thousands.
const presence = {
  screenName: "",
  key: "",
  warningLevel: 0,
  userClass: 0,
  signedOnAt: 0,
  idleMinutes: 0,
  iconStart: -1,
  iconEnd: -1,
};

// Read from the bytes where they lie, without a reader's call per field (a storm reads tens of
// thousands, most before the code is compiled).
function readPresence(r) {
  const p = presence;
  const d = r.data;
  const end = r.end;
  let next = r.offset;
  if (end - next < 1) throw new WireError(ENDED_EARLY);
  const length = d[next];
  const start = next + 1;
  // The name, then the warning level and the TLVs' count.
  if (end - start < length + 4) throw new WireError(ENDED_EARLY);
  const slot = nameSlot(d, start, start + length);
  p.screenName = slot >= 0 ? knownText[slot] : textAt(d, start, start + length);
  p.key = slot >= 0 ? knownKey[slot] : normalize(p.screenName);
  next = start + length;
  p.warningLevel = (d[next] << 8) | d[next + 1];
  const count = (d[next + 2] << 8) | d[next + 3];
  next += 4;
  p.userClass = 0;
  p.signedOnAt = 0;
  p.idleMinutes = 0;
  p.iconStart = -1;
  p.iconEnd = -1;
  let seen = 0;
  for (let i = 0; i < count; i++) {
    if (end - next < 4) throw new WireError(ENDED_EARLY);
    const tag = (d[next] << 8) | d[next + 1];
    const length = (d[next + 2] << 8) | d[next + 3];
    const at = next + 4;
    if (end - at < length) throw new WireError(ENDED_EARLY);
    next = at + length;
    if (tag === 0x01 && (seen & 1) === 0) {
      seen |= 1;
      if (length >= 2) p.userClass = (d[at] << 8) | d[at + 1];
    } else if (tag === 0x03 && (seen & 2) === 0) {
      seen |= 2;
      if (length >= 4) p.signedOnAt = ((d[at] << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3]) >>> 0;
    } else if (tag === 0x04 && (seen & 4) === 0) {
      seen |= 4;
      if (length >= 2) p.idleMinutes = (d[at] << 8) | d[at + 1];
    } else if (tag === 0x1d && (seen & 8) === 0) {
      seen |= 8;
      p.iconStart = at;
      p.iconEnd = at + length;
    }
  }
  r.offset = next;
  return p;
}

// The id an item is placed by: a group's own group id, or a buddy's item id. (A flag, not a
// function made afresh for each list: a call through a new function each time undoes the
// compiled code that sorts a sign-on's list.)
function idOf(item, ofGroup) {
  return ofGroup ? item.groupID : item.itemID;
}

// Ids are 16-bit: a long order (a large group's) is looked up in an array, a map costs many
// times more per id.
function placesOf(order) {
  if (order.length < 64) {
    const place = new Map();
    order.forEach((id, i) => {
      if (!place.has(id)) place.set(id, i);
    });
    return (id) => place.get(id) ?? Infinity;
  }
  const place = new Int32Array(0x10000).fill(-1);
  for (let i = 0; i < order.length; i++) if (place[order[i]] < 0) place[order[i]] = i;
  return (id) => (Number.isInteger(id) && id >= 0 && id <= 0xffff && place[id] >= 0 ? place[id] : Infinity);
}

// The place of each 16-bit id in a long order (-1: none), for byOrder; reset after each use.
let placeTable = null;

// Items in the order's places: those at places of their own straight there, then the others
// (not in the order) sorted as byOrder sorts them. Null when two items share a place.
function placedByOrder(items, order, ofGroup) {
  placeTable ??= new Int32Array(0x10000).fill(-1);
  const place = placeTable;
  for (let i = 0; i < order.length; i++) if (place[order[i]] < 0) place[order[i]] = i;
  const slots = new Array(order.length);
  let rest = null;
  let shared = false;
  for (let i = 0; i < items.length && !shared; i++) {
    const id = idOf(items[i], ofGroup);
    const p = Number.isInteger(id) && id >= 0 && id <= 0xffff ? place[id] : -1;
    if (p < 0) (rest ??= []).push(items[i]);
    else if (slots[p] === undefined) slots[p] = items[i];
    else shared = true;
  }
  for (let i = 0; i < order.length; i++) place[order[i]] = -1;
  if (shared) return null;
  const out = [];
  for (let i = 0; i < slots.length; i++) if (slots[i] !== undefined) out.push(slots[i]);
  if (rest !== null) for (const item of byOrder(rest, [], ofGroup)) out.push(item);
  return out;
}

function byOrder(items, order, ofGroup) {
  // A large group is laid out by its places: no record, lowercase name or comparison per item.
  if (items.length >= 64 && order.length > 0) {
    const placed = placedByOrder(items, order, ofGroup);
    if (placed !== null) return placed;
  }
  const placeOf = placesOf(order);
  const decorated = items.map((item, i) => ({
    item,
    i,
    place: placeOf(idOf(item, ofGroup)),
    lower: item.name.toLowerCase(),
  }));
  decorated.sort((a, b) => {
    if (a.place !== b.place) return a.place < b.place ? -1 : 1;
    if (a.lower !== b.lower) return a.lower < b.lower ? -1 : 1;
    return a.i - b.i;
  });
  return decorated.map((d) => d.item);
}

// The loops of a sign-on's list, each a function of its own: a loop in a longer method is
// compiled on its own while it runs, and the rest of the method, not yet run then, undoes that
// code when it is reached, so every sign-on would compile it again.

// The group items (not the root) in the order they lie.
function groupItemsOf(feedbag) {
  const groups = [];
  for (let i = 0; i < feedbag.length; i++) {
    const item = feedbag[i];
    if (item.classID === 1 && item.groupID !== 0) groups.push(item);
  }
  return groups;
}

// Puts each buddy item in its group's list in byGroup (group id to list); returns the names of
// those in no group.
function sortIntoGroups(feedbag, byGroup) {
  const orphans = [];
  for (let i = 0; i < feedbag.length; i++) {
    const item = feedbag[i];
    if (item.classID !== 0) continue;
    const members = byGroup.get(item.groupID);
    if (members !== undefined) members.push(item);
    else orphans.push(item.name);
  }
  return orphans;
}

function namesOf(items) {
  const names = new Array(items.length);
  for (let i = 0; i < items.length; i++) names[i] = items[i].name;
  return names;
}

// Gives each buddy item without a record in buddies one, offline.
function recordListed(feedbag, buddies, strangers) {
  for (let i = 0; i < feedbag.length; i++) {
    const item = feedbag[i];
    if (item.classID !== 0) continue;
    const key = keyOf(item.name);
    if (!buddies.has(key)) buddies.set(key, newBuddy(item.name));
    if (strangers.size > 0) strangers.delete(key);
  }
}

export class Session extends AimSession {
  #reader;
  #tlvPlaces = new Int32Array(8);

  constructor(account = {}, client = {}) {
    super(account, { host: NINA_HOST, port: DEFAULT_PORT, canBeInvisible: true, canShowIcons: true });
    this.client = {
      name: client.name || "Kindrell",
      major: client.major ?? 0,
      minor: client.minor ?? 0,
      point: client.point ?? 0,
      build: client.build ?? 0,
    };
    this.invisible = false;
    this.icon = null;
    this.lastRequestID = 0;
    this.#reader = new Reader(EMPTY);
    this.#reset();
  }

  #reset() {
    // Frames are read where they lie and nothing keeps a view of them (what is kept is copied).
    this.decoder = new FlapDecoder({ reuse: true });
    this.sequence = this.#randomSequence();
    this.cookie = null;
    this.hostGroups = [];
    this.hasFeedbag = false;
    this.feedbag = [];
    this.feedbagParts = [];
    this.pending = new Map();
    this.infoRequests = new Map();
    this.iconQueue = [];
    this.uploadNeeded = false;
    this.noBART = false;
    this.bart = null;
    this.#dropQueue();
  }

  // SNACs waiting for their rate class: per class, in two lines, what the user asked for first,
  // then what the session asks on its own (away messages, icons, list reads, automatic replies).
  // A class waits only for itself, so IMs never wait behind a long run of buddy-list edits;
  // within a class the order is kept.
  #rates = null;
  #pairs = null;
  #lines = new Map(); // class id → {user: [], own: []}
  #wakeAt = null;
  // Whether the person was told that their IMs are held back (once while IMs keep waiting).
  #toldSlow = false;
  // Whether a "too fast" notice stands: it is taken back ("caughtUp") once no IM waits.
  #slowShown = false;
  // Buddy-list edits the server has not taken, in the order asked: what was asked, and the
  // request id of its decisive change (the item added, removed or renamed) once that is sent.
  // The server keeps each change as it comes and answers it: once that change is answered the
  // edit is done, whether or not the rest of its transaction (a group's order, the end) went
  // before a sign-off. Until then it may have been lost with the connection.
  #edits = [];
  #editing = null;

  #dropQueue() {
    this.#rates = null;
    this.#pairs = null;
    this.#lines = new Map();
    this.#wakeAt = null;
    this.#toldSlow = false;
    this.#slowShown = false;
    this.#edits = [];
    this.#editing = null;
  }

  #randomSequence() {
    const b = randomBytes(2);
    return ((b[0] << 8) | b[1]) & 0x7fff;
  }

  #nextRequestID() {
    this.lastRequestID = this.lastRequestID >= 0x7fffffff ? 1 : this.lastRequestID + 1;
    return this.lastRequestID;
  }

  frame(channel, payload) {
    const out = { send: flap(channel, this.sequence, payload) };
    this.sequence = (this.sequence + 1) & 0xffff;
    return out;
  }

  // own: the session's own request, which waits behind the user's. tag: what the driver may ask
  // about while it waits (isWaiting).
  #send(out, group, sub, body = EMPTY, own = false, tag = null) {
    const data = asBytes(body);
    this.#snacFrame(out, group, sub, data.length, own, tag).set(data, 16);
    return this.lastRequestID;
  }

  // A FLAP frame holding one SNAC with room for a body of this length at 16, written in one
  // piece and sent (or queued for its rate class; the sequence number is written as it goes):
  // a frame, a SNAC and a body apart cost three arrays and two copies.
  #snacFrame(out, group, sub, length, own = false, tag = null) {
    const requestID = this.#nextRequestID();
    const size = fits(10 + length, 0xffff);
    const f = new Uint8Array(6 + size);
    f[0] = 0x2a;
    f[1] = 2;
    f[4] = size >>> 8;
    f[5] = size;
    f[6] = group >>> 8;
    f[7] = group;
    f[8] = sub >>> 8;
    f[9] = sub;
    f[12] = requestID >>> 24;
    f[13] = requestID >>> 16;
    f[14] = requestID >>> 8;
    f[15] = requestID;
    if (this.#rates === null) {
      this.#emit(out, f);
      return f;
    }
    const key = K(group, sub);
    const rate = this.#classOf(key);
    let line = this.#lines.get(rate.id);
    if (line === undefined) this.#lines.set(rate.id, (line = { rate, user: [], own: [] }));
    (own ? line.own : line.user).push({ frame: f, key, tag, at: this.now() });
    this.#pump(out);
    return f;
  }

  #emit(out, f) {
    const sequence = this.sequence;
    f[2] = sequence >>> 8;
    f[3] = sequence;
    out.push({ send: f });
    this.sequence = (sequence + 1) & 0xffff;
  }

  #classOf(key) {
    const id = this.#pairs.get(key);
    return (id !== undefined && this.#rates.get(id)) || this.#rates.values().next().value;
  }

  // Sends what may go now, in order within each class, and asks the driver to wake the session
  // when the next may. IMs held back for more than a few seconds are said so, once.
  #pump(out) {
    const now = this.now();
    let next = Infinity;
    for (const line of this.#lines.values()) {
      for (;;) {
        const queue = line.user.length > 0 ? line.user : line.own;
        if (queue.length === 0) break;
        const wait = line.rate.waitAt(now);
        if (wait > 0) {
          next = Math.min(next, now + wait);
          break;
        }
        const { frame, tag } = queue.shift();
        line.rate.sent(now);
        this.#emit(out, frame);
        // The driver counts the time for its answer from here.
        if (tag !== null) out.push({ leftQueue: tag });
      }
    }
    const im = this.#oldestWaitingIM();
    if (im === undefined) this.#toldSlow = false;
    else if (!this.#toldSlow) {
      if (now - im.at >= HELD_BACK) {
        this.#toldSlow = true;
        this.#slowShown = true;
        out.push(ev("problem", { text: TOO_FAST, slow: true }));
      } else next = Math.min(next, im.at + HELD_BACK);
    }
    if (this.#slowShown && !this.#userWaiting()) {
      this.#slowShown = false;
      out.push(ev("caughtUp"));
    }
    if (next !== Infinity && this.#wakeAt !== next) {
      this.#wakeAt = next;
      out.push({ wake: next - now });
    }
  }

  #userWaiting() {
    for (const line of this.#lines.values()) if (line.user.length > 0) return true;
    return false;
  }

  #oldestWaitingIM() {
    for (const line of this.#lines.values()) {
      const im = line.user.find((q) => q.key === IM_KEY);
      if (im !== undefined) return im;
    }
    return undefined;
  }

  // The driver's wake-up, asked for by a { wake: ms } output.
  tick() {
    const out = [];
    this.#wakeAt = null;
    if (this.phase !== "idle" && this.phase !== "signedOff") this.#pump(out);
    return out;
  }

  // Whether a request with this tag (an IM's id, "info:" and a normalized name) still waits for
  // its rate class: the driver's deadline for its answer starts once it has gone.
  isWaiting(tag) {
    for (const line of this.#lines.values()) if (line.user.some((q) => q.tag === tag)) return true;
    return false;
  }

  // The buddy-list edits asked for that the server has not taken (their decisive change still
  // waiting for its class, or not answered), in the order asked, as [call, ...arguments]: what a
  // driver keeps for the next sign-on when the session ends first (each call does nothing where
  // its change is already made).
  unsentEdits() {
    return this.#edits.map((e) => e.call);
  }

  // ----- the driver's reports ------------------------------------------------------------------

  start() {
    if (!this.begin("authenticating")) return [];
    this.#reset();
    return this.connecting();
  }

  connected() {
    return [];
  }

  closeLinks(out) {
    this.#endIconLink(out);
  }

  // ----- frames and SNACs ----------------------------------------------------------------------

  // The frame at `at` of the receive buffer b, read where it lies.
  readFrame(b, at, out) {
    const channel = b[at + 1];
    const start = at + 6;
    const end = start + ((b[at + 4] << 8) | b[at + 5]);
    if (channel === 1) return this.#hello(out);
    if (channel === 2) return this.#handleSNAC(b, start, end, out);
    if (channel === 4) {
      // An empty frame is a server shutting down in good order: it will be back.
      if (end === start) {
        this.fail(out, "The server shut down.");
        this.canRetry = true;
        return;
      }
      let list = [];
      try {
        list = new Reader(b, start, end).tlvsToEnd();
      } catch (error) {
        if (!(error instanceof WireError)) throw error;
      }
      const code = tlvs.u16(list, 0x08);
      // Servers send the reason in one byte as well as in two.
      const reasonBytes = tlvs.bytes(list, 0x09);
      const reason = reasonBytes?.length === 1 ? reasonBytes[0] : tlvs.u16(list, 0x09);
      if (code !== undefined) return this.fail(out, loginError(code));
      if (reason !== undefined) return this.fail(out, disconnectReason(reason));
      return this.fail(out, "The server signed you off.");
    }
  }

  #hello(out) {
    if (this.phase === "authenticating") {
      out.push(this.frame(1, Uint8Array.of(0, 0, 0, 1)));
      this.#send(out, 0x17, 0x06, new Writer().tlv(tlvString(0x01, this.account.screenName)).data);
    } else if (this.phase === "connectingBOS") {
      this.phase = "signingOn";
      out.push(ev("progress", { text: "Signing on…" }));
      out.push(this.frame(1, new Writer().u32(1).tlv(tlv(0x06, this.cookie)).data));
    }
  }

  // A SNAC of bytes start to end of b, as decodeSNAC reads it but without a record of its own.
  #handleSNAC(b, start, end, out) {
    if (end - start < 10) throw new WireError(ENDED_EARLY);
    const group = (b[start] << 8) | b[start + 1];
    const sub = (b[start + 2] << 8) | b[start + 3];
    const flags = (b[start + 4] << 8) | b[start + 5];
    const requestID = ((b[start + 6] << 24) | (b[start + 7] << 16) | (b[start + 8] << 8) | b[start + 9]) >>> 0;
    // One reader for every SNAC: nothing keeps it past its SNAC.
    const r = this.#reader;
    r.data = b;
    r.offset = start + 10;
    r.end = end;
    if (flags & 0x8000) r.skip(r.u16());
    const key = K(group, sub);
    if (!relayed(key)) return this.#dispatch(key, r, flags, requestID, out);
    // Drop an unreadable relayed message and keep everything else made so far.
    const mark = out.length;
    try {
      this.#dispatch(key, r, flags, requestID, out);
    } catch (error) {
      if (!(error instanceof WireError)) throw error;
      out.length = mark;
    }
  }

  // r reads the SNAC's body.
  #dispatch(key, r, flags, requestID, out) {
    switch (key) {
      case 0x170007: // 23/7
        return this.#keyReply(r, out);
      case 0x170003: // 23/3
        return this.#loginReply(r, out);
      case 0x010003: // 1/3
        return this.#families(r, out);
      case 0x010007: // 1/7
        return this.#rateLimits(r.rest(), out);
      case 0x01000f: { // 1/15
        const info = readUserInfo(r);
        if (info.screenName !== "") this.screenName = info.screenName;
        return;
      }
      case 0x010010: { // 1/16
        const level = Math.floor(r.u16() / 10);
        return out.push(ev("problem", { text: `You've been warned. Your warning level is now ${level}%.` }));
      }
      case 0x01000a: // 1/10
        return this.#rateNotice(r, out);
      case 0x010005: // 1/5
        return this.#iconRedirect(r, out);
      case 0x010001: // 1/1
        return this.#noIconService();
      case 0x010021: // 1/33
        return this.#iconNotice(r, out);
      case 0x130006: // 19/6
        return this.#feedbagReply(r, flags, out);
      case 0x13000f: // 19/15
        return this.#feedbagDone(out);
      case 0x13000e: // 19/14
        this.#answered(requestID);
        return this.#editResults(r, out);
      case 0x130008: // 19/8
      case 0x130009: // 19/9
      case 0x13000a: // 19/10
        return this.#feedbagPush(r, key & 0xffff, out);
      case 0x03000b: // 3/11
        while (!r.atEnd) this.#arrived(readPresence(r), r.data, out);
        return;
      case 0x03000c: // 3/12
        while (!r.atEnd) this.#departed(readPresence(r), out);
        return;
      case 0x020006: // 2/6
        return this.#userInfoReply(r, requestID, out);
      case 0x020001: // 2/1
        return this.#infoError(r, requestID, out);
      case 0x040007: // 4/7
        return this.#incomingIM(r, out);
      case 0x040014: // 4/20
        return this.#incomingTyping(r, out);
      case 0x04000c: { // 4/12
        const p = this.pending.get(requestID);
        if (p === undefined) return;
        this.pending.delete(requestID);
        return out.push(ev("sent", { id: p.id, stored: p.stored }));
      }
      case 0x040001: { // 4/1
        const p = this.pending.get(requestID);
        if (p === undefined) return;
        this.pending.delete(requestID);
        const code = r.remaining >= 2 ? r.u16() : 0;
        return out.push(ev("notSent", { id: p.id, reason: messageError(code) }));
      }
      default:
    }
  }

  // ----- signing on ----------------------------------------------------------------------------

  #keyReply(r, out) {
    if (this.phase !== "authenticating") return;
    // The key is hashed as the bytes the server sent, whatever they are.
    const key = r.take(r.u16());
    const c = this.client;
    const login = [
      tlvString(0x01, this.account.screenName),
      tlvString(0x03, c.name),
      tlv(0x25, passwordHash(this.account.password, key)),
      tlv(0x4c),
      tlvU16(0x16, 0x0109),
      tlvU16(0x17, c.major),
      tlvU16(0x18, c.minor),
      tlvU16(0x19, c.point),
      tlvU16(0x1a, c.build),
      tlvU32(0x14, 0),
      tlvString(0x0f, "en"),
      tlvString(0x0e, "us"),
      tlvU8(0x4a, 1),
    ];
    this.#send(out, 0x17, 0x02, new Writer().tlvs(login).data);
  }

  #loginReply(r, out) {
    if (this.phase !== "authenticating") return;
    const list = r.tlvsToEnd();
    const code = tlvs.u16(list, 0x08);
    if (code !== undefined) return this.fail(out, loginError(code));
    const address = tlvs.string(list, 0x05);
    const cookie = tlvs.bytes(list, 0x06);
    if (address === undefined || cookie === undefined) {
      return this.fail(out, "The server didn't say where to sign on.");
    }
    // A copy: the receive buffer it lies in is written again.
    this.cookie = cookie.slice();
    const name = tlvs.string(list, 0x01);
    if (name) this.screenName = name;
    this.phase = "connectingBOS";
    this.decoder = new FlapDecoder({ reuse: true });
    this.sequence = this.#randomSequence();
    out.push({ connect: splitAddress(address, this.account.port) });
  }

  #families(r, out) {
    const families = [];
    while (r.remaining >= 2) families.push(r.u16());
    this.hostGroups = families;
    const versions = new Writer();
    for (const f of families) versions.u16(f).u16(VERSIONS.get(f) ?? 0);
    this.#send(out, 0x01, 0x17, versions.data);
    this.#send(out, 0x01, 0x06);
  }

  #rateLimits(body, out) {
    const ack = new Writer();
    for (const id of rateClassIDs(body)) ack.u16(id);
    const read = rateClasses(body);
    if (read !== null && read.classes.length > 0) {
      const now = this.now();
      this.#rates = new Map(read.classes.map((c) => [c.id, new RateClass(c, now)]));
      this.#pairs = read.pairs;
    }
    this.#send(out, 0x01, 0x08, ack.data);
    this.#send(out, 0x01, 0x0e);
    this.hasFeedbag = this.hostGroups.includes(0x13);
    if (this.hasFeedbag) {
      this.#send(out, 0x13, 0x02);
      this.#send(out, 0x13, 0x04);
    }
    for (const [g, sub] of [[0x02, 0x02], [0x03, 0x02], [0x04, 0x04], [0x09, 0x02]]) {
      this.#send(out, g, sub);
    }
    if (!this.hasFeedbag) this.#finishSignOn(out);
  }

  // A rate notice: the code (1 changed, 2 warning, 3 limited, 4 clear), then the class's levels
  // as the server now has them.
  #rateNotice(r, out) {
    if (r.remaining < 2) return;
    const code = r.u16();
    if (this.#rates !== null && r.remaining >= 30) {
      const id = r.u16();
      const [window, clear, alert, limit, disconnect, current, max] = Array.from({ length: 7 }, () => r.u32());
      const rate = this.#rates.get(id);
      if (rate !== undefined) {
        rate.update({ id, window, clear, alert, limit, disconnect, current, max }, this.now());
        if (code === 3) rate.limited = true;
        else if (code === 4) rate.limited = false;
      }
    }
    // Limited: taken back at once (below) when nothing the person asked for is held back by it.
    if (code === 3) {
      this.#slowShown = true;
      out.push(ev("problem", { text: TOO_FAST, slow: true }));
    }
    this.#wakeAt = null;
    this.#pump(out);
  }

  #feedbagReply(r, flags, out) {
    r.u8(); // version
    const count = r.u16();
    if (this.feedbagParts.length + count > MAX_FEEDBAG_ITEMS) {
      throw new WireError("a buddy list too long");
    }
    readItems(r, count, this.feedbagParts);
    if (flags & 0x0001) return;
    this.feedbag = this.feedbagParts;
    this.feedbagParts = [];
    this.#feedbagDone(out);
  }

  #feedbagDone(out) {
    this.#rebuildGroups();
    if (this.phase === "signingOn") return this.#finishSignOn(out);
    if (this.phase === "online") {
      this.#recordListedBuddies();
      out.push(ev("buddyList", { groups: this.groups }));
    }
  }

  #finishSignOn(out) {
    if (this.phase !== "signingOn") return;
    this.#send(out, 0x04, 0x02, Uint8Array.of(0, 0, 0, 0, 0, 0x0b, 0x1f, 0x40, 0x03, 0xe7, 0x03, 0xe7, 0, 0, 0, 0));
    try {
      this.#send(out, 0x02, 0x04, new Writer().tlvs([...this.#awayTLVs(), tlv(0x05, UTF8_CAPABILITY), ...(this.profile !== null ? this.#profileTLVs() : [])]).data);
    } catch (error) {
      // What does not fit is left out, as setAway and setProfile leave it: the sign-on goes on.
      if (!(error instanceof WireError)) throw error;
      this.#send(out, 0x02, 0x04, new Writer().tlvs([tlv(0x05, UTF8_CAPABILITY)]).data);
      out.push(ev("problem", { text: "That's too long for AIM; the server wasn't told." }));
    }
    if (this.hasFeedbag) this.#send(out, 0x13, 0x07);
    if (this.invisible) this.#send(out, 0x01, 0x1e, this.#statusBody(true));
    const ready = new Writer();
    for (const f of this.hostGroups) {
      if (VERSIONS.has(f)) ready.u16(f).u16(VERSIONS.get(f)).u16(TOOL_ID).u16(TOOL_VERSION);
    }
    this.#send(out, 0x01, 0x02, ready.data);
    this.#send(out, 0x04, 0x10);
    // The icon's record goes once the server counts the user online: before the client-ready it
    // drops the upload that the record asks for. A record that already names this icon is
    // written again, so that a server still without its picture asks for it now.
    this.#iconRecordEdit(out, true);
    this.phase = "online";
    this.#recordListedBuddies();
    out.push(ev("signedOn", { screenName: this.screenName }), ev("buddyList", { groups: this.groups }));
    // Icon work that waited for the sign-on (an upload the server asked for early).
    this.#iconWork(out);
  }

  #recordListedBuddies() {
    recordListed(this.feedbag, this.buddies, this.strangers);
  }

  #awayTLVs() {
    const { mime, html } = this.awayMessage === null ? { mime: htmlTLVs("").mime, html: EMPTY } : htmlTLVs(this.awayMessage);
    return [tlvString(0x03, mime), tlv(0x04, html)];
  }

  #profileTLVs() {
    const { mime, html } = htmlTLVs(this.profile ?? "");
    return [tlvString(0x01, mime), tlv(0x02, html), tlv(0x0c)];
  }

  #statusBody(invisible) {
    return new Writer().tlv(tlvU32(0x06, invisible ? 0x0100 : 0)).data;
  }

  // ----- the buddy list ------------------------------------------------------------------------

  #root() {
    return this.feedbag.find((i) => i.classID === 1 && i.groupID === 0);
  }

  #groupItems() {
    const root = this.#root();
    return byOrder(groupItemsOf(this.feedbag), root ? itemOrder(root) : [], true);
  }

  #rebuildGroups() {
    const groupItems = this.#groupItems();
    const byGroup = new Map();
    for (let i = 0; i < groupItems.length; i++) byGroup.set(groupItems[i].groupID, []);
    const orphans = sortIntoGroups(this.feedbag, byGroup);
    const groups = [];
    for (let i = 0; i < groupItems.length; i++) {
      const g = groupItems[i];
      groups.push({ name: g.name, buddies: namesOf(byOrder(byGroup.get(g.groupID), itemOrder(g), false)) });
    }
    if (orphans.length > 0) groups.push({ name: "Buddies", buddies: orphans });
    this.groups = groups;
  }

  #feedbagPush(r, sub, out) {
    const items = [];
    while (!r.atEnd) items.push(readItem(r));
    for (const item of items) {
      const at = this.feedbag.findIndex(
        (i) => i.classID === item.classID && i.groupID === item.groupID && i.itemID === item.itemID,
      );
      if (sub === 0x0a) {
        if (at >= 0) this.feedbag.splice(at, 1);
      } else if (at >= 0) {
        this.feedbag[at] = item;
      } else {
        if (this.feedbag.length >= MAX_FEEDBAG_ITEMS) throw new WireError("a buddy list too long");
        this.feedbag.push(item);
      }
    }
    if (this.phase !== "online") return;
    this.#rebuildGroups();
    // A buddy added from another client gets a record at once, so it shows offline.
    this.#recordListedBuddies();
    out.push(ev("buddyList", { groups: this.groups }));
  }

  // The server answered one of the changes: an edit is done once its decisive one is answered
  // (also with a refusal: the server has decided, and the list it sends again shows what holds).
  #answered(requestID) {
    const at = this.#edits.findIndex((e) => e.decisive === requestID);
    if (at >= 0) this.#edits.splice(at, 1);
  }

  #editResults(r, out) {
    while (r.remaining >= 2) {
      if (r.u16() !== 0) {
        out.push(ev("problem", { text: LIST_NOT_SAVED }));
        this.#send(out, 0x13, 0x04, EMPTY, true);
        return;
      }
    }
  }

  // ----- presence ------------------------------------------------------------------------------

  #idleSince(minutes, old) {
    return minutes === 0 ? null : keptIdleSince(old, this.now() - minutes * 60000);
  }

  // p: what readPresence read from data.
  #arrived(p, data, out) {
    const key = p.key;
    const old = this.buddies.get(key);
    const cls = p.userClass;
    const away = (cls & 0x20) !== 0;
    // Written out field by field: one shape for every record keeps a presence storm cheap.
    const b = {
      name: p.screenName,
      online: true,
      away,
      mobile: (cls & 0x80) !== 0,
      idleSince: this.#idleSince(p.idleMinutes, old),
      onlineSince: p.signedOnAt !== 0 ? p.signedOnAt * 1000 : (old?.onlineSince ?? null),
      warning: Math.floor(p.warningLevel / 10),
      awayMessage: away ? (old?.awayMessage ?? null) : null,
      iconHash: p.iconStart < 0 ? null : iconHashAt(data, p.iconStart, p.iconEnd, old?.iconHash),
    };
    this.buddies.set(key, b);
    this.reported(key, old !== undefined);
    out.push({ event: { type: "buddy", buddy: b, key } });
    // Asked for once each time they turn away. (Only a notice makes a record away, and one that
    // does asks: an away record means it was asked for.)
    if (away && old?.away !== true && this.phase === "online") this.#fetchAwayMessage(p.screenName, out);
  }

  #departed(p, out) {
    const key = p.key;
    const old = this.buddies.get(key);
    const b = {
      name: old?.name ?? p.screenName,
      online: false,
      away: false,
      mobile: false,
      idleSince: null,
      onlineSince: null,
      warning: 0,
      awayMessage: null,
      iconHash: old?.iconHash ?? null,
    };
    this.buddies.set(key, b);
    this.reported(key, old !== undefined);
    out.push({ event: { type: "buddy", buddy: b, key } });
  }

  // Written straight into its frame: one goes out for each buddy who turns away in a storm.
  #fetchAwayMessage(name, out) {
    let ascii = name.length <= 0xff;
    for (let i = 0; ascii && i < name.length; i++) ascii = name.charCodeAt(i) < 0x80;
    const bytes = ascii ? null : utf8(name);
    const n = ascii ? name.length : fits(bytes.length, 0xff);
    const f = this.#snacFrame(out, 0x02, 0x05, 3 + n, true);
    f[17] = 0x02;
    f[18] = n;
    if (ascii) for (let i = 0; i < n; i++) f[19 + i] = name.charCodeAt(i);
    else f.set(bytes, 19);
  }

  // Read in place, as a presence notice is: one comes for each buddy who turns away in a storm.
  // Of each TLV after the user info the first one counts.
  #userInfoReply(r, requestID, out) {
    const p = readPresence(r);
    const screenName = p.screenName;
    const key = p.key;
    const cls = p.userClass;
    const warningLevel = p.warningLevel;
    const signedOnAt = p.signedOnAt;
    const idle = p.idleMinutes;
    // Where each of the TLVs 1 to 4 lies: start and end of its value, or -1.
    const at = this.#tlvPlaces.fill(-1);
    while (!r.atEnd) {
      const tag = r.u16();
      const length = r.u16();
      const start = r.skip(length);
      if (tag >= 1 && tag <= 4 && at[2 * (tag - 1)] < 0) {
        at[2 * (tag - 1)] = start;
        at[2 * (tag - 1) + 1] = start + length;
      }
    }
    const d = r.data;
    const away = (cls & 0x20) !== 0;
    // The away message (4) in the type its MIME type (3) names.
    const awayMessage = at[6] < 0 ? null : textByMimeAt(d, at[6], at[7], at[4], at[5]);
    const known = this.buddies.get(key);
    if (known !== undefined && known.away === away) {
      // The known record with this away message, written out as every record is.
      const b = {
        name: known.name,
        online: known.online,
        away: known.away,
        mobile: known.mobile,
        idleSince: known.idleSince,
        onlineSince: known.onlineSince,
        warning: known.warning,
        awayMessage,
        iconHash: known.iconHash,
      };
      this.buddies.set(key, b);
      out.push({ event: { type: "buddy", buddy: b, key } });
    }
    const asked = this.infoRequests.get(requestID);
    if (asked === undefined) return;
    this.infoRequests.delete(requestID);
    // The profile (2) in the type its MIME type (1) names.
    const profile = at[2] < 0 ? "" : textByMimeAt(d, at[2], at[3], at[0], at[1]).trim();
    out.push(
      ev("info", {
        info: {
          name: screenName || asked,
          profile: profile === "" ? null : profile,
          away,
          awayMessage: away ? awayMessage : null,
          onlineSince: signedOnAt !== 0 ? signedOnAt * 1000 : null,
          idleSince: idle !== 0 ? this.now() - idle * 60000 : null,
          mobile: (cls & 0x80) !== 0,
          warning: Math.floor(warningLevel / 10),
        },
      }),
    );
  }

  #infoError(r, requestID, out) {
    const asked = this.infoRequests.get(requestID);
    if (asked === undefined) return;
    this.infoRequests.delete(requestID);
    const code = r.remaining >= 2 ? r.u16() : 0;
    const reason = code === 4 ? `${asked} isn't signed on.` : messageError(code);
    out.push(ev("infoUnavailable", { name: asked, reason }));
  }

  // ----- IMs -----------------------------------------------------------------------------------

  #incomingIM(r, out) {
    r.skip(8); // cookie
    const channel = r.u16();
    const sender = readPresence(r);
    const from = sender.screenName;
    const key = sender.key;
    // The TLVs after the sender, read in place; of each tag the first one counts.
    const d = r.data;
    let blockStart = -1;
    let blockEnd = -1;
    let autoResponse = false;
    let storedAt;
    let seenStored = false;
    while (!r.atEnd) {
      const tag = r.u16();
      const length = r.u16();
      const at = r.skip(length);
      if (tag === 0x02 && blockStart < 0) {
        blockStart = at;
        blockEnd = at + length;
      } else if (tag === 0x04) {
        autoResponse = true;
      } else if (tag === 0x16 && !seenStored) {
        seenStored = true;
        if (length >= 4) storedAt = ((d[at] << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3]) >>> 0;
      }
    }
    if (channel !== 1 || blockStart < 0) return;
    const text = plainFromHTML(messageTextAt(d, blockStart, blockEnd));
    const sentAt = storedAt === undefined ? null : storedAt * 1000;
    out.push({ event: { type: "message", from, text, autoResponse, sentAt } });
    if (!autoResponse && sentAt === null) this.#autoRespond(from, key, out);
  }

  // key: the name's, normalized.
  #autoRespond(name, key, out) {
    if (!this.autoReplyDue(key)) return;
    const body = this.#imBody(randomBytes(8), name, this.awayMessage, [tlv(0x04)]);
    if (body === null) return;
    this.#send(out, 0x04, 0x06, body, true);
    out.push(ev("autoResponseSent", { to: name, text: this.awayMessage }));
  }

  // An ICBM channel 1 body, or null when the name or text does not fit its field.
  #imBody(cookie, to, text, extra) {
    try {
      return new Writer()
        .raw(cookie)
        .u16(1)
        .string8(to)
        .tlv(tlv(0x02, messageFragments(htmlFromPlain(text))))
        .tlvs(extra).data;
    } catch (error) {
      if (error instanceof WireError) return null;
      throw error;
    }
  }

  #incomingTyping(r, out) {
    r.skip(8);
    r.u16();
    const from = r.string8();
    const code = r.u16();
    const state = code === 1 ? "typed" : code === 2 ? "typing" : "none";
    out.push({ event: { type: "typing", from, state } });
  }

  sendIM(to, text) {
    const cookie = randomBytes(8);
    const id = hex(cookie);
    if (this.phase !== "online") {
      return { id, outputs: [ev("notSent", { id, reason: NOT_SIGNED_ON })] };
    }
    const known = this.buddies.get(normalize(to));
    const stored = known !== undefined && !known.online;
    const body = this.#imBody(cookie, to, text, stored ? [tlv(0x03), tlv(0x06)] : [tlv(0x03)]);
    if (body === null) {
      return { id, outputs: [ev("notSent", { id, reason: "That's too long to send. Try sending it in parts." })] };
    }
    const out = [];
    const requestID = this.#send(out, 0x04, 0x06, body, false, id);
    // A server that never answers IMs must not make this grow for as long as the session lasts
    // (the driver has given each up long before it is dropped here).
    if (this.pending.size >= MAX_REMEMBERED) this.pending.delete(this.pending.keys().next().value);
    this.pending.set(requestID, { id, stored });
    return { id, outputs: out };
  }

  setTyping(to, state) {
    if (this.phase !== "online") return [];
    const code = state === "typed" ? 1 : state === "typing" ? 2 : 0;
    const out = [];
    try {
      this.#send(out, 0x04, 0x14, new Writer().raw(new Uint8Array(8)).u16(1).string8(to).u16(code).data);
    } catch (error) {
      if (!(error instanceof WireError)) throw error;
    }
    return out;
  }

  // ----- status --------------------------------------------------------------------------------

  setAway(message) {
    return this.awayChanged(message) ? this.#sendUserInfo(this.#awayTLVs()) : [];
  }

  setProfile(text) {
    return this.profileChanged(text) ? this.#sendUserInfo(this.#profileTLVs()) : [];
  }

  // A text too long for its field is refused with a notice rather than cut.
  #sendUserInfo(list) {
    const out = [];
    try {
      this.#send(out, 0x02, 0x04, new Writer().tlvs(list).data);
    } catch (error) {
      if (!(error instanceof WireError)) throw error;
      return [ev("problem", { text: "That's too long for AIM; the server wasn't told." })];
    }
    return out;
  }

  setInvisible(on) {
    const value = Boolean(on);
    if (value === this.invisible) return [];
    this.invisible = value;
    if (this.phase !== "online") return [];
    const out = [];
    this.#send(out, 0x01, 0x1e, this.#statusBody(value));
    return out;
  }

  setIdle(since) {
    if (this.phase !== "online") return [];
    const seconds = this.idleSeconds(since);
    const out = [];
    this.#send(out, 0x01, 0x11, new Writer().u32(Math.min(seconds, 0xffffffff)).data, true);
    return out;
  }

  fetchInfo(name) {
    if (this.phase !== "online") {
      return [ev("infoUnavailable", { name, reason: NOT_SIGNED_ON })];
    }
    let body;
    try {
      body = new Writer().u16(0x0003).string8(name).data;
    } catch {
      return [ev("infoUnavailable", { name, reason: `Couldn't get ${name}'s profile.` })];
    }
    const out = [];
    const requestID = this.#send(out, 0x02, 0x05, body, false, `info:${normalize(name)}`);
    if (this.infoRequests.size >= MAX_REMEMBERED) this.infoRequests.delete(this.infoRequests.keys().next().value);
    this.infoRequests.set(requestID, name);
    return out;
  }

  // ----- buddy-list edits ----------------------------------------------------------------------

  #canEdit() {
    return this.phase === "online" && this.hasFeedbag;
  }

  // A random unused id from 1 to 0x7FFF; a few tries, then a scan, so a full list ends the search.
  #freeID(field) {
    const used = new Set(this.feedbag.map((i) => i[field]));
    for (let tries = 0; tries < 32; tries++) {
      const b = randomBytes(2);
      const id = (((b[0] << 8) | b[1]) & 0x7fff) || 1;
      if (!used.has(id)) return id;
    }
    for (let id = 1; id <= 0x7fff; id++) if (!used.has(id)) return id;
    return null;
  }

  #itemsBody(items) {
    const w = new Writer();
    for (const item of items) writeItem(w, item);
    return w.data;
  }

  // decisive: the change that makes the edit (see #edits).
  #edit(out, sub, items, decisive = false) {
    const requestID = this.#send(out, 0x13, sub, this.#itemsBody(items));
    if (decisive && this.#editing !== null) this.#editing.decisive = requestID;
  }

  #findGroup(name) {
    const groups = this.#groupItems();
    if (name == null || String(name).trim() === "") return groups[0];
    const lower = String(name).toLowerCase();
    return groups.find((g) => g.name.toLowerCase() === lower);
  }

  // The ids an edit needs, found before anything is sent, so a full list sends nothing: the
  // target group (or the id for a new one) and a new item id. Null when the list is full.
  #plan(groupName) {
    const group = this.#findGroup(groupName);
    const newGroupID = group ? null : this.#freeID("groupID");
    const itemID = this.#freeID("itemID");
    if ((!group && newGroupID === null) || itemID === null) return null;
    return { group, newGroupID, itemID };
  }

  // The group to add to, made (with the root's order) when missing.
  #groupFor(name, plan, out) {
    if (plan.group) return plan.group;
    const given = name == null || String(name).trim() === "" ? "Buddies" : String(name);
    const group = setItemOrder({ name: given, groupID: plan.newGroupID, itemID: 0, classID: 1, attributes: [] }, []);
    this.feedbag.push(group);
    this.#edit(out, 0x08, [group]);
    const root = this.#root();
    if (root) {
      setItemOrder(root, [...itemOrder(root), group.groupID]);
      this.#edit(out, 0x09, [root]);
    } else {
      const newRoot = setItemOrder({ name: "", groupID: 0, itemID: 0, classID: 1, attributes: [] }, [group.groupID]);
      this.feedbag.push(newRoot);
      this.#edit(out, 0x08, [newRoot]);
    }
    return group;
  }

  #buddyItems(name) {
    const key = normalize(name);
    return this.feedbag.filter((i) => i.classID === 0 && normalize(i.name) === key);
  }

  // call: the edit as asked ([name of the call, ...arguments]), kept until the server takes it.
  #begin(out, call = null) {
    if (call !== null) {
      this.#editing = { call, decisive: null };
      this.#edits.push(this.#editing);
    }
    this.#send(out, 0x13, 0x11);
  }

  #end(out) {
    this.#send(out, 0x13, 0x12);
    this.#editing = null;
    this.#rebuildGroups();
  }

  #full() {
    return [ev("problem", { text: LIST_FULL })];
  }

  addBuddy(name, groupName = null) {
    if (!this.#canEdit()) return [];
    const trimmed = String(name ?? "").trim();
    if (trimmed === "" || this.#buddyItems(trimmed).length > 0) return [];
    const plan = this.#plan(groupName);
    if (plan === null) return this.#full();
    const out = [];
    this.#begin(out, ["addBuddy", trimmed, groupName]);
    const group = this.#groupFor(groupName, plan, out);
    const itemID = plan.itemID;
    const buddy = { name: trimmed, groupID: group.groupID, itemID, classID: 0, attributes: [] };
    this.feedbag.push(buddy);
    this.#edit(out, 0x08, [buddy], true);
    setItemOrder(group, [...itemOrder(group), itemID]);
    this.#edit(out, 0x09, [group]);
    this.#end(out);
    const key = normalize(trimmed);
    if (!this.buddies.has(key)) this.buddies.set(key, newBuddy(trimmed));
    this.listed(key);
    out.push(ev("buddyList", { groups: this.groups }), ev("buddy", { buddy: this.buddies.get(key) }));
    return out;
  }

  moveBuddy(name, groupName) {
    if (!this.#canEdit() || blank(groupName) === null) return [];
    const items = this.#buddyItems(name);
    if (items.length === 0) return [];
    const lower = String(groupName).toLowerCase();
    const groupOf = (item) => this.feedbag.find((g) => g.classID === 1 && g.groupID === item.groupID && g.groupID !== 0);
    if (items.every((i) => groupOf(i)?.name.toLowerCase() === lower)) return [];
    const plan = this.#plan(groupName);
    if (plan === null) return this.#full();
    const out = [];
    this.#begin(out, ["moveBuddy", name, groupName]);
    this.feedbag = this.feedbag.filter((i) => !items.includes(i));
    this.#edit(out, 0x0a, items);
    const touched = [];
    for (const item of items) {
      const g = groupOf(item);
      if (g && !touched.includes(g)) touched.push(g);
    }
    for (const g of touched) {
      const ids = new Set(items.filter((i) => i.groupID === g.groupID).map((i) => i.itemID));
      setItemOrder(g, itemOrder(g).filter((id) => !ids.has(id)));
      this.#edit(out, 0x09, [g]);
    }
    const target = this.#groupFor(groupName, plan, out);
    const itemID = plan.itemID;
    const moved = { name: items[0].name, groupID: target.groupID, itemID, classID: 0, attributes: items[0].attributes };
    this.feedbag.push(moved);
    this.#edit(out, 0x08, [moved], true);
    setItemOrder(target, [...itemOrder(target), itemID]);
    this.#edit(out, 0x09, [target]);
    this.#end(out);
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }

  renameGroup(name, newName) {
    if (!this.#canEdit()) return [];
    const wanted = String(newName ?? "").trim();
    if (wanted === "" || blank(name) === null) return [];
    const group = this.#findGroup(name);
    if (!group || group.name === wanted) return [];
    const clash = this.#groupItems().some((g) => g !== group && g.name.toLowerCase() === wanted.toLowerCase());
    if (clash) return [];
    const out = [];
    this.#begin(out, ["renameGroup", name, wanted]);
    group.name = wanted;
    this.#edit(out, 0x09, [group], true);
    this.#end(out);
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }

  removeBuddy(name) {
    if (!this.#canEdit()) return [];
    const items = this.#buddyItems(name);
    if (items.length === 0) return [];
    const out = [];
    this.#begin(out, ["removeBuddy", name]);
    this.feedbag = this.feedbag.filter((i) => !items.includes(i));
    this.#edit(out, 0x0a, items, true);
    const touched = [];
    for (const item of items) {
      const g = this.feedbag.find((x) => x.classID === 1 && x.groupID === item.groupID && x.groupID !== 0);
      if (g && !touched.includes(g)) touched.push(g);
    }
    for (const g of touched) {
      const ids = new Set(items.filter((i) => i.groupID === g.groupID).map((i) => i.itemID));
      setItemOrder(g, itemOrder(g).filter((id) => !ids.has(id)));
      this.#edit(out, 0x09, [g]);
    }
    this.#end(out);
    this.buddies.delete(normalize(name));
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }

  // ----- buddy icons ---------------------------------------------------------------------------

  setIcon(bytes) {
    const data = bytes == null ? null : asBytes(bytes);
    const hash = data === null ? null : md5(data);
    if (sameBytes(hash, this.icon?.hash ?? null)) return [];
    this.icon = data === null ? null : { data, hash };
    this.uploadNeeded = false;
    if (this.phase !== "online") return [];
    const out = [];
    this.#iconRecordEdit(out);
    return out;
  }

  #iconRecordEdit(out, again = false) {
    if (!this.hasFeedbag) return;
    const existing = this.feedbag.find((i) => i.classID === ICON_RECORD && i.name === "1");
    if (this.icon === null) {
      if (!existing) return;
      this.feedbag = this.feedbag.filter((i) => i !== existing);
      this.#begin(out);
      this.#edit(out, 0x0a, [existing]);
      this.#send(out, 0x13, 0x12);
      return;
    }
    const value = existing && tlvs.bytes(existing.attributes, ICON_ATTRIBUTE);
    if (value !== undefined && value !== null && sameBytes(value.subarray(2), this.icon.hash)) {
      if (!again) return;
      this.#begin(out);
      this.#edit(out, 0x09, [existing]);
      this.#send(out, 0x13, 0x12);
      return;
    }
    const itemID = existing ? existing.itemID : this.#freeID("itemID");
    if (itemID === null) return;
    const attribute = new Writer().u8(1).u8(this.icon.hash.length).raw(this.icon.hash).data;
    const record = { name: "1", groupID: 0, itemID, classID: ICON_RECORD, attributes: [tlv(ICON_ATTRIBUTE, attribute)] };
    this.feedbag = this.feedbag.filter((i) => i !== existing);
    this.feedbag.push(record);
    this.#begin(out);
    this.#edit(out, existing ? 0x09 : 0x08, [record]);
    this.#send(out, 0x13, 0x12);
  }

  #iconNotice(r, out) {
    const type = r.u16();
    const flags = r.u8();
    const hash = r.take(r.u8());
    if (type !== 1 || this.icon === null || !sameBytes(hash, this.icon.hash)) return;
    this.uploadNeeded = (flags & 0x40) !== 0;
    if (this.uploadNeeded) {
      // A new request from the server asks for the service again even after it was ruled out.
      this.noBART = false;
      this.#iconWork(out);
    }
  }

  fetchIcon(name, hash) {
    const h = hash == null ? null : asBytes(hash);
    if (this.phase !== "online" || h === null || h.length === 0 || sameBytes(h, CLEAR_ICON) || this.noBART) return [];
    const key = normalize(name);
    if (this.iconQueue.some((q) => normalize(q.name) === key && sameBytes(q.hash, h))) return [];
    if (this.iconQueue.length >= MAX_REMEMBERED) return [];
    this.iconQueue.push({ name, hash: h });
    const out = [];
    this.#iconWork(out);
    return out;
  }

  #iconWork(out) {
    if (this.phase !== "online") return;
    if (this.iconQueue.length === 0 && !this.uploadNeeded) return;
    if (this.bart === null) {
      if (this.noBART) return;
      this.bart = { state: "requested" };
      this.#send(out, 0x01, 0x04, new Writer().u16(0x0010).data, true);
      return;
    }
    if (this.bart.state !== "ready") return;
    for (const q of this.iconQueue) {
      try {
        const body = new Writer().string8(q.name).u8(1).u16(1).u8(0x01).u8(fits(q.hash.length, 0xff)).raw(q.hash).data;
        this.#sendLinkSNAC(out, 0x10, 0x04, body);
      } catch (error) {
        if (!(error instanceof WireError)) throw error;
      }
    }
    this.iconQueue = [];
    if (this.uploadNeeded && this.icon !== null && this.icon.data.length <= Math.min(LARGEST_ICON, LARGEST_ICON_IN_A_FRAME)) {
      this.uploadNeeded = false;
      this.#sendLinkSNAC(out, 0x10, 0x02, new Writer().u16(1).u16(this.icon.data.length).raw(this.icon.data).data);
    }
  }

  #linkFrame(out, channel, payload) {
    const b = this.bart;
    out.push({ sendLink: { id: b.id, data: flap(channel, b.sequence, payload) } });
    b.sequence = (b.sequence + 1) & 0xffff;
  }

  #sendLinkSNAC(out, group, sub, body = EMPTY) {
    this.#linkFrame(out, 2, encodeSNAC({ group, sub, requestID: this.#nextRequestID(), body }));
  }

  #iconRedirect(r, out) {
    if (this.bart?.state !== "requested") return;
    const list = r.tlvsToEnd();
    const family = tlvs.u16(list, 0x0d);
    const address = tlvs.string(list, 0x05);
    const cookie = tlvs.bytes(list, 0x06);
    if ((family !== undefined && family !== 0x10) || address === undefined || cookie === undefined) return;
    this.lastLinkID += 1;
    // The cookie is copied: the receive buffer it lies in is written again.
    this.bart = { state: "connecting", id: this.lastLinkID, cookie: cookie.slice(), decoder: new FlapDecoder(), sequence: this.#randomSequence() };
    const { host, port } = splitAddress(address, this.account.port);
    out.push({ openLink: { id: this.bart.id, host, port } });
  }

  #noIconService() {
    if (this.bart?.state !== "requested") return;
    this.bart = null;
    this.noBART = true;
    this.iconQueue = [];
    this.uploadNeeded = false;
  }

  linkOpened() {
    return [];
  }

  linkReceived(id, bytes) {
    const out = [];
    const b = this.bart;
    if (this.phase !== "online" || b === null || b.id !== id || b.decoder === undefined) return out;
    try {
      b.decoder.append(bytes);
      for (let f = b.decoder.next(); f !== null && this.bart === b; f = b.decoder.next()) {
        if (f.channel === 1 && b.state === "connecting") {
          this.#linkFrame(out, 1, new Writer().u32(1).tlv(tlv(0x06, b.cookie)).data);
        } else if (f.channel === 2) {
          this.#linkSNAC(decodeSNAC(f.payload), out);
        } else if (f.channel === 4) {
          out.push(...this.linkClosed(id, null), { closeLink: { id } });
        }
      }
    } catch (error) {
      if (this.bart === b) out.push(...this.linkClosed(id, error.message), { closeLink: { id } });
    }
    return out;
  }

  #linkSNAC(s, out) {
    if (s.group === 0x01 && s.sub === 0x03) {
      this.bart.state = "ready";
      const versions = new Writer().u16(0x0001).u16(4).u16(0x0010).u16(1).data;
      this.#sendLinkSNAC(out, 0x01, 0x17, versions);
      const ready = new Writer().u16(0x0001).u16(4).u16(TOOL_ID).u16(TOOL_VERSION).u16(0x0010).u16(1).u16(TOOL_ID).u16(TOOL_VERSION).data;
      this.#sendLinkSNAC(out, 0x01, 0x02, ready);
      this.#iconWork(out);
    } else if (s.group === 0x10 && s.sub === 0x05) {
      const r = new Reader(s.body);
      const name = r.string8();
      r.u16();
      r.u8();
      const hash = r.take(r.u8());
      const data = r.take(r.u16());
      if (data.length > 0) out.push(ev("buddyIcon", { name, hash, data }));
    }
  }

  linkClosed(id) {
    if (this.bart === null || this.bart.id !== id) return [];
    this.bart = null;
    this.iconQueue = [];
    return [];
  }

  #endIconLink(out) {
    if (this.bart?.id !== undefined) out.push({ closeLink: { id: this.bart.id } });
    this.bart = null;
  }
}
