// The client core: the sign-on screen, the session's start and end, and the core's own reading
// of every incoming frame, which runs before any feature module's. The rest of the core lives in
// the app-*.js files re-exported below; this is the one module every other module imports.
import {
  DEFAULT_SERVER,
  desktopApp,
  normalizeServer,
  peekStats,
  serverLabel,
  setServerOrigin,
  socketURL,
} from "./connection";
import { AVATARS, connection, hooks, prefs, reportFault, runHooks, state } from "./app-state";
import * as sounds from "./sounds";
import { cleanFormerly, cleanGroup, cleanPresence, cleanStats, firstGrapheme, presenceUnknown } from "./identity-logic";
import * as fun from "./fun";
import * as identity from "./app-identity";
import * as menus from "./app-menus";
import * as buddylist from "./app-buddylist";
import * as conversations from "./app-conversations";
import { dropHiddenCarets } from "./dom";

export * from "./app-state";
export * from "./app-identity";
export * from "./app-buddylist";
export * from "./app-menus";
export * from "./app-conversations";
export * from "./app-formatbar";
export { sounds };
export { ago, monthYear } from "./dom";

// --- small helpers --------------------------------------------------------------------------

const byId = (id) => (typeof document === "undefined" ? null : document.getElementById(id));

function stored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // A failing storage is ignored.
  }
}

function play(sound) {
  try {
    sounds.play?.[sound]?.();
  } catch {
    // Sound is a nicety.
  }
}

const lower = (name) => String(name).toLowerCase();

function imKey(name) {
  return conversations.conversationKey ? conversations.conversationKey("im", name) : `im:${lower(name)}`;
}

// The origin of the server the connection is pointed at (its socket address less "/ws").
function chosenOrigin() {
  return connection.url.replace(/^ws/, "http").replace(/\/ws$/, "");
}

// A text with emoticons turned into emoji while that display setting is on; display only.
export function shown(text) {
  return prefs.emoticons && fun.applyEmoticons ? fun.applyEmoticons(text) : text;
}

// --- the sign-on screen ---------------------------------------------------------------------

let registering = false;
let inviteOnly = false;
let avatar = stored("kindrell.avatar") || AVATARS[0];
let avatarPicked = false;
let statsSeq = 0;
// While the sign-on screen shows and can be seen, its numbers are asked again a minute after the
// last ask, as often as the signed-on footer's: one small request on a socket of its own.
const SIGN_ON_STATS_EVERY = 60000;
let statsAskedAt = 0;
let statsTimer = null;

export function showSignOnError(text) {
  const line = byId("signon-error");
  if (!line) return;
  line.textContent = text || "";
  line.classList.toggle("hidden", !text);
  line.hidden = !text;
}

export function showAvatar(emoji) {
  avatar = emoji;
  store("kindrell.avatar", emoji);
  const preview = byId("avatar-preview");
  if (preview) preview.textContent = emoji;
  for (const button of byId("avatar-picker")?.querySelectorAll("button") ?? []) {
    button.setAttribute("aria-checked", String(button.title === emoji));
    button.classList.toggle("checked", button.title === emoji);
    button.tabIndex = button.title === emoji ? 0 : -1;
  }
}

// The element whose text is the invite field's label, without touching the field itself.
function inviteLabel() {
  const input = byId("f-invite");
  if (!input) return null;
  const label = document.querySelector('label[for="f-invite"]') ?? input.closest("label");
  if (!label) return null;
  if (!label.contains(input)) return label;
  const own = [...label.childNodes].find((n) => n !== input && !n.contains?.(input) && n.textContent.trim());
  return own ?? null;
}

function updateInviteField() {
  const input = byId("f-invite");
  if (input) input.required = registering && inviteOnly;
  const label = inviteLabel();
  if (label) label.textContent = inviteOnly ? "Invite code (required)" : "Invite code";
}

export function setRegistering(on) {
  registering = !!on;
  byId("signon")?.classList.toggle("registering", registering);
  const set = (id, text) => {
    const el = byId(id);
    if (el) el.textContent = text;
  };
  set("signon-subtitle", registering ? "get a screen name" : "sign on");
  set("signon-button", registering ? "Sign Up" : "Sign On");
  set("mode-toggle", registering ? "I already have a screen name" : "Get a Screen Name");
  const password = byId("f-password");
  if (password) password.autocomplete = registering ? "new-password" : "current-password";
  const confirm = byId("f-confirm");
  if (confirm) confirm.required = registering;
  const agree = byId("f-agree");
  if (agree) agree.required = registering;
  updateInviteField();
  const origin = chosenOrigin();
  const rules = byId("rules-link");
  if (rules) rules.href = origin + "/rules";
  const forgot = byId("forgot-link");
  if (forgot) forgot.href = origin + "/recover";
  showSignOnError("");
}

// Inside the desktop app: take the Server field's choice. False when it names no server.
export function useServer() {
  const origin = normalizeServer(byId("f-server")?.value ?? "");
  if (!origin) return false;
  setServerOrigin(origin);
  connection.url = socketURL(origin);
  return true;
}

// again: the same server's numbers asked anew, which stay shown until the answer, so the form
// doesn't change under the person; another server's are unknown until it answers.
export async function showServerStats({ again = false } = {}) {
  const seq = ++statsSeq;
  statsAskedAt = Date.now();
  clearTimeout(statsTimer);
  statsTimer = setTimeout(statsDue, SIGN_ON_STATS_EVERY);
  const line = byId("signon-stats");
  if (!again) {
    if (line) line.textContent = "";
    inviteOnly = false;
    updateInviteField();
  }
  const url = connection.url;
  const stats = await peekStats(url);
  // Asked again, or another server picked, meanwhile.
  if (seq !== statsSeq || connection.url !== url) return;
  // No answer: old numbers are not shown as today's.
  if (!stats) {
    if (line) line.textContent = "";
    return;
  }
  identity.noteServerVersion?.(stats.server);
  if (line) line.textContent = `${stats.online} online · ${stats.accounts} ${stats.accounts === 1 ? "member" : "members"}`;
  const age = byId("f-age");
  if (age && stats.minimumAge != null) age.textContent = String(stats.minimumAge);
  inviteOnly = stats.inviteOnly === true;
  updateInviteField();
}

// Nothing is asked while the sign-on screen is away or out of view; back in view, numbers older
// than a minute are asked for at once. (A sign-off shows the screen with new ones.)
function statsDue() {
  const seen = globalThis.document?.hidden === false && !byId("signon")?.classList.contains("hidden");
  if (seen && Date.now() - statsAskedAt >= SIGN_ON_STATS_EVERY) showServerStats({ again: true });
}

export async function submitSignOn() {
  try {
    sounds.unlock?.();
  } catch {
    // Sounds stay off.
  }
  const name = byId("f-name").value.trim();
  const password = byId("f-password").value;
  if (registering && byId("f-confirm")?.value !== password) {
    showSignOnError("Those passwords don't match.");
    return;
  }
  if (desktopApp && !useServer()) {
    showSignOnError(`That server's address doesn't look right. Try ${serverLabel(DEFAULT_SERVER)}.`);
    return;
  }
  const button = byId("signon-button");
  button.disabled = true;
  button.textContent = "Connecting…";
  const signingUp = registering;
  try {
    await connection.signOn({
      name,
      password,
      avatar: signingUp || avatarPicked ? avatar : undefined,
      register: signingUp,
      invite: (byId("f-invite")?.value ?? "").trim(),
      agreed: signingUp && !!byId("f-agree")?.checked,
    });
    store("kindrell.name", name);
    byId("f-password").value = "";
    const confirm = byId("f-confirm");
    if (confirm) confirm.value = "";
    if (signingUp) setRegistering(false);
  } catch (failure) {
    // Given up by the person (Sign Off while connecting): nothing went wrong.
    showSignOnError(failure?.code === "stopped" ? "" : failure?.reason || "Couldn't sign on.");
  } finally {
    button.disabled = false;
    button.textContent = registering ? "Sign Up" : "Sign On";
  }
}

function setupSignOn() {
  const form = byId("signon-form");
  if (!form) return;
  const picker = byId("avatar-picker");
  if (picker) {
    for (const emoji of AVATARS) {
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "radio");
      button.title = emoji;
      button.textContent = emoji;
      button.setAttribute("aria-checked", String(emoji === avatar));
      button.classList.toggle("checked", emoji === avatar);
      button.tabIndex = emoji === avatar || (!AVATARS.includes(avatar) && emoji === AVATARS[0]) ? 0 : -1;
      button.addEventListener("click", () => {
        avatarPicked = true;
        showAvatar(emoji);
      });
      picker.append(button);
    }
    picker.addEventListener("keydown", pickerKeys);
  }
  const preview = byId("avatar-preview");
  if (preview) preview.textContent = avatar;
  byId("f-name").value = stored("kindrell.name") ?? "";

  byId("mode-toggle")?.addEventListener("click", (event) => {
    event.preventDefault();
    setRegistering(!registering);
    // The focus stays on the form: a new screen name is typed over any remembered one.
    if (!registering) return focusSignOn();
    byId("f-name")?.focus();
    byId("f-name")?.select();
  });
  byId("forgot-link")?.addEventListener("click", (event) => {
    event.currentTarget.href = chosenOrigin() + "/recover";
  });
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submitSignOn();
  });

  const code = new URLSearchParams(location.search).get("code");
  if (code) {
    setRegistering(true);
    const invite = byId("f-invite");
    if (invite) invite.value = code;
  }

  if (desktopApp) {
    document.documentElement.classList.add("desktop");
    const server = byId("f-server");
    if (server) {
      server.value = serverLabel(chosenOrigin());
      server.addEventListener("change", () => {
        if (useServer()) showServerStats();
      });
    }
  }
  showServerStats();
  document.addEventListener("visibilitychange", statsDue);
  if (!byId("signon")?.classList.contains("hidden")) focusSignOn();
}

// --- the session ----------------------------------------------------------------------------

function showScreen(signedOn) {
  const signon = byId("signon");
  const app = byId("app");
  signon?.classList.toggle("hidden", signedOn);
  app?.classList.toggle("hidden", !signedOn);
  if (!signedOn) focusSignOn();
}

// The sign-on screen starts where typing starts: the name, or the password once a name is in.
function focusSignOn() {
  const name = byId("f-name");
  const field = name && !name.value.trim() ? name : byId("f-password");
  field?.focus();
}

// The icon picker is one stop for Tab (the chosen icon); arrow keys move between the icons.
function pickerKeys(event) {
  const buttons = [...event.currentTarget.querySelectorAll("button")];
  const at = buttons.indexOf(event.target);
  const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
  if (at < 0 || !step) return;
  event.preventDefault();
  const next = buttons[(at + step + buttons.length) % buttons.length];
  next.click();
  next.focus();
}

function requestStats() {
  connection.send({ getStats: {} });
}

function redrawAll() {
  if (menus.renderAll) {
    menus.renderAll();
    return;
  }
  identity.renderMe?.();
  menus.renderToolbar?.();
  buddylist.renderBuddyList?.();
  identity.renderStats?.();
  conversations.renderTabs?.();
}

function welcomed(welcome) {
  identity.noteServerVersion?.(welcome.server);
  const previous = state.me;
  const wasAway = previous?.status === "away";
  const awayMessage = previous?.awayMessage ?? null;

  avatarPicked = false;
  const myAvatar = typeof welcome.avatar === "string" ? firstGrapheme(welcome.avatar) : undefined;
  if (myAvatar) showAvatar(myAvatar);
  if (connection.credentials) delete connection.credentials.avatar;

  const capabilities = Array.isArray(welcome.capabilities) ? welcome.capabilities : [];
  state.me = {
    name: welcome.name,
    number: welcome.number,
    avatar: myAvatar,
    status: "online",
    awayMessage: null,
    operator: capabilities.includes("admin"),
    media: capabilities.includes("media"),
    capabilities,
    apps: Array.isArray(welcome.apps) ? welcome.apps : [],
  };

  const motd = byId("motd");
  if (motd) motd.textContent = welcome.motd ?? "";
  showScreen(true);

  if (welcome.reconnected) {
    if (wasAway) {
      if (identity.setAway) identity.setAway(awayMessage);
      else {
        state.me.status = "away";
        state.me.awayMessage = awayMessage;
        connection.send({ setStatus: { status: "away", message: awayMessage ?? "" } });
      }
    } else if (state.idle) {
      connection.send({ setStatus: { status: "idle" } });
    }
    runHooks(hooks.onWelcome, true);
  } else {
    // Once the buddy list that follows the welcome is drawn, at a moment the page is idle: the
    // first sound makes or starts the audio output, which holds the page up for a moment.
    const doorOpen = () => (sounds.whenIdle ? sounds.whenIdle(() => play("doorOpen")) : play("doorOpen"));
    if (buddylist.whenDrawn) buddylist.whenDrawn(doorOpen);
    else setTimeout(() => play("doorOpen"), 300);
    runHooks(hooks.onWelcome, false);
  }

  requestStats();
  clearInterval(state.statsTimer);
  state.statsTimer = setInterval(requestStats, 60000);
  redrawAll();
}

function signedOff(detail) {
  clearInterval(state.statsTimer);
  state.statsTimer = null;
  state.me = null;
  state.buddies.clear();
  state.groups = [];
  state.blocked = [];
  state.buddyRequests = [];
  state.idle = false;
  state.rooms.clear();

  const keys = state.order.length ? [...state.order] : [...state.conversations.keys()];
  if (conversations.closeConversation) {
    for (const key of keys) conversations.closeConversation(key, true);
  } else {
    state.conversations.clear();
    state.order = [];
    state.active = null;
  }

  showScreen(false);
  showSignOnError(detail?.reason ?? "");
  if (typeof document !== "undefined") {
    document.title = "Kindrell";
    // The numbers fetched when the page loaded are old by now: the sign-on screen shows new ones.
    showServerStats();
  }
}

// --- the core's reading of incoming frames --------------------------------------------------

function refreshAllHeaders() {
  if (!conversations.refreshHeader) return;
  for (const key of [...state.conversations.keys()]) conversations.refreshHeader(key);
}

// While the link is down nobody is known to be on: what the list, the headers and the numbers
// said was true when it went. The reconnect's sign-on brings them afresh (`buddies`, `stats`).
const linkDown = () => connection.state === "reconnecting";

function linkChanged() {
  identity.renderBanners?.();
  if (linkDown()) {
    let changed = false;
    for (const [key, presence] of state.buddies) {
      const unknown = presenceUnknown(presence);
      if (unknown !== presence) {
        state.buddies.set(key, unknown);
        changed = true;
      }
    }
    if (changed) buddylist.scheduleBuddyList?.();
    if (state.stats) {
      state.stats = null;
      identity.renderStats?.();
    }
  }
  // The IM headers say whether the link is there.
  refreshAllHeaders();
}

function remember(name, number) {
  if (typeof name === "string" && number != null) identity.remember?.(name, number);
}


// A message from outside, checked only as far as the core reads it.
const isMessage = (m) => m != null && typeof m === "object" && typeof m.from === "string" && m.from !== "";

function alreadyShown(convo, id) {
  // A message without an id is never taken for a duplicate.
  return id != null && Array.isArray(convo?.lines) && convo.lines.some((line) => line.serverId === id);
}

function incomingIM(m, offline) {
  const convo = conversations.openIM(m.from, false);
  if (!convo || alreadyShown(convo, m.id)) return false;
  if (offline || !m.autoResponse) {
    identity.checkIdentity?.(convo, m.from, Number.isInteger(m.fromNumber) ? m.fromNumber : null, cleanFormerly(m.formerly));
  }
  const line = {
    from: m.from,
    text: typeof m.text === "string" ? m.text : "",
    kind: !offline && m.autoResponse ? "auto" : "message",
    time: typeof m.at === "number" ? m.at : Date.now(),
    serverId: m.id,
    style: m.style,
    action: m.action,
  };
  if (offline) line.offline = true;
  conversations.addLine(convo, line);
  return convo;
}

const handlers = {
  buddies(body) {
    const list = Array.isArray(body.list) ? body.list.map(cleanPresence).filter(Boolean) : [];
    state.buddies.clear();
    // Frames still read from a link already given up tell of a moment that is past.
    for (const p of linkDown() ? list.map(presenceUnknown) : list) {
      state.buddies.set(lower(p.name), p);
      remember(p.name, p.number);
    }
    // Drawn in the next frame, with the groups that follow the buddies: thousands of rows are
    // made and laid out once, in their groups.
    buddylist.scheduleBuddyList?.();
    refreshAllHeaders();
  },
  buddyGroups(body) {
    state.groups = Array.isArray(body.list) ? body.list.map(cleanGroup).filter(Boolean) : [];
    buddylist.scheduleBuddyList?.();
  },
  customStatus(body) {
    if (!state.me) return;
    state.me.custom = body.status ?? null;
    identity.renderMe?.();
  },
  appActivity(body) {
    if (!state.me) return;
    state.me.appActivity = body.activity ?? null;
    identity.renderMe?.();
  },
  host(body) {
    state.host = { name: body.name, number: body.number };
    buddylist.renderBuddyList?.();
  },
  presence(body) {
    const clean = cleanPresence(body.buddy);
    if (!clean) return;
    const buddy = linkDown() ? presenceUnknown(clean) : clean;
    const key = lower(buddy.name);
    const before = state.buddies.get(key);
    state.buddies.set(key, buddy);
    remember(buddy.name, buddy.number);
    if (buddy.status !== "offline" && (!before || before.status === "offline")) play("doorOpen");
    else if (buddy.status === "offline" && before && before.status !== "offline") play("doorClose");
    // Drawn with the other changes of this frame: a burst of presences is one redraw.
    buddylist.scheduleBuddyList?.(buddy.name);
    const convoKey = imKey(buddy.name);
    if (state.conversations.has(convoKey)) conversations.refreshHeader?.(convoKey);
  },
  im(body) {
    if (!isMessage(body) || !conversations.openIM || !conversations.addLine) return;
    const convo = incomingIM(body, false);
    if (!convo) return;
    conversations.setTyping?.(convo, false);
    play("imReceived");
  },
  offlineMessages(body) {
    const list = Array.isArray(body.list) ? body.list : [];
    if (conversations.openIM && conversations.addLine) {
      // Each message on its own: one that cannot be shown never holds back the rest or the ack.
      for (const m of list) {
        try {
          if (isMessage(m)) incomingIM(m, true);
        } catch (error) {
          reportFault(error);
        }
      }
    }
    if (list.length) play("imReceived");
    const ids = list.map((m) => m?.id).filter((id) => id != null);
    connection.request({ ackOffline: { ids } }).catch(() => {});
  },
  buzz(body) {
    if (typeof body.from !== "string" || !body.from || !conversations.openIM || !conversations.addLine) return;
    const convo = conversations.openIM(body.from, false);
    if (!convo) return;
    conversations.addLine(convo, { from: body.from, text: "BUZZ!!!", kind: "buzz" });
    play("buzz");
    conversations.shake?.(convo);
  },
  typing(body) {
    if (typeof body.from !== "string") return;
    const convo = state.conversations.get(imKey(body.from));
    if (convo) conversations.setTyping?.(convo, !!body.isTyping);
  },
  stats(body) {
    if (linkDown()) return;
    state.stats = cleanStats(body.current);
    identity.noteServerVersion?.(state.stats?.server);
    identity.renderStats?.();
  },
  error(body, frame) {
    // A reply is left to the code that asked; these two codes get a dialog of their own.
    if (frame.re !== null) return;
    if (body.code === "operatorNotice" || body.code === "announcement") return;
    if (typeof body.message === "string" && body.message) identity.showBanner?.(body.message, "error");
  },
  profile(body) {
    const info = body.info;
    if (info && typeof info.name === "string") state.profiles.set(lower(info.name), info);
  },
  renamed(body) {
    if (typeof body.from !== "string" || typeof body.to !== "string") return;
    if (state.me && body.number === state.me.number) identity.applyMyRename?.(body.from, body.to);
    else identity.applyRename?.(body.number, body.from, body.to);
  },
};

// The core's own handling of one incoming frame; names it does not know are left to the modules.
export function handle(frame) {
  const handler = Object.hasOwn(handlers, frame.name) ? handlers[frame.name] : null;
  if (handler) handler(frame.body, frame);
}

// --- loading the module ---------------------------------------------------------------------

// The core listens first, before any feature module, so its reaction to each event runs first.
connection.addEventListener("welcome", (event) => welcomed(event.detail));
connection.addEventListener("state", linkChanged);
connection.addEventListener("signedOff", (event) => signedOff(event.detail));
connection.addEventListener("message", (event) => {
  try {
    handle(event.detail);
  } catch (error) {
    reportFault(error);
  }
  runHooks(hooks.onMessage, event.detail);
});

if (typeof document !== "undefined") {
  setupSignOn();
  dropHiddenCarets(document);
}

// Inside the desktop app only. It is requested once the page's own modules have run, so its
// hooks come after theirs whatever order the files arrive in.
if (desktopApp) {
  let requested = false;
  const loadDesktop = () => {
    if (requested) return;
    requested = true;
    import("./desktop").catch((error) => console.error("Kindrell: the desktop module did not load.", error));
  };
  if (document.readyState === "complete") loadDesktop();
  else {
    document.addEventListener("DOMContentLoaded", loadDesktop, { once: true });
    window.addEventListener("load", loadDesktop, { once: true });
  }
}
