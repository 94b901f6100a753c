// The local Kindrell server's group chats: making a chat and inviting, answering invitations,
// leaving, the numbered history with its pages, read marks, typing and renames, routed among the
// members' connections. name -> (client, body, id) -> reply or nothing, with the server as `this`.
// Tests make it misbehave with `server.groupChatScript` (see below) and set the page size with
// `server.groupChatPage`.
import { Refusal, badRequest } from "./kindrell-server.js";
import { sentStyle } from "./relay-limits.js";

export const MAX_MEMBERS = 20;
const NAME_LIMIT = 48;
const TEXT_LIMIT = 4000;

const key = (name) => String(name ?? "").trim().toLowerCase();
const isText = (v) => typeof v === "string";

function chats(server) {
  server.groupChats ??= new Map(); // id -> chat
  server.nextGroupChat ??= 1;
  server.groupChatPage ??= 50;
  // {echoFirst: true}: a sender's own echo goes out before the reply to sendToGroupChat.
  // {historyOutOfOrder: true}: history pages come shuffled, with a repeated entry.
  server.groupChatScript ??= {};
  return server.groupChats;
}

// Makes a chat directly: {name, members (account names), invited (account names)}.
export function addGroupChat(server, spec) {
  const id = spec.id ?? `gc${chats(server).size + server.nextGroupChat++}`;
  const chat = {
    id,
    name: spec.name ?? "",
    members: (spec.members ?? []).map((n) => server.findAccount(n)).filter(Boolean),
    invited: (spec.invited ?? []).map((n) => server.findAccount(n)).filter(Boolean),
    muted: new Set(),
    read: new Map(), // lowercased name -> seq
    messages: [],
    nextSeq: 1,
  };
  chats(server).set(id, chat);
  return chat;
}

function find(server, id) {
  const chat = isText(id) ? chats(server).get(id) : null;
  if (!chat) throw new Refusal("noSuchChat", "That group chat isn't there anymore.");
  return chat;
}

const isIn = (list, account) => list.includes(account);

function member(server, id, account) {
  const chat = find(server, id);
  if (!isIn(chat.members, account)) throw new Refusal("notMember", "You aren't in that group chat.");
  return chat;
}

function view(server, chat, account) {
  const read = chat.read.get(key(account.name)) ?? 0;
  const last = chat.messages.at(-1);
  const out = {
    id: chat.id,
    // Online as the viewer's buddy list would show it: not across a block, nor while appearing offline.
    members: chat.members.map((a) => ({ name: a.name, online: server.presenceFor(a, account).status !== "offline", avatar: a.avatar })),
    invited: chat.invited.map((a) => ({ name: a.name })),
    muted: chat.muted.has(key(account.name)),
    unread: chat.messages.filter((m) => m.kind === "message" && m.seq > read && m.fromNumber !== account.number).length,
  };
  if (chat.name) out.name = chat.name;
  if (last) out.lastAt = last.at;
  return out;
}

// Adds a numbered entry and sends it to every member's connections.
function record(server, chat, account, kind, extra = {}) {
  const message = {
    chat: chat.id,
    id: server.nextMessageId++,
    seq: chat.nextSeq++,
    kind,
    from: account.name,
    fromNumber: account.number,
    text: "",
    at: Date.now(),
    ...extra,
  };
  chat.messages.push(message);
  return message;
}

function broadcast(server, chat, message) {
  for (const a of chat.members) server.push(a.name, { groupChatMessage: { message } });
}

function updateMembers(server, chat) {
  for (const a of chat.members) server.push(a.name, { groupChat: { chat: view(server, chat, a) } });
}

// After the reply, as a real server sends what follows from a request; a fault in it is loud
// but leaves the server running.
const later = (fn) =>
  queueMicrotask(() => {
    try {
      fn();
    } catch (error) {
      console.error("kindrell-server: a group chat push failed:", error);
    }
  });

function invite(server, chat, from, name) {
  const target = server.findAccount(name);
  if (!target) throw new Refusal("noSuchUser", `There's nobody called ${String(name ?? "")}.`);
  if (isIn(chat.members, target) || isIn(chat.invited, target)) throw new Refusal("alreadyIn", `${target.name} is already in this chat.`);
  if (chat.members.length + chat.invited.length >= MAX_MEMBERS) throw new Refusal("chatFull", "This group chat is full.");
  chat.invited.push(target);
  const message = record(server, chat, from, "invited", { target: target.name });
  return { target, message };
}

function names(list) {
  return Array.isArray(list) ? list.filter(isText) : [];
}

export const GROUPCHAT_HANDLERS = {
  createGroupChat(client, body) {
    const account = client.account;
    const name = isText(body.name) ? body.name.trim() : "";
    if (name.length > NAME_LIMIT) throw new Refusal("badName", "That name is too long.");
    const wanted = names(body.members);
    if (!wanted.length) throw new Refusal("badRequest", "Pick at least one person.");
    const chat = addGroupChat(this, { name, members: [account.name] });
    const invited = [];
    for (const n of wanted) {
      try {
        invited.push(invite(this, chat, account, n).target);
      } catch (error) {
        if (!(error instanceof Refusal)) throw error;
      }
    }
    later(() => {
      for (const target of invited) this.push(target.name, { groupChatInvite: { chat: view(this, chat, target), from: account.name } });
    });
    return { groupChat: { chat: view(this, chat, account) } };
  },
  answerGroupChatInvite(client, body) {
    const account = client.account;
    const chat = find(this, body.chat);
    if (!isIn(chat.invited, account)) throw new Refusal("notInvited", "That invitation isn't open anymore.");
    chat.invited = chat.invited.filter((a) => a !== account);
    if (body.accept === true) {
      chat.members.push(account);
      const message = record(this, chat, account, "joined");
      later(() => {
        updateMembers(this, chat);
        broadcast(this, chat, message);
      });
      return { groupChat: { chat: view(this, chat, account) } };
    }
    const message = record(this, chat, account, "declined");
    later(() => {
      this.push(account.name, { groupChatLeft: { chat: chat.id } });
      updateMembers(this, chat);
      broadcast(this, chat, message);
    });
    return { ok: {} };
  },
  inviteToGroupChat(client, body) {
    const chat = member(this, body.chat, client.account);
    const { target, message } = invite(this, chat, client.account, body.name);
    later(() => {
      this.push(target.name, { groupChatInvite: { chat: view(this, chat, target), from: client.account.name } });
      updateMembers(this, chat);
      broadcast(this, chat, message);
    });
    return { ok: {} };
  },
  renameGroupChat(client, body) {
    const chat = member(this, body.chat, client.account);
    const name = isText(body.name) ? body.name.trim() : "";
    if (name.length > NAME_LIMIT) throw new Refusal("badName", "That name is too long.");
    chat.name = name;
    const message = record(this, chat, client.account, "renamed", { text: name });
    later(() => {
      updateMembers(this, chat);
      broadcast(this, chat, message);
    });
    return { ok: {} };
  },
  muteGroupChat(client, body) {
    const chat = member(this, body.chat, client.account);
    if (body.muted === true) chat.muted.add(key(client.account.name));
    else chat.muted.delete(key(client.account.name));
    later(() => this.push(client.account.name, { groupChat: { chat: view(this, chat, client.account) } }));
    return { ok: {} };
  },
  leaveGroupChat(client, body) {
    const account = client.account;
    const chat = member(this, body.chat, account);
    chat.members = chat.members.filter((a) => a !== account);
    const message = record(this, chat, account, "left");
    later(() => {
      this.push(account.name, { groupChatLeft: { chat: chat.id } });
      updateMembers(this, chat);
      broadcast(this, chat, message);
    });
    return { ok: {} };
  },
  getGroupChatHistory(client, body) {
    const chat = member(this, body.chat, client.account);
    const page = chat.messages.slice(-this.groupChatPage);
    let messages = page;
    if (this.groupChatScript.historyOutOfOrder && page.length > 1) {
      messages = [...page].reverse();
      messages.push(page[0]);
    }
    return { groupChatHistory: { messages, more: chat.messages.length > page.length } };
  },
  sendToGroupChat(client, body) {
    const chat = member(this, body.chat, client.account);
    if (!isText(body.text) || !body.text.trim()) throw new Refusal("badRequest", "Say something first.");
    if (body.text.length > TEXT_LIMIT) throw new Refusal("tooLong", "That message is too long.");
    const extra = { text: body.text };
    // Only a style's known fields are kept and relayed.
    const style = sentStyle(body.style, badRequest);
    if (style) extra.style = style;
    const message = record(this, chat, client.account, "message", extra);
    if (this.groupChatScript.echoFirst) broadcast(this, chat, message);
    else later(() => broadcast(this, chat, message));
    return { groupChatSent: { id: message.id, at: message.at } };
  },
  markGroupChatRead(client, body) {
    const chat = chats(this).get(body.chat);
    if (!chat || !isIn(chat.members, client.account) || !Number.isInteger(body.through)) return null;
    const newest = chat.messages.at(-1)?.seq ?? 0;
    const k = key(client.account.name);
    chat.read.set(k, Math.max(chat.read.get(k) ?? 0, Math.min(body.through, newest)));
    return null;
  },
  groupChatTyping(client, body) {
    const chat = chats(this).get(body.chat);
    if (!chat || !isIn(chat.members, client.account)) return null;
    for (const a of chat.members) {
      if (a === client.account) continue;
      this.push(a.name, { groupChatTyping: { chat: chat.id, from: client.account.name, isTyping: body.isTyping === true } });
    }
    return null;
  },
};

// After a block or an unblock: both people see again how each other's chats count them.
export function chatsSeenAgain(server, one, other) {
  for (const chat of chats(server).values()) {
    if (!isIn(chat.members, one) || !isIn(chat.members, other)) continue;
    for (const a of [one, other]) server.push(a.name, { groupChat: { chat: view(server, chat, a) } });
  }
}

// A member's first link came or their last one went: their fellow members' views say so, so that
// "online" counts only who is connected (after a restart too, whoever comes back first).
function onlineChanged(server, account) {
  for (const chat of chats(server).values()) {
    if (!isIn(chat.members, account)) continue;
    for (const a of chat.members) if (a !== account) server.push(a.name, { groupChat: { chat: view(server, chat, a) } });
  }
}

export function groupChatsAfterClose(client, account) {
  if (this.capabilities.includes("groupChats") && !this.online(account)) onlineChanged(this, account);
}

// The chats and invitations every welcome is followed by, when the server offers group chats.
export function groupChatsAfterWelcome(client, account) {
  if (!this.capabilities.includes("groupChats")) return;
  if ([...this.clients].filter((c) => c.account === account).length === 1) onlineChanged(this, account);
  const all = [...chats(this).values()];
  this.send(client, {
    groupChats: {
      list: all.filter((c) => isIn(c.members, account)).map((c) => view(this, c, account)),
      invitations: all.filter((c) => isIn(c.invited, account)).map((c) => view(this, c, account)),
    },
  });
}
