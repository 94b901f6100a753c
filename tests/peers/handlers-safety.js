// The local Kindrell server's handlers for safety (blocks, buddy requests, reports, password and
// account deletion), warnings, appearing offline, several devices on one account and IM history:
// name -> (client, body, id) -> reply or nothing, with the server as `this`. Also the presence
// filter and the pushes that follow a welcome or a closed socket.
import { Refusal, badRequest } from "./kindrell-server.js";
import { BUDDY_HANDLERS } from "./handlers-buddies.js";
import { FEATURE_HANDLERS, groupsOf, pushGroups } from "./handlers-features.js";
import { TEXT_LIMIT, sentStyle } from "./relay-limits.js";
import { chatsSeenAgain } from "./handlers-groupchats.js";

export const REPORT_REASONS = new Set(["spam", "harassment", "impersonation", "inappropriate", "other"]);
export const MIN_PASSWORD = 6;
export const HISTORY_PAGE = 50;
// The longest screen name (here or on AIM) and room name a frame may name.
const NAME_LIMIT = 64;
const ROOM_NAME_LIMIT = 32;
// Warnings: how much each kind adds, whom one may warn, how often, and how the level falls.
export const NAMED_WARNING = 10;
export const ANONYMOUS_WARNING = 5;
export const WARN_WINDOW_MS = 10 * 60000;
export const WARN_AGAIN_MS = 60000;
export const WARNING_STEP = 5;

const lower = (name) => String(name ?? "").toLowerCase();
const same = (a, b) => lower(a) === lower(b);

const blocks = (account, other) => Boolean(account && other && (account.blocked ?? []).includes(other.number));
const lists = (server, account, other) => account.buddies.some((name) => server.findAccount(name) === other);

function accepted(account, other) {
  return !account.profile?.requireAuthorization || (account.accepted ?? []).includes(other.number);
}

function person(account) {
  return { name: account.name, number: account.number, avatar: account.avatar };
}

function invisibility(server, account) {
  return {
    invisible: account.invisible === true,
    visibleTo: (account.visibleTo ?? []).map((n) => server.findAccount(String(n))).filter(Boolean).map(person),
  };
}

function pushAll(server, account, frame) {
  server.push(account.name, frame);
}

function blockedFrame(server, account) {
  return {
    blocked: {
      list: (account.blocked ?? []).map((n) => server.findAccount(String(n))).filter(Boolean).map((a) => ({ name: a.name, number: a.number })),
    },
  };
}

function requestsFrame(server, account) {
  return {
    buddyRequests: {
      list: (account.requests ?? [])
        .map((r) => ({ who: server.findAccount(String(r.number)), at: r.at }))
        .filter((r) => r.who)
        .map((r) => ({ ...person(r.who), at: r.at })),
    },
  };
}

function devicesFrame(server, account, viewer) {
  return {
    devices: {
      list: server.clientsOf(account.name).map((c) => {
        const device = {
          id: c.device ?? `socket-${c.socketNumber}`,
          client: typeof c.signOn?.client === "string" ? c.signOn.client : "",
          platform: typeof c.signOn?.platform === "string" ? c.signOn.platform : "",
          since: c.since ?? Date.now(),
        };
        if (c === viewer) device.current = true;
        return device;
      }),
    },
  };
}

function pushDevices(server, account) {
  for (const client of server.clientsOf(account.name)) server.send(client, devicesFrame(server, account, client));
}

function refreshLists(server, ...accounts) {
  for (const account of accounts) pushAll(server, account, { buddies: { list: server.buddyList(account) } });
}

// How `account` shows to `viewer`: offline across a block either way and while appearing offline
// (unless listed), waiting while a buddy request is unanswered; with its warning level.
export function safetyPresence(presence, account, viewer) {
  if (!viewer || viewer === account) return presence;
  const offline = { name: presence.name, number: presence.number, avatar: presence.avatar, status: "offline" };
  if ((account.requests ?? []).some((r) => r.number === viewer.number)) return { ...offline, pending: true };
  if (blocks(account, viewer) || blocks(viewer, account)) return offline;
  if (account.invisible && !(account.visibleTo ?? []).includes(viewer.number)) return offline;
  if (account.warning > 0 && presence.status !== "offline") return { ...presence, warning: account.warning };
  return presence;
}

let sockets = 0;

export function safetyAfterWelcome(client, account) {
  client.since = Date.now();
  client.socketNumber = ++sockets;
  // Lists that start empty go out only when they hold something: the client starts each sign-on
  // with none.
  if (account.blocked?.length) this.send(client, blockedFrame(this, account));
  if (account.requests?.length) this.send(client, requestsFrame(this, account));
  if (account.invisible || account.visibleTo?.length) this.send(client, { invisibility: invisibility(this, account) });
  if (account.warning > 0) {
    this.send(client, { warningLevel: { level: account.warning } });
    // A level kept from before the server restarted goes on wearing off.
    warnTimer(this, account);
  }
  pushDevices(this, account);
}

export function safetyAfterClose(client, account) {
  pushDevices(this, account);
}

function history(server) {
  server.imHistory ??= [];
  return server.imHistory;
}

function involves(m, account) {
  return m.fromNumber === account.number || m.toNumber === account.number;
}

function warnTimer(server, account) {
  if (account.warnTimer) return;
  account.warnTimer = setInterval(() => {
    account.warning = Math.max(0, (account.warning ?? 0) - WARNING_STEP);
    pushAll(server, account, { warningLevel: { level: account.warning } });
    server.announce(account);
    if (account.warning === 0) {
      clearInterval(account.warnTimer);
      account.warnTimer = null;
    }
  }, server.warningDecayMs ?? 60000);
  account.warnTimer.unref?.();
}

function target(server, name) {
  const found = server.findAccount(name);
  if (!found) throw new Refusal("noSuchMember", `There's nobody called ${String(name ?? "")}.`);
  return found;
}

export const SAFETY_HANDLERS = {
  // ---- IMs: blocks, who may message, history and your other devices ----
  im(client, body, id) {
    const from = client.account;
    const to = target(this, body.to);
    if (typeof body.text !== "string") throw new Refusal("badRequest", `"text" must be text.`);
    if (body.text.length > TEXT_LIMIT) throw new Refusal("tooLong", "That message is too long.");
    // Across a block the sender learns nothing: the IM looks kept for later, and goes nowhere.
    if (blocks(to, from) || blocks(from, to)) return { sent: { id: this.nextMessageId++, at: Date.now(), stored: true } };
    if (to.profile?.messagesFrom === "buddies" && to !== from && !lists(this, to, from)) {
      throw new Refusal("notAccepted", `${to.name} only takes IMs from buddies.`);
    }
    const style = sentStyle(body.style, badRequest);
    const { im, stored: outcome } = this.deliver(from, to, { text: body.text, style });
    history(this).push({ ...im, to: to.name, toNumber: to.number });
    // Answered once the IM went out, or was kept for later when it could not.
    const answer = outcome.then((stored) => {
      for (const other of this.clientsOf(from.name)) {
        if (other === client) continue;
        const copy = { to: to.name, text: im.text, at: im.at, id: im.id };
        if (stored) copy.stored = true;
        if (im.style) copy.style = im.style;
        this.send(other, { sentIM: copy });
      }
      if (!stored && to.status === "away" && to.awayMessage && this.autoRespondsTo(to, from)) {
        // The id taken here comes after the IM's save: marked changed, the frame waits for the
        // save that holds the counter, so that a kill cannot hand the same id out again.
        this.touch();
        this.send(client, {
          im: { id: this.nextMessageId++, from: to.name, fromNumber: to.number, text: to.awayMessage, at: Date.now(), autoResponse: true },
        });
      }
      return { sent: { id: im.id, at: im.at, stored } };
    });
    this.answerLater(client, id, answer);
  },

  getIMHistory(client, body) {
    const account = client.account;
    const mine = history(this).filter((m) => involves(m, account));
    const shape = ({ id, from, fromNumber, to, text, at, style }) => ({ id, from, fromNumber, to, text, at, ...(style ? { style } : {}) });
    if (body.with != null) {
      const other = this.findAccount(body.with);
      const limit = Math.min(HISTORY_PAGE, Math.max(1, Number(body.limit) || HISTORY_PAGE));
      const between = other ? mine.filter((m) => m.fromNumber === other.number || m.toNumber === other.number) : [];
      return { imHistory: { messages: between.slice(-limit).map(shape) } };
    }
    const since = Number(body.since);
    if (!Number.isFinite(since)) throw new Refusal("badRequest", "Ask for history since a time, or with someone.");
    const after = mine.filter((m) => m.at > since);
    const page = after.slice(0, HISTORY_PAGE).map(shape);
    return { imHistory: after.length > HISTORY_PAGE ? { messages: page, more: true } : { messages: page } };
  },

  markRead(client, body) {
    if (typeof body.with !== "string" || body.with.length > NAME_LIMIT || !Number.isFinite(body.through)) return;
    for (const other of this.clientsOf(client.account.name)) {
      if (other !== client) this.send(other, { read: { with: body.with, through: body.through } });
    }
  },

  setStatus(client, body) {
    BUDDY_HANDLERS.setStatus.call(this, client, body);
    const account = client.account;
    if (account.status !== "online" && account.status !== "away") return;
    const presence = { status: account.status };
    if (account.status === "away") presence.awayMessage = account.awayMessage;
    for (const other of this.clientsOf(account.name)) if (other !== client) this.send(other, { myPresence: { presence } });
  },

  signOffDevice(client, body) {
    for (const other of this.clientsOf(client.account.name)) {
      if (other === client || (other.device ?? `socket-${other.socketNumber}`) !== body.device) continue;
      this.send(other, { error: { code: "signedOnElsewhere", message: "You were signed off from another device." } });
      other.account = null;
      this.closeSocket(other, 1000);
    }
    pushDevices(this, client.account);
  },

  // ---- blocks ----
  block(client, body) {
    const account = client.account;
    const other = target(this, body.name);
    if (other === account) throw new Refusal("isYou", "You can't block yourself.");
    account.blocked ??= [];
    if (!account.blocked.includes(other.number)) account.blocked.push(other.number);
    pushAll(this, account, blockedFrame(this, account));
    refreshLists(this, account, other);
    chatsSeenAgain(this, account, other);
  },

  unblock(client, body) {
    const account = client.account;
    const other = target(this, body.name);
    account.blocked = (account.blocked ?? []).filter((n) => n !== other.number);
    pushAll(this, account, blockedFrame(this, account));
    refreshLists(this, account, other);
    chatsSeenAgain(this, account, other);
  },

  // ---- buddy requests ----
  addBuddy(client, body) {
    const account = client.account;
    const other = this.findAccount(body.name);
    // The request exists before the list goes out, so the new buddy shows as waiting.
    const asks = other && other !== account && !lists(this, account, other) && !accepted(other, account) && !blocks(other, account);
    if (asks) {
      other.requests ??= [];
      if (!other.requests.some((r) => r.number === account.number)) other.requests.push({ number: account.number, at: Date.now() });
    }
    FEATURE_HANDLERS.addBuddy.call(this, client, body);
    if (asks) pushAll(this, other, requestsFrame(this, other));
  },

  answerBuddyRequest(client, body) {
    const account = client.account;
    const requester = this.findAccount(body.name);
    account.requests = (account.requests ?? []).filter((r) => r.number !== requester?.number);
    pushAll(this, account, requestsFrame(this, account));
    if (!requester) return;
    if (body.accept === true) {
      account.accepted ??= [];
      if (!account.accepted.includes(requester.number)) account.accepted.push(requester.number);
      refreshLists(this, requester);
      pushAll(this, requester, { buddyRequestAnswered: { name: account.name, accepted: true } });
      if (body.addBack === true && !lists(this, account, requester)) {
        account.buddies.push(requester.name);
        groupsOf(account)[0]?.members.push(requester.name);
        refreshLists(this, account);
        pushGroups(this, account);
      }
    } else {
      requester.buddies = requester.buddies.filter((n) => this.findAccount(n) !== account);
      for (const group of groupsOf(requester)) group.members = group.members.filter((m) => !same(m, account.name));
      refreshLists(this, requester);
      pushGroups(this, requester);
      pushAll(this, requester, { buddyRequestAnswered: { name: account.name, accepted: false } });
    }
  },

  // ---- reports, password, account ----
  report(client, body) {
    const named = target(this, body.name);
    if (!REPORT_REASONS.has(body.reason)) throw new Refusal("badReason", "Pick a reason for the report.");
    if (body.note !== undefined && typeof body.note !== "string") badRequest('"note" must be text.');
    if (body.room !== undefined && (typeof body.room !== "string" || [...body.room].length > ROOM_NAME_LIMIT)) {
      badRequest('"room" must be the name of a room.');
    }
    if (body.evidence !== undefined && !Array.isArray(body.evidence)) badRequest('"evidence" must be a list of messages.');
    const note = body.note?.slice(0, 1000);
    // Evidence comes from the reporter's client: kept for the operators as unchecked, each line
    // cut to what a message may hold.
    const evidence = body.evidence?.slice(-20).filter((e) => e && typeof e.text === "string").map((e) => ({
      from: typeof e.from === "string" ? e.from.slice(0, NAME_LIMIT) : "",
      text: e.text.slice(0, TEXT_LIMIT),
      at: Number.isFinite(e.at) ? e.at : 0,
    }));
    this.reports ??= [];
    this.reports.push({ by: client.account.name, name: named.name, reason: body.reason, note, evidence, room: body.room, at: Date.now() });
    return { ok: {} };
  },

  async changePassword(client, body) {
    const account = client.account;
    if (!(await this.checkPassword(account, body.password, { client }))) {
      throw new Refusal("wrongPassword", "That isn't your current password.");
    }
    if (typeof body.newPassword !== "string" || body.newPassword.length < MIN_PASSWORD) {
      throw new Refusal("badPassword", `Pick a password of at least ${MIN_PASSWORD} characters.`);
    }
    await this.setPassword(account, body.newPassword);
    return { ok: {} };
  },

  async deleteAccount(client, body) {
    const account = client.account;
    if (!(await this.checkPassword(account, body.password, { client }))) {
      throw new Refusal("wrongPassword", "That isn't your password.");
    }
    // Gone already, by another of its devices, while the password was checked.
    if (account.deleted || client.account !== account) throw new Refusal("notSignedOn", "Sign on first.");
    const listing = [...this.accounts.values()].filter((other) => other !== account && lists(this, other, account));
    this.accounts.delete(lower(account.name));
    account.deleted = true;
    for (const other of listing) {
      other.buddies = other.buddies.filter((n) => !same(n, account.name));
      for (const group of groupsOf(other)) group.members = group.members.filter((m) => !same(m, account.name));
      refreshLists(this, other);
      pushGroups(this, other);
    }
    for (const other of [...this.clients]) {
      if (other.account === account && other !== client) {
        other.account = null;
        this.closeSocket(other, 1000);
      }
    }
    this.afterReply(client, () => {
      client.account = null;
      this.closeSocket(client, 1000);
    });
    return { ok: {} };
  },

  // ---- warnings ----
  warn(client, body) {
    const account = client.account;
    const other = target(this, body.name);
    if (other === account) throw new Refusal("isYou", "You can't warn yourself.");
    const now = Date.now();
    const lately = history(this).some((m) => m.fromNumber === other.number && m.toNumber === account.number && now - m.at < WARN_WINDOW_MS);
    if (!lately) throw new Refusal("cantWarn", `You can only warn someone who messaged you lately.`);
    account.warnedAt ??= {};
    if (now - (account.warnedAt[other.number] ?? -Infinity) < WARN_AGAIN_MS) {
      throw new Refusal("warnedAlready", `You just warned ${other.name}. Give it a little while.`);
    }
    account.warnedAt[other.number] = now;
    const anonymous = body.anonymous === true;
    other.warning = Math.min(100, (other.warning ?? 0) + (anonymous ? ANONYMOUS_WARNING : NAMED_WARNING));
    pushAll(this, other, { warned: anonymous ? { level: other.warning } : { by: account.name, level: other.warning } });
    this.announce(other);
    warnTimer(this, other);
    return { warnSent: { name: other.name, level: other.warning } };
  },

  // ---- appearing offline ----
  setInvisible(client, body) {
    const account = client.account;
    account.invisible = body.invisible === true;
    this.announce(account);
    const state = invisibility(this, account);
    for (const other of this.clientsOf(account.name)) if (other !== client) this.send(other, { invisibility: state });
    return { invisibility: state };
  },

  setVisibleTo(client, body) {
    const account = client.account;
    const other = target(this, body.name);
    if (other === account) throw new Refusal("isYou", "You always see yourself.");
    account.visibleTo = (account.visibleTo ?? []).filter((n) => n !== other.number);
    if (body.visible === true) account.visibleTo.push(other.number);
    this.announce(account);
    const state = invisibility(this, account);
    for (const c of this.clientsOf(account.name)) if (c !== client) this.send(c, { invisibility: state });
    return { invisibility: state };
  },
};
