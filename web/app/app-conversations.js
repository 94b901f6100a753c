// Conversations: their tabs, which one is in front, unread counts and the page title; the chat
// line every kind of conversation shows, and how it is drawn; the IM pane, sending IMs and buzzes,
// and what the server pushes for IMs (messages, offline messages, buzzes, typing notices).
import { h, append, clear, $, time } from "./dom";
import { renderText, myStyleWith, moveStyle, showOthers } from "./format";
import { emoteAction } from "./fun";
import { play } from "./sounds";
import { messageBox } from "./messagebox";
import { formatBar } from "./app-formatbar";
import * as core from "./app";

const NOT_CONNECTED = "Not connected. Reconnecting, try again in a moment.";
const CONNECTION_LOST = "Connection lost.";
const STORED_NOTE = "📥 Saved. They'll get it when they sign on.";
const HOST_STATUS = "✓ Kindrell's own account · the operators read and answer it";
const OFFLINE_STATUS = "Offline · messages will be delivered when they sign on";
const PENDING_STATUS = "Waiting for them to accept your buddy request";

// ---- Keys and records ----

export function conversationKey(kind, name) {
  return `${kind}:${String(name).toLowerCase()}`;
}

const table = () => core.state.conversations;
const getConvo = (key) => {
  const all = table();
  return all instanceof Map ? all.get(key) : all?.[key];
};
const allConvos = () => {
  const all = table();
  return all instanceof Map ? [...all.values()] : Object.values(all || {});
};
const lookup = (map, key) => (map instanceof Map ? map.get(key) : map?.[key]);

const myName = () => core.state.me?.name;
const sameName = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// A line is yours when its `mine` field says so, or, without it, when you sent it.
export function isMine(line) {
  if (line.mine !== undefined) return !!line.mine;
  return sameName(line.from, myName());
}

const callAll = (list, ...args) => {
  for (const fn of list || []) fn(...args);
};

const looking = (convo) => core.isLooking(convo);

// ---- Making, activating and closing ----

function makeConversation(key, kind, title) {
  const convo = { key, kind, title, lines: [], unread: 0, pane: null, logEl: null, typing: false };
  const all = table();
  if (all instanceof Map) all.set(key, convo);
  else all[key] = convo;
  core.state.order.push(key);
  const render = core.hooks.renderPane?.[kind] || renderIMPane;
  const pane = render(convo);
  convo.pane = pane;
  pane.classList.add("hidden");
  $("#panes")?.append(pane);
  callAll(core.hooks.conversationAdded, convo);
  return convo;
}

// The IM with that person, made if new. `focus` brings it forward and gives its box the keyboard;
// with nothing in front (and not windowed) it comes forward without taking the keyboard.
export function openIM(name, focus = false) {
  const key = conversationKey("im", name);
  let convo = getConvo(key);
  if (!convo) {
    const presence = lookup(core.state.buddies, String(name).toLowerCase());
    convo = makeConversation(key, "im", presence?.name || String(name));
  }
  if (focus) activate(key);
  else if (!core.state.active && !core.hooks.windowed) activate(key, { takeFocus: false });
  renderTabs();
  return convo;
}

export function openConversation(key, kind, title, focus = true) {
  const convo = getConvo(key) || makeConversation(key, kind, title);
  if (focus) activate(key);
  renderTabs();
  return convo;
}

function composeField(convo) {
  return (
    convo.inputEl ||
    convo.pane?.querySelector("form.compose .messagebox, form.compose input:not([type=hidden]), form.compose textarea")
  );
}

function scrollToBottom(log) {
  if (log) log.scrollTop = log.scrollHeight;
}

export function activate(key, { takeFocus = true } = {}) {
  core.state.active = key;
  if (!core.hooks.windowed) {
    for (const c of allConvos()) c.pane?.classList.toggle("hidden", c.key !== key);
  }
  $("#welcome-pane")?.classList.add("hidden");
  const convo = getConvo(key);
  if (convo) {
    convo.unread = 0;
    $("#app")?.classList.add("conversation");
    if (takeFocus) composeField(convo)?.focus();
    scrollToBottom(convo.logEl);
  }
  renderTabs();
  updateTitle();
  callAll(core.hooks.onActivate, key);
}

export function setUnread(convo, count) {
  convo.unread = count;
  renderTabs();
  updateTitle();
}

export function closeConversation(key, quietly = false) {
  const convo = getConvo(key);
  if (!convo) return;
  if (!quietly) convo.onClose?.();
  convo.pane?.remove();
  const all = table();
  if (all instanceof Map) all.delete(key);
  else delete all[key];
  const order = core.state.order;
  const at = order.indexOf(key);
  if (at >= 0) order.splice(at, 1);
  if (core.state.active === key) {
    core.state.active = null;
    if (!core.hooks.windowed && order.length) {
      activate(order[order.length - 1]);
    } else {
      $("#welcome-pane")?.classList.remove("hidden");
      $("#app")?.classList.remove("conversation");
    }
  }
  renderTabs();
  updateTitle();
  callAll(core.hooks.conversationClosed, convo);
}

// ---- Tabs and the title ----

export function renderTabs() {
  const tabs = $("#tabs");
  if (!tabs) return;
  const back = h("button.tab.back", { type: "button", onclick: () => $("#app")?.classList.remove("conversation") }, "‹ Buddies");
  const items = core.state.order.map((key) => {
    const convo = getConvo(key);
    if (!convo) return null;
    const active = core.state.active === key;
    const close = h(
      "button.close",
      {
        type: "button",
        "aria-label": `Close ${convo.title}`,
        onclick: (event) => {
          event.stopPropagation();
          closeConversation(key);
        },
      },
      "✕",
    );
    return h(
      `div.tab${active ? ".active" : ""}`,
      {
        role: "tab",
        tabindex: "0",
        "aria-selected": active ? "true" : "false",
        onclick: () => activate(key),
        onkeydown: (event) => {
          if (event.key === "Enter" && event.target === event.currentTarget) activate(key);
        },
      },
      convo.kind === "room" ? "💬 " : convo.kind === "chat" ? "👥 " : null,
      convo.title,
      convo.unread > 0 ? h("span.badge", {}, String(convo.unread)) : null,
      close,
    );
  });
  clear(tabs);
  append(tabs, [back, items]);
}

let reportedUnread = 0;

export function unreadTotal() {
  return allConvos().reduce((sum, c) => sum + (c.unread > 0 ? c.unread : 0), 0);
}

export function updateTitle() {
  const total = unreadTotal();
  if (typeof document !== "undefined") document.title = total > 0 ? `(${total}) Kindrell` : "Kindrell";
  if (total !== reportedUnread) {
    reportedUnread = total;
    callAll(core.hooks.unreadChanged, total);
  }
}

// ---- Lines ----

export function addLine(convo, line) {
  if (line.time == null) line.time = Date.now();
  convo.lines.push(line);
  const mine = isMine(line);
  const log = convo.logEl;
  if (log) {
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
    line.el = renderLine(line);
    log.append(line.el);
    if (atBottom || mine) scrollToBottom(log);
  }
  const counts = !line.quiet && line.kind !== "system" && line.kind !== "warning" && !mine && !looking(convo);
  if (counts) {
    convo.unread += 1;
    renderTabs();
    updateTitle();
  }
  callAll(core.hooks.lineAdded, convo, line);
}

export function updateLine(line) {
  if (!line.el) return;
  const old = line.el;
  line.el = renderLine(line);
  old.replaceWith(line.el);
}

export function rerenderAllLines() {
  for (const convo of allConvos()) for (const line of convo.lines) updateLine(line);
}

const fullDate = (ms) => new Date(ms).toLocaleString();

function actionButton(line) {
  const { action } = line;
  if (!action || !core.hooks.openApp) return null;
  return h(
    "button.im-action",
    { type: "button", onclick: () => core.hooks.openApp(action.app, action.url) },
    String(action.label ?? ""),
  );
}

// The style of an action ("/me waves"): moved back past "/me ", drawn in the action colour, but
// highlighted words keep their own colour so they stay readable.
function actionStyle(style) {
  if (!style) return null;
  const moved = moveStyle(style, -4);
  const { color, ...rest } = moved;
  if (rest.spans) {
    rest.spans = rest.spans.map((s) => {
      if (s.back) return s;
      const { color: dropped, ...other } = s;
      return other;
    });
  }
  return rest;
}

function textOptions(line) {
  return { showStyle: isMine(line) || showOthers(), decorate: core.shown, linked: true };
}

function lineElement(line) {
  const stamp = core.prefs.timestamps ? h("span.stamp", {}, time(line.time)) : null;
  const text = String(line.text ?? "");
  switch (line.kind) {
    case "system":
      return h("div.line.system", {}, stamp, text, actionButton(line));
    case "warning":
      return h("div.line.warning", { role: "alert" }, stamp, "⚠️ ", text);
    case "buzz":
      return h("div.line.buzz", {}, stamp, text === "BUZZ!!!" ? `${line.from}: BUZZ!!!` : text);
    default:
      break;
  }
  const action = line.kind === "message" ? emoteAction(text) : null;
  if (action !== null) {
    return h(
      "div.line.emote",
      { title: fullDate(line.time) },
      stamp,
      "* ",
      line.from,
      " ",
      renderText(action, actionStyle(line.style), textOptions(line)),
    );
  }
  const auto = line.kind === "auto";
  const mine = isMine(line);
  return h(
    `div.line${line.delivery === "sending" ? ".sending" : ""}`,
    { title: fullDate(line.time) },
    stamp,
    h(`span.who.${mine ? "mine" : "theirs"}`, {}, `${line.from ?? ""}${auto ? " " : ": "}`),
    auto ? h("span.auto", {}, "<AUTO-RESPONSE>: ") : null,
    renderText(text, auto ? null : line.style, textOptions(line)),
    actionButton(line),
    line.delivery === "failed" ? h("span.status.failed", {}, `⚠️ Not delivered: ${line.reason ?? ""}`) : null,
    line.delivery === "stored" ? h("span.status", {}, STORED_NOTE) : null,
    line.offline ? h("span.status", {}, `🕘 Sent ${fullDate(line.time)} while you were offline`) : null,
  );
}

export function renderLine(line) {
  const el = lineElement(line);
  if (line.fromLog) {
    el.classList.add("from-log");
    if (line.logFirst) el.classList.add("log-first");
    if (line.logLast) el.classList.add("log-last");
  }
  return el;
}

// ---- People ----

export function personItems(name, convo, source) {
  if (sameName(name, myName())) return [];
  const evidence = core.evidenceFrom(convo);
  return (core.hooks.personMenu || []).flatMap((fn) => fn({ name, evidence, source }) || []);
}

function statusText(name, presence) {
  if (core.isHost(name)) return HOST_STATUS;
  if (!presence) return "";
  const { status } = presence;
  if (status === "away") return `Away: ${presence.awayMessage ?? ""}`;
  if (presence.custom && status !== "offline") {
    return (
      core.customShown(presence.custom) +
      (presence.custom.busy ? " (busy)" : "") +
      (presence.activity ? ` · ${core.activityShown(presence.activity)}` : "")
    );
  }
  if (presence.activity && status === "online") return core.activityShown(presence.activity);
  if (status === "idle") {
    const idle = core.idleShort(presence.idleSince);
    return idle ? `Idle for ${idle}` : "Idle";
  }
  if (status === "offline") return OFFLINE_STATUS;
  return "Online";
}

export function refreshHeader(key) {
  const convo = getConvo(key);
  if (!convo || convo.kind !== "im" || !convo.headerEl) return;
  const name = key.slice(key.indexOf(":") + 1);
  const presence = lookup(core.state.buddies, name);
  const number = presence?.number ?? lookup(core.state.numbers, name);
  const titleEl = convo.headerEl.querySelector(".title");
  if (titleEl) {
    clear(titleEl);
    append(titleEl, [convo.title, number != null ? [" ", h("span.number", {}, `#${number}`)] : null]);
  }
  let text = statusText(convo.title, presence);
  if (presence?.warning && presence.status !== "offline") text += ` · Warning: ${presence.warning}%`;
  const subtitle = convo.headerEl.querySelector(".subtitle");
  if (subtitle) subtitle.textContent = presence?.pending ? PENDING_STATUS : text;
  callAll(core.hooks.imDecorate, convo);
}

export function setTyping(convo, typing) {
  convo.typing = !!typing;
  if (convo.typingEl) convo.typingEl.textContent = convo.typing ? `${convo.title} is typing…` : "";
}

// ---- Buzz and shake ----

export async function buzz(convo, to) {
  let reply;
  try {
    reply = await core.connection.request({ buzz: { to } });
  } catch {
    return;
  }
  if (reply.name === "error") {
    addLine(convo, { kind: "system", text: String(reply.body?.message ?? "") });
    return;
  }
  addLine(convo, { from: myName(), text: `You buzzed ${to}!`, kind: "buzz" });
  play.buzz();
}

export function shake(convo) {
  const pane = convo.pane;
  const target = pane?.isConnected && !pane.classList.contains("hidden") ? pane : $("#app");
  if (!target) return;
  target.classList.remove("shake");
  void target.offsetWidth;
  target.classList.add("shake");
}

// ---- Sending ----

export async function sendIM(convo, to, text, spans) {
  if (core.connection.state !== "signedOn") {
    addLine(convo, { from: myName(), text, kind: "message", delivery: "failed", reason: NOT_CONNECTED });
    return;
  }
  const style = myStyleWith(spans || [], text);
  const line = { from: myName(), text, kind: "message", delivery: "sending" };
  if (style) line.style = style;
  addLine(convo, line);
  play.imSent();
  const im = { to, text };
  if (style) im.style = style;
  let reply;
  try {
    reply = await core.connection.request({ im });
  } catch {
    line.delivery = "failed";
    line.reason = CONNECTION_LOST;
    updateLine(line);
    return;
  }
  if (reply.name === "sent") {
    const { id, at, stored } = reply.body || {};
    if (id != null) line.serverId = id;
    if (typeof at === "number") line.time = at;
    line.delivery = stored === true ? "stored" : "delivered";
  } else {
    line.delivery = "failed";
    line.reason = String(reply.body?.message ?? reply.body?.code ?? "");
  }
  updateLine(line);
}

export function sendIMTo(name, text) {
  const convo = openIM(name, false);
  return sendIM(convo, convo.title, text, []);
}

// ---- The IM pane ----

export function renderIMPane(convo) {
  const buddy = () => convo.title;
  const actions = h("div.actions");
  if (core.hooks.openProfile) {
    actions.append(
      h("button", { type: "button", title: "Get Info", "aria-label": "Get Info", onclick: () => core.hooks.openProfile(buddy()) }, "ⓘ"),
    );
  }
  actions.append(
    h(
      "button",
      {
        type: "button",
        title: "Block or report",
        "aria-label": "More",
        onclick: (event) => {
          const items = personItems(buddy(), convo, "this conversation");
          if (items.length) core.showMenu(event, items);
        },
      },
      "⋯",
    ),
  );
  const header = h("header.strip", {}, h("div.title", {}, convo.title), h("div.subtitle"), actions);
  const log = h("div.log", { role: "log", "aria-live": "polite" });
  const typingNote = h("div.typing");
  const box = messageBox({ placeholder: "Say something…", label: `Message ${convo.title}` });

  // Typing notices go out only when the box turns from empty to not empty or back.
  let typing = false;
  const sendTyping = (isTyping) => {
    typing = isTyping;
    core.connection.send({ typing: { to: buddy(), isTyping } });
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
        sendTyping(false);
        if (text.toLowerCase() === "/buzz") buzz(convo, buddy());
        else sendIM(convo, buddy(), text, spans);
      },
    },
    box,
    h("button", { type: "button", title: "Buzz! (shakes their window)", onclick: () => buzz(convo, buddy()) }, "🔔"),
    h("button.button.primary", { type: "submit" }, "Send"),
  );
  const pane = h("section.pane", { role: "tabpanel" }, header, log, typingNote, formatBar(box), form);

  Object.assign(convo, { headerEl: header, logEl: log, typingEl: typingNote, inputEl: box });
  for (const line of convo.lines) {
    line.el = renderLine(line);
    log.append(line.el);
  }
  setTimeout(() => refreshHeader(convo.key), 0);
  return pane;
}

// ---- What the server pushes ----

// An IM without an id is never taken for a duplicate.
const alreadyThere = (convo, id) => id != null && convo.lines.some((l) => l.serverId === id);

export function receiveIM(body) {
  const from = typeof body?.from === "string" ? body.from : "";
  if (!from) return;
  const convo = openIM(from, false);
  if (alreadyThere(convo, body.id)) return;
  if (!body.autoResponse) core.checkIdentity(convo, from, body.fromNumber, body.formerly);
  addLine(convo, {
    from,
    text: String(body.text ?? ""),
    kind: body.autoResponse ? "auto" : "message",
    time: typeof body.at === "number" ? body.at : Date.now(),
    serverId: body.id,
    style: body.style,
    action: body.action,
  });
  setTyping(convo, false);
  play.imReceived();
}

export function receiveOfflineMessages(body) {
  const list = Array.isArray(body?.list) ? body.list : [];
  for (const m of list) {
    const from = typeof m?.from === "string" ? m.from : "";
    if (!from) continue;
    const convo = openIM(from, false);
    if (alreadyThere(convo, m.id)) continue;
    core.checkIdentity(convo, from, m.fromNumber, m.formerly);
    addLine(convo, {
      from,
      text: String(m.text ?? ""),
      kind: "message",
      time: typeof m.at === "number" ? m.at : Date.now(),
      serverId: m.id,
      style: m.style,
      action: m.action,
      offline: true,
    });
  }
  if (list.length) play.imReceived();
  const ids = list.map((m) => m?.id).filter((id) => id != null);
  core.connection.request({ ackOffline: { ids } }).catch(() => {});
}

export function receiveBuzz(body) {
  const from = typeof body?.from === "string" ? body.from : "";
  if (!from) return;
  const convo = openIM(from, false);
  addLine(convo, { from, text: "BUZZ!!!", kind: "buzz" });
  play.buzz();
  shake(convo);
}

export function receiveTyping(body) {
  if (typeof body?.from !== "string") return;
  const convo = getConvo(conversationKey("im", body.from));
  if (convo) setTyping(convo, !!body.isTyping);
}

// ---- Page events ----

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.hidden || !core.state.active) return;
    const convo = getConvo(core.state.active);
    if (convo) convo.unread = 0;
    renderTabs();
    updateTitle();
  });
  // Colours are made readable against the log's background, which follows the system scheme.
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", () => rerenderAllLines());
}
