// The buddy list: feature sections on top, the groups with the buddies who are on, Offline, and
// feature sections at the bottom. Always drawn whole from the state; rows keep nothing of their own.
import { h, append } from "./dom";
import { state, hooks, connection, touch, runHooks } from "./app-state";
// Namespaces for the parts other work provides, so that one landing before another never stops
// this module from loading.
import * as menus from "./app-menus";
import * as conversations from "./app-conversations";
import * as activities from "./activity";
import { renderBanners, showBanner, activityShown } from "./app-identity";
import { firstGrapheme } from "./identity-logic";
import {
  OFFLINE_KEY,
  arrangeBuddies,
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
  if (folded.has(key)) folded.delete(key);
  else folded.add(key);
  try {
    localStorage.setItem("kindrell.collapsed", JSON.stringify([...folded]));
  } catch {
    // a storage that fails only forgets the fold at the next visit
  }
  // Only the section changes: its rows stay as drawn, and the keyboard stays on its header.
  const drawnSection = drawn?.sections.get(key);
  if (drawnSection?.el.isConnected) foldSection(drawnSection, key);
  else renderBuddyList();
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

export function avatarEl(emoji, icon) {
  // An emoji is one grapheme, whatever length of text claims to be one.
  const fallback = () => document.createTextNode(firstGrapheme(emoji) || "🙂");
  if (!icon) return fallback();
  const img = h("img.avatar-icon", { src: String(icon), alt: firstGrapheme(emoji), loading: "lazy" });
  img.addEventListener("error", () => img.replaceWith(fallback()), { once: true });
  return img;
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
  rowTemplate = h("div.buddy", { tabindex: "0", role: "button" }, h("span.icon"), h("div.text", {}, h("div.name")));
  headerTemplate = h("div.group-header", { role: "button", tabindex: "0" }, h("span.chevron", {}, "▾"));
}

// What a row shows, as one text: a row whose text is unchanged is kept as it is drawn.
function rowLook(presence, now) {
  const note = buddyNote(presence, activityShown, now);
  const joinable = Boolean(note?.join && webAddress(presence.activity?.url));
  return {
    note,
    joinable,
    tooltip: buddyTooltip(presence, activityShown),
    key: [
      presence.name,
      presence.status,
      presence.pending,
      presence.avatar,
      presence.icon,
      presence.warning,
      presence.newMember,
      presence.classic,
      isHost(presence.name),
      note?.text,
      joinable && presence.activity.url,
      joinable && activityAction(presence.activity),
    ].join("\u0001"),
  };
}

function buddyRow(presence, look) {
  const offline = presence.status === "offline";
  const row = rowTemplate.cloneNode(true);
  if (STATUSES.has(presence.status)) row.classList.add(presence.status);
  if (look.tooltip) row.title = look.tooltip;
  const [icon, text] = row.children;
  const name = text.firstChild;

  icon.append(presence.pending ? "⏳" : offline ? "💤" : avatarEl(presence.avatar, presence.icon));
  name.append(String(presence.name));
  if (!offline) {
    if (presence.warning) {
      name.append(h("span.warning", { title: `Warning level: ${presence.warning}%` }, ` (${presence.warning}%)`));
    }
    append(name, nameTags(presence));
  }
  if (look.note) {
    const noteEl = h("div.note", {}, look.note.text);
    if (look.joinable) noteEl.append(" ", joinButton(presence.activity));
    text.append(noteEl);
  }
  const mark = buddyMark(presence);
  if (mark === "away") row.append(h("span", { title: "Away" }, "📝"));
  else if (mark === "busy") row.append(h("span.busy", { title: "Busy" }, "⛔"));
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
  list.addEventListener("dblclick", (event) => {
    const row = ownRow(event);
    if (row && !joinIn(row, event)) openBuddy(rowPresence.get(row).name);
  });
  list.addEventListener("keydown", (event) => {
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
// and their order are kept, so a presence change touches one row and a title or two, and the
// keyboard focus stays where it was.

// What is drawn: the list element, each section by key ({el, header, title (text node), order: row
// ids}), the rows by buddy (lower-cased name -> [{el, look, presence}]), and the other modules'
// contributions last asked for (a presence change does not change them).
let drawn = null;

function emptyDrawing(list) {
  return { list, sections: new Map(), rows: new Map(), parts: null };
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

function drawSection(key, title, rows, menu, rowFor) {
  let section = drawn.sections.get(key);
  if (!section) {
    const header = headerTemplate.cloneNode(true);
    const titleNode = document.createTextNode(title);
    header.append(titleNode);
    section = { el: h("div.group", { dataset: { group: key } }, header), header, title: titleNode, order: [] };
  }
  if (section.title.data !== title) section.title.data = title;
  foldSection(section, key);
  headerSection.set(section.header, { key, menu });

  // Ids: a buddy's lower-cased name (with a count when a merged group lists them twice), or
  // another network's row element.
  const seen = new Map();
  const wanted = rows.map((row) => {
    if (!row.presence) return { id: row.el, name: row.name, row };
    const name = lower(row.presence.name);
    const count = (seen.get(name) ?? 0) + 1;
    seen.set(name, count);
    return { id: count > 1 ? `${name}\u0000${count}` : name, name: row.name, row };
  });
  const ordered = orderRows(section.order, wanted);
  section.order = ordered.map((entry) => entry.id);
  placeChildren(
    section.el,
    section.header,
    ordered.map((entry) => (entry.row.presence ? rowFor(entry.row.presence) : entry.row.el)),
  );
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
    const rows = (drawn.rows.get(focus.name) ?? []).map((entry) => entry.el).filter((el) => el.isConnected);
    target = rows.find((el) => el.closest(".group")?.dataset.group === focus.group) ?? rows[0] ?? null;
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

  // Each buddy's rows are taken from what is drawn when their look is unchanged, else drawn anew.
  const previous = drawn.rows;
  const rows = new Map();
  const rowFor = (presence) => {
    const name = lower(presence.name);
    const used = rows.get(name) ?? [];
    let entry = (previous.get(name) ?? []).find((candidate) => !used.includes(candidate));
    if (!entry || (full || entry.presence !== presence)) {
      const look = rowLook(presence, now);
      if (!entry || entry.look !== look.key) entry = { el: buddyRow(presence, look), look: look.key, presence };
      else {
        entry.presence = presence;
        rowPresence.set(entry.el, presence);
      }
    }
    used.push(entry);
    rows.set(name, used);
    return entry.el;
  };

  const { groups, offline } = arrangeBuddies({
    buddies: [...state.buddies.values()],
    groups: state.groups ?? [],
    merged,
    groupMenu: hooks.groupMenu ?? null,
  });
  const sections = new Map();
  for (const group of groups) {
    if (!group.own && group.total === 0) continue;
    const own = group.own
      ? (group.menu ?? [])
      : [{ label: "Rename Group…", action: () => renameOtherGroup(group.name) }];
    const others = merged.flatMap((entry) => entry.menu?.(group.name) ?? []);
    const items = [...own, ...(own.length && others.length ? ["-"] : []), ...others];
    const title = sectionTitle(group.name, group.rows.length, group.total);
    sections.set(group.name, drawSection(group.name, title, group.rows, items.length ? items : null, rowFor));
  }
  if (offline.length) {
    sections.set(OFFLINE_KEY, drawSection(OFFLINE_KEY, `Offline (${offline.length})`, offline, null, rowFor));
  }
  drawn.sections = sections;
  drawn.rows = rows;
  placeChildren(list, null, [...top, ...[...sections.values()].map((section) => section.el), ...bottom]);
  refocus(focus);
  renderBanners();
}

// Redraws `#buddylist` from the state, asking every module for its part.
export function renderBuddyList() {
  redraw(true);
}

// Presence changes that arrive within one frame are drawn together, in the next frame (or soon,
// when the window is hidden and draws no frames).
let scheduled = null;

function cancelScheduled() {
  if (!scheduled) return;
  if (scheduled.frame != null) cancelAnimationFrame(scheduled.frame);
  clearTimeout(scheduled.timer);
  scheduled = null;
}

export function scheduleBuddyList() {
  if (scheduled) return;
  const run = () => redraw(false);
  scheduled = {
    frame: typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : null,
    timer: setTimeout(run, 100),
  };
}
