// The buddy list: feature sections on top, the groups with the buddies who are on, Offline, and
// feature sections at the bottom. Always drawn whole from the state; rows keep nothing of their own.
import { h, append, inNextFrame } from "./dom";
import { state, hooks, connection, touch, runHooks, reportFault } from "./app-state";
// Namespaces for the parts other work provides, so that one landing before another never stops
// this module from loading.
import * as menus from "./app-menus";
import * as conversations from "./app-conversations";
import * as activities from "./activity";
import { renderBanners, showBanner, activityShown } from "./app-identity";
import { firstGrapheme } from "./identity-logic";
import { serverURL } from "./connection";
import { mediaPathOf } from "./scene-logic";
import { showChecked } from "./picture-check";
import {
  OFFLINE_KEY,
  DEFAULT_GROUP,
  arrangeBuddies,
  groupPlan,
  placeBuddy,
  insertionPoint,
  orderRows,
  parseFolded,
  sectionTitle,
  buddyNote,
  buddyTooltip,
  buddyMark,
  webAddress,
} from "./buddylist-logic";

const activityAction = (record) => activities.activityAction?.(record) ?? "Open";
const showMenu = (...args) => menus.showMenu?.(...args);
const ask = (...args) => menus.ask?.(...args) ?? Promise.resolve(null);
const openLink = (...args) => menus.openLink?.(...args);
const openIM = (...args) => conversations.openIM?.(...args);
const personItems = (...args) => conversations.personItems?.(...args) ?? [];

const hasDocument = typeof document !== "undefined";
const lower = (name) => String(name ?? "").toLowerCase();
const STATUSES = new Set(["online", "away", "idle", "offline"]);


const folded = (() => {
  try {
    return parseFolded(localStorage.getItem("kindrell.collapsed"));
  } catch {
    return new Set();
  }
})();

function toggleFolded(key) {
  // A section opened shows all its rows: the ones still to come are made first.
  if (drawn?.coming) finishRows(drawn);
  if (folded.has(key)) folded.delete(key);
  else folded.add(key);
  try {
    localStorage.setItem("kindrell.collapsed", JSON.stringify([...folded]));
  } catch {
    // a storage that fails only forgets the fold at the next visit
  }
  // Only the section changes: its rows stay as drawn, and the keyboard stays on its header.
  const drawnSection = drawn?.sections.get(key);
  if (drawnSection?.el.isConnected) {
    foldSection(drawnSection, key);
    // A folded section drawn again makes none of its new rows: they are made as it opens.
    if (!folded.has(key)) finishSection(drawnSection);
  } else renderBuddyList();
}

export function isHost(name) {
  const host = state.host?.name;
  return Boolean(name) && Boolean(host) && lower(host) === lower(name);
}

export function nameTags(presence, long = false) {
  const tags = [];
  const on = presence.status !== "offline";
  if (isHost(presence.name)) {
    tags.push(h("span.host-mark", { title: "Kindrell's own account: the operators read and answer it" }, " ✓"));
  }
  if (presence.newMember && on) {
    tags.push(h("span.new-badge", { title: "New to Kindrell: say hi!" }, long ? "🌱 new here" : "🌱 new"));
  }
  if (presence.classic && on) {
    const client = String(presence.classic);
    tags.push(
      h(
        "span.classic-badge",
        {
          title: `On ${client}, a classic client: pictures, formatting, buzzes and the like reach them the way an old client shows them`,
        },
        long ? `💾 on ${client}` : `💾 ${client}`,
      ),
    );
  }
  return tags;
}

// Pictures that people and the server name are only ever loaded from the server's "/media/":
// a picture elsewhere would tell that address who looks at it.
function iconAddress(icon) {
  const page = typeof location !== "undefined" ? location.href : "http://localhost/";
  return mediaPathOf(icon, page, (path) => serverURL(path));
}

// An emoji is one grapheme, whatever length of text claims to be one. Finding it is slow in some
// engines and thousands of rows share a few emoji: the answers are kept.
const graphemes = new Map();
function avatarText(emoji) {
  let text = graphemes.get(emoji);
  if (text === undefined) {
    if (graphemes.size >= 256) graphemes.clear();
    text = firstGrapheme(emoji);
    graphemes.set(emoji, text);
  }
  return text;
}

export function avatarEl(emoji, icon) {
  const fallback = () => document.createTextNode(avatarText(emoji) || "🙂");
  const address = icon ? iconAddress(icon) : null;
  if (!address) return fallback();
  const img = h("img.avatar-icon", { alt: avatarText(emoji) });
  img.addEventListener("error", () => img.replaceWith(fallback()), { once: true });
  return showChecked(img, address, () => img.replaceWith(fallback()), { lazy: true });
}

function openBuddy(name) {
  openIM(name, true);
}

function openActivity(activity, event) {
  if (activity.app && hooks.openApp) hooks.openApp(activity.app, activity.url);
  else openLink(activity.url, event);
}

// Its clicks are handled on the list (see `listen`), so rows carry no listeners of their own.
function joinButton(activity) {
  return h("button.link.join", { type: "button", title: activity.url }, `${activityAction(activity)} ▸`);
}

async function removeBuddy(name) {
  let reply;
  try {
    reply = await connection.request({ removeBuddy: { name } });
  } catch {
    return; // never reached the server: nothing changed
  }
  // A refusal keeps the buddy: the server still has them on your list.
  if (reply.name === "error") {
    showBanner(reply.body.message || `Couldn't remove ${name}.`);
    return;
  }
  state.buddies.delete(lower(name));
  renderBuddyList();
}

function buddyMenu(presence) {
  const items = [{ label: "Send Instant Message", action: () => openBuddy(presence.name) }];
  for (const list of runHooks(hooks.buddyMenu, presence)) items.push(...(list ?? []));
  items.push("-");
  const convo = state.conversations.get(`im:${lower(presence.name)}`);
  items.push(...personItems(presence.name, convo, "your conversation"));
  items.push({ label: "Remove Buddy", action: () => removeBuddy(presence.name) });
  return items;
}

// Rows and headers are cloned from these, and their events handled once on the list.
let rowTemplate = null;
let headerTemplate = null;
const rowPresence = new WeakMap(); // row element -> presence
const headerSection = new WeakMap(); // header element -> {key, menu}

function templates() {
  // Icon, name, note and mark are the row's own children, placed by a grid: no wrapper per row.
  rowTemplate = h("div.buddy", { tabindex: "0", role: "button", "data-row": "" }, h("span.icon"), h("div.name"));
  headerTemplate = h("div.group-header", { role: "button", tabindex: "0" }, h("span.chevron", {}, "▾"));
}

// What a row shows, as one text, but for its note's text, which the row itself holds: a row
// whose look is unchanged is kept as it is drawn, and only its note's text is set when that
// changed (an idle time, say).
function rowLook(presence, now) {
  const note = buddyNote(presence, activityShown, now);
  const joinable = Boolean(note?.join && webAddress(presence.activity?.url));
  const tooltip = buddyTooltip(presence, activityShown);
  const S = "\u0001";
  return {
    note,
    joinable,
    tooltip,
    // Joined by hand: Array.prototype.join is slow for this in some engines.
    key:
      presence.name + S + presence.status + S + presence.pending + S + presence.avatar + S + presence.icon + S +
      presence.warning + S + presence.newMember + S + presence.classic + S + isHost(presence.name) + S + tooltip + S +
      (note ? "n" : "") + S + (joinable ? note.text + S + presence.activity.url + S + activityAction(presence.activity) : ""),
  };
}

// The row's note element: after the icon and the name, when it has one.
function noteOf(row) {
  const el = row.children[2];
  return el?.className === "note" ? el : null;
}

// Brings a drawn row (`entry`: {el, look}) to this look: its note's text set in place when only
// that differs, else the row made anew.
function updateRow(entry, presence, look) {
  if (entry.look === look.key) {
    const noteEl = look.note && !look.joinable ? noteOf(entry.el) : null;
    if (noteEl && noteEl.textContent !== look.note.text) noteEl.textContent = look.note.text;
    return;
  }
  const el = buddyRow(presence, look);
  entry.el.replaceWith(el);
  entry.el = el;
  entry.look = look.key;
}

function buddyRow(presence, look) {
  const offline = presence.status === "offline";
  const row = rowTemplate.cloneNode(true);
  if (STATUSES.has(presence.status)) row.classList.add(presence.status);
  if (look.tooltip) row.title = look.tooltip;
  const [icon, name] = row.children;

  icon.append(presence.pending ? "⏳" : offline ? "💤" : avatarEl(presence.avatar, presence.icon));
  name.append(String(presence.name));
  if (!offline) {
    if (presence.warning) {
      name.append(h("span.warning", { title: `Warning level: ${presence.warning}%` }, ` (${presence.warning}%)`));
    }
    append(name, nameTags(presence));
  }
  // Made by hand rather than with `h`: thousands of rows are made at a sign-on.
  if (look.note) {
    const noteEl = document.createElement("div");
    noteEl.className = "note";
    noteEl.textContent = look.note.text;
    if (look.joinable) noteEl.append(" ", joinButton(presence.activity));
    row.append(noteEl);
  }
  const mark = buddyMark(presence);
  if (mark) {
    const markEl = document.createElement("span");
    if (mark === "away") {
      markEl.title = "Away";
      markEl.textContent = "📝";
    } else {
      markEl.className = "busy";
      markEl.title = "Busy";
      markEl.textContent = "⛔";
    }
    row.append(markEl);
  }
  rowPresence.set(row, presence);
  return row;
}

// The list's own rows and headers, found from an event; other modules' elements are left alone.
function ownRow(event) {
  const row = event.target.closest?.(".buddy");
  return row && rowPresence.has(row) ? row : null;
}
function ownHeader(event) {
  const header = event.target.closest?.(".group-header");
  return header && headerSection.has(header) ? header : null;
}
function joinIn(row, event) {
  const button = event.target.closest?.(".join");
  return button && row.contains(button) ? button : null;
}

// Up and Down go from row to row (and group headers) of every section, as they are shown.
function moveAlong(list, event) {
  const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
  if (!step || event.altKey || event.ctrlKey || event.metaKey) return false;
  const stops = [...list.querySelectorAll(".buddy[tabindex], .group-header[tabindex]")].filter((el) => el.getClientRects().length);
  const at = stops.indexOf(event.target);
  if (at < 0) return false;
  event.preventDefault();
  stops[Math.max(0, Math.min(stops.length - 1, at + step))].focus();
  return true;
}

function listen(list) {
  list.addEventListener("click", (event) => {
    const header = ownHeader(event);
    if (header) {
      toggleFolded(headerSection.get(header).key);
      return;
    }
    const row = ownRow(event);
    if (!row) return;
    // A join button opens the activity; the click never reaches the row.
    if (joinIn(row, event)) openActivity(rowPresence.get(row).activity, event);
    else if (touch) openBuddy(rowPresence.get(row).name);
  });
  // The second press of a double click would start a word selection. The rows cannot be
  // selected, so WebKit searches the whole list for a place to put it before it goes on to the
  // release, and the IM waits on that search. The first press has already focused the row.
  list.addEventListener("mousedown", (event) => {
    if (event.detail < 2 || event.button !== 0) return;
    const row = ownRow(event);
    if (!row || joinIn(row, event)) return;
    event.preventDefault();
    if (document.activeElement !== row) row.focus({ preventScroll: true });
  });
  list.addEventListener("dblclick", (event) => {
    const row = ownRow(event);
    if (row && !joinIn(row, event)) openBuddy(rowPresence.get(row).name);
  });
  list.addEventListener("keydown", (event) => {
    // The keyboard walks every row: the ones still to come are made first.
    if (drawn?.list === list) finishRows(drawn);
    if (moveAlong(list, event)) return;
    const header = ownHeader(event);
    if (header && event.target === header && (event.key === "Enter" || event.key === " ")) {
      event.preventDefault();
      toggleFolded(headerSection.get(header).key);
      return;
    }
    const row = ownRow(event);
    if (row && event.target === row && event.key === "Enter") {
      // The key opens the IM; it must not also land in the message box that now has the focus.
      event.preventDefault();
      openBuddy(rowPresence.get(row).name);
    }
  });
  list.addEventListener("contextmenu", (event) => {
    const header = ownHeader(event);
    if (header) {
      const { menu } = headerSection.get(header);
      if (menu) {
        event.preventDefault();
        showMenu(event, menu);
      }
      return;
    }
    const row = ownRow(event);
    if (row) {
      event.preventDefault();
      showMenu(event, buddyMenu(rowPresence.get(row)));
    }
  });
}

function renameOtherGroup(name) {
  ask("Rename Group", "Group name", name).then((answer) => {
    const to = answer?.trim();
    if (!to) return;
    runHooks(hooks.groupRenamed, name, to);
  });
}

// ---- Drawing -----------------------------------------------------------------------------------
// A redraw changes only what differs from what is drawn: rows whose look is unchanged, sections
// and their order are kept, so the keyboard focus stays where it was. Presence changes go further:
// the rows of the buddies who changed move or change in place, and only the titles they touch are
// written, without arranging the whole list again.

// What is drawn: the list element; each section by key ({el, header, title (text node), order:
// row ids in order, sortKeys: their lower-cased names or null until needed, entries: the rows in
// that order, built: how many of them, from the first, are made and shown in it, total: the
// part of the total that other networks give}); each buddy's rows (lower-cased name -> [{el,
// look, presence, section}], `el` null for a row not made yet); the server's groups as drawn
// (`plan`); and the other modules' contributions last asked for (a presence change does not
// change them). A section's children are its header and then exactly its made rows, in order.
let drawn = null;

function emptyDrawing(list) {
  return { list, sections: new Map(), rows: new Map(), parts: null, plan: null, shown: 0, coming: null };
}

// Lists of elements from hooks, as nodes (texts and nested lists allowed, as `append` takes them).
function nodesOf(parts) {
  const fragment = document.createDocumentFragment();
  append(fragment, parts);
  return [...fragment.childNodes];
}

function contributions() {
  return {
    top: nodesOf(runHooks(hooks.buddyListTop)),
    merged: runHooks(hooks.buddyListMerged).flatMap((entries) => entries ?? []),
    bottom: nodesOf(runHooks(hooks.buddyListBottom)),
  };
}

// Makes `parent`'s children after `after` (or all of them, for null) exactly `wanted`, moving as
// few nodes as it can: a focused node that stays in place keeps the focus.
function placeChildren(parent, after, wanted) {
  const keep = new Set(wanted);
  for (let node = after ? after.nextSibling : parent.firstChild; node; ) {
    const next = node.nextSibling;
    if (!keep.has(node)) node.remove();
    node = next;
  }
  let cursor = after ? after.nextSibling : parent.firstChild;
  for (const node of wanted) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
}

function foldSection(section, key) {
  const collapsed = folded.has(key);
  section.el.classList.toggle("collapsed", collapsed);
  section.header.setAttribute("aria-expanded", collapsed ? "false" : "true");
}

function setTitle(section, title) {
  if (section.title.data !== title) section.title.data = title;
}

// `budget.rows`: how many more rows to make and show now, in the list's order (Infinity: all of
// them); a row already shown in the section stays, and the rows above it are made too. Rows below
// those wait for their turn, with their element when they have one (another network's row).
function drawSection(key, title, rows, menu, rowFor, budget) {
  let section = drawn.sections.get(key);
  if (!section) {
    const header = headerTemplate.cloneNode(true);
    const titleNode = document.createTextNode(title);
    header.append(titleNode);
    section = { el: h("div.group", { dataset: { group: key } }, header), header, title: titleNode, order: [] };
  }
  setTitle(section, title);
  foldSection(section, key);
  headerSection.set(section.header, { key, menu });

  // Ids: a buddy's lower-cased name (with a count when a merged group lists them twice), or
  // another network's row element.
  const seen = new Map();
  const wanted = rows.map((row) => {
    if (!row.presence) return { id: row.el, name: row.name, row };
    const count = (seen.get(row.key) ?? 0) + 1;
    seen.set(row.key, count);
    return { id: count > 1 ? `${row.key}\u0000${count}` : row.key, name: row.name, row };
  });
  const ordered = orderRows(section.order, wanted);
  section.order = ordered.map((entry) => entry.id);
  section.names = ordered.map((entry) => entry.name);
  section.sortKeys = null;
  const entries = ordered.map(({ row }) => (row.presence ? rowFor(row.presence, row.key, key) : { el: row.el }));
  const collapsed = folded.has(key);
  let built = Math.min(entries.length, collapsed ? 0 : Math.max(0, budget.rows));
  for (let i = built; i < entries.length; i++) {
    const entry = entries[i];
    if (entry.el && (entry.el.parentNode === section.el || entry.was === section.el)) built = i + 1;
  }
  for (const entry of entries) if (entry.was !== undefined) entry.was = undefined;
  for (let i = 0; i < built; i++) if (!entries[i].el) makeRow(entries[i], budget.now);
  budget.rows -= 1 + (collapsed ? 0 : built);
  section.entries = entries;
  section.built = built;
  placeChildren(section.el, section.header, entries.slice(0, built).map((entry) => entry.el));
  return section;
}

// The element under the keyboard, as what it shows: a buddy's row in a section, or a header.
function focusOf(list) {
  const active = document.activeElement;
  if (!active || active === list || !list.contains(active)) return null;
  const row = active.closest(".buddy");
  const group = active.closest(".group")?.dataset.group;
  if (row && rowPresence.has(row)) return { el: active, name: lower(rowPresence.get(row).name), group };
  if (headerSection.has(active)) return { el: active, header: headerSection.get(active).key };
  return { el: active };
}

function refocus(focus) {
  if (!focus || (document.activeElement === focus.el && focus.el.isConnected)) return;
  let target = null;
  if (focus.header !== undefined) target = drawn.sections.get(focus.header)?.header;
  else if (focus.name !== undefined) {
    // Their row in the same section, else wherever they are now (gone offline, say).
    const rows = (drawn.rows.get(focus.name) ?? []).filter((entry) => entry.el?.isConnected);
    target = (rows.find((entry) => entry.section === focus.group) ?? rows[0])?.el ?? null;
  } else if (focus.el.isConnected) target = focus.el;
  target?.focus({ preventScroll: true });
}

// `full`: ask every module for its part again and check every row's look (its idle time, say);
// otherwise only buddies whose presence is a new record are looked at again.
function redraw(full) {
  cancelScheduled();
  const list = hasDocument ? document.getElementById("buddylist") : null;
  if (!list) return;
  if (!rowTemplate) {
    templates();
    listen(list);
  }
  if (drawn?.list !== list) drawn = emptyDrawing(list);
  if (full || !drawn.parts) drawn.parts = contributions();
  const { top, merged, bottom } = drawn.parts;
  const focus = focusOf(list);
  const now = Date.now();

  // Each buddy's rows are taken from what is drawn when their look is unchanged, else drawn anew
  // (or left to be made when their turn comes, see `drawSection`).
  const previous = drawn.rows;
  const rows = new Map();
  const rowFor = (presence, key, section) => {
    let used = rows.get(key);
    if (!used) rows.set(key, (used = []));
    let entry = previous.get(key)?.[used.length];
    if (!entry) entry = { el: null, look: null, presence, was: undefined };
    else if (!entry.el) entry.presence = presence;
    else if (full || entry.presence !== presence) {
      const look = rowLook(presence, now);
      // A row made anew takes the place of the one shown: `was` keeps it among the rows made,
      // though its element is not in the section yet.
      if (entry.look !== look.key) entry = { el: buddyRow(presence, look), look: look.key, presence, was: entry.el.parentNode };
      else {
        updateRow(entry, presence, look);
        entry.presence = presence;
        rowPresence.set(entry.el, presence);
      }
    }
    entry.section = section;
    used.push(entry);
    return entry;
  };

  const groups = state.groups ?? [];
  const { groups: working, offline } = arrangeBuddies({
    buddies: state.buddies,
    groups,
    merged,
    groupMenu: hooks.groupMenu ?? null,
  });
  drawn.plan = groupPlan(groups);
  // Nothing much drawn yet (a sign-on draws its empty groups first): a long list comes in now.
  // Other networks' rows count too: a list of only those was otherwise drawn as new each time,
  // its lower rows hidden and shown again a few a frame at every change.
  // Then, and while rows are still to come, only the first screenful of rows is made now.
  const lazy = drawn.shown < FIRST_SHOWN || drawn.coming !== null;
  const budget = { rows: lazy ? firstRows() : Infinity, now };
  const sections = new Map();
  for (const group of working) {
    if (!group.own && group.total === 0) continue;
    const own = group.own
      ? (group.menu ?? [])
      : [{ label: "Rename Group…", action: () => renameOtherGroup(group.name) }];
    const others = merged.flatMap((entry) => entry.menu?.(group.name) ?? []);
    const items = [...own, ...(own.length && others.length ? ["-"] : []), ...others];
    const title = sectionTitle(group.name, group.rows.length, group.total);
    const shownBefore = budget.rows > 0;
    const section = drawSection(group.name, title, group.rows, items.length ? items : null, rowFor, budget);
    waitTurn(section, lazy && !shownBefore);
    section.mergedTotal = 0;
    for (const entry of merged) {
      for (const other of entry.groups ?? []) if (lower(other.name) === lower(group.name)) section.mergedTotal += other.total ?? 0;
    }
    sections.set(group.name, section);
  }
  if (offline.length) {
    const shownBefore = budget.rows > 0;
    const section = drawSection(OFFLINE_KEY, `Offline (${offline.length})`, offline, null, rowFor, budget);
    waitTurn(section, lazy && !shownBefore);
    sections.set(OFFLINE_KEY, section);
  }
  drawn.sections = sections;
  drawn.rows = rows;
  drawn.shown = 0;
  for (const section of sections.values()) drawn.shown += section.order.length;
  placeChildren(list, null, [...top, ...[...sections.values()].map((section) => section.el), ...bottom]);
  refocus(focus);
  renderBanners();
  if (lazy) rowsLater(drawn);
}

// A list drawn whole for the first time (a sign-on) makes and shows its first screenful in the
// first frame; the rows below any window's height are made and shown after it, about a hundred a
// frame, in order. Made at once, thousands of rows would cost their making and their styles in
// the frame the list first appears in. Sections below the first screenful wait, hidden, for their
// turn. Whatever needs every row (the keyboard) makes the rest at once (`finishRows`).
// The first screenful: rows are 25 pixels high or more, headers 20. A list with fewer rows than
// FIRST_SHOWN drawn is taken as one drawn for the first time.
const firstRows = () => Math.max(20, Math.ceil((globalThis.innerHeight || 800) / 20) + 4);
const FIRST_SHOWN = 80;
const ROWS_A_FRAME = 100;
const LATER = "not-yet";

function makeRow(entry, now) {
  const look = rowLook(entry.presence, now);
  entry.el = buddyRow(entry.presence, look);
  entry.look = look.key;
}

function waitTurn(section, later) {
  if (section.el.classList.contains(LATER) !== (later && section.built === 0)) section.el.classList.toggle(LATER);
}

// Makes and shows up to `count` rows (or sections) still to come, in the list's order. True
// while some are left.
function makeRows(drawing, count) {
  const now = Date.now();
  for (const section of drawing.sections.values()) {
    if (count <= 0) return true;
    if (section.el.classList.contains(LATER)) {
      section.el.classList.remove(LATER);
      count--;
    }
    const { entries, built } = section;
    const end = Math.min(entries.length, built + count);
    if (end > built) {
      const els = [];
      for (let i = built; i < end; i++) {
        if (!entries[i].el) makeRow(entries[i], now);
        els.push(entries[i].el);
      }
      section.el.append(...els);
      section.built = end;
      count -= end - built;
    }
    if (section.built < entries.length) return true;
  }
  return false;
}

function rowsLater(drawing) {
  if (drawing.coming) return;
  const coming = (drawing.coming = {});
  const next = () => {
    if (drawing.coming !== coming || drawn !== drawing) return;
    if (makeRows(drawing, ROWS_A_FRAME)) inNextFrame(next, 100);
    else drawing.coming = null;
  };
  inNextFrame(next, 100);
}

function finishSection(section) {
  const { entries, built } = section;
  if (built >= entries.length) return;
  const now = Date.now();
  const els = [];
  for (let i = built; i < entries.length; i++) {
    if (!entries[i].el) makeRow(entries[i], now);
    els.push(entries[i].el);
  }
  section.el.append(...els);
  section.built = entries.length;
}

function finishRows(drawing) {
  if (!drawing.coming) return;
  drawing.coming = null;
  makeRows(drawing, Infinity);
}

// A section's title after some of its rows changed: its rows, and its total from the server's
// groups (the first one also counting loose buddies), or everyone in the default group.
function retitle(key, section, loose) {
  if (key === OFFLINE_KEY) {
    setTitle(section, `Offline (${section.order.length})`);
    return;
  }
  const plan = drawn.plan;
  let total = section.mergedTotal ?? 0;
  if (!plan.valid.length) total += state.buddies.size;
  else {
    for (const { group, members } of plan.valid) if (lower(group.name) === lower(key)) total += members.length;
    if (key === plan.first) total += loose();
  }
  setTitle(section, sectionTitle(key, section.order.length, total));
}

// Draws the changes of these buddies (lower-cased names) into what is drawn. False when the list
// must be arranged again instead: nothing drawn yet, or a section to add or take away. `force`
// looks at their rows again even when their presence is the same record (time has passed).
function patchBuddies(keys, force = false) {
  const list = drawn?.list;
  if (!list?.isConnected || !drawn.plan || list !== document.getElementById("buddylist")) return false;
  const plan = drawn.plan;
  const changes = [];
  for (const key of keys) {
    const presence = state.buddies.get(key) ?? null;
    const want = presence ? placeBuddy(plan, key, presence) : [];
    if (want.some((section) => !drawn.sections.has(section)) || new Set(want).size !== want.length) return false;
    const rows = drawn.rows.get(key) ?? [];
    if (rows.some((entry) => !drawn.sections.has(entry.section))) return false;
    changes.push({ key, presence, want, rows });
  }
  // The Offline section goes when its last row leaves: that is arranging again.
  const offline = drawn.sections.get(OFFLINE_KEY);
  if (offline) {
    let left = offline.order.length;
    for (const { want, rows } of changes) {
      const was = rows.some((entry) => entry.section === OFFLINE_KEY);
      if (was !== want.includes(OFFLINE_KEY)) left += was ? -1 : 1;
    }
    if (left <= 0) return false;
  }
  const focus = focusOf(list);
  const now = Date.now();
  const touched = new Set();
  for (const { key, presence, want, rows } of changes) {
    const kept = [];
    for (const entry of rows) {
      const section = drawn.sections.get(entry.section);
      if (!want.includes(entry.section)) {
        const at = section.order.indexOf(key);
        if (at >= 0) {
          section.order.splice(at, 1);
          section.names.splice(at, 1);
          section.sortKeys?.splice(at, 1);
          section.entries.splice(at, 1);
          if (at < section.built) section.built--;
        }
        entry.el?.remove();
        touched.add(entry.section);
        continue;
      }
      // A row not made yet is made with the presence it has when its turn comes.
      if (entry.el && (entry.presence !== presence || force)) {
        updateRow(entry, presence, rowLook(presence, now));
        rowPresence.set(entry.el, presence);
      }
      entry.presence = presence;
      kept.push(entry);
    }
    for (const sectionKey of want) {
      if (kept.some((entry) => entry.section === sectionKey)) continue;
      const section = drawn.sections.get(sectionKey);
      section.sortKeys ??= section.names.map(lower);
      const at = insertionPoint(section.sortKeys, key);
      const entry = { el: null, look: null, presence, section: sectionKey };
      // The section's children are its header, then its made rows in order; a row below those
      // is made when its turn comes.
      if (at <= section.built) {
        makeRow(entry, now);
        section.el.insertBefore(entry.el, section.el.children[at + 1] ?? null);
        section.built++;
      }
      section.order.splice(at, 0, key);
      section.names.splice(at, 0, presence.name);
      section.sortKeys.splice(at, 0, key);
      section.entries.splice(at, 0, entry);
      kept.push(entry);
      touched.add(sectionKey);
    }
    if (kept.length) drawn.rows.set(key, kept);
    else drawn.rows.delete(key);
    if (!plan.grouped.has(key) && plan.first !== null) touched.add(plan.first);
    if (!plan.valid.length) touched.add(DEFAULT_GROUP);
  }
  let looseCount = null;
  const loose = () => {
    if (looseCount === null) {
      looseCount = 0;
      for (const [key, presence] of state.buddies) {
        if (presence.status !== "offline" && !plan.grouped.has(key)) looseCount++;
      }
    }
    return looseCount;
  };
  for (const key of touched) {
    const section = drawn.sections.get(key);
    if (section) retitle(key, section, loose);
  }
  refocus(focus);
  renderBanners();
  return true;
}

// Redraws `#buddylist` from the state, asking every module for its part.
export function renderBuddyList() {
  redraw(true);
}

// Changes that arrive within one frame are drawn together, in the next frame (or soon, when the
// window is hidden and draws no frames). `name`: only that buddy changed (a presence); without
// it, anything in the state may have, and the list is drawn whole. A presence after the list has
// been still for STILL_MS is drawn at once.
let scheduled = null;
const STILL_MS = 100;
let lastDrawn = -Infinity;

function cancelScheduled() {
  if (!scheduled) return;
  if (scheduled.frame != null) cancelAnimationFrame(scheduled.frame);
  clearTimeout(scheduled.timer);
  scheduled = null;
}

// After a welcome the server sends the buddies and then their groups. Drawn in between, thousands
// of rows would be made and laid out in one section, then moved into their groups: until the
// groups come (or a while has passed, for a server that sends none) the list waits for them.
const GROUPS_WAIT_MS = 500;
let awaitingGroups = false;

function runScheduled() {
  const { keys } = scheduled ?? {};
  cancelScheduled();
  lastDrawn = performance.now();
  const signingOn = awaitingGroups || waiting.length > 0;
  awaitingGroups = false;
  if (!keys) redraw(true);
  else if (!patchBuddies(keys)) redraw(false);
  if (signingOn) afterFrame(flushWaiting);
}

// Work that follows a sign-on but would hold up the list it brings (the first sound makes the
// audio output) waits until that list is drawn, or a few seconds at most.
const waiting = [];
let waitingCap = null;

function afterFrame(then) {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(then, 0));
  else setTimeout(then, 0);
}

function flushWaiting() {
  clearTimeout(waitingCap);
  waitingCap = null;
  for (const then of waiting.splice(0)) {
    try {
      then();
    } catch (error) {
      reportFault(error);
    }
  }
}

// Runs `then` once the buddy list that follows a welcome is drawn (at once after the next frame
// when none is on its way).
export function whenDrawn(then) {
  waiting.push(then);
  if (!awaitingGroups && !scheduled) {
    afterFrame(flushWaiting);
    return;
  }
  waitingCap ??= setTimeout(flushWaiting, 3000);
}

// The next frame draws what is scheduled (or soon, should the window draw no frames).
function armFrame() {
  scheduled.frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(runScheduled) : null;
  clearTimeout(scheduled.timer);
  scheduled.timer = setTimeout(runScheduled, 100);
}

export function scheduleBuddyList(name) {
  if (!scheduled) {
    scheduled = { keys: new Set(), frame: null, timer: null };
    if (awaitingGroups) scheduled.timer = setTimeout(runScheduled, GROUPS_WAIT_MS);
    else if (name !== undefined && performance.now() - lastDrawn > STILL_MS) {
      // The list has been still: one buddy's change is drawn once this task ends, without
      // waiting for a frame to be asked for, which after an idle spell comes late.
      const now = scheduled;
      queueMicrotask(() => {
        if (scheduled === now) runScheduled();
      });
    } else armFrame();
  }
  if (name === undefined) scheduled.keys = null;
  else scheduled.keys?.add(lower(name));
}

// The core's handling of each frame runs before this listener: the groups are in the state when
// it draws.
connection.addEventListener?.("message", (event) => {
  const name = event.detail?.name;
  if (name === "welcome") awaitingGroups = true;
  else if (name === "buddyGroups" && awaitingGroups) {
    awaitingGroups = false;
    if (scheduled && scheduled.frame == null) armFrame();
  }
});
connection.addEventListener?.("signedOff", () => {
  awaitingGroups = false;
});

// The minute's redraw, so idle times keep counting: the other modules' parts are asked for again,
// and of the buddies' rows only idle ones can change with time, most often only their note's
// text. Rows of other networks merged into the groups mean arranging the groups again.
export function refreshIdleTimes() {
  const parts = drawn?.list?.isConnected ? contributions() : null;
  if (!parts || parts.merged.length || drawn.parts?.merged.length) {
    renderBuddyList();
    return;
  }
  const idle = [];
  for (const [key, presence] of state.buddies) if (presence.status === "idle") idle.push(key);
  if (!patchBuddies(idle, true)) {
    renderBuddyList();
    return;
  }
  const focus = focusOf(drawn.list);
  drawn.parts = parts;
  const sections = [...drawn.sections.values()].map((section) => section.el);
  placeChildren(drawn.list, null, [...parts.top, ...sections, ...parts.bottom]);
  refocus(focus);
}
