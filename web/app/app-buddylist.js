// The buddy list: feature sections on top, the groups with the buddies who are on, Offline, and
// feature sections at the bottom. Always drawn whole from the state; rows keep nothing of their own.
import { h, append } from "./dom";
import { state, hooks, connection } from "./app-state";
import { activityShown, activityAction } from "./activity";
import { showMenu, ask, openLink } from "./app-menus";
import { openIM, personItems } from "./app-conversations";
import { renderBanners, showBanner } from "./app-identity";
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

const hasDocument = typeof document !== "undefined";
const lower = (name) => String(name ?? "").toLowerCase();
const STATUSES = new Set(["online", "away", "idle", "offline"]);

// Decided once: on a touch screen a single tap opens the IM.
const touch = hasDocument && typeof matchMedia === "function" && matchMedia("(pointer: coarse)").matches;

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
  const fallback = () => document.createTextNode(emoji || "🙂");
  if (!icon) return fallback();
  const img = h("img.avatar-icon", { src: String(icon), alt: emoji || "", loading: "lazy" });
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
  for (const entry of hooks.buddyMenu ?? []) items.push(...(entry(presence) ?? []));
  items.push("-");
  const convo = state.conversations.get(`im:${lower(presence.name)}`);
  items.push(...personItems(presence.name, convo, "your conversation"));
  items.push({ label: "Remove Buddy", action: () => removeBuddy(presence.name) });
  return items;
}

function buddyRow(presence, now) {
  const offline = presence.status === "offline";
  const row = h("div.buddy", { tabindex: "0", role: "button" });
  if (STATUSES.has(presence.status)) row.classList.add(presence.status);
  const tooltip = buddyTooltip(presence, activityShown);
  if (tooltip) row.title = tooltip;

  const icon = presence.pending ? "⏳" : offline ? "💤" : avatarEl(presence.avatar, presence.icon);
  const name = h("div.name", {}, presence.name);
  if (!offline) {
    if (presence.warning) {
      name.append(h("span.warning", { title: `Warning level: ${presence.warning}%` }, ` (${presence.warning}%)`));
    }
    append(name, nameTags(presence));
  }
  const text = h("div.text", {}, name);
  const note = buddyNote(presence, activityShown, now);
  if (note) {
    const noteEl = h("div.note", {}, note.text);
    if (note.join && webAddress(presence.activity.url)) noteEl.append(" ", joinButton(presence.activity));
    text.append(noteEl);
  }
  append(row, [h("span.icon", {}, icon), text]);
  const mark = buddyMark(presence);
  if (mark === "away") row.append(h("span", { title: "Away" }, "📝"));
  else if (mark === "busy") row.append(h("span.busy", { title: "Busy" }, "⛔"));

  const name_ = presence.name;
  row.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target === row) openBuddy(name_);
  });
  row.addEventListener("dblclick", () => openBuddy(name_));
  if (touch) row.addEventListener("click", () => openBuddy(name_));
  row.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    showMenu(event, buddyMenu(presence));
  });
  return row;
}

function section(key, title, rows, menu) {
  const collapsed = folded.has(key);
  const header = h(
    "div.group-header",
    {
      role: "button",
      tabindex: "0",
      "aria-expanded": collapsed ? "false" : "true",
      onclick: () => toggleFolded(key),
      onkeydown: (event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          toggleFolded(key);
        }
      },
    },
    h("span.chevron", {}, "▾"),
    title,
  );
  if (menu) {
    header.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      showMenu(event, menu);
    });
  }
  const el = h("div.group", { dataset: { group: key } }, header, rows);
  if (collapsed) el.classList.add("collapsed");
  return el;
}

function rowElement(row, now) {
  return row.presence ? buddyRow(row.presence, now) : row.el;
}

function renameOtherGroup(name) {
  ask("Rename Group", "Group name", name).then((answer) => {
    const to = answer?.trim();
    if (!to) return;
    for (const entry of hooks.groupRenamed ?? []) entry(name, to);
  });
}

export function renderBuddyList() {
  const list = hasDocument ? document.getElementById("buddylist") : null;
  if (!list) return;
  const now = Date.now();
  const parts = [];
  for (const entry of hooks.buddyListTop ?? []) parts.push(entry());

  const merged = (hooks.buddyListMerged ?? []).flatMap((entry) => entry() ?? []);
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
  for (const entry of hooks.buddyListBottom ?? []) parts.push(entry());

  const fragment = document.createDocumentFragment();
  append(fragment, parts);
  list.replaceChildren(fragment);
  renderBanners();
}
