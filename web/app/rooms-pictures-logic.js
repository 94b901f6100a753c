// The pure side of picture handling shared by props, room pictures and buddy icons: the limits,
// the sizes a picture is shrunk to, why a file can't be used, and how bytes are cut into parts.

import { pictureHeader } from "./picture-header";

export const MEDIA = Object.freeze({ chunk: 32768, maxBytes: 1048576, maxWidth: 1600, maxHeight: 1000 });

// Picture props and icons: the largest side, the most a kept file may weigh, the most a redrawn PNG may.
export const PROP_PICTURE = Object.freeze({ side: 128, keepBytes: 262144, pngBytes: 131072 });

// Types a prop or icon file may go up as it is (so animations stay animated).
export const KEPT_TYPES = Object.freeze(["image/gif", "image/png", "image/webp"]);

// Qualities tried in turn for a room picture, the first that fits being taken.
export const BACKDROP_QUALITIES = Object.freeze([0.85, 0.75, 0.6, 0.45]);

// A picture of your own larger than MAX_PIXELS is not decoded: a small file can claim a huge size
// and take the page's memory with it. Pictures from others have tighter limits (picture-header),
// but a large camera photo of your own is still shrunk and sent.
export const MAX_PIXELS = 16384 * 16384;

export const TOO_DETAILED = Object.freeze({
  prop: "That picture is too detailed for a prop. Try a simpler one.",
  icon: "That picture is too detailed for an icon. Try a simpler one.",
  backdrop: "That image is too detailed to fit in 1 MB, even shrunk. Try a simpler one.",
});

export const NOT_TAKEN = "The server didn't take the image.";

const name = (file) => (typeof file?.name === "string" && file.name ? `“${file.name}”` : "That file");

export function isHeic(file) {
  const type = String(file?.type ?? "").toLowerCase();
  const fileName = String(file?.name ?? "").toLowerCase();
  return type === "image/heic" || type === "image/heif" || fileName.endsWith(".heic") || fileName.endsWith(".heif");
}

// Why a picked file can't be used.
export function unreadable(file) {
  if (isHeic(file)) {
    return `${name(file)} is a HEIC photo (the iPhone's usual format), which this browser can't open. Save it as a JPEG or PNG first, or take a screenshot of it and use that.`;
  }
  return `${name(file)} isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.`;
}

// One side scaled to `limit` as the other side goes to exactly `limit`: whole integers, so a side at
// the limit comes out at the limit (never one short through floating point).
const scaledSide = (side, limit, other, round) => Math.max(1, round((side * limit) / other));

// A prop or icon: fit within 128 x 128, never enlarged, each side rounded to whole pixels.
export function propSize(width, height) {
  const side = PROP_PICTURE.side;
  if (width <= side && height <= side) return { width, height };
  // The wider side (relative to its limit) is the one that limits.
  if (width >= height) return { width: side, height: scaledSide(height, side, width, Math.round) };
  return { width: scaledSide(width, side, height, Math.round), height: side };
}

// A room picture: fit within 1600 x 1000, never enlarged, rounded down.
export function backdropSize(width, height) {
  const { maxWidth, maxHeight } = MEDIA;
  if (width <= maxWidth && height <= maxHeight) return { width, height };
  // Width limits when width / 1600 >= height / 1000, compared in integers.
  if (width * maxHeight >= height * maxWidth) return { width: maxWidth, height: scaledSide(height, maxWidth, width, Math.floor) };
  return { width: scaledSide(width, maxHeight, height, Math.floor), height: maxHeight };
}

// The parts of an upload of `length` bytes: [start, end) each.
export function uploadParts(length) {
  const parts = [];
  for (let start = 0; start < length; start += MEDIA.chunk) parts.push([start, Math.min(length, start + MEDIA.chunk)]);
  return parts;
}

// Standard base64 with padding, a slice at a time so long parts don't overflow the argument list.
export function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// A random upload id: a UUID when the page can make one, else decimal digits from the page's
// cryptographic random source (never Math.random: the id names the upload on the server).
export function uploadId(random = globalThis.crypto) {
  if (typeof random?.randomUUID === "function") {
    try {
      return random.randomUUID();
    } catch {
      // Not a secure context: fall through to the digits.
    }
  }
  const words = new Uint32Array(2);
  random.getRandomValues(words);
  return `${words[0]}${String(words[1]).padStart(10, "0")}`;
}

// The width and height a picture file claims in its header, or null when it isn't one of the kinds
// read there or is cut short before saying. Read before decoding, to turn away pictures too large to decode.
export function claimedSize(bytes) {
  const header = pictureHeader(bytes);
  return header && { width: header.width, height: header.height };
}

// Whether a PNG, JPEG or WebP file runs to its end: some engines decode a file cut short as a
// picture with a missing part. Other files are left to the decoder.
export function looksComplete(bytes) {
  const b = bytes;
  const at = (i, text) => [...text].every((c, k) => b[i + k] === c.charCodeAt(0));
  if (b.length >= 8 && b[0] === 0x89 && at(1, "PNG")) {
    // Chunk by chunk up to the closing one.
    let i = 8;
    while (i + 8 <= b.length) {
      const length = ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
      if (at(i + 4, "IEND")) return true;
      i += 12 + length;
    }
    return false;
  }
  if (b.length >= 12 && at(0, "RIFF") && at(8, "WEBP")) return (b[4] | (b[5] << 8) | (b[6] << 16)) + (b[7] << 24 >>> 0) + 8 <= b.length;
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    // The end marker after the image's scan (a thumbnail inside the header has one of its own).
    let i = 2;
    while (i + 4 <= b.length && b[i] === 0xff) {
      const marker = b[i + 1];
      if (marker === 0xda) break;
      i += marker === 0xff ? 1 : marker >= 0xd0 && marker <= 0xd7 ? 2 : 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    for (let k = i + 2; k + 1 < b.length; k++) if (b[k] === 0xff && b[k + 1] === 0xd9) return true;
    return false;
  }
  return true;
}

// Whether a picture claiming this size may be decoded at all.
export const decodable = (size) => !size || (size.width > 0 && size.height > 0 && size.width * size.height <= MAX_PIXELS);
