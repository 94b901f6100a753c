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
