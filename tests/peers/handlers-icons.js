// The local Kindrell server's buddy icons: a member makes one of their uploaded pictures (kind
// "icon") their icon; until an operator approves it only they see it (through its preview
// address), then everyone who lists them gets it in their presence. The pictures themselves,
// their uploads, approval and serving are the props handlers'.
// name -> (client, body, id) -> reply or nothing, with the server as `this`.
import { Refusal } from "./kindrell-server.js";
import { avatarInRooms } from "./handlers-rooms.js";

const key = (name) => String(name ?? "").trim().toLowerCase();

// The picture record of the account's icon, or null.
function iconRecord(server, account) {
  if (account.icon == null) return null;
  return server.media?.get(account.icon) ?? null;
}

// The icon as its owner is told it: {id, status, url (once approved), previewURL}, or null.
export function iconInfo(server, account) {
  const record = iconRecord(server, account);
  if (!record) return null;
  const info = { id: record.id, status: record.status, previewURL: record.previewURL };
  if (record.status === "approved") info.url = record.url;
  return info;
}

const granted = (server) => server.capabilities.includes("icons");

// After every welcome: your icon as it is (the welcome itself carries none).
export function iconsAfterWelcome(client, account) {
  if (granted(this)) this.send(client, { icon: { media: iconInfo(this, account) } });
}

// The icon's public address once it is approved, else null.
export function iconURL(server, account) {
  const record = iconRecord(server, account);
  return record?.status === "approved" ? record.url : null;
}

// Whether the account's icon still waits for an operator.
export function iconWaiting(server, account) {
  const record = iconRecord(server, account);
  return !!record && record.status !== "approved";
}

// Others see an icon only once it is approved, and only at its public address.
export function iconPresence(presence, account) {
  const url = iconURL(this, account);
  return url ? { ...presence, icon: url } : presence;
}

// An operator approved a picture: whoever has it as their icon is told, and so are their buddies.
export function iconApproved(record) {
  for (const account of this.accounts.values()) {
    if (account.icon !== record.id) continue;
    this.push(account.name, { icon: { media: iconInfo(this, account) } });
    this.announce(account);
    avatarInRooms(this, account);
  }
}

export const ICON_HANDLERS = {
  setIcon(client, body) {
    const account = client.account;
    if (body.media === null || body.media === undefined) {
      account.icon = null;
    } else {
      const record = typeof body.media === "string" ? this.media?.get(body.media) : null;
      // Only your own uploads, made for an icon, can be your icon.
      if (!record || record.kind !== "icon" || key(record.owner) !== key(account.name)) {
        throw new Refusal("noSuchMedia", "That picture isn't one of your uploads.");
      }
      account.icon = record.id;
    }
    const media = iconInfo(this, account);
    // Your other devices follow; the one that asked reads the reply.
    for (const other of this.clientsOf(account.name)) if (other !== client) this.send(other, { icon: { media } });
    this.announce(account);
    avatarInRooms(this, account, client);
    return { icon: { media } };
  },
};
