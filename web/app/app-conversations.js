// Conversations: their tabs, which one is in front, unread counts and the page title; the chat
// line every kind of conversation shows, and how it is drawn; the IM pane, sending IMs and buzzes,
// and the typing notices. The core's frame handler draws what the server pushes with these.
import { h, append, clear, $, time, fullDate, inNextFrame } from "./dom";
import { play } from "./sounds";
import { messageBox } from "./messagebox";
import { formatBar } from "./app-formatbar";
import { state, hooks, prefs, connection, isLooking, evidenceFrom, runHooks, reportFault } from "./app-state";
import { shown } from "./app";
// Parts built alongside this one are read through their namespaces, so conversations load (and a
// missing helper only dims its own detail) while those parts are being put in place.
import * as format from "./format";
import * as fun from "./fun";
import * as menus from "./app-menus";
import * as buddylist from "./app-buddylist";
import * as identity from "./app-identity";
import * as activity from "./activity";

const NOT_CONNECTED = "Not connected. Reconnecting, try again in a moment.";
export const CONNECTION_LOST = "Connection lost.";
const STORED_NOTE = "📥 Saved. They'll get it when they sign on.";
// A network that never confirms delivery (AIM over TOC): sent is all that is known.
const SENT_NOTE = "Sent (this network can't tell whether it got there)";
const HOST_STATUS = "✓ Kindrell's own account · the operators read and answer it";
const OFFLINE_STATUS = "Offline · messages will be delivered when they sign on";
const PENDING_STATUS = "Waiting for them to accept your buddy request";
// Someone you block gets nothing from you: nothing waits for them to sign on.
const BLOCKED_STATUS = "Blocked";

// ---- Keys and records ----

export function conversationKey(kind, name) {
  return `${kind}:${String(name).toLowerCase()}`;
}

const getConvo = (key) => state.conversations.get(key);
const allConvos = () => [...state.conversations.values()];

const myName = () => state.me?.name;
const sameName = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// A line is yours when its `mine` field says so, or, without it, when you sent it.
export function isMine(line) {
  if (line.mine !== undefined) return !!line.mine;
  return sameName(line.from, myName());
}

// Sound is a nicety: a failing audio output never stops a line.
function sound(name) {
  try {
    play?.[name]?.();
  } catch {
    // ignored
  }
}

// Every entry of a list hook runs; one module's fault must not stop the others or the line.
const callAll = runHooks;

// ---- Making, activating and closing ----

function makeConversation(key, kind, title, focus = false) {
  callAll(hooks.conversationMaking, key, kind, focus);
  const convo = { key, kind, title, lines: [], unread: 0, pane: null, logEl: null, typing: false };
  state.conversations.set(key, convo);
  state.order.push(key);
  const render = hooks.renderPane?.[kind] || renderIMPane;
  const pane = render(convo);
  convo.pane = pane;
  pane.classList.add("hidden");
  $("#panes")?.append(pane);
  callAll(hooks.conversationAdded, convo);
  return convo;
}

// The IM with that person, made if new. `focus` brings it forward and gives its box the keyboard;
// with nothing in front (and not windowed) it comes forward without taking the keyboard.
export function openIM(name, focus = false) {
  const key = conversationKey("im", name);
  let convo = getConvo(key);
  if (!convo) {
    const presence = state.buddies.get(String(name).toLowerCase());
    convo = makeConversation(key, "im", presence?.name || String(name), focus);
  }
  if (focus) activate(key);
  else if (!state.active && !hooks.windowed) activate(key, { takeFocus: false });
  renderTabs();
  return convo;
}

export function openConversation(key, kind, title, focus = true) {
  const convo = getConvo(key) || makeConversation(key, kind, title, focus);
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

export function activate(key, { takeFocus = true } = {}) {
  state.active = key;
  if (!hooks.windowed) {
    for (const c of allConvos()) c.pane?.classList.toggle("hidden", c.key !== key);
  }
  $("#welcome-pane")?.classList.add("hidden");
  const convo = getConvo(key);
  if (convo) {
    convo.unread = 0;
    // On a phone the conversation covers the list; a conversation in a window of its own leaves
    // the main window showing it.
    if (!hooks.windowed) $("#app")?.classList.add("conversation");
    if (takeFocus) composeField(convo)?.focus();
    scrollToBottom(convo.logEl);
  }
  renderTabs();
  updateTitle();
  callAll(hooks.onActivate, key);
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
  state.conversations.delete(key);
  const order = state.order;
  const at = order.indexOf(key);
  if (at >= 0) order.splice(at, 1);
  if (state.active === key) {
    state.active = null;
    if (!hooks.windowed && order.length) {
      activate(order[order.length - 1]);
    } else {
      $("#welcome-pane")?.classList.remove("hidden");
      $("#app")?.classList.remove("conversation");
    }
  }
  renderTabs();
  updateTitle();
  callAll(hooks.conversationClosed, convo);
}

// ---- Tabs and the title ----

export function renderTabs() {
  const tabs = $("#tabs");
  if (!tabs) return;
  const back = h("button.tab.back", { type: "button", onclick: () => $("#app")?.classList.remove("conversation") }, "‹ Buddies");
  const items = state.order.map((key) => {
    const convo = getConvo(key);
    if (!convo) return null;
    const active = state.active === key;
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
          if (event.key !== "Enter" || event.target !== event.currentTarget) return;
          // The key brings the conversation forward; it must not also land in its message box.
          event.preventDefault();
          activate(key);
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
    callAll(hooks.unreadChanged, total);
  }
}

// ---- Lines ----

// A log holds its lines in blocks of BLOCK_LINES. A new line lays out its own block and not every
// line before it, and a full ("closed") block out of view is skipped when the page is drawn (its
// size is kept in app.css). Lines a frame adds wait in a fragment and go in together at that frame;
// a line waiting there can still be replaced or removed through `line.el`.
const BLOCK_LINES = 100;
const framesDue = new Map(); // log -> { bottom, waiting: DocumentFragment | null }

function newBlock(log) {
  const block = log.ownerDocument.createElement("div");
  block.className = "block";
  log.append(block);
  return block;
}

// Puts line elements at the end of a log, filling its last block and closing each that fills.
function placeLines(log, elements) {
  let block = log.lastElementChild;
  if (!block?.classList.contains("block")) block = newBlock(log);
  for (let at = 0; at < elements.length; ) {
    const room = BLOCK_LINES - block.childElementCount;
    if (room <= 0) {
      block.classList.add("closed");
      block = newBlock(log);
      continue;
    }
    block.append(...elements.slice(at, at + room));
    at += room;
  }
}

// Lines waiting for the frame go in first, so the end scrolled to is the last line's.
export function scrollToBottom(log) {
  if (!log) return;
  flushLines(log);
  log.scrollTop = log.scrollHeight;
}

// Lines waiting for the frame go in now.
function flushLines(log) {
  const due = framesDue.get(log);
  if (!due?.waiting) return;
  const elements = [...due.waiting.children];
  due.waiting = null;
  placeLines(log, elements);
}

// Whether a log was at the bottom is noted before the first line a frame adds, and the lines go
// in and the scroll happens once, at the frame: measuring or laying out after every append would
// cost a layout per line in a burst (offline messages, history, a flood of IMs). A hidden page
// draws no frames, so a timer stands in for the frame there.
function dueAtFrame(log) {
  let due = framesDue.get(log);
  if (due) return due;
  due = { bottom: log.scrollHeight - log.scrollTop - log.clientHeight < 40, waiting: null };
  framesDue.set(log, due);
  // The frames of the window that shows the log: the main page's stop while it is hidden.
  const view = log.ownerDocument?.defaultView ?? globalThis;
  inNextFrame(
    () => {
      if (framesDue.get(log) !== due) return;
      flushLines(log);
      framesDue.delete(log);
      if (due.bottom) scrollToBottom(log);
    },
    250,
    view,
  );
  return due;
}

function appendLine(log, el, mine) {
  const due = dueAtFrame(log);
  if (mine) due.bottom = true;
  due.waiting ??= log.ownerDocument.createDocumentFragment();
  due.waiting.append(el);
}

// Draws every line of a conversation again, in the order of `convo.lines`, at its bottom.
export function drawLog(convo) {
  const log = convo.logEl;
  if (!log) return;
  const due = framesDue.get(log);
  if (due) due.waiting = null;
  clear(log);
  placeLines(
    log,
    convo.lines.map((line) => (line.el = renderLine(line))),
  );
  scrollToBottom(log);
}

export function addLine(convo, line) {
  if (line.time == null) line.time = Date.now();
  convo.lines.push(line);
  const mine = isMine(line);
  const log = convo.logEl;
  if (log) {
    line.el = renderLine(line);
    appendLine(log, line.el, mine);
  }
  const counts = !line.quiet && line.kind !== "system" && line.kind !== "warning" && !mine && !isLooking(convo);
  if (counts) {
    convo.unread += 1;
    countsAtFrame();
  }
  callAll(hooks.lineAdded, convo, line);
}

// The tabs and the title (and with it the tray) follow the unread counts once a frame: redrawing
// them at every line of a burst would cost more than the lines.
let countsDue = false;
function countsAtFrame() {
  if (countsDue) return;
  countsDue = true;
  inNextFrame(() => {
    countsDue = false;
    renderTabs();
    updateTitle();
  }, 250);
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


function actionButton(line) {
  const { action } = line;
  if (!action || !hooks.openApp) return null;
  return h(
    "button.im-action",
    { type: "button", onclick: () => hooks.openApp(action.app, action.url) },
    String(action.label ?? ""),
  );
}

// The style of an action ("/me waves"): cleaned against the whole text first (spans from outside
// may be anything), moved back past "/me ", drawn in the action colour, but highlighted words keep
// their own colour so they stay readable.
function actionStyle(style, text) {
  const clean = format.cleanStyle(style, text);
  if (!clean) return null;
  const { color, ...rest } = format.moveStyle(clean, -4);
  if (rest.spans) {
    rest.spans = rest.spans.map((span) => {
      if (span.back) return span;
      const { color: dropped, ...other } = span;
      return other;
    });
  }
  return rest;
}

// How the sending of your line went, after its text.
function deliveryNotes(line) {
  return [
    line.delivery === "failed" ? h("span.status.failed", {}, `⚠️ Not delivered: ${line.reason ?? ""}`) : null,
    line.delivery === "stored" ? h("span.status", {}, STORED_NOTE) : null,
    line.delivery === "sent" ? h("span.status", {}, SENT_NOTE) : null,
    line.offline ? h("span.status", {}, `🕘 Sent ${fullDate(line.time)} while you were offline`) : null,
  ];
}

// A line of a network that carries plain text (`asTyped`) is drawn with its marks as the other
// side gets them: emphasis drawn here would show what they never see.
function textOptions(line) {
  return { showStyle: isMine(line) || format.showOthers(), decorate: shown, linked: true, emphasis: !line.asTyped };
}

function lineElement(line) {
  const stamp = prefs.timestamps ? h("span.stamp", {}, time(line.time)) : null;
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
  const action = line.kind === "message" ? fun.emoteAction(text) : null;
  if (action !== null) {
    return h(
      `div.line.emote${line.delivery === "sending" ? ".sending" : ""}`,
      { title: fullDate(line.time) },
      stamp,
      "* ",
      String(line.from ?? ""),
      " ",
      format.renderText(action, actionStyle(line.style, text), textOptions(line)),
      deliveryNotes(line),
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
    format.renderText(text, auto ? null : line.style, textOptions(line)),
    actionButton(line),
    deliveryNotes(line),
  );
}

// A line is always drawn: should its look fail, it is drawn again without the style it came with.
function safeLineElement(line) {
  try {
    return lineElement(line);
  } catch (error) {
    reportFault(error);
    return lineElement({ ...line, style: null, action: null });
  }
}

export function renderLine(line) {
  const el = safeLineElement(line);
  // A line read back from the chat log is dimmed unless it was said in this session.
  if (line.fromLog && !line.current) {
    el.classList.add("from-log");
    if (line.logFirst) el.classList.add("log-first");
    if (line.logLast) el.classList.add("log-last");
  }
  return el;
}

// ---- People ----

export function personItems(name, convo, source) {
  if (sameName(name, myName())) return [];
  const evidence = evidenceFrom(convo);
  return runHooks(hooks.personMenu, { name, evidence, source }).flatMap((items) => items || []);
}

// The "⋯" button's tooltip names what its menu holds: "Challenge, block, report or warn".
export function moreTitle(items) {
  const words = [];
  for (const item of items) {
    const word = typeof item?.label === "string" ? item.label.split(" ")[0].toLowerCase() : "";
    if (word && !words.includes(word)) words.push(word);
  }
  if (!words.length) return "More";
  const text = words.length === 1 ? words[0] : `${words.slice(0, -1).join(", ")} or ${words.at(-1)}`;
  return text[0].toUpperCase() + text.slice(1);
}

const activityText = (a) => activity.activityShown?.(a) ?? "";

function statusText(name, presence) {
  if (buddylist.isHost?.(name)) return HOST_STATUS;
  if (!presence) return "";
  const { status } = presence;
  if (status === "away") return `Away: ${presence.awayMessage ?? ""}`;
  if (presence.custom && status !== "offline") {
    return (
      (identity.customShown?.(presence.custom) ?? "") +
      (presence.custom.busy ? " (busy)" : "") +
      (presence.activity ? ` · ${activityText(presence.activity)}` : "")
    );
  }
  if (presence.activity && status === "online") return activityText(presence.activity);
  if (status === "idle") {
    const idle = identity.idleShort?.(presence.idleSince) ?? "";
    return idle ? `Idle for ${idle}` : "Idle";
  }
  if (status === "offline") return OFFLINE_STATUS;
  return "Online";
}

const isBlocked = (name) =>
  typeof name === "string" && (state.blocked ?? []).some((entry) => typeof entry?.name === "string" && entry.name.toLowerCase() === name.toLowerCase());

// Drawing a header never stops what asked for it (an IM being added, a presence being taken).
export function refreshHeader(key) {
  try {
    drawHeader(key);
  } catch (error) {
    reportFault(error);
  }
}

function drawHeader(key) {
  const convo = getConvo(key);
  if (!convo || convo.kind !== "im" || !convo.headerEl) return;
  const name = key.slice(key.indexOf(":") + 1);
  const presence = state.buddies.get(name);
  const number = presence?.number ?? state.numbers.get(name);
  const titleEl = convo.headerEl.querySelector(".title");
  if (titleEl) {
    clear(titleEl);
    append(titleEl, [convo.title, number != null ? [" ", h("span.number", {}, `#${number}`)] : null]);
  }
  let text = statusText(convo.title, presence);
  if (presence?.warning && presence.status !== "offline") text += ` · Warning: ${presence.warning}%`;
  const subtitle = convo.headerEl.querySelector(".subtitle");
  if (subtitle) subtitle.textContent = isBlocked(convo.title) ? BLOCKED_STATUS : presence?.pending ? PENDING_STATUS : text;
  callAll(hooks.imDecorate, convo);
}

export function setTyping(convo, typing) {
  convo.typing = !!typing;
  if (convo.typingEl) convo.typingEl.textContent = convo.typing ? `${convo.title} is typing…` : "";
}

// ---- Buzz and shake ----

export async function buzz(convo, to) {
  let reply;
  try {
    reply = await connection.request({ buzz: { to } });
  } catch {
    return;
  }
  if (reply.name === "error") {
    addLine(convo, { kind: "system", text: String(reply.body?.message ?? "") });
    return;
  }
  addLine(convo, { from: myName(), text: `You buzzed ${to}!`, kind: "buzz" });
  sound("buzz");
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
  if (connection.state !== "signedOn") {
    addLine(convo, { from: myName(), text, kind: "message", delivery: "failed", reason: NOT_CONNECTED });
    return;
  }
  const style = format.myStyleWith(spans || [], text);
  const line = { from: myName(), text, kind: "message", delivery: "sending" };
  if (style) line.style = style;
  addLine(convo, line);
  sound("imSent");
  const im = { to, text };
  if (style) im.style = style;
  let reply;
  try {
    reply = await connection.request({ im });
  } catch {
    // The link went before the answer came, so whether the IM got there is not known. Where the
    // server keeps history, the catch-up after the reconnect tells (the devices module settles
    // the line either way); elsewhere it counts as failed.
    if (state.me?.capabilities?.includes("imHistory")) {
      line.answerLost = true;
      return;
    }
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
  if (hooks.openProfile) {
    actions.append(
      h("button", { type: "button", title: "Get Info", "aria-label": "Get Info", onclick: () => hooks.openProfile(buddy()) }, "ⓘ"),
    );
  }
  const more = h(
    "button",
    {
      type: "button",
      title: moreTitle(personItems(buddy(), convo, "this conversation")),
      "aria-label": "More",
      onclick: (event) => {
        const items = personItems(buddy(), convo, "this conversation");
        if (items.length) menus.showMenu?.(event, items);
      },
    },
    "⋯",
  );
  // What the menu holds changes (a block, a paired game); the tooltip follows when the pointer
  // comes, but not while the menu it opened shows and the button holds no tooltip.
  more.addEventListener("pointerenter", () => {
    if (more.hasAttribute("title")) more.title = moreTitle(personItems(buddy(), convo, "this conversation"));
  });
  actions.append(more);
  const header = h("header.strip", {}, h("div.title", {}, convo.title), h("div.subtitle"), actions);
  const log = h("div.log", { role: "log", "aria-live": "polite" });
  const typingNote = h("div.typing");
  const box = messageBox({ placeholder: "Say something…", label: `Message ${convo.title}` });

  // Typing notices go out only when the box turns from empty to not empty or back.
  let typing = false;
  const sendTyping = (isTyping) => {
    typing = isTyping;
    connection.send({ typing: { to: buddy(), isTyping } });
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
  placeLines(
    log,
    convo.lines.map((line) => (line.el = renderLine(line))),
  );
  setTimeout(() => refreshHeader(convo.key), 0);
  return pane;
}

// ---- Page events ----

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.hidden || !state.active) return;
    const convo = getConvo(state.active);
    if (convo) convo.unread = 0;
    renderTabs();
    updateTitle();
  });
  // Colours are made readable against the log's background, which follows the system scheme.
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener?.("change", () => rerenderAllLines());
}
