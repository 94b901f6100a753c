// Conversations and the larger dialogs in windows of their own, inside the desktop program. The
// host makes each window for the page "window.html", which only says it is ready; this page then
// moves the conversation's pane (or the dialog) into that window's document and keeps driving it
// from here, over its one connection. If a window can't be had, everything goes back to tabs in
// the main window until the next start.
import * as app from "./app";
import { state, hooks } from "./app-state";
import { dropDialogsIn, keepTopOnceUsed, useDocument, watchDocument } from "./app-menus";
import { rehomePictures } from "./picture-check";
import names from "./bridge-names";
import { inNextFrame } from "./dom";
import { changeQueue, windowLabel } from "./windows-logic";

const bridge = globalThis[names.global];
// The page's own window opening, kept before link handling replaces `window.open` for links.
const openWindow = typeof globalThis.open === "function" ? globalThis.open.bind(globalThis) : null;
const invoke = (command, args) => (bridge ? Promise.resolve().then(() => bridge.invoke(command, args)) : Promise.reject(new Error("no host")));
// The same, with the request on its way before the caller's next statement.
const invokeNow = (command, args) => (bridge ? bridge.invoke(command, args) : Promise.reject(new Error("no host")));

// How long a window may take to say it is ready before the queue goes on, to take its pane before
// windows are given up, and how long a close settles. Tests on a slow machine may lengthen them.
export const timing = { ready: 3000, take: 8000, settle: 200 };

const windows = new Map(); // conversation key -> {win, convo, label, focus}
const panels = new Map(); // label -> {win, label, title, modal, ready, from}
const loading = new Map(); // window being made -> lets the queue go on
const changes = changeQueue();
let queued = 0; // changes asked for and not yet done
const queue = {
  push(task) {
    queued++;
    return changes.push(task).finally(() => queued--);
  },
};
let enabled = false;
let holder = null;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isOpen = (win) => {
  try {
    return !!win && !win.closed;
  } catch {
    return false;
  }
};
// The document a window had, even once it is closed: its dialogs still need closing.
const lastDocOf = (win) => {
  try {
    return win?.document ?? null;
  } catch {
    return null;
  }
};
const docOf = (win) => {
  try {
    return isOpen(win) ? win.document : null;
  } catch {
    return null;
  }
};

function closeWindow(label) {
  return queue.push(async () => {
    await invoke("conversation_window", { label, action: "close" }).catch(() => {});
    await sleep(timing.settle);
  });
}

function openNew(label, focus, then, spare = false) {
  readSheet();
  const address = spare ? `/app/window.html?label=${label}&spare=1` : `/app/window.html?label=${label}&focus=${focus ? 1 : 0}`;
  return queue.push(
    () =>
      new Promise((resolve) => {
        let win = null;
        try {
          win = openWindow?.(address) ?? null;
        } catch {
          win = null;
        }
        if (!win) {
          resolve();
          then(null);
          return;
        }
        const done = () => {
          clearTimeout(timer);
          if (loading.get(win) === done) loading.delete(win);
          resolve();
        };
        const timer = setTimeout(done, timing.ready);
        loading.set(win, done);
        then(win);
      }),
  );
}

// ---- The spare window ----

// Every new window makes the engine restyle every page, a tenth of a second or more with a long
// buddy list or a long conversation open, so one window is kept made, hidden and styled, for the
// next conversation or dialog to take. Its replacement is made once the person has left the
// keyboard and pointer alone for a while, so that cost does not land on what they are doing, and
// once no line has come in for longer: lines come in runs (a reply follows the IM that opened a
// window, offline messages, a flood), and the restyle would stall the drawing of the next ones.
const spareTiming = { first: 1500, quiet: 2000, lines: 6000 };
let spare = null; // {win, label, ready}
let spares = 0;
let spareTimer = 0;
let lastLineAt = -Infinity;

function makeSpareLater(ms = spareTiming.quiet) {
  clearTimeout(spareTimer);
  spareTimer = 0;
  if (!enabled || spare) return;
  spareTimer = setTimeout(makeSpare, ms);
}

// Any use of the keyboard or pointer puts a waiting spare off again.
function nudgeSpare() {
  if (spareTimer) makeSpareLater();
}

// So does each line that comes in, and it is remembered for a spare wanted later. History put in
// as a conversation opens (its lines are quiet) is no run of lines coming in: counted, it put the
// spare off past the next opening, which then waited for a window to be made.
function lineCame(convo, line) {
  if (line?.quiet) return;
  lastLineAt = performance.now();
  nudgeSpare();
}

// A spare is closed by the page that opened it, as the host closes only windows in use.
function closeOwn(win) {
  try {
    win?.close();
  } catch {}
}

function closeSpare() {
  const made = spare;
  spare = null;
  closeOwn(made?.win);
}

function makeSpare() {
  spareTimer = 0;
  if (!enabled || spare) return;
  const sinceLine = performance.now() - lastLineAt;
  if (sinceLine < spareTiming.lines) {
    makeSpareLater(Math.max(spareTiming.lines - sinceLine, spareTiming.quiet));
    return;
  }
  const made = { win: null, label: `spare-${++spares}`, ready: false };
  spare = made;
  openNew(
    made.label,
    false,
    (win) => {
      if (spare !== made) {
        closeOwn(win);
        return;
      }
      // Refused: windows are made as they are needed from here on.
      if (!win) spare = null;
      made.win = win;
      // One that never says it is ready is not waited for.
      setTimeout(() => {
        if (spare === made && !made.ready) closeSpare();
      }, timing.take);
    },
    true,
  );
}

// An IM a person opens asks the host for the spare before its pane is built, so that the host
// shows the window, and the window manager maps it, while the page builds what goes in. Only
// while no other change is waiting its turn (a window of the same name may still be closing).
let early = null; // {label, win, asked}

function takeEarly(key, kind, focus) {
  if (!enabled || !focus || kind !== "im" || early || queued > 0 || windows.has(key)) return;
  const taken = spare?.ready && isOpen(spare.win) ? spare : null;
  if (!taken) return;
  const label = windowLabel(key);
  spare = null;
  makeSpareLater();
  const claim = { label, win: taken.win, asked: invokeNow("conversation_window_take", { spare: taken.label, label, focus }) };
  early = claim;
  // Left unclaimed (the conversation was not made after all), the window goes again.
  setTimeout(() => {
    if (early !== claim) return;
    early = null;
    claim.asked.catch(() => {}); // a refusal changes nothing for a window going anyway
    closeOwn(claim.win);
  }, 0);
}

// The spare window, if it is ready, for `label` to take: `then(win)` moves in what goes there
// while the host shows it under its new label, so its first frame has it. Without a ready spare,
// a new window is made as before. A spare is taken only while `wanted()` still holds.
function openFor(label, focus, then, wanted) {
  if (early?.label === label) {
    const claim = early;
    early = null;
    return queue.push(async () => {
      if (!wanted()) {
        closeOwn(claim.win);
        return;
      }
      then(claim.win, true);
      await claim.asked.catch(() => {
        closeOwn(claim.win);
        then(null, true);
      });
    });
  }
  const taken = spare?.ready && isOpen(spare.win) ? spare : null;
  if (!taken) return openNew(label, focus, then);
  spare = null;
  makeSpareLater();
  return queue.push(async () => {
    if (!wanted()) {
      closeOwn(taken.win);
      return;
    }
    // The host is asked before the pane moves in, not after: it shows the window while this task
    // moves it, and the window's first frame, which waits for this task, has it all the same.
    const asked = invokeNow("conversation_window_take", { spare: taken.label, label, focus });
    then(taken.win, true);
    await asked.catch(() => {
      closeOwn(taken.win);
      then(null, true);
    });
  });
}

// Menus and dialogs go to the window in use: the one last touched or focused.
const tracked = new WeakSet();
function track(doc) {
  if (!doc || tracked.has(doc)) return;
  tracked.add(doc);
  watchDocument(doc);
  const use = () => {
    useDocument(doc);
    nudgeSpare();
  };
  for (const type of ["pointerdown", "click", "focusin", "keydown"]) doc.addEventListener(type, use, true);
  doc.defaultView?.addEventListener("focus", use);
  if (doc !== document) {
    followLinksIn(doc);
    doc.addEventListener("keydown", closeOnCtrlW);
  }
}

// Ctrl+W closes a conversation's window as its close button does (a room is left).
function closeOnCtrlW(event) {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey || event.key?.toLowerCase() !== "w") return;
  const doc = event.currentTarget;
  for (const entry of windows.values()) {
    if (docOf(entry.win) !== doc) continue;
    event.preventDefault();
    if (state.conversations.get(entry.convo.key) === entry.convo) app.closeConversation(entry.convo.key);
    return;
  }
}

// Links in a window's document go where they go in the main page: through the same click
// handler, which lets a message link's own warning go first (it cancels the click), so it
// listens as the main page's does, after the link's own handlers.
function followLinksIn(doc) {
  import("./desktop-system")
    .then(({ followLink }) => doc.addEventListener("click", followLink))
    .catch((error) => console.error("Kindrell: links in a window of its own are not followed.", error));
}

// A conversation's entry, found by the conversation itself: a rename gives it a new key while
// its window stays, so the entry moves to the new key.
function entryOf(convo) {
  if (!convo) return null;
  let entry = windows.get(convo.key);
  if (entry?.convo === convo) return entry;
  for (const [key, other] of windows) {
    if (other.convo !== convo) continue;
    windows.delete(key);
    if (!entry) windows.set(convo.key, other);
    return other;
  }
  return entry ?? null;
}

function composeField(convo) {
  return convo.inputEl || convo.pane?.querySelector("form.compose .messagebox, form.compose input:not([type=hidden])");
}

function moveIn(entry) {
  const { convo, win } = entry;
  const doc = docOf(win);
  const pane = convo.pane;
  if (!doc || !pane || entryOf(convo) !== entry) return;
  doc.title = convo.title;
  pane.classList.remove("hidden");
  doc.adoptNode(pane);
  doc.body.prepend(pane);
  rehomePictures(pane);
  track(doc);
  win.addEventListener("focus", () => {
    if (entryOf(convo) === entry && state.conversations.get(convo.key) === convo) app.activate(convo.key, { takeFocus: false });
  });
  convo.scene?.rehome?.();
  if (convo.logEl) convo.logEl.scrollTop = convo.logEl.scrollHeight;
  if (entry.focus) composeField(convo)?.focus();
}

function showWindow(convo, focus) {
  if (!enabled || !convo) return;
  let entry = entryOf(convo);
  if (entry && entry.convo === convo) {
    if (!entry.win) {
      entry.focus = entry.focus || focus;
      return;
    }
    if (isOpen(entry.win)) {
      if (focus && !docOf(entry.win)?.hasFocus()) invoke("conversation_window", { label: entry.label, action: "focus" }).catch(() => {});
      return;
    }
  }
  entry = { win: null, convo, label: windowLabel(convo.key), focus };
  windows.set(convo.key, entry);
  openFor(entry.label, focus, (win, taken) => {
    if (entryOf(convo) !== entry) {
      if (win && !taken) closeWindow(entry.label);
      return false;
    }
    if (!win) {
      giveUp(convo);
      return false;
    }
    entry.win = win;
    if (taken) {
      moveIn(entry);
      return true;
    }
    setTimeout(() => {
      if (entryOf(convo) !== entry || !enabled) return;
      if (!docOf(win)?.body?.contains(convo.pane)) giveUp(convo);
    }, timing.take);
    return true;
  }, () => entryOf(convo) === entry);
}

// Back to tabs, for good: every pane returns to the main page, every window closes.
export function giveUp(failed) {
  if (!enabled) return;
  enabled = false;
  clearTimeout(spareTimer);
  spareTimer = 0;
  closeSpare();
  // An open dialog comes back to the main page rather than going with its window: it may be a
  // question that must be answered, such as a challenge.
  for (const panel of panels.values()) {
    if (panel.win) {
      dropDialogsIn(docOf(panel.win));
      closeWindow(panel.label);
    }
    inMainPage(panel);
  }
  panels.clear();
  const area = document.getElementById("panes");
  for (const entry of windows.values()) {
    const pane = entry.convo.pane;
    if (pane && pane.ownerDocument !== document) {
      document.adoptNode(pane);
      pane.classList.add("hidden");
      area?.append(pane);
      rehomePictures(pane);
    } else if (pane && !pane.isConnected) area?.append(pane);
    entry.convo.scene?.rehome?.();
    if (entry.win) {
      dropDialogsIn(docOf(entry.win));
      closeWindow(entry.label);
    }
  }
  windows.clear();
  hooks.windowed = false;
  hooks.looking = null;
  document.documentElement.classList.remove("windowed");
  useDocument(document);
  invoke("window_buddy_list").catch(() => {});
  if (failed && state.conversations.get(failed.key) === failed) app.activate(failed.key);
  else if (state.active && state.conversations.has(state.active)) app.activate(state.active, { takeFocus: false });
}

// ---- Dialogs ("panels") ----

function holderEl() {
  if (!holder?.isConnected) {
    holder = document.createElement("div");
    holder.hidden = true;
    holder.className = "panel-holder";
    document.body.append(holder);
  }
  return holder;
}

function inMainPage(panel) {
  const layer = document.getElementById("modal-layer");
  panel.modal.classList.remove("panel");
  if (panel.modal.ownerDocument !== document) document.adoptNode(panel.modal);
  if (!layer) return;
  useDocument(document);
  layer.replaceChildren(panel.modal);
  rehomePictures(panel.modal);
  layer.classList.remove("hidden");
  keepTopOnceUsed(panel.modal);
  panel.modal.querySelector("input, textarea, select, button")?.focus();
}

function fillPanel(panel) {
  const doc = docOf(panel.win);
  if (!doc) return;
  if (!panel.ready) {
    panel.ready = true;
    track(doc);
    // The host sizes a window by its label when it shows it: a dialog that fits its window is
    // fitted again then.
    panel.win.addEventListener("resize", () => fitWindow(panel));
  }
  doc.title = panel.title;
  for (const old of doc.querySelectorAll(".modal.panel")) if (old !== panel.modal) old.remove();
  doc.adoptNode(panel.modal);
  doc.body.prepend(panel.modal);
  rehomePictures(panel.modal);
  useDocument(doc);
  fitWindow(panel);
  panel.modal.querySelector("input, textarea, select, button")?.focus();
}

// A dialog marked "fit" (a short answer, say) gets a window as tall as what it holds, not the
// label's size, so it is not a large window with a line in it.
function fitWindow(panel, tries = 40) {
  const win = panel.win;
  const modal = panel.modal;
  if (!isOpen(win) || !modal.classList.contains("fit") || modal.ownerDocument !== docOf(win)) return;
  // Measured only once the window's style sheet lays the dialog out as its window's own.
  if (win.getComputedStyle(modal).position !== "absolute") return;
  // Nor while its view has no size yet (it is shown once its page has loaded): laid out in no
  // width, a line is as tall as its words. Looked at again once the view draws.
  if (!win.innerWidth || !win.innerHeight) {
    if (tries > 0) inNextFrame(() => fitWindow(panel, tries - 1), 250, win);
    return;
  }
  modal.style.bottom = "auto";
  const needed = Math.ceil(modal.getBoundingClientRect().height);
  modal.style.bottom = "";
  const most = win.screen?.availHeight ? win.screen.availHeight - 40 : Infinity;
  // The host sizes the window: the engine carries out a page's own resizeTo only for a view
  // under automation.
  if (needed > 0 && needed < most && Math.abs(win.innerHeight - needed) > 1) invoke("conversation_window", { label: panel.label, action: "fit", height: needed }).catch(() => {});
}

function openPanel(key, title, modal, from) {
  if (!enabled) return false;
  const label = windowLabel(key);
  modal.classList.add("panel");
  holderEl().append(modal);
  let panel = panels.get(label);
  if (panel && (!panel.win || isOpen(panel.win))) {
    panel.title = title;
    panel.modal = modal;
    if (panel.ready) fillPanel(panel);
    if (panel.win) invoke("conversation_window", { label, action: "focus" }).catch(() => {});
    return true;
  }
  panel = { win: null, label, title, modal, ready: false, from };
  panels.set(label, panel);
  openFor(label, true, (win, taken) => {
    if (panels.get(label) !== panel) {
      if (win && !taken) closeWindow(label);
      return false;
    }
    if (!win) {
      panels.delete(label);
      inMainPage(panel);
      return false;
    }
    panel.win = win;
    if (taken) {
      fillPanel(panel);
      return true;
    }
    setTimeout(() => {
      if (panels.get(label) !== panel || panel.ready) return;
      panels.delete(label);
      closeWindow(label);
      inMainPage(panel);
    }, timing.take);
    return true;
  }, () => panels.get(label) === panel);
  return true;
}

// Later menus and dialogs go where the panel was opened from, if that window is still open.
function returnFrom(panel) {
  const from = panel.from;
  const fromWin = from?.defaultView;
  if (from && from !== docOf(panel.win) && (from === document || isOpen(fromWin))) useDocument(from);
  else useDocument(document);
}

function closePanel(doc) {
  for (const panel of panels.values()) {
    if (panel.ready && isOpen(panel.win) && docOf(panel.win) === doc) {
      panels.delete(panel.label);
      dropDialogsIn(doc);
      returnFrom(panel);
      closeWindow(panel.label);
      return true;
    }
  }
  return false;
}

// ---- The style sheet ----

// The window page comes without the style sheet, so that it is ready as soon as it is loaded;
// the sheet's text, read once, is given to each window's document just before anything is moved
// in, so the pane is laid out once, with its styles. Without the text, a link to the sheet does.
let sheetText = null;
function readSheet() {
  sheetText ??= fetch("/app/app.css")
    .then((response) => (response.ok ? response.text() : null))
    .catch(() => null);
  return sheetText;
}

const styled = new WeakSet();
function styleWindow(doc, text) {
  if (!doc || styled.has(doc)) return;
  styled.add(doc);
  try {
    if (text !== null) {
      const sheet = new doc.defaultView.CSSStyleSheet();
      sheet.replaceSync(text);
      doc.adoptedStyleSheets = [sheet];
      return;
    }
  } catch {}
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = "/app/app.css";
  doc.head.append(link);
}

// ---- The ready message and the host's closed windows ----

async function onReady(event) {
  if (event.data?.kindrellWindowReady !== true || event.origin !== location.origin) return;
  const win = event.source;
  const release = loading.get(win);
  const entry = [...windows.values()].find((e) => e.win === win);
  const panel = [...panels.values()].find((p) => p.win === win);
  const made = spare?.win === win ? spare : null;
  // Only a window this page opened is listened to.
  if (!release && !entry && !panel && !made) return;
  release?.();
  const text = await readSheet();
  styleWindow(docOf(win), text);
  if (entry) moveIn(entry);
  else if (panel) fillPanel(panel);
  else if (made && spare === made) {
    made.ready = true;
    if (!warmed) whenIdle(() => warmUp(made));
  }
}

// ---- Warming a spare ----

const whenIdle = (then) => (typeof requestIdleCallback === "function" ? requestIdleCallback(then, { timeout: 2000 }) : setTimeout(then, 200));

// The first IM pane a page builds and lays out costs several times what later ones do (the engine
// meets its code, its controls and their fonts for the first time): on a double click that was
// tens of milliseconds before the host was asked for the window, and as many again before it could
// draw. So the first spare that is ready, at an idle moment, lays out a pane that belongs to no
// one and lets it go again. Once a page is enough: that cost is the engine's, not the window's.
let warmed = false;
function warmUp(made) {
  const doc = docOf(made.win);
  if (warmed || spare !== made || !doc?.body || !enabled) return;
  warmed = true;
  const kept = new Set(app.bars);
  let pane = null;
  try {
    pane = app.renderIMPane({ key: "im:", kind: "im", title: "", lines: [], unread: 0, pane: null, logEl: null, typing: false });
    pane.hidden = true;
    doc.adoptNode(pane);
    doc.body.prepend(pane);
    pane.hidden = false;
    void pane.offsetHeight;
  } catch (error) {
    console.error("Kindrell: a spare window could not be warmed.", error);
  } finally {
    pane?.remove();
    // The pane's format bar follows your style no longer.
    for (const refresh of app.bars) if (!kept.has(refresh)) app.bars.delete(refresh);
  }
}

function windowClosed(label) {
  if (typeof label !== "string") return;
  const panel = panels.get(label);
  if (panel) {
    panels.delete(label);
    dropDialogsIn(lastDocOf(panel.win));
    returnFrom(panel);
    return;
  }
  for (const [key, entry] of windows) {
    if (entry.label !== label) continue;
    windows.delete(key);
    dropDialogsIn(lastDocOf(entry.win));
    useDocument(document);
    // Under the key it has now, which a rename may have changed since the window was made.
    if (state.conversations.get(entry.convo.key) === entry.convo) app.closeConversation(entry.convo.key);
    return;
  }
}

function looking(convo) {
  const doc = docOf(entryOf(convo)?.win);
  return !!doc && doc.visibilityState === "visible" && doc.hasFocus();
}

function inConversationWindow(doc) {
  for (const entry of windows.values()) if (doc && docOf(entry.win) === doc) return true;
  return false;
}

// ---- Start ----

export function start() {
  if (enabled || !bridge) return;
  enabled = true;
  hooks.windowed = true;
  hooks.looking = looking;
  hooks.inConversationWindow = inConversationWindow;
  hooks.openPanel = openPanel;
  hooks.closePanel = closePanel;
  hooks.showMainWindow = () => invoke("conversation_window", { label: "main", action: "focus" }).catch(() => {});
  document.documentElement.classList.add("windowed");
  track(document);
  window.addEventListener("message", onReady);
  makeSpareLater(spareTiming.first);
  hooks.conversationMaking.push(takeEarly);
  hooks.conversationAdded.push((convo) =>
    queueMicrotask(() => {
      if (state.conversations.get(convo.key) === convo) showWindow(convo, false);
    }),
  );
  hooks.onActivate.push((key) => showWindow(state.conversations.get(key), true));
  hooks.lineAdded.push(lineCame);
  hooks.conversationClosed.push((convo) => {
    const entry = entryOf(convo);
    if (!entry || entry.convo !== convo) return;
    windows.delete(convo.key);
    if (entry.win) {
      dropDialogsIn(docOf(entry.win));
      closeWindow(entry.label);
    }
  });
  const callback = bridge.transformCallback((record) => windowClosed(record?.payload));
  invoke(names.listen, { event: "conversation-window-closed", target: { kind: "Any" }, handler: callback }).catch(() => {});
}

start();
