// The desktop module's links, idle time, system information, start at login, the Now Playing
// switches of Settings and sharing what is playing. Loaded by the desktop module inside the
// desktop app only.
import { closeModal, connection, hooks, noteInputElsewhere, openModal, renderMe, showBanner, showSignOnError, state, uiDocument, useDocument } from "./app";
import { platformFamily } from "./connection";
import { isDesktop, native } from "./desktop";
import { linkTarget, nowPlayingActivity } from "./desktop-system-logic";
import { h } from "./dom";

const IDLE_POLL_MS = 30000;
const SHARE_EVERY_MS = 15000;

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
    // a failing storage is ignored
  }
}

// ---- Links ----

// The page's own window.open, kept for the conversation and dialog windows.
const pageOpen = globalThis.open.bind(globalThis);
export const openWindow = (...args) => pageOpen(...args);

const CANNOT_OPEN = "Nothing on this computer could open that link: no web browser is set up for it.";

// Hands an http or https page of another origin to the user's browser, and the program's own
// "kindrell://" links to the client, which acts on them here; anything else is ignored. `from` is
// the document the link was used in: the window in use unless given.
export function openLink(url, from = uiDocument) {
  const { address, inside } = linkTarget(url, globalThis.location.href);
  if (inside) {
    if (typeof hooks.kindrellLink === "function") hooks.kindrellLink(inside);
  } else if (address) {
    // With no browser set up, say so: the click must not seem to do nothing. The address is not
    // shown, as a paired app's carries its sign-on ticket.
    native.openExternal(address).catch(() => cannotOpen(from));
  }
}

// Said where the link was used: under the sign-on form, in the buddy list's banner, or in a
// dialog of the conversation's or dialog's own window (which have no banner).
function cannotOpen(from) {
  const main = globalThis.document;
  const view = from?.defaultView;
  if (from && from !== main && view && !view.closed) {
    useDocument(from);
    if (uiDocument === from) {
      const dialog = openModal("Couldn't Open the Link", CANNOT_OPEN, [{ label: "OK", primary: true, action: () => closeModal(dialog) }]);
      return;
    }
  }
  if (main?.getElementById("app")?.classList.contains("hidden")) showSignOnError(CANNOT_OPEN);
  else showBanner(CANNOT_OPEN, "error");
}

// A click on a link to another origin that nothing else handled (message links show their
// warning first and cancel the click themselves) opens it in the browser instead of here.
export function followLink(event) {
  if (event.defaultPrevented) return;
  const link = event.target?.closest?.("a[href]");
  if (!link) return;
  const doc = link.ownerDocument;
  const { other } = linkTarget(link.getAttribute("href"), doc.baseURI);
  if (!other) return;
  event.preventDefault();
  openLink(new URL(link.getAttribute("href"), doc.baseURI).href, doc);
}

// window.open with an address opens it through openLink and gives no window; without one, a tab
// record whose address, once set, goes the same way.
function openThroughLinks(url) {
  if (url !== undefined && url !== null && String(url) !== "") {
    openLink(String(url));
    return null;
  }
  let href = "";
  const location = {};
  Object.defineProperty(location, "href", {
    get: () => href,
    set: (value) => {
      href = String(value);
      openLink(href);
    },
  });
  return { opener: null, close() {}, location };
}

// ---- Settings ----

const isWindows = () => platformFamily() === "Windows";

// A Settings switch kept in local storage; every change also runs the now-playing check.
export function setting(key, label, byDefault = false) {
  const value = stored(key);
  const box = h("input", {
    type: "checkbox",
    checked: value === null ? byDefault : value === "on",
    onchange: () => {
      store(key, box.checked ? "on" : "off");
      shareNowPlaying();
    },
  });
  return h("label.check", {}, box, ` ${label}`);
}

export function nowPlayingSection() {
  return [
    h("hr.settings-rule"),
    h("h3", {}, "Now Playing"),
    setting("kindrell.nowPlaying.music", "🎵 Share what I'm listening to (Spotify, Apple Music, and other music players)"),
    setting("kindrell.nowPlaying.games", "🎮 Share the game I'm playing"),
    h("p.fine", {}, "Buddies see it next to your name. Nothing's shared until you turn it on."),
  ];
}

function startAtLoginSection() {
  const box = h("input", { type: "checkbox", disabled: true });
  native
    .startsAtLogin()
    .then((on) => {
      box.checked = Boolean(on);
      box.disabled = false;
    })
    .catch(() => {});
  // Why the switch flipped back, when the host says (a program path no entry can start, say).
  const why = h("p.fine", { role: "status", hidden: true });
  box.addEventListener("change", () => {
    const on = box.checked;
    store("kindrell.startsAtLogin", on ? "on" : "off");
    why.hidden = true;
    native.setStartsAtLogin(on).catch((error) => {
      box.checked = !on;
      why.textContent = String(error?.message ?? error ?? "");
      why.hidden = !why.textContent;
    });
  });
  const where = isWindows() ? "Windows" : "your computer";
  return [h("label.check", {}, box, ` Open Kindrell when you sign in to ${where}`), why, h("hr.settings-rule")];
}

// After a sign-on: start at login is turned on once, on a fresh installation, and only for an
// installed program: one run from its build folder is left as it is until it is installed.
async function startAtLoginOnFirstWelcome() {
  if (stored("kindrell.startsAtLogin") !== null) return;
  const info = await native.appInfo().catch(() => null);
  if (info?.installed !== true || stored("kindrell.startsAtLogin") !== null) return;
  store("kindrell.startsAtLogin", "on");
  native.setStartsAtLogin(true).catch(() => {});
}

// ---- Sharing what is playing ----

let sharing = "null";
let newestRun = 0;
let sharePoll = null;

// The host is asked again every 15 s only while signed on with a switch on; otherwise nothing
// wakes the page for it. A run that finds it no longer wanted stops the poll; a welcome or a
// switch turned on starts it again.
function pollWhile(wanted) {
  if (wanted && sharePoll === null) sharePoll = setInterval(shareNowPlaying, SHARE_EVERY_MS);
  else if (!wanted && sharePoll !== null) {
    clearInterval(sharePoll);
    sharePoll = null;
  }
}

// Asks the host what is playing and tells the server when what is shared changes. Runs may
// overlap while the host answers; only the newest may send, so a slow run started before
// sharing was turned off never shares again after the run that cleared it.
export async function shareNowPlaying() {
  const switches = {
    music: stored("kindrell.nowPlaying.music") === "on",
    games: stored("kindrell.nowPlaying.games") === "on",
  };
  pollWhile(connection.state === "signedOn" && (switches.music || switches.games));
  if (connection.state !== "signedOn") return;
  const run = ++newestRun;
  let playing = null;
  if (switches.music || switches.games) {
    try {
      playing = await native.nowPlaying();
    } catch {
      playing = null;
    }
  }
  if (run !== newestRun || connection.state !== "signedOn") return;
  const activity = nowPlayingActivity(playing, switches);
  const text = JSON.stringify(activity);
  if (text === sharing) return;
  sharing = text;
  connection.send({ setActivity: { activity } });
  if (state.me) {
    state.me.activity = activity;
    renderMe();
  }
}

function shareAfterWelcome() {
  sharing = "null";
  shareNowPlaying();
}

// ---- Start ----

if (isDesktop) {
  globalThis.open = openThroughLinks;
  globalThis.document?.addEventListener("click", followLink);

  setInterval(() => {
    native
      .idleSeconds()
      .then((seconds) => {
        if (typeof seconds === "number" && Number.isFinite(seconds)) noteInputElsewhere(Date.now() - seconds * 1000);
      })
      .catch(() => {});
  }, IDLE_POLL_MS);

  native
    .appInfo()
    .then((info) => {
      if (typeof info?.client === "string") connection.client = info.client;
      if (typeof info?.platform === "string") connection.platform = info.platform;
    })
    .catch(() => {});

  // Start at login heads the dialog; the Now Playing switches are placed by the desktop module.
  hooks.settingsTop.push(startAtLoginSection);
  hooks.onWelcome.push(startAtLoginOnFirstWelcome, shareAfterWelcome);
}
