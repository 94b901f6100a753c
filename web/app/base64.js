// Bytes as base64 text, as the desktop host carries them in its JSON both ways: a fraction of a
// list of numbers' size, and the engine's own decoder where it has one (WebKit does).

const CHUNK = 8192;

// The bytes of base64 text from the host (a missing member reads as none).
export function bytesFromBase64(text) {
  if (typeof text !== "string" || text === "") return new Uint8Array(0);
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const VALUES = new Uint8Array(256).fill(0xff);
for (let i = 0; i < 64; i++) VALUES["ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".charCodeAt(i)] = i;

// Decodes the base64 text from `from` to `to` (both at the start of a group of four, or `to` at
// the text's end) into `out`, which must hold (to - from) / 4 * 3 bytes; answers how many it
// wrote. A connection's reads are decoded a slice at a time into one buffer this way: decoding a
// whole read made two fresh copies of it (a string and its bytes) for every read, and a busy
// connection's page spent more time getting and giving back that memory than decoding. Throws
// on text that is not base64.
export function base64Into(text, from, to, out) {
  let o = 0;
  for (let i = from; i < to; i += 4) {
    const w = text.charCodeAt(i);
    const x = text.charCodeAt(i + 1);
    const y = text.charCodeAt(i + 2);
    const z = text.charCodeAt(i + 3);
    // Past the end (NaN) or beyond the table: not base64.
    if (!((w | x | y | z) < 256) || i + 4 > to) throw new Error("not base64");
    const a = VALUES[w];
    const b = VALUES[x];
    if (z === 61 && i + 4 === text.length) {
      // "=" at the end: one byte, or two.
      const c = y === 61 ? 0 : VALUES[y];
      if ((a | b | c) > 63) throw new Error("not base64");
      out[o++] = (a << 2) | (b >> 4);
      if (y !== 61) out[o++] = ((b & 15) << 4) | (c >> 2);
      break;
    }
    const c = VALUES[y];
    const d = VALUES[z];
    // A character that is not base64 reads as 0xff.
    if ((a | b | c | d) > 63) throw new Error("not base64");
    out[o++] = (a << 2) | (b >> 4);
    out[o++] = ((b & 15) << 4) | (c >> 2);
    out[o++] = ((c & 3) << 6) | d;
  }
  return o;
}

// Base64 text of bytes (a Uint8Array or a list of byte values) for the host.
export function base64FromBytes(bytes) {
  const data = bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes ?? []);
  if (typeof data.toBase64 === "function") return data.toBase64();
  let binary = "";
  for (let i = 0; i < data.length; i += CHUNK) binary += String.fromCharCode.apply(null, data.subarray(i, i + CHUNK));
  return btoa(binary);
}

// Byte arrays as one (the array itself when there is only one).
export function joinBytes(parts) {
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
