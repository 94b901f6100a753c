// The desktop host's commands and events, for the parts of the client that run only inside it:
// the main window's modes, chat logs and updates.
// First, so that it keeps the page's own window opening before links replace it.
import './desktop-windows';
import { closeModal, connection, drawLog, hooks, openModal, ownWindow, state, updateLine } from './app';
import names from './bridge-names';
import { aimKey, latestEvery, notification, toastBody, toastConversation, trayStatus } from './desktop-logic';
import {
  inlineRuns,
  inTimeOrder,
  logDay,
  logHeader,
  logLine,
  loggedCopy,
  parseLog,
  progressText,
  recentDays,
  releaseNotes,
  notInHistory,
  withoutShowing,
} from './desktop-logic';
import { h } from './dom';
import { prepare as prepareSounds } from './sounds';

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
  secretStore: (account, label, password) => invoke('secret_store', { account, label, password }),
  secretLookup: (account) => invoke('secret_lookup', { account }),
  secretClear: (account) => invoke('secret_clear', { account }),
  startsAtLogin: () => invoke(names.startsAtLogin),
  setStartsAtLogin: (on) => invoke(on ? names.enableStartAtLogin : names.disableStartAtLogin),
  listen,
};

// The main window follows the sign-on screen: fitted to the sign-on form while it shows, the
// resizable buddy list once it is gone. The host's answers are not looked at. A sign-on window
// already of the height asked is not fitted again: fitting also brings it wholly on screen, and
// it must not move under the pointer for a change of a fraction of a pixel.
let fittedHeight = null;
export function fitWindow(signon, form) {
  if (signon.classList.contains('hidden')) {
    fittedHeight = null;
    native.buddyListWindow().catch(() => {});
  } else {
    // Measured from the top of the sign-on screen as if it were not scrolled: on a screen too
    // small for the whole form the window is as tall as fits, and the form scrolls inside it.
    const height = Math.ceil(form.getBoundingClientRect().bottom + window.scrollY + signon.scrollTop);
    if (height === fittedHeight) return;
    fittedHeight = height;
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


// ---- Tray and toasts ----

// The other networks' reply path needs the core; the core is on the page before this module.
const core = isDesktop ? await import('./app') : null;
const invisible = isDesktop ? await import('./invisible') : null;

const signedOn = () => Boolean(core?.state.me);

// The unread total the tray shows; nothing goes to the tray before the first welcome or sign-off.
let unread = 0;
let trayStarted = false;

// The tray shows the state of the moment it is told, at most every 100 ms.
const trayLater = latestEvery(100, () => {
  const { state } = core;
  const { status, tooltip } = trayStatus(state.me, state.idle);
  const me = state.me;
  native.setTray(status, tooltip, me ? unread : 0, Boolean(me?.invisible)).catch(() => {});
});

export function updateTray() {
  trayLater();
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
  'check-updates': () => checkForUpdates(true),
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

// A newer toast for a conversation replaces the older one, so a burst of IMs raises the first at
// once and then the latest at most every 250 ms, not one toast per IM.
const toastSenders = new Map(); // conversation -> its latestEvery

function toastLine(convo, line) {
  const { state, isLooking } = core;
  if (!notification(convo, line, { me: state.me?.name, looking: isLooking(convo) })) return;
  const conversation = toastConversation(convo);
  let send = toastSenders.get(conversation);
  if (!send) {
    send = latestEvery(250, ({ title, body }) => native.notify(title, body, conversation).catch(() => {}), {
      idle: () => toastSenders.delete(conversation),
    });
    toastSenders.set(conversation, send);
  }
  send({ title: String(line.from ?? ''), body: toastBody(line) });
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
  // Making the sound output holds this engine's page up for a moment: it is done while the
  // sign-on screen waits, not just after the buddy list is drawn.
  setTimeout(prepareSounds, 500);
  // Held for the life of the page, so the page keeps running while its window sits in the tray.
  globalThis.navigator?.locks?.request('kindrell-awake', () => new Promise(() => {})).catch(() => {});
}

if (isDesktop) startTrayAndToasts();

// ---- Settings in local storage ----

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

const isOn = (key) => stored(key) === 'on';
const sameName = (a, b) => String(a ?? '').toLowerCase() === String(b ?? '').toLowerCase();

// ---- Chat logs ----

const LOG_SWITCHES = { im: 'kindrell.logs.ims', room: 'kindrell.logs.rooms', chat: 'kindrell.logs.groupChats' };
const RECENT_LINES = 20;

// The group chat's id: its conversation key is "chat:" and the id.
const chatId = (convo) => convo.chatId ?? String(convo.key ?? '').slice('chat:'.length);

// `hooks.lineAdded`: writes a new line to its day's log when logs of its kind are on. Group-chat
// lines go by their sequence number, so history put in again is never written twice.
export function logLineAdded(convo, line) {
  if (!state.me || line.fromLog) return;
  const kind = convo.kind === 'aim' ? 'im' : convo.kind;
  if (!LOG_SWITCHES[kind] || !isOn(LOG_SWITCHES[kind])) return;
  const time = line.time ?? Date.now();
  const owner = convo.logAs || state.me.name;
  const entry = { me: owner, kind, name: convo.title, id: null, day: logDay(time) };
  if (kind === 'chat') {
    const id = chatId(convo);
    const seqKey = `kindrell.logs.chatSeq.${id}`;
    const last = Number(stored(seqKey) ?? 0) || 0;
    if (typeof line.seq !== 'number' || !(line.seq > last)) return;
    store(seqKey, String(line.seq));
    entry.name = state.groupChats?.get?.(id)?.name ?? '';
    entry.id = id;
  } else if (line.quiet) {
    return;
  }
  entry.header = logHeader(kind, { me: convo.me || owner, name: convo.title, title: convo.title }, time);
  entry.line = logLine({ ...line, time }, stored('kindrell.logs.timestamps') !== 'off');
  native.appendLog(entry).catch(() => {});
}

// When this sign-on began: lines read back from the log that are older are dimmed as earlier
// ones; those of this session show as they did when they were said.
let sessionStart = Date.now();

// Marks which lines read back from the log are earlier than this session, and the first and last
// of those; answers the lines whose marks changed.
function markLogBlock(convo) {
  // The log keeps whole seconds: a line of the second the session began belongs to it.
  const start = Math.floor(sessionStart / 1000) * 1000;
  const earlier = convo.lines.filter((line) => line.fromLog && line.time < start);
  const changed = [];
  for (const line of convo.lines) {
    if (!line.fromLog) continue;
    const old = line.time < start;
    const marks = { current: !old, logFirst: old && line === earlier[0], logLast: old && line === earlier[earlier.length - 1] };
    if (Object.entries(marks).every(([key, value]) => Boolean(line[key]) === value)) continue;
    Object.assign(line, marks);
    changed.push(line);
  }
  return changed;
}

// `hooks.lineAdded`: a line the server's history puts in (quietly) that is already showing from
// the log replaces that log line, so the same line never shows twice whichever came first.
export function dropLoggedCopy(convo, line) {
  if (!line.quiet || line.fromLog) return;
  const copy = loggedCopy(convo.lines, line);
  if (!copy) return;
  convo.lines.splice(convo.lines.indexOf(copy), 1);
  copy.el?.remove();
  for (const changed of markLogBlock(convo)) updateLine(changed);
}

// `hooks.conversationAdded`: a newly opened IM starts with the last lines of its recent logs, put
// in time order among the history that came first.
export async function putRecentLines(convo) {
  if (convo.kind !== 'im' && convo.kind !== 'aim') return;
  if (!state.me || !isOn('kindrell.logs.ims') || stored('kindrell.logs.showRecent') === 'off') return;
  const me = convo.me || state.me.name;
  const days = recentDays(Date.now());
  try {
    const texts = await native.recentLog(convo.logAs || me, convo.title, days);
    if (state.conversations.get(convo.key) !== convo || !Array.isArray(texts)) return;
    let logged = [];
    texts.forEach((text, i) => {
      if (text && days[i]) logged.push(...parseLog(text, days[i], me, convo.title));
    });
    if (convo.kind === 'aim') for (const line of logged) Object.assign(line, { mine: sameName(line.from, me), asTyped: true });
    logged = withoutShowing(logged, convo.lines);
    // History that arrived first is showing already.
    logged = notInHistory(
      logged,
      convo.lines.filter((line) => line.quiet && !line.fromLog),
    );
    logged = logged.slice(-RECENT_LINES);
    if (!logged.length) return;
    convo.lines = inTimeOrder([...logged, ...convo.lines]);
    markLogBlock(convo);
    drawLog(convo);
  } catch {
    // no recent lines then
  }
}

// ---- Updates ----

const UPDATE_WINDOW = 'panel:update';
// What the host answers when this build was made without a release key or update address.
const NOT_CHECKED = /^this build has no (key to check updates|update address)$/;
const WEBSITE = 'kindrell.chat';
const FIRST_CHECK_MS = 10000;
const CHECK_EVERY_MS = 12 * 60 * 60 * 1000;

let checking = false;
let progress = null;

const errorText = (error) => String(error?.message ?? error);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const NOT_CHECKED_NOTE = 'This build of Kindrell does not check for updates.';

// The update dialogs share one window, sized to what each holds: a one-line answer gets a small
// window, an offer with its notes a larger one.
function updateModal(title, body, buttons) {
  const modal = openModal(title, body, buttons, { window: ownWindow(UPDATE_WINDOW) });
  modal.classList.add('fit');
  return modal;
}

function updateDialog(title, text) {
  let modal;
  modal = updateModal(title, h('p', {}, text), [{ label: 'OK', primary: true, action: () => closeModal(modal) }]);
  return modal;
}

// The release notes as elements: headings, paragraphs and lists, with bold and code runs. Nothing
// in them is ever read as markup.
export function notesElements(markdown) {
  const runs = (text) => inlineRuns(text).map((run) => (run.bold ? h('b', {}, run.text) : run.code ? h('code', {}, run.text) : run.text));
  return releaseNotes(markdown).map((block) => {
    if (block.kind === 'h') return h('h4', {}, runs(block.text));
    if (block.kind === 'p') return h('p', {}, runs(block.text));
    return h(
      'ul',
      {},
      block.items.map((item) => h(`li.depth-${item.depth}`, {}, runs(item.text))),
    );
  });
}

// Looks for a newer version; `asked` when the person asked (the tray, Settings' Check Now).
export async function checkForUpdates(asked) {
  if (checking || progress) return;
  checking = true;
  try {
    const update = await native.checkUpdate();
    if (update && (asked || update.version !== stored('kindrell.updates.skipped'))) {
      offerUpdate(update);
    } else if (asked) {
      const info = await native.appInfo();
      updateDialog("You're up to date", `${info?.client} is the newest version.`);
    }
  } catch (error) {
    if (!asked) return;
    if (NOT_CHECKED.test(errorText(error))) updateDialog('Updates', NOT_CHECKED_NOTE);
    else updateDialog("Couldn't check for updates", `The Kindrell website didn't answer (${errorText(error)}). Try again later.`);
  } finally {
    checking = false;
  }
}

export function offerUpdate(update) {
  const line = h('p.fine');
  // A copy the package manager installed cannot replace itself: say so before any download.
  const installable = update.installable !== false;
  let modal;
  const buttons = [
    {
      label: 'Skip This Version',
      action: () => {
        store('kindrell.updates.skipped', update.version);
        closeModal(modal);
      },
    },
    { label: 'Remind Me Later', action: () => closeModal(modal) },
  ];
  if (installable) buttons.push({ label: 'Install and Relaunch', primary: true, action: () => installUpdate(modal, line) });
  modal = updateModal(
    `Kindrell ${update.version}`,
    [
      h('p', {}, h('b', {}, 'A new version of Kindrell is available.'), ` You have ${update.current}.`),
      h('div.release-notes', {}, notesElements(update.notes)),
      installable ? null : h('p', {}, 'This copy of Kindrell was installed by your package manager: update it there.'),
      line,
    ],
    buttons,
  );
  return modal;
}

export async function installUpdate(modal, line) {
  const buttons = [...modal.querySelectorAll('.buttons button')];
  for (const button of buttons) button.disabled = true;
  progress = line;
  line.textContent = 'Downloading…';
  try {
    await native.downloadUpdate();
    line.textContent = 'Installing…';
    progress = null;
    if (connection.state !== 'signedOff') {
      connection.signOff();
      await sleep(500); // the sign-off goes out first
    }
    await native.installUpdate(); // the program restarts here
  } catch (error) {
    progress = null;
    line.textContent = `The update didn't install (${errorText(error)}). Try again later, or download it from ${WEBSITE}.`;
    for (const button of buttons) button.disabled = false;
  }
}

function onUpdateProgress(payload) {
  if (progress) progress.textContent = progressText(payload?.done, payload?.total);
}

// ---- Settings sections ----

// A switch kept in local storage; like every Settings switch of the program, a change also runs
// the now-playing check.
function settingSwitch(key, label, defaultOn = false) {
  const box = h('input', {
    type: 'checkbox',
    checked: defaultOn ? stored(key) !== 'off' : stored(key) === 'on',
    onchange: () => {
      store(key, box.checked ? 'on' : 'off');
      desktopSystem?.shareNowPlaying();
    },
  });
  return h('div', {}, h('label.check', {}, box, ` ${label}`));
}

function chatLogsSection() {
  const folder = /Windows/.test(globalThis.navigator?.userAgent ?? '') ? 'Documents\\Kindrell Logs' : 'Documents/Kindrell Logs';
  const failed = h('p.fine.error.hidden', { role: 'alert' });
  return [
    h('hr.settings-rule'),
    h('h3', {}, 'Chat logs'),
    settingSwitch('kindrell.logs.ims', 'Save instant messages'),
    settingSwitch('kindrell.logs.rooms', 'Save chat rooms'),
    settingSwitch('kindrell.logs.groupChats', 'Save group chats'),
    settingSwitch('kindrell.logs.timestamps', 'Include timestamps', true),
    settingSwitch('kindrell.logs.showRecent', 'Show recent messages when a conversation opens', true),
    h('p.fine', {}, `Plain text, one file per conversation per day, in ${folder}.`),
    h('button.button', { type: 'button', onclick: openLogsFolder }, 'Open Chat Logs Folder'),
    failed,
  ];
  // The desktop may have nothing that opens folders: say so rather than do nothing.
  function openLogsFolder() {
    failed.classList.add('hidden');
    native.openLogsFolder().catch(() => {
      failed.textContent = `Nothing on this computer could open the folder. Your chat logs are in ${folder}.`;
      failed.classList.remove('hidden');
    });
  }
}

function updatesSection() {
  const version = h('span.fine');
  const automatic = settingSwitch('kindrell.updates.check', 'Check for updates automatically', true);
  const checkNow = h('button.button', { type: 'button', onclick: () => checkForUpdates(true) }, 'Check Now');
  const about = h('p.fine', {}, "Updates come from the Kindrell website and are checked against Kindrell's signature before they're installed.");
  native
    .appInfo()
    .then((info) => {
      version.textContent = String(info?.client ?? '');
      // A build without a release key checks nothing: the section says so, once, and offers
      // neither the switch nor Check Now. The stored choice is kept for a build that checks.
      if (info?.updates === false) {
        const box = automatic.querySelector('input');
        box.checked = false;
        box.disabled = true;
        checkNow.disabled = true;
        about.textContent = NOT_CHECKED_NOTE;
      }
    })
    .catch(() => {});
  return [
    h('hr.settings-rule'),
    h('h3', {}, 'Updates'),
    automatic,
    h('div.update-row', {}, checkNow, ' ', version),
    about,
  ];
}

// ---- Start ----

if (isDesktop) {
  watchSignOn();
  // AIM accounts live only inside the program.
  // Settings ends with the other networks, then Now Playing, Chat logs and Updates: ours are
  // registered once the networks module has registered its own.
  import('./networks')
    .then((networks) => networks.startNetworks(native))
    .catch((error) => console.error('Kindrell: other networks did not start.', error))
    .finally(() => hooks.settingsSections.push(nowPlayingSection, chatLogsSection, updatesSection));
  hooks.lineAdded.push(logLineAdded, dropLoggedCopy);
  hooks.onWelcome.push((reconnected) => {
    if (!reconnected) sessionStart = Date.now();
  });
  hooks.conversationAdded.push(putRecentLines);
  listen('update-progress', onUpdateProgress).catch(() => {});
  const scheduled = () => {
    if (stored('kindrell.updates.check') !== 'off') checkForUpdates(false);
  };
  setTimeout(scheduled, FIRST_CHECK_MS);
  setInterval(scheduled, CHECK_EVERY_MS);
}

// Links, idle time, system information, start at login and sharing what is playing.
let desktopSystem = null;
const nowPlayingSection = () => desktopSystem?.nowPlayingSection() ?? [];
if (isDesktop) {
  import('./desktop-system')
    .then((loaded) => (desktopSystem = loaded))
    .catch((error) => console.error('Kindrell: the desktop links did not load.', error));
}
