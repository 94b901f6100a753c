// Web push on the local server: its application server key, and each device's subscription. The
// server never delivers through a push service (none is reachable here); tests read what it keeps.
import crypto from "node:crypto";
import { Refusal } from "./kindrell-server.js";

// A P-256 public key, as a push service wants it: 65 raw bytes in base64url.
export function newPushKey() {
  const { publicKey } = crypto.generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  return rawKey(publicKey);
}

function rawKey(publicKey) {
  const der = publicKey.export({ format: "der", type: "spki" });
  return der.subarray(der.length - 65).toString("base64url");
}

const BASE64URL = /^[A-Za-z0-9_-]{1,200}$/;
const SUBSCRIPTIONS_KEPT = 20;

export const PUSH_HANDLERS = {
  getPushKey() {
    this.pushKey ??= newPushKey();
    return { pushKey: { key: this.pushKey } };
  },

  addPushSubscription(client, body) {
    const { endpoint, p256dh, auth } = body;
    let url = null;
    try {
      url = typeof endpoint === "string" && endpoint.length <= 2048 ? new URL(endpoint) : null;
    } catch {
      url = null;
    }
    if (!url || url.protocol !== "https:") throw new Refusal("badSubscription", "That isn't a push address.");
    if (!BASE64URL.test(p256dh ?? "") || !BASE64URL.test(auth ?? "")) {
      throw new Refusal("badSubscription", "That subscription has no usable keys.");
    }
    // One subscription per device: a new one replaces that device's old one.
    const account = client.account;
    account.push ??= new Map();
    account.push.delete(client.device ?? endpoint);
    account.push.set(client.device ?? endpoint, { endpoint, p256dh, auth });
    // Devices come and go: only the newest few are kept.
    while (account.push.size > SUBSCRIPTIONS_KEPT) account.push.delete(account.push.keys().next().value);
    return { ok: {} };
  },

  removePushSubscription(client, body) {
    const push = client.account.push;
    if (!push) return;
    for (const [device, subscription] of push) if (subscription.endpoint === body.endpoint) push.delete(device);
  },

  setBackground(client, body) {
    client.background = body.background === true;
  },
};
