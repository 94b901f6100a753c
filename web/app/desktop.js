// The desktop host's commands and events, for the parts of the client that run only inside it.
import names from './bridge-names';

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

if (isDesktop) {
  watchSignOn();
  // AIM accounts live only inside the program.
  import('./networks')
    .then((networks) => networks.startNetworks(native))
    .catch((error) => console.error('Kindrell: other networks did not start.', error));
}
