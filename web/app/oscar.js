// AIM's OSCAR protocol below the level of a session: bytes, frames, messages, texts.
// Every function here takes and returns bytes, records or text; nothing touches the network.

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
  return encoder.encode(String(text ?? ""));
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
  return String(name).toLowerCase().replaceAll(" ", "");
}

export function decodeText(bytes) {
  const data = asBytes(bytes);
  try {
    return utf8Decoder.decode(data);
  } catch {
    return latin1(data);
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
    return Uint8Array.from(this.bytes);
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
    for (const b of asBytes(bytes)) out.push(b);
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

export class Reader {
  constructor(bytes) {
    this.data = asBytes(bytes);
    this.offset = 0;
  }

  get remaining() {
    return this.data.length - this.offset;
  }

  get atEnd() {
    return this.offset >= this.data.length;
  }

  take(n) {
    if (!Number.isInteger(n) || n < 0 || n > this.remaining) throw new WireError(ENDED_EARLY);
    const out = this.data.slice(this.offset, this.offset + n);
    this.offset += n;
    return out;
  }

  u8() {
    return this.take(1)[0];
  }

  u16() {
    const b = this.take(2);
    return (b[0] << 8) | b[1];
  }

  u32() {
    const b = this.take(4);
    return ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
  }

  rest() {
    return this.take(this.remaining);
  }

  string8() {
    return decodeText(this.take(this.u8()));
  }

  string16() {
    return decodeText(this.take(this.u16()));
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
    return new Reader(this.take(this.u16())).tlvsToEnd();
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
// however it is split into pieces.
export class FlapDecoder {
  constructor() {
    this.buffer = new Uint8Array(1024);
    this.start = 0;
    this.end = 0;
  }

  append(bytes) {
    const data = asBytes(bytes);
    if (this.end + data.length > this.buffer.length) {
      // Move the unread bytes to the front, into a buffer at least twice what they need, so
      // every byte is copied a bounded number of times.
      const used = this.end - this.start;
      let size = this.buffer.length;
      while (size < 2 * (used + data.length)) size *= 2;
      if (size === this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end);
      } else {
        const grown = new Uint8Array(size);
        grown.set(this.buffer.subarray(this.start, this.end));
        this.buffer = grown;
      }
      this.start = 0;
      this.end = used;
    }
    this.buffer.set(data, this.end);
    this.end += data.length;
  }

  next() {
    const b = this.buffer;
    const s = this.start;
    if (this.end - s < 6) return null;
    if (b[s] !== 0x2a) throw new WireError(NOT_OSCAR);
    const length = (b[s + 4] << 8) | b[s + 5];
    if (this.end - s < 6 + length) return null;
    const frame = {
      channel: b[s + 1],
      sequence: (b[s + 2] << 8) | b[s + 3],
      payload: b.slice(s + 6, s + 6 + length),
    };
    this.start = s + 6 + length;
    if (this.start === this.end) this.start = this.end = 0;
    return frame;
  }
}

// ---------------------------------------------------------------------------------------------
// SNACs

export function encodeSNAC({ group, sub, flags = 0, requestID = 0, body = EMPTY }) {
  return new Writer().u16(group).u16(sub).u16(flags).u32(requestID).raw(body).data;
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

export function readItem(reader) {
  const name = reader.string16();
  const groupID = reader.u16();
  const itemID = reader.u16();
  const classID = reader.u16();
  const attributes = reader.tlvLBlock();
  return { name, groupID, itemID, classID, attributes };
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
  const r = new Reader(bytes);
  while (!r.atEnd) {
    const id = r.u8();
    r.u8(); // version
    const content = r.take(r.u16());
    if (id !== 1) continue;
    const c = new Reader(content);
    const charset = c.u16();
    c.u16(); // subset
    return decodeCharset(c.rest(), charset);
  }
  throw new WireError(NO_TEXT);
}

export function decodeCharset(bytes, charset) {
  const data = asBytes(bytes);
  if (charset !== 2) return decodeText(data);
  const units = new Uint16Array(data.length >>> 1);
  for (let i = 0; i < units.length; i++) units[i] = (data[2 * i] << 8) | data[2 * i + 1];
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
  // The output is kept as pieces; a link's text is joined from the pieces added since it began,
  // and each piece belongs to at most one link, so the walk stays linear.
  const out = [];
  const lastClose = text.lastIndexOf(">");
  let linkTarget = "";
  let linkStart = -1;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "<" && i < lastClose) {
      const close = text.indexOf(">", i + 1);
      const tag = text.slice(i + 1, close).trim();
      const closing = tag.startsWith("/");
      const name = tag.toLowerCase().split(/[\s/]+/).find((w) => w !== "") ?? "";
      if (name === "br" || (closing && (name === "p" || name === "div"))) {
        out.push("\n");
      } else if (name === "a" && !closing) {
        const m = HREF.exec(tag);
        linkTarget = m === null ? "" : (m[1] ?? m[2] ?? m[3]);
        linkStart = out.length;
      } else if (name === "a" && closing) {
        if (linkTarget !== "" && linkStart >= 0) {
          const shown = out.slice(linkStart).join("").trim();
          if (shown === "") out.push(linkTarget);
          else if (!linkTarget.toLowerCase().endsWith(shown.toLowerCase())) {
            out.push(" (" + linkTarget + ")");
          }
        }
        linkTarget = "";
        linkStart = -1;
      }
      i = close + 1;
      continue;
    }
    if (c === "&") {
      // Only the next nine characters are looked at, so a run of "&" stays linear.
      const semi = text.slice(i + 1, i + 10).indexOf(";") + i + 1;
      if (semi > i) {
        const decoded = entity(text.slice(i + 1, semi));
        if (decoded !== undefined) {
          out.push(decoded);
          i = semi + 1;
          continue;
        }
      }
    }
    // A run of characters that are neither "<" nor "&" goes out in one piece.
    let j = i + 1;
    while (j < text.length && text[j] !== "<" && text[j] !== "&") j++;
    out.push(text.slice(i, j));
    i = j;
  }
  return out.join("").trim();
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

export function rateClassIDs(body) {
  const count = new Reader(body).u16();
  for (const size of [39, 34]) {
    const ids = rateClassesWithEntrySize(body, size);
    if (ids !== null) return ids;
  }
  return Array.from({ length: Math.max(count, 1) }, (_, i) => i + 1);
}
