// Pure rules of web push: what the browser and the page can do, the server's key, and where a
// tapped notification leads. The push module feeds them and acts on what they give.

// Worked out once: {worker, supported, ios, installed}.
export function detect({ desktop, serviceWorker, pushManager, notification, ua = "", platform = "", touchPoints = 0, standaloneMedia = false, navigatorStandalone = false }) {
  const worker = !!serviceWorker && !desktop;
  return {
    worker,
    supported: worker && !!pushManager && !!notification,
    ios: /iPhone|iPad|iPod/.test(ua) || (platform === "MacIntel" && touchPoints > 1),
    installed: !!standaloneMedia || navigatorStandalone === true,
  };
}

// The server's application server key from base64url. Throws on text that is not base64url.
export function decodeKey(text) {
  if (typeof text !== "string" || text === "" || !/^[A-Za-z0-9_-]+=*$/.test(text)) throw new TypeError("not a key");
  const plain = text.replace(/=+$/, "").replace(/-/g, "+").replace(/_/g, "/");
  const padded = plain + "=".repeat((4 - (plain.length % 4)) % 4);
  const binary = atob(padded);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

// Whether a subscription's key (an ArrayBuffer, a view or null) is this key, byte by byte.
export function sameKey(given, key) {
  if (!given) return false;
  const bytes = ArrayBuffer.isView(given) ? new Uint8Array(given.buffer, given.byteOffset, given.byteLength) : new Uint8Array(given);
  return bytes.length === key.length && bytes.every((b, k) => b === key[k]);
}

// Where a conversation name leads: a group chat for "chat:" and its id, else an IM.
export function conversationTarget(name) {
  if (typeof name !== "string" || name === "") return null;
  if (name.startsWith("chat:")) return name.length > 5 ? { chat: name.slice(5) } : null;
  return { im: name };
}
