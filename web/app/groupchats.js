// Group chats: private conversations among a few members that the server keeps with their
// history. The section at the top of the buddy list with the chats and the invitations, a pane
// for each open chat, read marks, typing notices, and the dialogs to start a chat, invite, rename,
// mute and leave. Names and titles go in as text.
import { h, clear } from "./dom";
import * as app from "./app";
import { state, hooks, connection, isLooking, touch } from "./app-state";
import { messageBox } from "./messagebox";
import { formatBar } from "./app-formatbar";
import { myStyleWith } from "./format";
import {
  EARLIER_NOTE,
  MAX_MEMBERS,
  NAME_LIMIT,
  chatKey,
  chatTitle as titleOf,
  chatsByRecent,
  cleanChat,
  cleanMessage,
  couldNotInvite,
  lineFor,
  lower,
  newEntries,
  numbersFor,
  pendingEcho,
  pickable,
  pickedPeople,
  readLimit,
  sortLines,
  typingText,
  unreadAfter,
  peopleCount,
} from "./groupchats-logic";

state.groupChats ??= new Map();
state.groupChatInvites ??= new Map();
let collapsed = false;

const CONNECTION_LOST = "Connection lost.";
const isText = (v) => typeof v === "string";
const me = () => state.me?.name ?? "";
const capable = () => !!state.me?.capabilities?.includes("groupChats");

export const chatTitle = (chat) => titleOf(chat, me());

const convoOf = (id) => state.conversations.get(chatKey(id));
// The chat with exactly this id, else the one whose key matches (ids as the server spells them).
function chatOf(id) {
  if (!isText(id)) return null;
  if (state.groupChats.has(id)) return state.groupChats.get(id);
  for (const chat of state.groupChats.values()) if (lower(chat.id) === lower(id)) return chat;
  return null;
}

function sound(name) {
  try {
    app.sounds?.play?.[name]?.();
  } catch {
    // a sound is never worth a failure
  }
}

// Requests whose `error` reply becomes a failure carrying the server's message; a lost
// connection fails without one.
async function ask(message) {
  let reply;
  try {
    reply = await connection.request(message);
  } catch {
    throw new Error("");
  }
  if (reply.name === "error") throw new Error(String(reply.body?.message ?? reply.body?.code ?? ""));
  return reply;
}

const redrawList = () => app.renderBuddyList();
const banner = (error) => app.showBanner(error.message || CONNECTION_LOST, "error");

// ---- Opening and reading ----

export function openChat(chat, focus) {
  const convo = app.openConversation(chatKey(chat.id), "chat", chatTitle(chat), focus);
  if (focus) markRead(convo, lastSeq(convo));
  return convo;
}

function lastSeq(convo) {
  for (let i = convo.lines.length - 1; i >= 0; i--) if (Number.isInteger(convo.lines[i].seq)) return convo.lines[i].seq;
  return null;
}

// Reports what you have read, up to `seq` (never past the newest line shown), while you look.
function markRead(convo, seq) {
  if (!convo || !isLooking(convo)) return;
  const through = readLimit(convo.lines, seq);
  if (through === null || through <= (convo.readSeq ?? 0)) return;
  convo.readSeq = through;
  connection.send({ markGroupChatRead: { chat: convo.chatId, through } });
  const chat = chatOf(convo.chatId);
  if (!chat) return;
  // A mark clears only what it covers: messages after it stay unread.
  const left = unreadAfter(convo.lines, through, me());
  if (chat.unread !== left && (chat.unread > 0 || left > 0)) {
    chat.unread = left;
    redrawList();
  }
}

// Your lines the server took get their numbers from the echo or the history that comes after the
// send's reply (which has none), so the chat's order and its log know where they stand.
function numberLines(convo, numbered) {
  for (const [line, seq] of numbered) {
    if (Number.isInteger(line.seq) || !Number.isInteger(seq)) continue;
    line.seq = seq;
    app.updateLine(line);
  }
}

function redrawLog(convo) {
  app.drawLog(convo);
}

async function loadHistory(convo, catchingUp) {
  let reply;
  try {
    reply = await ask({ getGroupChatHistory: { chat: convo.chatId } });
  } catch {
    return;
  }
  if (state.conversations.get(convo.key) !== convo) return;
  const firstLoad = !catchingUp && convo.lines.length === 0;
  numberLines(convo, numbersFor(convo.lines, reply.body?.messages));
  const entries = newEntries(convo.lines, reply.body?.messages);
  // A page that brings nothing new changes nothing.
  if (!entries.length) return;
  if (firstLoad && reply.body?.more === true) app.addLine(convo, { kind: "system", text: EARLIER_NOTE, earlierNote: true, quiet: true });
  let fromOthers = 0;
  for (const m of entries) {
    const line = lineFor(m);
    line.quiet = true;
    app.addLine(convo, line);
    if (m.kind === "message" && m.fromNumber !== state.me?.number && lower(m.from) !== lower(me())) fromOthers++;
  }
  convo.lines = sortLines(convo.lines);
  redrawLog(convo);
  if (!isLooking(convo)) {
    const chat = chatOf(convo.chatId);
    app.setUnread(convo, catchingUp ? convo.unread + fromOthers : (chat?.unread ?? 0));
  }
  markRead(convo, entries[entries.length - 1].seq);
}

// ---- Messages from the server ----

function received(body) {
  const m = cleanMessage(body.message);
  if (!m) return;
  const chat = chatOf(m.chat);
  const convo = chat ? convoOf(chat.id) : null;
  const mine = m.fromNumber != null ? m.fromNumber === state.me?.number : lower(m.from) === lower(me());
  if (!convo) {
    if (chat && m.kind === "message" && !mine) {
      chat.unread += 1;
      chat.lastAt = m.at;
      openChat(chat, false);
      sound("imReceived");
    }
    redrawList();
    return;
  }
  const shown = convo.lines.find((line) => line.serverId != null && String(line.serverId) === String(m.id));
  if (shown) {
    numberLines(convo, [[shown, m.seq]]);
    return;
  }
  // Your own message echoed before the send's reply: the line being sent is that message.
  const pending = mine ? pendingEcho(convo.lines, m, me()) : null;
  if (pending) {
    Object.assign(pending, { serverId: m.id, seq: m.seq, time: m.at, delivery: "delivered" });
    app.updateLine(pending);
  } else {
    app.addLine(convo, lineFor(m));
  }
  if (m.kind === "message" && !mine) {
    sound("imReceived");
    convo.typers?.delete(m.from);
    drawTyping(convo);
  }
  chat.lastAt = m.at;
  markRead(convo, m.seq);
  redrawList();
}

const handlers = {
  groupChats(body) {
    const list = (Array.isArray(body.list) ? body.list : []).map(cleanChat).filter(Boolean);
    const invitations = (Array.isArray(body.invitations) ? body.invitations : []).map(cleanChat).filter(Boolean);
    state.groupChats = new Map(list.map((chat) => [chat.id, chat]));
    state.groupChatInvites = new Map(invitations.map((chat) => [chat.id, { chat, from: null }]));
    for (const chat of list) {
      const convo = convoOf(chat.id);
      if (!convo) continue;
      refreshPane(convo);
      loadHistory(convo, true);
    }
    redrawList();
  },
  groupChat(body) {
    const chat = cleanChat(body.chat);
    if (!chat) return;
    const old = chatOf(chat.id);
    if (old && old.id !== chat.id) state.groupChats.delete(old.id);
    if (old?.lastAt && !chat.lastAt) chat.lastAt = old.lastAt;
    state.groupChats.set(chat.id, chat);
    state.groupChatInvites.delete(chat.id);
    const convo = convoOf(chat.id);
    if (convo) refreshPane(convo);
    redrawList();
  },
  groupChatInvite(body) {
    const chat = cleanChat(body.chat);
    if (!chat) return;
    const from = isText(body.from) ? body.from : null;
    // Someone blocked gets no say, and a chat you are in needs no invitation.
    if ((state.blocked ?? []).some((b) => lower(isText(b) ? b : b?.name) === lower(from))) return;
    if (chatOf(chat.id)) return;
    state.groupChatInvites.set(chat.id, { chat, from });
    sound("imReceived");
    redrawList();
  },
  groupChatLeft(body) {
    if (!isText(body.chat)) return;
    const chat = chatOf(body.chat);
    const id = chat?.id ?? body.chat;
    state.groupChats.delete(id);
    for (const key of [...state.groupChatInvites.keys()]) if (lower(key) === lower(body.chat)) state.groupChatInvites.delete(key);
    if (convoOf(id)) app.closeConversation(chatKey(id), true);
    redrawList();
  },
  groupChatMessage: received,
  groupChatTyping(body) {
    if (!isText(body.chat) || !isText(body.from)) return;
    const convo = convoOf(body.chat);
    if (!convo?.typers) return;
    if (body.isTyping === true) convo.typers.add(body.from);
    else convo.typers.delete(body.from);
    drawTyping(convo);
  },
};

// ---- The pane ----

function drawTyping(convo) {
  if (convo.typingEl) convo.typingEl.textContent = typingText(convo.typers ?? []);
}

function refreshPane(convo) {
  const chat = chatOf(convo.chatId);
  if (!chat || !convo.headerEl) return;
  const title = chatTitle(chat);
  if (convo.title !== title) {
    convo.title = title;
    app.renderTabs();
    // In a window of its own, the window's title follows its document's.
    const doc = convo.pane?.ownerDocument;
    if (doc && doc !== document) doc.title = title;
  }
  convo.headerEl.querySelector(".title").textContent = title + (chat.muted ? " 🔕" : "");
  const online = chat.members.filter((m) => m.online).length;
  let sub = `${peopleCount(chat.members.length)} · ${linkDown() ? app.LINK_DOWN_STATUS : `${online} online`}`;
  if (chat.invited.length) sub += ` · ${chat.invited.length} invited`;
  convo.headerEl.querySelector(".subtitle").textContent = sub;
  convo.inputEl?.setAttribute("aria-label", `Message ${title}`);
  const list = convo.membersEl;
  clear(list);
  for (const m of chat.members) {
    list.append(
      h(`li.occupant.${m.online ? "online" : "offline"}`, {}, h("span.avatar", {}, m.online ? m.avatar : "💤"), " ", h("span.name", {}, m.name)),
    );
  }
  for (const m of chat.invited) {
    list.append(h("li.occupant.invited", { title: "Invited" }, h("span.avatar", {}, "📨"), " ", h("span.name", {}, m.name), " ", h("span.fine", {}, "invited")));
  }
}

async function send(convo, text, spans) {
  const line = { from: me(), text, kind: "message", delivery: "sending" };
  const style = myStyleWith(spans || [], text);
  if (style) line.style = style;
  app.addLine(convo, line);
  sound("imSent");
  try {
    const reply = await ask({ sendToGroupChat: { chat: convo.chatId, text, ...(style ? { style } : {}) } });
    const { id, at } = reply.body ?? {};
    if (id != null && line.serverId == null) line.serverId = id;
    if (Number.isFinite(at)) line.time = at;
    line.delivery = "delivered";
    // The echo may have come first and been shown already: one line stays.
    if (id != null) {
      const twin = convo.lines.find((l) => l !== line && l.serverId != null && String(l.serverId) === String(id));
      if (twin) {
        convo.lines = convo.lines.filter((l) => l !== twin);
        twin.el?.remove();
        if (twin.seq != null && line.seq == null) line.seq = twin.seq;
      }
    }
  } catch (error) {
    line.delivery = "failed";
    line.reason = error.message || CONNECTION_LOST;
  }
  app.updateLine(line);
}

function renderChatPane(convo) {
  const chat = [...state.groupChats.values(), ...[...state.groupChatInvites.values()].map((i) => i.chat)].find(
    (c) => chatKey(c.id) === convo.key,
  );
  convo.chatId = chat?.id ?? convo.key.slice(5);
  convo.typers = new Set();
  convo.readSeq = 0;
  const header = h(
    "header.strip",
    {},
    h("div.title", {}, convo.title),
    h("div.subtitle"),
    h(
      "div.actions",
      {},
      h("button", { type: "button", title: "Invite someone", "aria-label": "Invite someone", onclick: () => openInvite(convo.chatId) }, "➕"),
      h(
        "button",
        { type: "button", title: "More", "aria-label": "More", onclick: (event) => app.showMenu(event, chatMenu(convo.chatId, { inPane: true })) },
        "⋯",
      ),
    ),
  );
  const log = h("div.log", { role: "log", "aria-live": "polite" });
  const typingEl = h("div.typing");
  const box = messageBox({ placeholder: "Say something to everyone…", label: `Message ${convo.title}` });
  let typing = false;
  const sendTyping = (now) => {
    typing = now;
    connection.send({ groupChatTyping: { chat: convo.chatId, isTyping: now } });
  };
  box.addEventListener("input", () => {
    const now = box.value.length > 0;
    if (now !== typing) sendTyping(now);
  });
  const form = h(
    "form.compose",
    {
      onsubmit: (event) => {
        event.preventDefault();
        const { text, spans } = box.message();
        if (!text) return;
        box.value = "";
        if (typing) sendTyping(false);
        send(convo, text, spans);
      },
    },
    box,
    h("button.button.primary", { type: "submit" }, "Send"),
  );
  const members = h("ul.occupants", { "aria-label": "In this group chat" });
  const pane = h(
    "section.pane.groupchat",
    { role: "tabpanel" },
    header,
    h(
      "div.room-body",
      {},
      h("div.room-main", {}, log, typingEl, formatBar(box), form),
      h("div.room-side", {}, h("header.label", {}, "In this group chat"), members),
    ),
  );
  Object.assign(convo, { headerEl: header, logEl: log, typingEl, membersEl: members, inputEl: box });
  queueMicrotask(() => {
    if (state.conversations.get(convo.key) !== convo) return;
    refreshPane(convo);
    loadHistory(convo, false);
  });
  return pane;
}

// ---- Menus and dialogs ----

// The chat's menu; from its own pane's "⋯" the chat is open already, so there is no "Open".
function chatMenu(id, { inPane = false } = {}) {
  const chat = chatOf(id);
  if (!chat) return [];
  return [
    inPane ? null : { label: "Open", action: () => openChat(chat, true) },
    {
      label: "Invite Someone…",
      action: () => {
        openChat(chat, true);
        openInvite(chat.id);
      },
    },
    { label: "Rename…", action: () => openRename(chat.id) },
    {
      label: chat.muted ? "Unmute Notifications" : "Mute Notifications",
      action: () => ask({ muteGroupChat: { chat: chat.id, muted: !chat.muted } }).catch(banner),
    },
    "-",
    {
      label: "Leave Group Chat…",
      action: async () => {
        const text = `Leave ${chatTitle(chat)}? You'll need someone to invite you back.`;
        if (!(await app.confirmHere("Leave Group Chat", text, "Leave"))) return;
        ask({ leaveGroupChat: { chat: chat.id } }).catch(banner);
      },
    },
  ];
}

function errorLine() {
  const el = h("p.error.hidden", { role: "alert" });
  el.show = (message) => {
    el.textContent = message;
    el.classList.remove("hidden");
  };
  return el;
}

// The people picker: your buddies to tick, and a field for anyone else.
function picker(exclude) {
  const buddies = pickable(state.buddies.values(), exclude);
  const boxes = [];
  const list = h("div.people-picker", { role: "group", "aria-label": "Your buddies" });
  if (!buddies.length) list.append(h("p.fine", {}, "Add buddies to pick them here."));
  for (const b of buddies) {
    const tick = h("input", { type: "checkbox", value: b.name });
    boxes.push(tick);
    list.append(h("label.pick", {}, tick, ` ${b.status === "offline" ? "💤" : (b.avatar ?? "🙂")} ${b.name}`));
  }
  const other = h("input", { type: "text", placeholder: "Anyone else? Screen name or #" });
  return {
    el: [list, h("label.field", {}, "Someone not on your list", other)],
    chosen: () => pickedPeople(boxes.filter((b) => b.checked).map((b) => b.value), other.value),
  };
}

export function openNewChat() {
  const name = h("input", { type: "text", maxLength: NAME_LIMIT, placeholder: "e.g. Friday Night Crew (optional)" });
  const pick = picker([]);
  const error = errorLine();
  let dialog;
  const start = async () => {
    const members = pick.chosen();
    if (!members.length) {
      error.show("Pick at least one person.");
      return;
    }
    const trimmed = name.value.trim();
    let reply;
    try {
      reply = await ask({ createGroupChat: { ...(trimmed ? { name: trimmed } : {}), members } });
    } catch (failure) {
      error.show(failure.message || CONNECTION_LOST);
      return;
    }
    app.closeModal(dialog);
    const chat = cleanChat(reply.body?.chat);
    if (!chat) return;
    state.groupChats.set(chat.id, chat);
    redrawList();
    const convo = openChat(chat, true);
    const note = couldNotInvite(members.length - chat.invited.length);
    if (note) app.addLine(convo, { kind: "system", text: note });
  };
  dialog = app.openModal(
    "New Group Chat",
    [
      h("p", {}, `Talk with up to ${MAX_MEMBERS - 1} people at once. They get an invitation to join, and messages wait for anyone who's away.`),
      h("label.field", {}, "Name", name),
      pick.el,
      error,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      { label: "Start", primary: true, action: start },
    ],
    { window: app.ownWindow("panel:groupchat") },
  );
  return dialog;
}

function openInvite(id) {
  const chat = chatOf(id);
  if (!chat) return;
  const pick = picker([...chat.members, ...chat.invited].map((m) => m.name));
  const error = errorLine();
  let dialog;
  dialog = app.openModal(`Invite to ${chatTitle(chat)}`, [pick.el, error], [
    { label: "Cancel", action: () => app.closeModal(dialog) },
    {
      label: "Invite",
      primary: true,
      action: async () => {
        const failures = [];
        for (const name of pick.chosen()) {
          try {
            await ask({ inviteToGroupChat: { chat: chat.id, name } });
          } catch (failure) {
            failures.push(failure.message || CONNECTION_LOST);
          }
        }
        if (failures.length) error.show(failures.join(" "));
        else app.closeModal(dialog);
      },
    },
  ]);
}

function openRename(id) {
  const chat = chatOf(id);
  if (!chat) return;
  const name = h("input", { type: "text", maxLength: NAME_LIMIT, value: chat.name, placeholder: "Leave empty to show everyone's names" });
  let dialog;
  dialog = app.openModal("Rename Group Chat", [h("label.field", {}, "Name", name)], [
    { label: "Cancel", action: () => app.closeModal(dialog) },
    {
      label: "Rename",
      primary: true,
      action: () =>
        ask({ renameGroupChat: { chat: chat.id, name: name.value.trim() } })
          .then(() => app.closeModal(dialog))
          .catch(banner),
    },
  ]);
}

async function answer(id, accept) {
  let reply;
  try {
    reply = await ask({ answerGroupChatInvite: { chat: id, accept } });
  } catch (error) {
    banner(error);
    return;
  }
  if (accept && reply.name === "groupChat") {
    const chat = chatOf(reply.body?.chat?.id);
    if (chat) openChat(chat, true);
  }
}

// ---- The buddy-list section ----

function row(icon, title, note, extra, props) {
  return h(
    "div.buddy.groupchat",
    props,
    h("span.icon", {}, icon),
    h("div.text", {}, h("div.name", {}, title), h("div.note", {}, note)),
    extra,
  );
}

function section() {
  if (!capable()) return null;
  const chats = chatsByRecent(state.groupChats.values());
  const invites = [...state.groupChatInvites.values()];
  const add = h(
    "button.header-action",
    {
      type: "button",
      title: "New Group Chat",
      "aria-label": "New Group Chat",
      onclick: (event) => {
        event.stopPropagation();
        openNewChat();
      },
    },
    "＋",
  );
  const toggle = () => {
    collapsed = !collapsed;
    redrawList();
  };
  const header = h(
    "div.group-header.with-action",
    {
      role: "button",
      tabindex: "0",
      "aria-expanded": collapsed ? "false" : "true",
      onclick: toggle,
      onkeydown: (event) => {
        if ((event.key === "Enter" || event.key === " ") && event.target === event.currentTarget) {
          event.preventDefault();
          toggle();
        }
      },
    },
    h("span.chevron", {}, "▾"),
    `Group Chats (${chats.length})`,
    add,
  );
  const rows = [];
  for (const { chat, from } of invites) {
    rows.push(
      row("📨", chatTitle(chat), from ? `${from} invited you` : "You're invited", [
        h("button.button", { type: "button", onclick: () => answer(chat.id, true) }, "Join"),
        h("button.button", { type: "button", onclick: () => answer(chat.id, false) }, "No thanks"),
      ], { dataset: { invite: chat.id } }),
    );
  }
  for (const chat of chats) {
    const online = chat.members.filter((m) => m.online).length;
    const open = () => {
      const known = chatOf(chat.id);
      if (known) openChat(known, true);
    };
    rows.push(
      row(
        "👥",
        chatTitle(chat) + (chat.muted ? " 🔕" : ""),
        `${peopleCount(chat.members.length)}${online ? ` · ${online} online` : ""}`,
        chat.unread > 0 ? h("span.badge", {}, String(chat.unread)) : null,
        {
          tabindex: "0",
          role: "button",
          dataset: { chat: chat.id },
          ondblclick: open,
          onclick: () => {
            if (touch) open();
          },
          onkeydown: (event) => {
            if (event.key === "Enter") open();
          },
          oncontextmenu: (event) => {
            event.preventDefault();
            app.showMenu(event, chatMenu(chat.id));
          },
        },
      ),
    );
  }
  if (!rows.length) rows.push(h("div.buddy.empty", {}, "Talk with a few buddies at once: press ＋."));
  return h(`div.group.groupchats${collapsed ? ".collapsed" : ""}`, { dataset: { group: "groupchats" } }, header, rows);
}

// ---- The link ----

const linkDown = () => connection.state === "reconnecting";

// While the link is down nobody is known to be on; the reconnect's list of chats says anew.
function linkChanged() {
  if (!state.groupChats) return;
  if (linkDown()) for (const chat of state.groupChats.values()) for (const member of chat.members) member.online = false;
  for (const convo of state.conversations.values()) if (convo.kind === "chat") refreshPane(convo);
  app.scheduleBuddyList?.();
}

// ---- Hooks ----

hooks.renderPane.chat = renderChatPane;
hooks.buddyListTop.push(section);
hooks.openGroupChat = (id) => {
  const chat = isText(id) ? state.groupChats.get(id) : null;
  if (chat) openChat(chat, true);
};
hooks.onMessage.push((frame) => {
  const handler = Object.hasOwn(handlers, frame.name) ? handlers[frame.name] : null;
  if (handler && frame.body && typeof frame.body === "object") handler(frame.body, frame);
});
hooks.onActivate.push((key) => {
  const convo = state.conversations.get(key);
  if (convo?.kind === "chat") markRead(convo, lastSeq(convo));
});
connection.addEventListener("state", linkChanged);

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    const convo = state.active ? state.conversations.get(state.active) : null;
    if (convo?.kind === "chat") markRead(convo, lastSeq(convo));
  });
}
