// Who people are and who you are: member numbers and the impersonation warning, renames, your
// strip with its status menu and emoji dialog, away and automatic idle, the stats line and the
// banners above the buddy list.
import { h, clear } from "./dom";
import { state, hooks, prefs, connection, runHooks } from "./app-state";
import { desktopApp } from "./connection";
// Namespaces for the parts other work provides, so that one landing before another never stops
// this module from loading.
import * as activities from "./activity";
import * as menus from "./app-menus";
import * as conversations from "./app-conversations";
import { renderBuddyList, refreshIdleTimes, avatarEl, whenDrawn } from "./app-buddylist";
import {
  AVATAR_CHOICES,
  QUICK_STATUSES,
  DEFAULT_AWAY,
  idleShort,
  customShown,
  presetStatus,
  isPreset,
  awayToSend,
  firstCodePoint,
  identityWarning,
  idleStep,
  myStatusLine,
  retrySeconds,
  statsLine,
  statsTooltip,
  myRenameNotice,
} from "./identity-logic";

export { AVATAR_CHOICES, idleShort, customShown };

export function activityShown(record) {
  return activities.activityShown?.(record) ?? "";
}
const showMenu = (...args) => menus.showMenu?.(...args);
const openModal = (...args) => menus.openModal?.(...args);
const closeModal = (...args) => menus.closeModal?.(...args);
const ownWindow = (key) => (menus.ownWindow ? menus.ownWindow(key) : key);
const renderToolbar = () => menus.renderToolbar?.();
const addLine = (...args) => conversations.addLine?.(...args);
const updateLine = (...args) => conversations.updateLine?.(...args);
const refreshHeader = (...args) => conversations.refreshHeader?.(...args);
const closeConversation = (...args) => conversations.closeConversation?.(...args);
const renderTabs = () => conversations.renderTabs?.();

const hasDocument = typeof document !== "undefined";
const byId = (id) => (hasDocument ? document.getElementById(id) : null);
const lower = (name) => String(name ?? "").toLowerCase();
const each = runHooks;
const signedOn = () => Boolean(state.me) && connection.state === "signedOn";

function readStorage(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeStorage(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a storage that fails is ignored
  }
}

// ---- Member numbers ----------------------------------------------------------------------------

// lowercased name -> number, across visits. When storage cannot be read it is not written either,
// so a blocked read never wipes what an earlier visit kept.
let knownWritable = true;
export const knownNumbers = (() => {
  let text;
  try {
    text = localStorage.getItem("kindrell.knownNumbers");
  } catch {
    knownWritable = false;
    return new Map();
  }
  try {
    const stored = JSON.parse(text);
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      return new Map(Object.entries(stored).filter(([, number]) => Number.isFinite(number)));
    }
  } catch {
    // unreadable: start empty
  }
  return new Map();
})();

// Written once for everything remembered in one go (a buddy list of thousands at the first
// sign-on): each write stores the whole map, and takes tens of milliseconds at that size, so it
// waits until the buddy list is drawn and the page is idle (a second at most, or the page going).
let knownQueued = null; // the write on its way
function saveKnown() {
  if (!knownWritable || knownQueued) return;
  let cap = null;
  const write = () => {
    clearTimeout(cap);
    globalThis.removeEventListener?.("pagehide", write);
    if (knownQueued !== write) return;
    knownQueued = null;
    writeStorage("kindrell.knownNumbers", JSON.stringify(Object.fromEntries(knownNumbers)));
  };
  knownQueued = write;
  cap = setTimeout(write, 1000);
  globalThis.addEventListener?.("pagehide", write);
  whenDrawn(() => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(write, { timeout: 200 });
    else setTimeout(write, 0);
  });
}

export function remember(name, number) {
  if (!name || number == null) return;
  const key = lower(name);
  state.numbers.set(key, number);
  if (knownNumbers.get(key) !== number) {
    knownNumbers.set(key, number);
    saveKnown();
  }
}

export function checkIdentity(convo, name, number, formerly) {
  const warning = identityWarning(name, number, formerly, knownNumbers.get(lower(name)));
  if (warning && !convo.lines.some((line) => line.kind === "warning" && line.text === warning)) {
    addLine(convo, { kind: "warning", text: warning });
  }
  if (number != null) remember(name, number);
  refreshHeader(convo.key);
}

// ---- Renames -----------------------------------------------------------------------------------

// Replaces one key of a map by another, keeping the entry's place; an entry already under the
// new key gives way, since the name now belongs to the one renamed.
function rekeyMap(map, oldKey, newKey, value) {
  const entries = [...map]
    .filter(([key]) => key === oldKey || key !== newKey)
    .map(([key, old]) => (key === oldKey ? [newKey, value] : [key, old]));
  map.clear();
  for (const [key, entry] of entries) map.set(key, entry);
}

export function rekeyConversation(convo, newKey, title) {
  const oldKey = convo.key;
  if (newKey !== oldKey) {
    const other = state.conversations.get(newKey);
    if (other && other !== convo) closeConversation(newKey, true);
    rekeyMap(state.conversations, oldKey, newKey, convo);
    const at = state.order.indexOf(oldKey);
    if (at >= 0) state.order[at] = newKey;
    if (state.active === oldKey) state.active = newKey;
    convo.key = newKey;
  }
  convo.title = title;
  refreshHeader(newKey);
  convo.inputEl?.setAttribute("aria-label", `Message ${title}`);
  // In a window of its own, the window's title follows its document's.
  const doc = convo.pane?.ownerDocument;
  if (doc && typeof document !== "undefined" && doc !== document) doc.title = title;
  renderTabs();
}

export function applyRename(number, from, to) {
  const oldKey = lower(from);
  const newKey = lower(to);
  const buddy = state.buddies.get(oldKey);
  if (buddy) rekeyMap(state.buddies, oldKey, newKey, { ...buddy, name: to });
  for (const group of state.groups ?? []) {
    group.members = (group.members ?? []).map((member) => (lower(member) === oldKey ? to : member));
  }
  state.profiles?.delete(oldKey);
  const convo = state.conversations.get(`im:${oldKey}`);
  if (convo) {
    rekeyConversation(convo, `im:${newKey}`, to);
    if (oldKey !== newKey) addLine(convo, { kind: "system", text: `${from} is now known as ${to}.` });
  }
  remember(to, number);
  renderBuddyList();
}

export function applyMyRename(from, to) {
  if (!state.me) return;
  state.me.name = to;
  if (connection.credentials) connection.credentials.name = to;
  const stored = readStorage("kindrell.name");
  if (stored != null && lower(stored) === lower(from)) writeStorage("kindrell.name", to);
  for (const convo of state.conversations.values()) {
    for (const line of convo.lines) {
      if (line.from != null && lower(line.from) === lower(from)) {
        line.from = to;
        updateLine(line);
      }
    }
  }
  showBanner(myRenameNotice(from, to), "info");
  renderMe();
}

// ---- Idle and away -----------------------------------------------------------------------------

let lastActivity = Date.now();

export function noteInputElsewhere(time) {
  if (time > lastActivity) {
    lastActivity = time;
    checkIdle();
  }
}

export function checkIdle() {
  if (!signedOn()) return;
  const step = idleStep({
    idle: Boolean(state.idle),
    status: state.me.status,
    minutes: prefs.idleMinutes,
    quiet: Date.now() - lastActivity,
  });
  if (step === "idle") {
    state.idle = true;
    connection.send({ setStatus: { status: "idle" } });
    renderMe();
  } else if (step === "back") {
    state.idle = false;
    if (state.me.status === "online") connection.send({ setStatus: { status: "online" } });
    renderMe();
  }
}

// Gives whether the server was told.
export function setAway(message) {
  if (!state.me) return false;
  state.idle = false;
  const away = message != null && message !== "";
  state.me.status = away ? "away" : "online";
  state.me.awayMessage = away ? message : null;
  const sent = connection.send({ setStatus: away ? { status: "away", message } : { status: "online" } });
  renderMe();
  return sent;
}

const NOT_CONNECTED = "Not connected.";
let awayPrompt = null; // the open away dialog's {dialog, say}

// The away dialog stays open while the link is down, saying so beside the text typed, so that
// OK can set it once the link is back; nothing is marked away that the server was not told.
export function promptAway() {
  if (!state.me) return;
  let dialog;
  const input = h("input", { value: readStorage("kindrell.away") ?? DEFAULT_AWAY });
  const problem = h("p.error.hidden", { role: "alert" });
  const say = (text) => {
    problem.textContent = text;
    problem.classList.toggle("hidden", !text);
    if (text) problem.scrollIntoView?.({ block: "nearest" });
  };
  const ok = () => {
    const typed = input.value;
    writeStorage("kindrell.away", typed);
    if (!signedOn() || !setAway(awayToSend(typed))) {
      say(NOT_CONNECTED);
      return;
    }
    closeModal(dialog);
    renderToolbar();
  };
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    ok();
  });
  dialog = openModal("Set Away Message", [h("label", {}, "Away message", input), problem], [
    { label: "Cancel", action: () => closeModal(dialog) },
    { label: "OK", primary: true, action: ok },
  ]);
  awayPrompt = { dialog, say };
  input.select?.();
}

function comeBack() {
  setAway(null);
  renderToolbar();
}

// ---- Custom status -----------------------------------------------------------------------------

// Resolves with the reply. A refused status keeps the one shown and says why in the banner;
// a request that never got an answer rejects and changes nothing.
export async function setCustomStatus(status) {
  const reply = await connection.request({ setCustomStatus: { status } });
  if (reply.name === "error") {
    showBanner(reply.body.message || "Couldn't set your status.");
    return reply;
  }
  if (state.me) state.me.custom = reply.body.status ?? null;
  renderMe();
  return reply;
}

const quietly = (promise) => promise.catch(() => {});

export function becomeAvailable() {
  if (!state.me) return;
  if (state.me.status === "away") comeBack();
  if (state.me.custom) quietly(setCustomStatus(null));
  each(hooks.available);
}

function statusMenuItems() {
  const me = state.me;
  const items = [];
  const away = me.status === "away";
  // The status in effect is marked: away, else a quick preset that is the custom status, else
  // available (idle and any other custom status are ways of being available).
  const preset = away ? null : QUICK_STATUSES.find((p) => isPreset(me.custom, p));
  if (away) items.push({ label: "I'm Back", action: comeBack }, "-");
  items.push(
    { label: "Available", action: becomeAvailable, checked: !away && !preset },
    { label: "Away…", action: promptAway, checked: away },
  );
  for (const list of runHooks(hooks.statusMenu)) items.push(...(list ?? []));
  items.push("-");
  if (hooks.openStatus) items.push({ label: "Set a Status…", action: () => hooks.openStatus() });
  for (const quick of QUICK_STATUSES) {
    items.push({
      label: `${quick[0]} ${quick[1]}`,
      action: () => quietly(setCustomStatus(presetStatus(quick))),
      checked: quick === preset,
    });
  }
  if (me.custom) items.push("-", { label: "Clear Status", action: () => quietly(setCustomStatus(null)) });
  return items;
}

// ---- Your strip --------------------------------------------------------------------------------

export function renderMe() {
  const me = state.me;
  if (!me) return;
  const name = byId("me-name");
  if (name) name.textContent = `${me.name}  #${me.number}`;
  const status = byId("me-status");
  if (status) status.textContent = `${myStatusLine(me, activityShown)} ▾`;
  const avatar = byId("me-avatar");
  if (avatar) clear(avatar).append(avatarEl(me.avatar, me.iconURL));
  each(hooks.meChanged, me);
}

function chooseAvatar(emoji, dialog) {
  if (!emoji || !state.me) return;
  connection.send({ setAvatar: { avatar: emoji } });
  state.me.avatar = emoji;
  writeStorage("kindrell.avatar", emoji);
  renderMe();
  each(hooks.avatarChanged, state.me.name, emoji);
  closeModal(dialog);
}

function openEmojiDialog() {
  if (!state.me) return;
  let dialog = null;
  const current = state.me.avatar;
  const grid = h(
    "div.avatar-grid",
    {},
    AVATAR_CHOICES.map((emoji) =>
      h(
        "button",
        {
          type: "button",
          title: emoji,
          "aria-pressed": emoji === current ? "true" : "false",
          onclick: () => chooseAvatar(emoji, dialog),
        },
        emoji,
      ),
    ),
  );
  const use = () => chooseAvatar(firstCodePoint(field.value.trim()), dialog);
  const field = h("input", {
    type: "text",
    placeholder: "Or type any emoji",
    "aria-label": "Any emoji",
    onkeydown: (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        use();
      }
    },
  });
  const extras = runHooks(hooks.avatarPicker);
  dialog = openModal(
    "Your Emoji",
    [grid, field, ...extras],
    [
      { label: "Cancel", action: () => closeModal(dialog) },
      { label: "Use", primary: true, action: use },
    ],
    { window: ownWindow("panel:emoji") },
  );
}

// ---- Stats line --------------------------------------------------------------------------------

export function renderStats() {
  const footer = byId("stats-footer");
  if (!footer) return;
  // Stats come every minute and mostly say the same: an unchanged line is left alone, so the
  // window draws no frame for it.
  const line = statsLine(state.stats);
  if (footer.textContent !== line) footer.textContent = line;
  // The tooltip's date is written when the pointer comes: a page's first date format loads the
  // locale's data, which would hold up the sign-on that brings the first stats.
  footer.onpointerenter = () => {
    const tooltip = statsTooltip(state.stats);
    if (footer.title !== tooltip) footer.title = tooltip;
  };
}

// ---- Banners -----------------------------------------------------------------------------------

let bannerMessage = null;
let bannerKind = "error";
let pageServer = null;
let outdated = false;
let shownBanners = null; // what the banners area shows now, to redraw only on a change
let countdownEl = null;
let countdownTimer = null;

export function showBanner(text, kind = "error") {
  bannerMessage = text == null || text === "" ? null : String(text);
  bannerKind = kind === "info" ? "info" : "error";
  renderBanners();
}

export function dismissBanner(text) {
  if (bannerMessage !== null && bannerMessage === text) showBanner(null);
}

export function noteServerVersion(server) {
  if (desktopApp || server == null || server === "") return;
  if (pageServer === null) pageServer = server;
  else if (server !== pageServer && !outdated) {
    outdated = true;
    renderBanners();
  }
}

function retryText() {
  return connection.nextRetryAt != null
    ? `Trying again in ${retrySeconds(connection.nextRetryAt)}s`
    : "Reconnecting…";
}

function tickCountdown() {
  if (connection.state !== "reconnecting") {
    renderBanners();
    return;
  }
  if (countdownEl) countdownEl.textContent = retryText();
}

export function renderBanners() {
  const reconnecting = connection.state === "reconnecting";
  byId("buddylist")?.classList.toggle("dimmed", reconnecting);
  if (reconnecting && countdownTimer === null) countdownTimer = setInterval(tickCountdown, 1000);
  if (!reconnecting && countdownTimer !== null) {
    clearInterval(countdownTimer);
    countdownTimer = null;
  }
  const box = byId("banners");
  if (!box) return;
  // The same banners are kept, so an alert is not announced again at every buddy-list redraw.
  const wanted = JSON.stringify([
    reconnecting && (connection.reconnectReason || ""),
    outdated,
    bannerMessage && [bannerKind, bannerMessage],
  ]);
  if (wanted === shownBanners && box.isConnected) {
    if (countdownEl) countdownEl.textContent = retryText();
    return;
  }
  shownBanners = wanted;
  countdownEl = null;
  clear(box);
  if (reconnecting) {
    countdownEl = h("div", {}, retryText());
    box.append(
      h(
        "div.banner",
        {},
        h("span.spinner", { "aria-hidden": "true" }),
        h("div.text", {}, h("b", {}, connection.reconnectReason || "Reconnecting…"), countdownEl),
        h("button.link", { type: "button", onclick: () => connection.signOff() }, "Sign Off"),
      ),
    );
  }
  if (outdated) {
    box.append(
      h(
        "div.banner.info",
        { role: "status" },
        h("div.text", {}, h("b", {}, "Kindrell was updated."), " Reload to get the new version (you'll sign on again)."),
        h("button.button", { type: "button", onclick: () => location.reload() }, "Reload"),
      ),
    );
  }
  if (bannerMessage !== null) {
    const error = bannerKind === "error";
    box.append(
      h(
        `div.banner.${bannerKind}`,
        { role: error ? "alert" : "status", "aria-live": error ? "assertive" : "polite" },
        h("div.text", {}, error ? `⚠️ ${bannerMessage}` : bannerMessage),
        h("button.link", { type: "button", "aria-label": "Dismiss", onclick: () => showBanner(null) }, "✕"),
      ),
    );
  }
}

// ---- Wiring ------------------------------------------------------------------------------------

// A reason about the link goes once the link is back.
hooks.onWelcome?.push(() => {
  if (awayPrompt?.dialog?.isConnected) awayPrompt.say("");
  else awayPrompt = null;
});

if (hasDocument) {
  const noteInput = () => {
    lastActivity = Date.now();
    if (state.idle) checkIdle();
  };
  for (const type of ["keydown", "pointerdown", "wheel", "touchstart"]) {
    document.addEventListener(type, noteInput, { capture: true, passive: true });
  }
  // The engine also sends a move, without any movement, when what lies under a resting pointer
  // changes: a list redrawn under it would otherwise bring you back from idle by itself.
  let pointerAt = "";
  const notePointer = (event) => {
    const at = `${event.screenX},${event.screenY}`;
    if (at === pointerAt) return;
    pointerAt = at;
    noteInput();
  };
  document.addEventListener("pointermove", notePointer, { capture: true, passive: true });
  byId("me-status")?.addEventListener("click", (event) => {
    if (state.me) showMenu(event, statusMenuItems());
  });
  byId("me-avatar")?.addEventListener("click", openEmojiDialog);
  setInterval(checkIdle, 20000);
  // Idle times in the list and the IM headers keep counting.
  setInterval(() => {
    if (!signedOn()) return;
    refreshIdleTimes();
    for (const convo of state.conversations.values()) if (convo.kind === "im") refreshHeader(convo.key);
  }, 60000);
}
