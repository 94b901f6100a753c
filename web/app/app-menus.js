// Menus, dialogs and the toolbar: one pop-up menu and one dialog layer per window, the window in
// use (the buddy list's page, or a conversation's or dialog's own window in the desktop app), a
// one-field question, the warning shown before a web link opens, and the toolbar.
import { connection, hooks, reportFault, runHooks } from "./app-state";
import { serverOrigin } from "./connection";
import { h, clear } from "./dom";
import { linkWarning, links } from "./format";
import * as app from "./app";
import names from "./bridge-names";
import { isKeyedMenu, watchKeyboardUse } from "./keyboard-use";

// The document that menus and dialogs go to.
export let uiDocument = typeof document === "undefined" ? null : document;

const isElement = (value) => value !== null && typeof value === "object" && value.nodeType === 1;
const documentOf = (event) => {
  const doc = event?.target?.ownerDocument;
  return doc && doc.nodeType === 9 ? doc : null;
};
const call = (fn, ...args) => (typeof fn === "function" ? fn(...args) : undefined);

// Windows on their way out: events still reach them while they close, and must not make them the
// window in use again.
const closing = new WeakSet();

export function useDocument(doc) {
  if (doc && !closing.has(doc)) uiDocument = doc;
  if (arrivals.length) checkArrivals();
}

function hideMenu() {
  uiDocument?.getElementById("menu")?.classList.add("hidden");
  giveTitleBack();
}

// The button a menu opened from keeps no tooltip while the menu shows: the pointer rests on it,
// and its tooltip would come up over the menu's first entries.
let untitled = null; // {el, title}
function giveTitleBack() {
  if (untitled && !untitled.el.hasAttribute("title")) untitled.el.setAttribute("title", untitled.title);
  untitled = null;
}
function holdTitle(el) {
  giveTitleBack();
  const title = el?.getAttribute?.("title");
  if (!title) return;
  untitled = { el, title };
  el.removeAttribute("title");
}

const watched = new WeakSet();

// The closing rules of one window: a click outside the menu hides it; Escape hides the menu and
// closes the dialog.
export function watchDocument(doc) {
  if (!doc || watched.has(doc)) return;
  watched.add(doc);
  watchKeyboardUse(doc);
  // Captured on the way down, so a button that keeps its click to itself (a join button, a
  // tab's ✕) still closes an open menu.
  doc.addEventListener(
    "click",
    (event) => {
      const menu = uiDocument?.getElementById("menu");
      if (menu && !menu.contains(event.target)) {
        menu.classList.add("hidden");
        giveTitleBack();
      }
    },
    true,
  );
  doc.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    const menu = uiDocument?.getElementById("menu");
    const wasShown = !!menu && !menu.classList.contains("hidden");
    const from = openedFrom;
    hideMenu();
    closeModal();
    // The keyboard carries on from where the menu was opened, so Space opens it again.
    if (wasShown && from?.isConnected) from.focus();
  });
}

// The button or row a menu was opened from: Escape gives it the focus back.
let openedFrom = null;
// The same while one of the menu's entries acts: a dialog it opens gives the focus back there.
let actingFrom = null;
const FOCUSABLE = "button, a[href], input, select, textarea, [tabindex]";

function openerOf(event, menu) {
  const fits = (el) => isElement(el) && typeof el.closest === "function" && !menu.contains(el);
  const current = event?.currentTarget;
  if (fits(current) && current.matches(FOCUSABLE)) return current;
  const target = fits(event?.target) ? event.target.closest(FOCUSABLE) : null;
  if (target && fits(target)) return target;
  const active = menu.ownerDocument.activeElement;
  return fits(active) && active !== menu.ownerDocument.body ? active : null;
}

// Up and Down move between the enabled entries (round from the last to the first), Home and End
// go to the first and the last.
const keyed = new WeakSet();
function moveInMenu(event) {
  const menu = event.currentTarget;
  const entries = [...menu.querySelectorAll("button:not([disabled])")];
  if (!entries.length) return;
  const at = entries.indexOf(menu.ownerDocument.activeElement);
  let next;
  if (event.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % entries.length;
  else if (event.key === "ArrowUp") next = at < 0 ? entries.length - 1 : (at - 1 + entries.length) % entries.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = entries.length - 1;
  else return;
  event.preventDefault();
  entries[next].focus();
}

function menuEntry(item) {
  if (item === "-") return h("hr");
  if (item && typeof item === "object" && "heading" in item) return h("div.label", {}, item.heading);
  // One of a set of choices (`checked` given) says which is in effect, to the eye with a tick and
  // to a screen reader as a checked radio item.
  const choice = typeof item.checked === "boolean";
  return h(
    "button",
    {
      type: "button",
      role: choice ? "menuitemradio" : "menuitem",
      "aria-checked": choice ? String(item.checked) : null,
      disabled: item.disabled === true,
      onclick: () => {
        hideMenu();
        actingFrom = openedFrom;
        try {
          item.action();
        } finally {
          actingFrom = null;
        }
      },
    },
    item.checked === true ? h("span.tick", { "aria-hidden": "true" }, "✓ ") : null,
    item.label,
  );
}

export function showMenu(event, items) {
  // A "⋯" button's own click must not reach the document and close the menu again.
  if (event?.type === "click") event.stopPropagation();
  useDocument(documentOf(event));
  const menu = uiDocument.getElementById("menu");
  if (!menu) return;
  openedFrom = openerOf(event, menu);
  if (!keyed.has(menu)) {
    keyed.add(menu);
    menu.addEventListener("keydown", moveInMenu);
  }
  clear(menu);
  for (const item of items || []) if (item != null) menu.append(menuEntry(item));
  menu.classList.remove("hidden");
  holdTitle(isElement(event?.currentTarget) ? event.currentTarget : null);

  let x = 0;
  let y = 0;
  // A click made with Return or Space has no pointer (its detail is 0), whatever place the engine
  // gives it (WebKit: the button's middle, which opened the menu beside the button). Nor has a
  // context menu asked for with the Menu key or Shift+F10, which engines place at the focused
  // element's middle or lower edge.
  const keyedMenu = isKeyedMenu(event);
  const byKey = keyedMenu || (event?.type === "click" && event.detail === 0);
  if (event && !byKey && (event.clientX || event.clientY)) {
    x = event.clientX;
    y = event.clientY;
  } else {
    // From the keyboard: under the element the event was attached to; a keyed context menu,
    // under the row or button it is about, also when the list around it handles the event.
    const attached = isElement(event?.currentTarget) ? event.currentTarget : isElement(event?.target) ? event.target : null;
    const anchor = (keyedMenu && openedFrom) || attached;
    if (anchor) {
      const rect = anchor.getBoundingClientRect();
      x = rect.left;
      y = rect.bottom;
    }
  }
  const win = uiDocument.defaultView;
  const size = menu.getBoundingClientRect();
  x = Math.min(x, win.innerWidth - size.width - 8);
  y = Math.min(y, win.innerHeight - size.height - 8);
  menu.style.left = `${Math.max(4, x)}px`;
  menu.style.top = `${Math.max(4, y)}px`;
  menu.querySelector("button:not([disabled])")?.focus();
}

const layersWatched = new WeakSet();

export function openModal(title, body, buttons = [], options = {}) {
  const doc = uiDocument;
  const dialog = h(
    "div.modal",
    { role: "dialog", "aria-modal": "true", "aria-label": title },
    h("header.strip", {}, h("div.title", {}, title)),
    h("div.body", {}, body),
    h(
      "div.buttons",
      {},
      buttons.map((b) => h(b.primary ? "button.button.primary" : "button.button", { type: "button", onclick: (event) => b.action(event) }, b.label)),
    ),
  );
  if (options?.window && typeof hooks.openPanel === "function" && hooks.openPanel(options.window, title, dialog, doc)) return dialog;

  const layer = doc.getElementById("modal-layer");
  if (!layer) return dialog;
  settings.set(dialog, options ?? {});
  const kept = layerState(layer);
  // A dialog showing a secret once is never replaced: what comes meanwhile waits its turn.
  if (kept.held && layer.contains(kept.held)) {
    kept.queue.push(dialog);
    queuedIn.set(dialog, layer);
    return dialog;
  }
  showInLayer(layer, dialog);
  return dialog;
}

// Per modal layer: the dialog that must not be replaced, and the dialogs waiting behind it.
const layerStates = new WeakMap();
const settings = new WeakMap();
const queuedIn = new WeakMap();

function layerState(layer) {
  let kept = layerStates.get(layer);
  if (!kept) layerStates.set(layer, (kept = { held: null, queue: [] }));
  return kept;
}

// A dialog's own close step runs however it goes: a button, Escape, a click beside it, or being
// replaced.
function closed(dialog) {
  const onClose = dialog && settings.get(dialog)?.onClose;
  if (!onClose) return;
  settings.get(dialog).onClose = null;
  try {
    onClose();
  } catch (error) {
    reportFault(error);
  }
}

// Per modal layer: what had the focus before its first dialog, to have it back once the last closes.
const returnTo = new WeakMap();

function focusBefore(layer) {
  const doc = layer.ownerDocument;
  const active = doc.activeElement;
  const menu = doc.getElementById("menu");
  // A menu's entry goes with the menu: the dialog came from what the menu was opened from.
  const from = actingFrom ?? (active && menu?.contains(active) ? openedFrom : null);
  if (from) return from.ownerDocument === doc ? from : null;
  return active && active !== doc.body && !layer.contains(active) ? active : null;
}

// Only when nothing else has taken the focus meanwhile (an IM opened by the dialog's answer, say).
function giveFocusBack(layer) {
  const back = returnTo.get(layer);
  returnTo.delete(layer);
  const doc = layer.ownerDocument;
  const active = doc.activeElement;
  if (back?.isConnected && (!active || active === doc.body)) back.focus({ preventScroll: true });
}

function showInLayer(layer, dialog) {
  if (layer.classList.contains("hidden")) returnTo.set(layer, focusBefore(layer));
  const before = layer.querySelector(".modal");
  clear(layer);
  if (before && before !== dialog) closed(before);
  layer.append(dialog);
  layer.classList.remove("hidden");
  layerState(layer).held = settings.get(dialog)?.keep ? dialog : null;
  if (!layersWatched.has(layer)) {
    layersWatched.add(layer);
    // A click on the layer itself, beside the dialog, closes what it shows.
    layer.addEventListener("click", (event) => {
      if (event.target === layer) closeModal(layer.querySelector(".modal"));
    });
    // A window of another size centres the dialog afresh; it stays put again once used.
    layer.ownerDocument.defaultView?.addEventListener("resize", () => {
      const shown = layer.querySelector(":scope > .modal.pinned");
      if (!shown) return;
      shown.classList.remove("pinned");
      keepTopOnceUsed(shown);
    });
  }
  keepTopOnceUsed(dialog);
  dialog.querySelector("input, textarea, select, button")?.focus();
}

// A dialog opens centred, and stays centred while what it holds is filled in. Once the person
// uses it (the pointer on it, a press, a key), its top stays where it is: a list, a note or an
// error line that comes or goes then grows or shrinks it downward, and what is under the pointer
// stays there. Grown to the window's bottom, it scrolls inside.
const USES = ["pointerdown", "pointermove", "keydown", "wheel"];
export function keepTopOnceUsed(dialog) {
  const pin = () => {
    for (const type of USES) dialog.removeEventListener(type, pin, true);
    const layer = dialog.parentElement;
    const view = dialog.ownerDocument.defaultView;
    if (!layer || layer.id !== "modal-layer" || !view || dialog.classList.contains("pinned")) return;
    const top = dialog.getBoundingClientRect().top - layer.getBoundingClientRect().top - parseFloat(view.getComputedStyle(layer).paddingTop || "0");
    dialog.style.setProperty("--pinned-top", `${Math.max(0, top)}px`);
    dialog.classList.add("pinned");
  };
  for (const type of USES) dialog.addEventListener(type, pin, { capture: true, passive: true });
}

// The dialog's window key, or nothing in a conversation's own window: large dialogs opened there
// stay dialogs in that window.
export function ownWindow(key) {
  return call(hooks.inConversationWindow, uiDocument) ? undefined : key;
}

export function closeModal(dialog) {
  const given = isElement(dialog) ? dialog : null;
  const doc = given ? given.ownerDocument : uiDocument;
  if (!doc) return;
  // One still waiting its turn just leaves the queue; one already gone closes nothing else.
  if (given && queuedIn.has(given)) {
    const queue = layerState(queuedIn.get(given)).queue;
    queuedIn.delete(given);
    if (queue.includes(given)) queue.splice(queue.indexOf(given), 1);
    return;
  }
  if (given && !given.isConnected) return;
  const layer = doc.getElementById("modal-layer");
  if (layer && !layer.classList.contains("hidden") && (!given || layer.contains(given))) {
    const closing = layer.querySelector(".modal");
    layer.classList.add("hidden");
    clear(layer);
    const kept = layerState(layer);
    kept.held = null;
    closed(closing);
    const next = kept.queue.shift();
    if (next && !layer.querySelector(".modal")) {
      queuedIn.delete(next);
      showInLayer(layer, next);
    } else if (next) {
      kept.queue.unshift(next);
    }
    if (layer.classList.contains("hidden")) giveFocusBack(layer);
    checkArrivals();
    return;
  }
  // Closing a dialog's own window is the same action as closing the dialog.
  call(hooks.closePanel, doc);
  checkArrivals();
}

// A window going away takes the dialogs in its layer with it, showing and waiting alike. Each one's
// close step runs as for a dismissal, so a question still gets its answer (Cancel) and a request
// comes back in a window that stays.
export function dropDialogsIn(doc) {
  if (!doc) return;
  closing.add(doc);
  if (uiDocument === doc) uiDocument = typeof document === "undefined" ? null : document;
  const layer = doc.getElementById?.("modal-layer");
  if (!layer) return;
  const kept = layerState(layer);
  const gone = [layer.querySelector(".modal"), ...kept.queue];
  for (const dialog of kept.queue) queuedIn.delete(dialog);
  kept.queue = [];
  kept.held = null;
  layer.classList.add("hidden");
  clear(layer);
  for (const dialog of gone) closed(dialog);
  checkArrivals();
}

function openAddress(href) {
  globalThis.open?.(href, "_blank", "noopener");
}

// Opens a link from a message, a profile or the server: the program's own "kindrell://" links act
// inside the client; otherwise only http and https addresses, and only after the warning unless
// it is an https link to the server in use.
export function openLink(href, event) {
  let warning;
  try {
    const url = new URL(href);
    if (url.protocol === "kindrell:") {
      useDocument(documentOf(event));
      call(hooks.kindrellLink, url.href);
      return;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return;
    warning = linkWarning(href, new URL(serverOrigin()).host);
  } catch {
    return;
  }
  if (!warning) {
    openAddress(href);
    return;
  }
  useDocument(documentOf(event));
  let dialog;
  dialog = openModal(
    warning.title,
    [h("div.link-address", {}, warning.address), h("p", {}, warning.message)],
    [
      { label: "Cancel", action: () => closeModal(dialog) },
      {
        label: "Copy Link",
        action: () => {
          try {
            globalThis.navigator?.clipboard?.writeText(href)?.catch?.(() => {});
          } catch {
            // A clipboard that refuses is ignored.
          }
          closeModal(dialog);
        },
      },
      {
        label: "Open",
        primary: true,
        action: () => {
          closeModal(dialog);
          openAddress(href);
        },
      },
    ],
  );
}

// A one-field question: the typed text, untrimmed, or null for Cancel. Dismissed by Escape or a
// click beside it, the promise never settles.
export function ask(title, label, value = "", placeholder = "") {
  return new Promise((resolve) => {
    let dialog;
    const answer = (text) => {
      closeModal(dialog);
      resolve(text);
    };
    const input = h("input", { value, placeholder });
    input.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      event.preventDefault();
      answer(input.value);
    });
    dialog = openModal(title, h("label", {}, label, input), [
      { label: "Cancel", action: () => answer(null) },
      { label: "OK", primary: true, action: () => answer(input.value) },
    ]);
    input.select();
  });
}

// A yes-or-no question in the window in use (the one whose menu or button asked it): resolves
// true for the named action, false for Cancel or a dismissal. Never the page's own confirm, which
// shows on the buddy list's window and stops every window until answered.
export function confirmHere(title, text, action, doc = uiDocument) {
  return new Promise((resolve) => {
    let answered = false;
    let dialog;
    const answer = (yes) => {
      answered = true;
      closeModal(dialog);
      resolve(yes);
    };
    useDocument(doc);
    dialog = openModal(title, h("p", {}, text), [
      { label: "Cancel", action: () => answer(false) },
      { label: action, primary: true, action: () => answer(true) },
    ], { onClose: () => answered || resolve(false) });
  });
}

// What arrives on its own (an offer, a notice, a request) shows in the window in use, or on the
// buddy list's page when that window is gone or hidden, and waits while a dialog shows there: it
// never takes the place of one someone is typing in.
const arrivals = [];
let arrivalCheck = null;

const windowOpen = (doc) => {
  try {
    const win = doc?.defaultView;
    return !!win && !win.closed && doc.visibilityState !== "hidden";
  } catch {
    return false;
  }
};

export function arrivalDocument() {
  const main = typeof document === "undefined" ? null : document;
  return uiDocument && uiDocument !== main && windowOpen(uiDocument) ? uiDocument : main;
}

export function dialogShowing(doc) {
  if (!doc) return false;
  const layer = doc.getElementById("modal-layer");
  if (layer && !layer.classList.contains("hidden") && layer.querySelector(".modal")) return true;
  // A dialog in a window of its own is that window's whole content.
  return !!doc.body?.querySelector(":scope > .modal.panel");
}

// Inside the desktop program the buddy list may be hidden to the tray: what arrives there then
// brings it forward, so that it isn't left waiting unseen (a challenge would run out).
function bringForward(doc) {
  const bridge = globalThis[names.global];
  if (!bridge || typeof document === "undefined" || doc !== document || doc.visibilityState !== "hidden") return;
  Promise.resolve()
    .then(() => bridge.invoke("conversation_window", { label: "main", action: "focus" }))
    .catch(() => {});
}

// `show` opens its dialog (in `uiDocument`, which is set to the window it goes to) once there is
// room; it may return false when it has nothing to show any more.
export function whenFree(show) {
  arrivals.push(show);
  checkArrivals();
}

function checkArrivals() {
  if (!arrivals.length || arrivalCheck) return;
  arrivalCheck = setTimeout(() => {
    arrivalCheck = null;
    const doc = arrivalDocument();
    if (!doc?.getElementById("modal-layer") || dialogShowing(doc)) return;
    const show = arrivals.shift();
    useDocument(doc);
    try {
      if (show() !== false) bringForward(doc);
    } catch (error) {
      reportFault(error);
    }
    checkArrivals();
  }, 0);
}

function addBuddy() {
  if (typeof hooks.addBuddy === "function") {
    hooks.addBuddy();
    return;
  }
  ask("Add a Buddy", "Screen name or #").then((answer) => {
    const name = answer?.trim();
    if (name) connection.send({ addBuddy: { name } });
  });
}

function toolbarEntries() {
  const entries = [];
  // An entry is a toolbar entry or a function giving a list of them.
  const givers = (hooks.toolbar || []).map((entry) => (typeof entry === "function" ? entry : () => [entry]));
  for (const list of runHooks(givers)) {
    for (const item of list || []) {
      if (item && (typeof item.when !== "function" || runHooks([item.when])[0])) entries.push(item);
    }
  }
  return entries;
}

export function renderToolbar() {
  const bar = typeof document === "undefined" ? null : document.getElementById("toolbar");
  if (!bar) return;
  clear(bar);
  const button = ({ icon, label, action }) =>
    h("button", { type: "button", title: label, "aria-label": label, onclick: () => action() }, icon);
  bar.append(button({ icon: "➕", label: "Add Buddy", action: addBuddy }));
  for (const entry of toolbarEntries()) bar.append(button(entry));
  bar.append(h("span.spacer"));
  const secure = connection.encrypted;
  bar.append(h("span", { title: secure ? "Encrypted connection" : "Unencrypted connection" }, secure ? "🔒" : "🔓"));
  bar.append(button({ icon: "⏻", label: "Sign Off", action: () => connection.signOff() }));
  runHooks(hooks.toolbarRendered);
}

// Redraws the core's parts after each welcome; parts that are not loaded are skipped.
export function renderAll() {
  call(app.renderMe);
  renderToolbar();
  call(app.renderBuddyList);
  call(app.renderStats);
  call(app.renderTabs);
}

// Loading the core: the main page's closing rules, and every message link through the warning.
if (uiDocument) watchDocument(uiDocument);
links.open = openLink;
