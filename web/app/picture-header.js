// What a picture file says about itself before it is decoded: its type and the size its header
// claims. A small file can claim a huge size, and decoding it takes the page's memory with it, so
// every picture from outside is read here first.

// A picture from outside is decoded only when neither side is longer than MAX_SIDE and it has at
// most MAX_PIXELS pixels: decoded, 40 million pixels already take 160 MB, and nothing shown here
// (room pictures of 1600 × 1000, props and icons of 128 × 128) comes near it.
export const MAX_SIDE = 16384;
export const MAX_PIXELS = 40_000_000;

const TYPES = Object.freeze({ png: "image/png", gif: "image/gif", jpeg: "image/jpeg", webp: "image/webp", bmp: "image/bmp" });

// {type, width, height} for a PNG, GIF, JPEG, WebP or BMP file, or null when it is none of them or
// is cut short before saying. For a GIF, a frame that reaches past the stated screen widens it.
export function pictureHeader(bytes) {
  const b = bytes;
  if (!b || typeof b.length !== "number") return null;
  const u16be = (i) => (b[i] << 8) | b[i + 1];
  const u16le = (i) => b[i] | (b[i + 1] << 8);
  const u32be = (i) => ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
  const i32le = (i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
  const at = (i, text) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));
  const sized = (type, width, height) => ({ type: TYPES[type], width, height });
  if (b.length >= 24 && b[0] === 0x89 && at(1, "PNG") && at(12, "IHDR")) return sized("png", u32be(16), u32be(20));
  if (b.length >= 10 && at(0, "GIF8")) return gifSize(b, u16le);
  if (b.length >= 30 && at(0, "RIFF") && at(8, "WEBP")) {
    if (at(12, "VP8X")) return sized("webp", 1 + (b[24] | (b[25] << 8) | (b[26] << 16)), 1 + (b[27] | (b[28] << 8) | (b[29] << 16)));
    if (at(12, "VP8L")) {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return sized("webp", (bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
    }
    if (at(12, "VP8 ")) return sized("webp", u16le(26) & 0x3fff, u16le(28) & 0x3fff);
    return null;
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    let i = 2;
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      if (marker === 0xff) {
        i += 1;
        continue;
      }
      // Start-of-frame markers carry the size; the others are skipped by their length.
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return sized("jpeg", u16be(i + 7), u16be(i + 5));
      }
      if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) i += 2;
      else i += 2 + u16be(i + 2);
    }
    return null;
  }
  if (b.length >= 26 && at(0, "BM")) {
    // The old 12-byte header has 16-bit sides; the later ones 32-bit, the height negative when the
    // rows run top down.
    if (i32le(14) === 12) return sized("bmp", u16le(18), u16le(20));
    return sized("bmp", Math.abs(i32le(18)), Math.abs(i32le(22)));
  }
  return null;
}

function gifSize(b, u16le) {
  let width = u16le(6);
  let height = u16le(8);
  let i = 13 + (b[10] & 0x80 ? 3 << ((b[10] & 7) + 1) : 0);
  const skipBlocks = () => {
    while (i < b.length && b[i] !== 0) i += b[i] + 1;
    i += 1;
  };
  while (i < b.length) {
    const kind = b[i];
    if (kind === 0x2c) {
      if (i + 10 > b.length) break;
      width = Math.max(width, u16le(i + 1) + u16le(i + 5));
      height = Math.max(height, u16le(i + 3) + u16le(i + 7));
      const flags = b[i + 9];
      i += 10 + (flags & 0x80 ? 3 << ((flags & 7) + 1) : 0) + 1;
      skipBlocks();
    } else if (kind === 0x21) {
      i += 2;
      skipBlocks();
    } else {
      break;
    }
  }
  return { type: TYPES.gif, width, height };
}

// Whether a picture from outside may be decoded: one of the kinds above, with a size that is
// neither empty nor over the limits.
export function decodableHeader(header) {
  return header != null && fitsLimits(header.width, header.height);
}

// Whether a picture of this width and height is within the limits for pictures from outside.
export function fitsLimits(width, height) {
  return width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE && width * height <= MAX_PIXELS;
}

// The bytes of a base64 data: address, or null when it is not one.
export function dataBytes(address) {
  const text = String(address ?? "");
  const match = /^data:[^,;]*(?:;[^,;]*)*;base64,/i.exec(text);
  if (!match) return null;
  try {
    return Uint8Array.from(atob(text.slice(match[0].length)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// A data: address for checked bytes, typed by their own header.
export function dataAddress(header, bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return `data:${header.type};base64,${btoa(text)}`;
}
