// The local Kindrell server's handlers for your status, your emoji, custom statuses, screen-name
// changes and buddy-list edits: name -> (client, body, id) -> reply or nothing, with the server
// as `this`. Refusals become `error` replies.
import { Refusal } from "./kindrell-server.js";

const NAME_RULE = /^[A-Za-z][A-Za-z0-9 ]{2,15}$/;
const AWAY_LIMIT = 1000;
const STATUS_TEXT_LIMIT = 60;

const codePoints = (text) => [...text].length;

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

  // A new screen name: capitalisation or a whole new name. Everyone who lists you hears of it.
  rename(client, body) {
    const account = client.account;
    const to = typeof body.name === "string" ? body.name.trim() : "";
    if (!NAME_RULE.test(to)) {
      throw new Refusal("badName", "Screen names are 3 to 16 letters, digits and spaces, starting with a letter.");
    }
    const holder = this.findAccount(to);
    if (holder && holder !== account) throw new Refusal("nameTaken", "That screen name is taken.");
    const from = account.name;
    if (from === to) return { nameChanged: { to } };
    const hearing = watchers(this, account);
    for (const other of this.accounts.values()) {
      other.buddies = other.buddies.map((listed) => (listed.toLowerCase() === from.toLowerCase() ? to : listed));
      for (const group of other.groups ?? []) {
        group.members = group.members.map((member) => (member.toLowerCase() === from.toLowerCase() ? to : member));
      }
    }
    this.accounts.delete(from.toLowerCase());
    account.name = to;
    this.accounts.set(to.toLowerCase(), account);
    for (const other of hearing) this.send(other, { renamed: { number: account.number, from, to } });
    return { nameChanged: { to } };
  },
};
