// Picture handling for props, room pictures and buddy icons: decoding a picked file in the page,
// shrinking and re-encoding it within the limits, and sending its bytes to the server in parts.
import { connection } from "./app-state";
import {
  BACKDROP_QUALITIES,
  KEPT_TYPES,
  MEDIA,
  NOT_TAKEN,
  PROP_PICTURE,
  TOO_DETAILED,
  backdropSize,
  claimedSize,
  decodable,
  looksComplete,
  propSize,
  toBase64,
  unreadable,
  uploadId,
  uploadParts,
} from "./rooms-pictures-logic";

export { unreadable };

// Requests whose `error` reply becomes a failure carrying the server's message.
export async function ask(message) {
  const reply = await connection.request(message);
  if (reply.name === "error") throw new Error(String(reply.body?.message ?? reply.body?.code ?? "The server refused."));
  return reply;
}

// A picture refused here never reaches the server, so the operators are told of it.
export function pictureProblem(message, what) {
  connection.send({ noteProblem: { kind: "upload", text: `${what}: ${message}` } });
  const error = new Error(message);
  error.noted = true;
  return error;
}

async function readBytes(file) {
  return new Uint8Array(await file.arrayBuffer());
}

const dataAddress = (type, bytes) => `data:${type};base64,${toBase64(bytes)}`;

// The decoded picture with the orientation it records, or null when it can't be decoded, is cut
// short, or claims a size too large to decode. Engines that don't know the orientation option decode
// without it (an <img> applies it by default, and so do they).
async function decode(file, bytes) {
  if (!bytes.length || !looksComplete(bytes) || !decodable(claimedSize(bytes))) return null;
  try {
    return await createImageBitmap(file, { imageOrientation: "from-image" });
  } catch (error) {
    if (!(error instanceof TypeError)) return null;
  }
  try {
    return await createImageBitmap(file);
  } catch {
    return null;
  }
}

function drawn(bitmap, size, background) {
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = canvas.getContext("2d");
  if (background) {
    ctx.fillStyle = background;
    ctx.fillRect(0, 0, size.width, size.height);
  }
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.drawImage(bitmap, 0, 0, size.width, size.height);
  return canvas;
}

const encoded = (canvas, type, quality) =>
  new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob ?? null), type, quality);
    } catch {
      resolve(null);
    }
  });

const release = (bitmap) => bitmap?.close?.();

// A picture prop or icon: {bytes, preview}. Small GIF, PNG and WebP files go up as they are;
// anything else is redrawn as a PNG of at most 128 x 128.
export async function preparePropImage(file, kind = "prop") {
  const what = kind === "icon" ? "Icon" : "Prop";
  const bytes = await readBytes(file).catch(() => new Uint8Array(0));
  if (KEPT_TYPES.includes(file.type) && bytes.length <= PROP_PICTURE.keepBytes) {
    const bitmap = await decode(file, bytes);
    if (bitmap) {
      const small = bitmap.width <= PROP_PICTURE.side && bitmap.height <= PROP_PICTURE.side;
      if (small) {
        release(bitmap);
        return { bytes, preview: dataAddress(file.type, bytes) };
      }
      return redraw(bitmap);
    }
  }
  const bitmap = await decode(file, bytes);
  if (!bitmap) throw pictureProblem(unreadable(file), what);
  return redraw(bitmap);

  async function redraw(picture) {
    const canvas = drawn(picture, propSize(picture.width, picture.height), null);
    release(picture);
    const blob = await encoded(canvas, "image/png");
    if (!blob || blob.size > PROP_PICTURE.pngBytes) throw pictureProblem(TOO_DETAILED[kind === "icon" ? "icon" : "prop"], what);
    const png = new Uint8Array(await blob.arrayBuffer());
    return { bytes: png, preview: dataAddress("image/png", png) };
  }
}

// A room picture: JPEG bytes of at most 1600 x 1000 and 1 MiB, transparency on black.
export async function prepareBackdrop(file) {
  const bytes = await readBytes(file).catch(() => new Uint8Array(0));
  const bitmap = await decode(file, bytes);
  if (!bitmap) throw pictureProblem(unreadable(file), "Backdrop");
  const canvas = drawn(bitmap, backdropSize(bitmap.width, bitmap.height), "#000");
  release(bitmap);
  for (const quality of BACKDROP_QUALITIES) {
    const blob = await encoded(canvas, "image/jpeg", quality);
    if (blob && blob.size <= MEDIA.maxBytes) return new Uint8Array(await blob.arrayBuffer());
  }
  throw new Error(TOO_DETAILED.backdrop);
}

// Sends picture bytes in parts, one after another, and returns the server's MediaInfo.
export async function uploadImage(bytes, onProgress, kind = "backdrop") {
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes ?? []);
  const upload = uploadId();
  const parts = uploadParts(data.length);
  let last = null;
  for (const [index, [start, end]] of parts.entries()) {
    last = await ask({
      uploadPart: { upload, index, count: parts.length, kind, data: toBase64(data.subarray(start, end)) },
    });
    onProgress?.((index + 1) / parts.length);
  }
  if (last?.name !== "mediaUploaded" || !last.body?.media || typeof last.body.media !== "object") throw new Error(NOT_TAKEN);
  return last.body.media;
}
