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
  sortRows,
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
  renderBuddyList();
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

function joinButton(activity) {
  return h(
    "button.link.join",
    {
      type: "button",
      title: activity.url,
      onclick: (event) => {
        event.stopPropagation();
        openActivity(activity, event);
      },
      ondblclick: (event) => event.stopPropagation(),
      onkeydown: (event) => event.stopPropagation(),
    },
    `${activityAction(activity)} ▸`,
  );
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

// Rows and headers are cloned from these, and their events handled once on the list: a list of
// thousands of buddies is redrawn whole every minute.
let rowTemplate = null;
let headerTemplate = null;
const rowPresence = new WeakMap(); // row element -> presence
const headerSection = new WeakMap(); // header element -> {key, menu}

function templates() {
  rowTemplate = h("div.buddy", { tabindex: "0", role: "button" }, h("span.icon"), h("div.text", {}, h("div.name")));
  headerTemplate = h("div.group-header", { role: "button", tabindex: "0" }, h("span.chevron", {}, "▾"));
}

function buddyRow(presence, now) {
  const offline = presence.status === "offline";
  const row = rowTemplate.cloneNode(true);
  if (STATUSES.has(presence.status)) row.classList.add(presence.status);
  const tooltip = buddyTooltip(presence, activityShown);
  if (tooltip) row.title = tooltip;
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
  const note = buddyNote(presence, activityShown, now);
  if (note) {
    const noteEl = h("div.note", {}, note.text);
    if (note.join && webAddress(presence.activity.url)) noteEl.append(" ", joinButton(presence.activity));
    text.append(noteEl);
  }
  const mark = buddyMark(presence);
  if (mark === "away") row.append(h("span", { title: "Away" }, "📝"));
  else if (mark === "busy") row.append(h("span.busy", { title: "Busy" }, "⛔"));
  rowPresence.set(row, presence);
  return row;
}

function section(key, title, rows, menu) {
  const collapsed = folded.has(key);
  const header = headerTemplate.cloneNode(true);
  header.setAttribute("aria-expanded", collapsed ? "false" : "true");
  header.append(title);
  headerSection.set(header, { key, menu });
  const el = h("div.group", { dataset: { group: key } }, header, rows);
  if (collapsed) el.classList.add("collapsed");
  return el;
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

function listen(list) {
  list.addEventListener("click", (event) => {
    const header = ownHeader(event);
    if (header) toggleFolded(headerSection.get(header).key);
    else if (touch) {
      const row = ownRow(event);
      if (row) openBuddy(rowPresence.get(row).name);
    }
  });
  list.addEventListener("dblclick", (event) => {
    const row = ownRow(event);
    if (row) openBuddy(rowPresence.get(row).name);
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

function rowElement(row, now) {
  return row.presence ? buddyRow(row.presence, now) : row.el;
}

function renameOtherGroup(name) {
  ask("Rename Group", "Group name", name).then((answer) => {
    const to = answer?.trim();
    if (!to) return;
    runHooks(hooks.groupRenamed, name, to);
  });
}

export function renderBuddyList() {
  const list = hasDocument ? document.getElementById("buddylist") : null;
  if (!list) return;
  if (!rowTemplate) {
    templates();
    listen(list);
  }
  const now = Date.now();
  const parts = [];
  parts.push(...runHooks(hooks.buddyListTop));

  const merged = runHooks(hooks.buddyListMerged).flatMap((entries) => entries ?? []);
  const { groups, offline } = arrangeBuddies({
    buddies: [...state.buddies.values()],
    groups: state.groups ?? [],
    merged,
    groupMenu: hooks.groupMenu ?? null,
  });

  for (const group of groups) {
    if (!group.own && group.total === 0) continue;
    const own = group.own
      ? (group.menu ?? [])
      : [{ label: "Rename Group…", action: () => renameOtherGroup(group.name) }];
    const others = merged.flatMap((entry) => entry.menu?.(group.name) ?? []);
    const items = [...own, ...(own.length && others.length ? ["-"] : []), ...others];
    const rows = sortRows(group.rows).map((row) => rowElement(row, now));
    parts.push(section(group.name, sectionTitle(group.name, group.rows.length, group.total), rows, items.length ? items : null));
  }
  if (offline.length) {
    const rows = sortRows(offline).map((row) => rowElement(row, now));
    parts.push(section(OFFLINE_KEY, `Offline (${offline.length})`, rows, null));
  }
  parts.push(...runHooks(hooks.buddyListBottom));

  const fragment = document.createDocumentFragment();
  append(fragment, parts);
  list.replaceChildren(fragment);
  renderBanners();
}
