// The local Kindrell server's handlers for your status, your emoji, custom statuses, screen-name
// changes and buddy-list edits: name -> (client, body, id) -> reply or nothing, with the server
// as `this`. Refusals become `error` replies.
import { Refusal } from "./kindrell-server.js";
import { avatarInRooms } from "./handlers-rooms.js";

const NAME_RULE = /^[A-Za-z][A-Za-z0-9 ]{2,15}$/;
const AWAY_LIMIT = 1000;
const STATUS_TEXT_LIMIT = 60;

const codePoints = (text) => [...text].length;

const DAY_MS = 24 * 60 * 60 * 1000;
export const RENAME_EVERY_MS = 30 * DAY_MS;
export const NAME_HELD_MS = 90 * DAY_MS;
const key = (name) => String(name ?? "").trim().toLowerCase();

// The account a screen name given up in the last 90 days is held for, or null.
export function heldFor(server, name, now = Date.now()) {
  for (const account of server.accounts.values()) {
    if ((account.formerNames ?? []).some((f) => key(f.name) === key(name) && now - f.until < NAME_HELD_MS)) return account;
  }
  return null;
}

// The clients of everyone who shares a room or a group chat with this account.
function sharing(server, account) {
  const rooms = [...(server.rooms?.values() ?? [])].filter((room) => room.occupants.has(key(account.name)));
  const chats = [...(server.groupChats?.values() ?? [])].filter((chat) => chat.members.includes(account));
  return [...server.clients].filter(
    (client) =>
      client.account &&
      (rooms.some((room) => room.occupants.has(key(client.account.name))) || chats.some((chat) => chat.members.includes(client.account))),
  );
}

// Whatever the server keeps under a lower-cased screen name follows a rename.
function rekeyEverywhere(server, from, to) {
  const [a, b] = [key(from), key(to)];
  if (a === b) return;
  const rekeyMap = (map) => map?.has(a) && (map.set(b, map.get(a)), map.delete(a));
  const rekeySet = (set) => set?.has(a) && (set.delete(a), set.add(b));
  for (const room of server.rooms?.values() ?? []) {
    rekeyMap(room.occupants);
    for (const set of [room.coOwners, room.allowed, room.removed]) rekeySet(set);
    if (key(room.owner) === a) room.owner = to;
  }
  for (const chat of server.groupChats?.values() ?? []) {
    rekeyMap(chat.read);
    rekeySet(chat.muted);
  }
  rekeyMap(server.offers);
  for (const list of server.offers?.values() ?? []) for (const offer of list) if (offer.from === a) offer.from = b;
  for (const record of server.media?.values() ?? []) if (key(record.owner) === a) record.owner = to;
}

function customStatus(status) {
  if (status === null) return null;
  if (typeof status !== "object" || Array.isArray(status)) {
    throw new Refusal("badStatus", "A custom status is a record, or null to clear it.");
  }
  const text = typeof status.text === "string" ? status.text.trim() : "";
  if (!text || codePoints(text) > STATUS_TEXT_LIMIT) {
    throw new Refusal("badStatus", `A status needs some text, at most ${STATUS_TEXT_LIMIT} characters.`);
  }
  const record = { text };
  if (status.emoji != null) {
    if (typeof status.emoji !== "string" || codePoints(status.emoji) !== 1) {
      throw new Refusal("badStatus", "A status's emoji is one character.");
    }
    record.emoji = status.emoji;
  }
  if (status.busy === true) record.busy = true;
  if (status.until != null) {
    if (!Number.isFinite(status.until) || status.until <= Date.now()) {
      throw new Refusal("badStatus", "A status can only be cleared in the future.");
    }
    record.until = status.until;
  }
  return record;
}

// Every client who should hear about this account: its own devices and whoever lists it.
function watchers(server, account) {
  return [...server.clients].filter(
    (client) =>
      client.account &&
      (client.account === account || client.account.buddies.some((name) => server.findAccount(name) === account)),
  );
}

export const BUDDY_HANDLERS = {
  setStatus(client, body) {
    const account = client.account;
    const status = ["online", "away", "idle"].includes(body.status) ? body.status : "online";
    const message = typeof body.message === "string" ? body.message.slice(0, AWAY_LIMIT) : "";
    account.status = status === "away" && !message ? "online" : status;
    account.awayMessage = account.status === "away" ? message : null;
    account.idleSince = account.status === "idle" ? Date.now() : undefined;
    this.announce(account);
  },

  setAvatar(client, body) {
    const avatar = typeof body.avatar === "string" ? body.avatar : "";
    if (!avatar || codePoints(avatar) > 8) throw new Refusal("badAvatar", "Pick one emoji.");
    client.account.avatar = avatar;
    this.announce(client.account);
    avatarInRooms(this, client.account, client);
  },

  setCustomStatus(client, body) {
    const status = customStatus(body.status ?? null);
    const account = client.account;
    account.custom = status;
    // The account's other devices follow; the asking one reads the reply.
    for (const other of this.clientsOf(account.name)) {
      if (other !== client) this.send(other, { customStatus: { status } });
    }
    this.announce(account);
    return { customStatus: status ? { status } : {} };
  },

  removeBuddy(client, body) {
    const account = client.account;
    const name = typeof body.name === "string" ? body.name : "";
    const gone = this.findAccount(name);
    const before = account.buddies.length;
    account.buddies = account.buddies.filter(
      (listed) => listed.toLowerCase() !== name.toLowerCase() && (!gone || this.findAccount(listed) !== gone),
    );
    if (account.buddies.length === before) throw new Refusal("notABuddy", `${name} isn't on your buddy list.`);
    for (const group of account.groups ?? []) {
      group.members = group.members.filter((member) => member.toLowerCase() !== name.toLowerCase());
    }
    // The account's other devices follow.
    for (const other of this.clientsOf(account.name)) {
      if (other !== client) this.send(other, { buddies: { list: this.buddyList(account) } });
    }
    return { ok: {} };
  },

  // A new screen name: capitalisation at any time, a whole new name once every 30 days. The old
  // name is kept on the profile and held for its owner for 90 days. Everyone who can see you
  // hears of it: your devices, whoever lists you, and whoever shares a room or group chat.
  rename(client, body) {
    const account = client.account;
    const to = typeof body.name === "string" ? body.name.trim() : "";
    if (!NAME_RULE.test(to)) {
      throw new Refusal("badName", "Screen names are 3 to 16 letters, digits and spaces, starting with a letter.");
    }
    const holder = this.findAccount(to);
    if (holder && holder !== account) throw new Refusal("nameTaken", "That screen name is taken.");
    const heldBy = heldFor(this, to);
    if (heldBy && heldBy !== account) throw new Refusal("nameHeld", "That screen name is held for its former owner.");
    const from = account.name;
    if (from === to) return { nameChanged: { to } };
    const now = Date.now();
    const newName = from.toLowerCase() !== to.toLowerCase();
    if (newName && account.renamedAt && now - account.renamedAt < RENAME_EVERY_MS) {
      const when = new Date(account.renamedAt + RENAME_EVERY_MS).toISOString().slice(0, 10);
      throw new Refusal("tooSoon", `A new screen name can be picked once every 30 days: the next one from ${when}.`);
    }
    const hearing = new Set([...watchers(this, account), ...sharing(this, account)]);
    for (const other of this.accounts.values()) {
      other.buddies = other.buddies.map((listed) => (listed.toLowerCase() === from.toLowerCase() ? to : listed));
      for (const group of other.groups ?? []) {
        group.members = group.members.map((member) => (member.toLowerCase() === from.toLowerCase() ? to : member));
      }
    }
    this.accounts.delete(from.toLowerCase());
    account.name = to;
    this.accounts.set(to.toLowerCase(), account);
    if (newName) {
      account.renamedAt = now;
      // Taking back a name you gave up ends its hold.
      account.formerNames = [...(account.formerNames ?? []).filter((f) => f.name.toLowerCase() !== to.toLowerCase()), { name: from, until: now }];
    }
    rekeyEverywhere(this, from, to);
    for (const other of hearing) this.send(other, { renamed: { number: account.number, from, to } });
    return { nameChanged: { to } };
  },
};
