// The desktop host's commands and events, for the parts of the client that run only inside it.
import names from './bridge-names';
import { aimKey, notification, toastBody, toastConversation, trayStatus } from './desktop-logic';

const bridge = globalThis[names.global];

// True inside the desktop program: its bridge is on the page.
export const isDesktop = Boolean(bridge);

const invoke = (command, args) =>
  bridge ? bridge.invoke(command, args) : Promise.reject('not running in the desktop program');

// Calls `handler` with the payload of every host event named `event`. Listeners stay for the
// life of the page.
export const listen = (event, handler) => {
  if (!bridge) return invoke(names.listen);
  const callback = bridge.transformCallback((record) => handler(record.payload));
  return invoke(names.listen, { event, target: { kind: 'Any' }, handler: callback });
};

// One method per host command; each answers the bridge's promise unchanged.
export const native = {
  signOnWindow: (height) => invoke('window_sign_on', { height }),
  buddyListWindow: () => invoke('window_buddy_list'),
  setTray: (status, tooltip, unread, invisible) =>
    invoke('set_tray', { status, tooltip, unread, invisible }),
  notify: (title, body, conversation) => invoke('notify', { title, body, conversation }),
  idleSeconds: () => invoke('idle_seconds'),
  appInfo: () => invoke('app_info'),
  openExternal: (url) => invoke('open_external', { url }),
  nowPlaying: () => invoke('now_playing'),
  appendLog: (entry) => invoke('append_log', entry),
  recentLog: (me, name, days) => invoke('recent_log', { me, name, days }),
  openLogsFolder: () => invoke('open_logs_folder'),
  checkUpdate: () => invoke('check_update'),
  downloadUpdate: () => invoke('download_update'),
  installUpdate: () => invoke('install_update'),
  conversationWindow: (label, action) => invoke('conversation_window', { label, action }),
  oscarConnect: (host, port) => invoke('oscar_connect', { host, port }),
  oscarSend: (id, data) => invoke('oscar_send', { id, data }),
  oscarClose: (id) => invoke('oscar_close', { id }),
  startsAtLogin: () => invoke(names.startsAtLogin),
  setStartsAtLogin: (on) => invoke(on ? names.enableStartAtLogin : names.disableStartAtLogin),
  listen,
};

// The main window follows the sign-on screen: fitted to the sign-on form while it shows, the
// resizable buddy list once it is gone. The host's answers are not looked at.
export function fitWindow(signon, form) {
  if (signon.classList.contains('hidden')) {
    native.buddyListWindow().catch(() => {});
  } else {
    const height = Math.ceil(form.getBoundingClientRect().bottom + window.scrollY);
    native.signOnWindow(height).catch(() => {});
  }
}

// Refits on every change of the sign-on screen's classes and of the form's size; the size
// observer's first report fits the window at load. Answers whether the screen was there.
export function watchSignOn(doc = document) {
  const signon = doc.getElementById('signon');
  const form = doc.getElementById('signon-form');
  if (!signon || !form) return false;
  const fit = () => fitWindow(signon, form);
  new MutationObserver(fit).observe(signon, { attributes: true, attributeFilter: ['class'] });
  new ResizeObserver(fit).observe(form);
  return true;
}

if (isDesktop) watchSignOn();

// ---- Tray and toasts ----

// The other networks' reply path needs the core; the core is on the page before this module.
const core = isDesktop ? await import('./app') : null;
const invisible = isDesktop ? await import('./invisible') : null;

const signedOn = () => Boolean(core?.state.me);

// The unread total the tray shows; nothing goes to the tray before the first welcome or sign-off.
let unread = 0;
let trayStarted = false;

export function updateTray() {
  const { state } = core;
  const { status, tooltip } = trayStatus(state.me, state.idle);
  const me = state.me;
  native.setTray(status, tooltip, me ? unread : 0, Boolean(me?.invisible)).catch(() => {});
}

// The tray menu's choices, by id.
export const trayChoices = {
  available: () => signedOn() && core.becomeAvailable(),
  away: () => signedOn() && core.promptAway(),
  custom: () => signedOn() && core.hooks.openStatus?.(),
  'appear-offline': () => signedOn() && invisible.setInvisible?.(!core.state.me.invisible),
  'sign-off': () => core.connection.signOff(),
  // The host ends the program 500 ms after the choice.
  quit: () => {
    if (core.connection.state !== 'signedOff') core.connection.signOff();
  },
  // The update check of this module, once it is here.
  // eslint-disable-next-line no-undef
  'check-updates': () => (typeof checkForUpdates === 'function' ? checkForUpdates(true) : undefined),
};

// A closed AIM conversation is opened again, without coming forward, so its reply goes out on
// that AIM account; with other networks off there is no way to it and the answer is dropped.
function aimConversation(key, focus) {
  const parsed = aimKey(key);
  if (!parsed || typeof core.hooks.renderPane?.aim !== 'function') return null;
  return core.openConversation(key, 'aim', parsed.buddy, focus);
}

export function replyFromToast({ conversation, text } = {}) {
  if (typeof conversation !== 'string' || typeof text !== 'string') return;
  const convo = core.state.conversations.get(conversation) ?? aimConversation(conversation, false);
  if (typeof convo?.reply === 'function') convo.reply(text);
  else if (aimKey(conversation)) return;
  else if (signedOn()) core.sendIMTo(conversation, text);
}

export function openFromToast({ conversation } = {}) {
  if (typeof conversation !== 'string') return;
  const convo = core.state.conversations.get(conversation) ?? aimConversation(conversation, true);
  if (typeof convo?.reply === 'function') core.activate(convo.key);
  else if (aimKey(conversation)) return;
  else if (signedOn()) core.openIM(conversation, true);
}

function toastLine(convo, line) {
  const { state, isLooking } = core;
  if (!notification(convo, line, { me: state.me?.name, looking: isLooking(convo) })) return;
  native.notify(String(line.from ?? ''), toastBody(line), toastConversation(convo)).catch(() => {});
}

function startTrayAndToasts() {
  const { hooks, connection } = core;
  hooks.meChanged.push(() => {
    trayStarted = true;
    updateTray();
  });
  hooks.unreadChanged.push((total) => {
    unread = total;
    if (trayStarted) updateTray();
  });
  connection.addEventListener('signedOff', () => {
    trayStarted = true;
    updateTray();
  });
  listen('tray', (id) => {
    if (typeof id === 'string' && Object.hasOwn(trayChoices, id)) trayChoices[id]();
  });
  hooks.lineAdded.push(toastLine);
  hooks.notify = (title, body, conversation) => native.notify(title, body, conversation).catch(() => {});
  listen('notification-reply', replyFromToast);
  listen('open-conversation', openFromToast);
  // Held for the life of the page, so the page keeps running while its window sits in the tray.
  globalThis.navigator?.locks?.request('kindrell-awake', () => new Promise(() => {})).catch(() => {});
}

if (isDesktop) startTrayAndToasts();
