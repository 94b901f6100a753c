// The client's shared record, its plug-in registry, the display preferences and the one
// connection. Every part of the core and every feature module reads and writes through these.
// This file imports nothing else of the app, so any part of it can import this one first.
import { Connection } from "./connection";

export const connection = new Connection();

export const state = {
  me: null,
  host: null,
  buddies: new Map(),
  groups: [],
  conversations: new Map(),
  order: [],
  active: null,
  stats: null,
  profiles: new Map(),
  rooms: new Map(),
  directory: [],
  topicCategories: [],
  numbers: new Map(),
  blocked: [],
  buddyRequests: [],
  statsTimer: null,
};

// List hooks collect entries from every module; slot hooks hold one module's function (or value).
export const hooks = {
  onWelcome: [],
  onMessage: [],
  toolbar: [],
  buddyMenu: [],
  avatarChanged: [],
  statusMenu: [],
  available: [],
  avatarPicker: [],
  buddyListTop: [],
  onActivate: [],
  buddyListBottom: [],
  buddyListMerged: [],
  groupRenamed: [],
  toolbarRendered: [],
  personMenu: [],
  imDecorate: [],
  settingsSections: [],
  settingsTop: [],
  meChanged: [],
  lineAdded: [],
  // (line) after `updateLine`, whether or not the line is drawn.
  lineUpdated: [],
  unreadChanged: [],
  // (key, kind, focus) before a new conversation's pane is built.
  conversationMaking: [],
  conversationAdded: [],
  conversationClosed: [],

  openProfile: null,
  renderPane: {},
  openStatus: null,
  openApp: null,
  kindrellLink: null,
  windowed: false,
  looking: null,
  openPanel: null,
  closePanel: null,
  notify: null,
  addBuddy: null,
  groupMenu: null,
  inConversationWindow: null,
  showMainWindow: null,
};

// Runs every entry of a list hook with these arguments and gives back what each one returned, in
// order. One module's fault never stops the others or the caller: an entry that throws is
// reported and left out of the results.
export function runHooks(list, ...args) {
  const results = [];
  for (const entry of Array.isArray(list) ? [...list] : []) {
    try {
      results.push(entry(...args));
    } catch (error) {
      reportFault(error);
    }
  }
  return results;
}

// Reports a fault that was caught so that the rest could go on: to the page's error reporting,
// or the console where there is none.
export function reportFault(error) {
  if (typeof globalThis.reportError === "function") globalThis.reportError(error);
  else console.error("Kindrell:", error);
}

function stored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Read from local storage at every use, so a change in Settings applies at once.
export const prefs = {
  get timestamps() {
    return stored("kindrell.timestamps") === "on";
  },
  get emoticons() {
    return stored("kindrell.emoticons") !== "off";
  },
  get idleMinutes() {
    const text = stored("kindrell.idleMinutes");
    const minutes = text === null ? NaN : Number(text);
    return text !== null && text.trim() !== "" && Number.isFinite(minutes) ? minutes : 10;
  },
};

export const AVATARS = Object.freeze(["😎", "👾", "🐸", "🦊", "🤖", "👻", "🐱", "🌵", "🍕", "💾"]);

export const touch =
  typeof matchMedia === "function" ? matchMedia("(pointer: coarse)").matches : false;

// Whether you can see that conversation now.
export function isLooking(convo) {
  if (typeof hooks.looking === "function") return !!hooks.looking(convo);
  if (!convo || state.active !== convo.key) return false;
  return typeof document === "undefined" || !document.hidden;
}

// The conversation's last `limit` message lines, oldest first, as a report's evidence.
export function evidenceFrom(convo, limit = 20) {
  if (!convo || !Array.isArray(convo.lines)) return [];
  const said = convo.lines.filter((line) => line.kind === "message" || line.kind === "auto");
  return said
    .slice(Math.max(0, said.length - limit))
    .map((line) => ({ from: line.from, text: line.text, at: line.time }));
}
