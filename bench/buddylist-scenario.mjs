// The buddy-list scenario that scripts/bench-buddylist (Chromium) and scripts/bench-desktop (the
// real program, WebKitGTK) both run: a local Kindrell server whose account "Bench" lists `count`
// buddies in ten groups, and the measurements made inside the page. The page functions take
// everything as arguments, so Playwright's evaluate and WebDriver's execute run them alike; each
// times from its start (or the frame's arrival) to the end of the next frame drawn after it.
import { randomBytes, scrypt, scryptSync } from 'node:crypto';

import { DEFAULT_CAPABILITIES, PASSWORD_COST, startKindrellServer } from '../tests/peers/kindrell-server.js';
import { connect } from '../tests/web/bare-client.js';

export const ACCOUNT = { name: 'Bench', password: 'benchpassword' };
const GROUPS = 10;

// The buddies: a mix of statuses, away messages, idle times, custom statuses, activities and
// new members, named in a shuffled order.
export function makeBuddies(count, now = Date.now()) {
  const statuses = ['online', 'online', 'online', 'away', 'idle', 'offline', 'offline'];
  const kinds = ['music', 'game', 'watching', 'live'];
  const buddies = [];
  for (let i = 0; i < count; i++) {
    const name = `Buddy${String((i * 7919) % count).padStart(4, '0')}`;
    const status = statuses[i % statuses.length];
    const presence = { name, number: 5000 + i, status, avatar: '😎' };
    if (status === 'away') presence.awayMessage = `out until ${i % 12} o'clock`;
    if (status === 'idle') presence.idleSince = now - (i % 180) * 60000;
    if (status !== 'offline' && i % 5 === 0) presence.custom = { emoji: '📞', text: 'On the phone', busy: i % 10 === 0 };
    if (status !== 'offline' && i % 11 === 0) {
      presence.activity = { kind: kinds[i % 4], title: `Thing ${i}`, url: `https://example.test/${i}` };
    }
    if (i % 13 === 0) presence.newMember = true;
    buddies.push(presence);
  }
  const groups = [];
  for (let g = 0; g < GROUPS; g++) {
    groups.push({ name: `Group ${g}`, members: buddies.filter((_, i) => i % GROUPS === g).map((p) => p.name) });
  }
  return { buddies, groups };
}

// A local server whose account "Bench" gets `count` buddies and their groups at sign-on. Every
// buddy is an account of its own on the server, as a person's buddies are, and those shown on
// are signed on to it over sockets of their own: the first `signedOn` of the first group by name
// (the rows in view, whose IMs the benchmarks open), and the names in `alsoOn`. A sign-on waits
// for its password's check, a tenth of a second or more on a busy machine, so not all 1,400 are.
// The list the server sends at sign-on and the presences that `toggleInView` and `burst` push
// are the bench's own, so that the statuses, away messages and activities are mixed.
export const BUDDY_PASSWORD = 'buddypassword';
// What a server run by hand grants (tests/peers/kindrell-server.js run as a program): a person's
// IM window asks it for the history with that buddy, among others.
export const PERSON_CAPABILITIES = [
  ...DEFAULT_CAPABILITIES,
  'groupChats', 'warnings', 'invisible', 'devices', 'imHistory', 'invites', 'recovery', 'classicPasswords', 'newcomers',
  'challenges', 'topicRooms', 'media', 'icons',
];
// The benchmarks start the program from the process their server runs in. A fork leaves every
// page of that process to be copied on its next write, and a password check writes 16 MB on one
// of the hashing threads: it took 90–120 ms instead of 35–45 until each thread had written its
// pages once more. No real server is forked by its clients, so after starting the program the
// benchmarks hash once on every thread before they time anything that waits on a check.
const HASHING_THREADS = Number(process.env.UV_THREADPOOL_SIZE ?? 4);
const SCRYPT_OPTIONS = { ...PASSWORD_COST, maxmem: 256 * PASSWORD_COST.N * PASSWORD_COST.r + (1 << 20) };
export async function afterFork() {
  const salt = randomBytes(16);
  await Promise.all(
    Array.from({ length: HASHING_THREADS }, () => new Promise((resolve) => scrypt('warm', salt, 32, SCRYPT_OPTIONS, resolve))),
  );
}

export async function benchServer(count, { signedOn = 40, alsoOn = [], capabilities } = {}) {
  const server = await startKindrellServer({ port: 0, ...(capabilities ? { capabilities } : {}) });
  const account = server.addAccount(ACCOUNT.name, ACCOUNT.password);
  const { buddies, groups } = makeBuddies(count);
  // One hash for every buddy's password: each made afresh would take minutes.
  const salt = randomBytes(16);
  const hash = scryptSync(BUDDY_PASSWORD, salt, 32, SCRYPT_OPTIONS);
  for (const p of buddies) p.number = server.addAccount(p.name, null, { salt, hash, avatar: p.avatar }).number;
  account.buddies = buddies.map((p) => p.name);
  const shownOn = (name) => buddies.find((p) => p.name === name)?.status !== 'offline';
  const firstGroup = groups[0].members.filter(shownOn).sort((a, b) => a.localeCompare(b));
  const on = new Set([...firstGroup.slice(0, signedOn), ...alsoOn.filter(shownOn)]);
  const sockets = await signOnBuddies(server.port, [...on]);
  // A person has said something to the buddies in view before: their IM windows open with history.
  if (server.capabilities.includes('imHistory')) {
    const me = await connect(server.port);
    await me.request({ signOn: { name: ACCOUNT.name, password: ACCOUNT.password } });
    for (const name of on) await me.request({ im: { to: name, text: `hello ${name}` } });
    me.close();
  }
  const current = new Map(buddies.map((p) => [p.name, p]));
  const buddyList = server.buddyList.bind(server);
  server.buddyList = (who) => (who === account ? [...current.values()] : buddyList(who));
  const close = server.close.bind(server);
  server.close = async () => {
    for (const socket of sockets) socket.close();
    await close();
  };
  // The groups the server sends after the buddies at every welcome.
  account.groups = groups;
  const online = buddies.filter((p) => p.status !== 'offline');
  // In view: the first buddies of the first group, by name.
  const inView = groups[0].members
    .map((name) => current.get(name))
    .filter((p) => p.status === 'online')
    .sort((a, b) => a.name.localeCompare(b.name))
    .slice(0, 4);
  return {
    server,
    count,
    rows: buddies.length,
    sections: GROUPS + (online.length < buddies.length ? 1 : 0),
    // A buddy in view goes away, or comes back.
    toggleInView(run) {
      const p = current.get(inView[run % inView.length].name);
      const next = p.status === 'away' ? { ...p, status: 'online', awayMessage: undefined } : { ...p, status: 'away', awayMessage: 'brb' };
      current.set(p.name, next);
      server.push(ACCOUNT.name, { presence: { buddy: next } });
    },
    // `n` buddies change at once: most go away or come back, some sign off or on.
    burst(n, run) {
      const names = [...current.keys()];
      for (let k = 0; k < n; k++) {
        const p = current.get(names[(k * 37 + run * 11) % names.length]);
        let next;
        if (k % 5 === 0) next = p.status === 'offline' ? { ...p, status: 'online' } : { ...p, status: 'offline' };
        else if (p.status === 'away') next = { ...p, status: 'online', awayMessage: undefined };
        else next = { ...p, status: 'away', awayMessage: `burst ${run}` };
        current.set(p.name, next);
        server.push(ACCOUNT.name, { presence: { buddy: next } });
      }
    },
  };
}

// Signs those buddies on, a few at a time (each sign-on waits for its password's check).
async function signOnBuddies(port, list, atOnce = 8) {
  const sockets = [];
  let next = 0;
  const one = async () => {
    while (next < list.length) {
      const name = list[next++];
      const socket = await connect(port);
      sockets.push(socket);
      const reply = await socket.request({ signOn: { name, password: BUDDY_PASSWORD } });
      if (!reply?.welcome) throw new Error(`${name} could not sign on: ${JSON.stringify(reply)}`);
    }
  };
  await Promise.all(Array.from({ length: atOnce }, one));
  return sockets;
}

// --- in the page ---

// Fills the sign-on form (and, in the desktop app, the Server field), presses Sign On, and times
// the press to the socket opening, to the end of the frame that shows the list's first screenful
// (every section there, and the rows shown fill the window), and to the end of the frame that
// shows every row.
export async function pageSignOn({ name, password, port, rows, sections }) {
  let armed = false;
  let opened = null;
  const Base = window.WebSocket;
  window.WebSocket = class extends Base {
    constructor(...args) {
      super(...args);
      if (armed) this.addEventListener('open', () => (opened ??= performance.now()));
    }
  };
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const server = document.getElementById('f-server');
  if (server && document.documentElement.classList.contains('desktop')) {
    server.value = `localhost:${port}`;
    server.dispatchEvent(new Event('change'));
    // A person picks the server before typing the name and password: its numbers, asked for on
    // the change, have long come by the press.
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  document.getElementById('f-name').value = name;
  document.getElementById('f-password').value = password;
  const { connection, state } = await import('/app/app');
  // Resolves with the end of the first frame that paints what `shown()` asks for. It is asked in
  // the frame's callbacks after the page's own: asked again after each message, whose handling
  // may have asked the page for a frame, and what the page changed in a task before is there.
  const painted = (shown) =>
    new Promise((resolve) => {
      let id = null;
      const arm = () => {
        cancelAnimationFrame(id);
        id = requestAnimationFrame(check);
      };
      const check = () => {
        if (!shown()) return arm();
        connection.removeEventListener('message', arm);
        setTimeout(() => resolve(performance.now()), 0);
      };
      connection.addEventListener('message', arm);
      arm();
    });
  await frame();
  await frame();
  armed = true;
  const start = performance.now();
  document.getElementById('signon-button').click();
  const list = document.getElementById('buddylist');
  const drawnRows = list.getElementsByClassName('buddy');
  const drawnSections = list.getElementsByClassName('group');
  // The list of a sign-on before stays in the page, hidden, until this one's is drawn over it.
  let redrawn = false;
  const observer = new MutationObserver(() => (redrawn = true));
  observer.observe(list, { childList: true, subtree: true });
  // The first screenful: this sign-on's buddies and groups are in the page's state, the list is
  // shown and drawn since the press, every section is there and the rows shown (not waiting,
  // hidden, for their turn) fill the window, or are all there is. The rows below come over the
  // frames after it, made there or only shown there.
  const screenful = () => {
    if (!redrawn || state.buddies.size < rows || !state.groups.length || drawnSections.length < sections) return false;
    if (!list.getClientRects().length || list.getBoundingClientRect().height === 0) return false;
    const shown = list.querySelectorAll('.group:not(.not-yet) > .buddy:not(.not-yet)');
    if (shown.length >= rows) return true;
    const last = shown[shown.length - 1];
    return !!last && last.getBoundingClientRect().bottom >= Math.min(list.getBoundingClientRect().bottom, innerHeight);
  };
  const listDrawn = (await painted(screenful)) - start;
  observer.disconnect();
  // The longest frame from the first screenful until a second after every row is shown: nothing
  // should hold the page up once the list is there (the sound output, say).
  const waiting = list.getElementsByClassName('not-yet');
  let longestAfter = 0;
  let running = true;
  let last = performance.now();
  const tick = (t) => {
    longestAfter = Math.max(longestAfter, t - last);
    last = t;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const wholeList = (await painted(() => !waiting.length && drawnRows.length >= rows)) - start;
  await new Promise((resolve) => setTimeout(resolve, 1000));
  running = false;
  window.WebSocket = Base;
  return {
    socketOpen: opened - start,
    listDrawn,
    wholeList,
    longestAfter,
    elements: list.getElementsByTagName('*').length,
  };
}

export async function pageSignOff() {
  const { connection } = await import('/app/app');
  connection.signOff();
  await new Promise((resolve) => {
    const check = () => (document.getElementById('signon').classList.contains('hidden') ? setTimeout(check, 20) : resolve());
    check();
  });
  await new Promise((resolve) => setTimeout(resolve, 300));
}

// Arms the page for the next `count` presence frames; `pagePresenceDone` answers the time from
// the first one's arrival to the end of the frame drawn after the last was handled. The wall-clock
// time of that frame's end is left in `kindrellBenchPaintedAt`, for timing from the server's push.
export async function pagePresenceArm({ count }) {
  const { connection } = await import('/app/app');
  window.kindrellBenchResult = undefined;
  window.kindrellBenchPaintedAt = undefined;
  window.kindrellBench = new Promise((resolve) => {
    let first = null;
    let seen = 0;
    const listener = (event) => {
      if (event.detail?.name !== 'presence') return;
      first ??= event.timeStamp;
      if (++seen < count) return;
      connection.removeEventListener('message', listener);
      // Listeners run in order: the core has handled this frame before this one runs.
      requestAnimationFrame(() =>
        setTimeout(() => {
          window.kindrellBenchPaintedAt = performance.timeOrigin + performance.now();
          resolve(performance.now() - first);
        }, 0),
      );
    };
    connection.addEventListener('message', listener);
  });
  window.kindrellBench.then((value) => (window.kindrellBenchResult = value));
}

// Arms the page for a burst of `count` IMs from `from`: answers (in `kindrellLogResult`) the time
// from the first IM's arrival to the frame after the last line went in, the longest gap between
// frames meanwhile, whether the connection stayed up, and what one more line then costs, laid out.
export async function pageLogArm({ from, count }) {
  const app = await import('/app/app');
  const { connection } = app;
  window.kindrellLogResult = undefined;
  const key = `im:${from.toLowerCase()}`;
  window.kindrellLogLines = () => app.state.conversations.get(key)?.lines.length ?? 0;
  let first = null;
  let last = performance.now();
  let gap = 0;
  let running = true;
  const tick = (t) => {
    gap = Math.max(gap, t - last);
    last = t;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame((t) => {
    last = t;
    requestAnimationFrame(tick);
  });
  const states = [];
  const onState = (event) => states.push(event.detail);
  connection.addEventListener('state', onState);
  const frame = (view) => new Promise((resolve) => view.requestAnimationFrame(() => view.setTimeout(resolve, 0)));
  const listener = (event) => {
    if (event.detail?.name !== 'im') return;
    first ??= event.timeStamp;
    if ((app.state.conversations.get(key)?.lines.length ?? 0) < count) return;
    connection.removeEventListener('message', listener);
    const convo = app.state.conversations.get(key);
    setTimeout(async () => {
      const view = convo.logEl.ownerDocument.defaultView;
      await frame(view);
      const burst = performance.now() - first;
      running = false;
      connection.removeEventListener('state', onState);
      const one = [];
      for (let r = 0; r < 21; r++) {
        await frame(view);
        const start = performance.now();
        app.addLine(convo, { from, text: `one more ${r}`, kind: 'message', quiet: true });
        // (a build from before the log had blocks has no such call: the same by hand)
        if (app.scrollToBottom) app.scrollToBottom(convo.logEl);
        else convo.logEl.scrollTop = convo.logEl.scrollHeight;
        one.push(performance.now() - start);
      }
      one.sort((a, b) => a - b);
      window.kindrellLogResult = { burst, gap, oneLine: one[10], connected: connection.state === 'signedOn' && !states.length, lines: convo.lines.length };
    }, 0);
  };
  connection.addEventListener('message', listener);
}

export async function pagePresenceDone() {
  return window.kindrellBench;
}

// Folds and unfolds the first group, opens an IM with its first buddy by a double click, and
// goes back to the list (the back tab in the narrow layout, else closing the IM's tab, or its
// window in the desktop program). Where conversations open in windows of their own, also the
// time until the IM's pane is in its window and that window has drawn a frame.
export async function pageNavigate() {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const timed = async (act) => {
    await frame();
    const start = performance.now();
    act();
    await frame();
    return performance.now() - start;
  };
  const app = await import('/app/app');
  const list = document.getElementById('buddylist');
  const header = () => list.querySelector('.group .group-header');
  header().click();
  await frame();
  const unfold = await timed(() => header().click());
  const row = list.querySelector('.group .buddy');
  const name = row.querySelector('.name').firstChild.textContent;
  let opened = 0;
  const open = await timed(() => {
    opened = performance.now();
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  });
  let openWindow = null;
  if (document.documentElement.classList.contains('windowed')) {
    const pane = () => app.state.conversations.get(`im:${name.toLowerCase()}`)?.pane;
    const deadline = performance.now() + 10000;
    while (pane()?.ownerDocument === document && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 2));
    const view = pane()?.ownerDocument?.defaultView;
    if (view && view !== window) {
      // A window made ready off the screen draws frames before it shows: it is there for a
      // person once it has the focus (which needs a window manager).
      const until = performance.now() + 3000;
      while (!view.document.hasFocus() && performance.now() < until) await new Promise((resolve) => setTimeout(resolve, 1));
      await new Promise((resolve) => view.requestAnimationFrame(() => view.setTimeout(resolve, 0)));
      openWindow = performance.now() - opened;
    }
  }
  // The back tab only where it can be pressed: a window of its own leaves the list in view.
  const backTab = document.querySelector('#tabs .tab.back');
  const narrow = Boolean(backTab && (backTab.checkVisibility ? backTab.checkVisibility() : backTab.offsetParent !== null));
  const back = await timed(() => {
    if (narrow) backTab.click();
    else app.closeConversation(`im:${name.toLowerCase()}`);
  });
  if (narrow) app.closeConversation(`im:${name.toLowerCase()}`);
  await frame();
  return { unfold, open, openWindow, back, narrow };
}

// --- figures ---

export const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
export const ms = (x) => (Number.isFinite(x) ? `${x.toFixed(x < 10 ? 1 : 0)} ms` : '-');
