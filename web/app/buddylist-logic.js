// Pure rules of the buddy list: which buddies go into which section, the counts, the order and
// the texts of a row. The app-buddylist module draws what these give.
import { idleShort, customShown } from "./identity-logic";

// The Offline section's fold key: no group name can start with NUL.
export const OFFLINE_KEY = "\u0000offline";

export const DEFAULT_GROUP = "Buddies";

const lower = (name) => String(name ?? "").toLowerCase();

let collator = null;
// Lower-cased names under the page's locale collation.
export function compareNames(a, b) {
  collator ??= new Intl.Collator();
  return collator.compare(lower(a), lower(b));
}

// Sorts rows ({name, ...}) by name; a new list.
export function sortRows(rows) {
  // Lower-case once per row: 2,000 rows sort noticeably faster than lower-casing per comparison.
  collator ??= new Intl.Collator();
  return rows
    .map((row) => ({ row, key: lower(row.name) }))
    .sort((a, b) => collator.compare(a.key, b.key))
    .map((entry) => entry.row);
}

// The stored folded sections: a JSON list of keys. Anything else folds nothing.
export function parseFolded(text) {
  try {
    const list = JSON.parse(text);
    if (Array.isArray(list)) return new Set(list.filter((key) => typeof key === "string"));
  } catch {
    // not JSON: nothing folded
  }
  return new Set();
}

// The server's groups as the list reads them, kept while they stay the same: each valid group
// with its members (text only) lower-cased once, the set of every grouped name, and for each
// lower-cased name the sections (working-group names) that list them. Lower-casing thousands of
// names at every redraw is most of a redraw's cost in some engines.
let planned = null;
export function groupPlan(groups = []) {
  if (planned && planned.source.length === groups.length) {
    const same = planned.source.every(
      ([group, name, members, copy]) =>
        groups.includes(group) &&
        group.name === name &&
        group.members === members &&
        (!Array.isArray(members) || (members.length === copy.length && members.every((m, i) => m === copy[i]))),
    );
    if (same && planned.source.every(([group], i) => groups[i] === group)) return planned;
  }
  const valid = [];
  const source = [];
  groups.forEach((group, index) => {
    source.push([group, group?.name, group?.members, Array.isArray(group?.members) ? [...group.members] : []]);
    // A group the server wrote badly is passed over rather than breaking the whole list.
    if (!group || typeof group.name !== "string") return;
    const members = Array.isArray(group.members) ? group.members.filter((m) => typeof m === "string") : [];
    valid.push({ group, index, members, keys: members.map(lower) });
  });
  const grouped = new Set();
  const sectionsOf = new Map();
  const sectionName = new Map(); // lower-cased group name -> the name as first met
  for (const { group, keys } of valid) {
    if (!sectionName.has(lower(group.name))) sectionName.set(lower(group.name), group.name);
    const section = sectionName.get(lower(group.name));
    for (const key of keys) {
      grouped.add(key);
      if (!sectionsOf.has(key)) sectionsOf.set(key, []);
      sectionsOf.get(key).push(section);
    }
  }
  planned = { source, valid, grouped, sectionsOf, first: valid.length ? sectionName.get(lower(valid[0].group.name)) : null };
  return planned;
}

// The sections a buddy of this server is drawn in, by their keys: Offline, the server's groups
// that list them (the first group too when none does), or the one default group.
export function placeBuddy(plan, key, presence) {
  if (presence.status === "offline") return [OFFLINE_KEY];
  if (!plan.valid.length) return [DEFAULT_GROUP];
  return plan.sectionsOf.get(key) ?? [plan.first];
}

// Arranges the buddies into working groups and the Offline rows.
//   buddies: Presence list in the buddy map's order, or that map (lower-cased name -> Presence)
//   groups: the server's groups [{name, members}]
//   merged: other networks' account entries [{groups: [{name, total, rows}], offline, menu}]
//   groupMenu: (group, index) -> items, or null
// Gives {groups: [{name, rows, total, own, menu}], offline: rows}. A row is {name, key, presence}
// for a buddy of this server (key: the lower-cased name), or another network's {name, el}.
export function arrangeBuddies({ buddies, groups = [], merged = [], groupMenu = null }) {
  const entries = buddies instanceof Map ? buddies : new Map(buddies.map((p) => [lower(p.name), p]));
  const on = [];
  const offline = [];
  for (const [key, presence] of entries) {
    (presence.status === "offline" ? offline : on).push(row(presence, key));
  }
  const working = new Map();
  const take = (name, own) => {
    const key = lower(name);
    let group = working.get(key);
    if (!group) {
      group = { name, rows: [], total: 0, own, menu: null };
      working.set(key, group);
    }
    return group;
  };

  const plan = groupPlan(groups);
  if (plan.valid.length) {
    const loose = on.filter((entry) => !plan.grouped.has(entry.key));
    plan.valid.forEach(({ group, index, members, keys }, position) => {
      const target = take(group.name, true);
      for (const key of keys) {
        const presence = entries.get(key);
        if (presence && presence.status !== "offline") target.rows.push(row(presence, key));
      }
      target.total += members.length;
      if (position === 0) {
        target.rows.push(...loose);
        target.total += loose.length;
      }
      if (groupMenu && target.menu === null) target.menu = groupMenu(group, index) ?? null;
    });
  } else {
    const target = take(DEFAULT_GROUP, true);
    target.rows.push(...on);
    target.total = entries.size;
  }

  const offlineRows = offline;
  for (const entry of merged) {
    for (const group of entry.groups ?? []) {
      const target = take(group.name, false);
      target.rows.push(...(group.rows ?? []));
      target.total += group.total ?? 0;
    }
    offlineRows.push(...(entry.offline ?? []));
  }
  return { groups: [...working.values()], offline: offlineRows };
}

function row(presence, key) {
  return { name: presence.name, key, presence };
}

// A section's title: "Friends (2/4)".
export function sectionTitle(name, shown, total) {
  return `${name} (${shown}/${total})`;
}

// The note under a buddy's name: {text, join} or null. `join` is true when the activity's join
// button follows. `activityText` turns an activity into text.
export function buddyNote(presence, activityText, now = Date.now()) {
  const offline = presence.status === "offline";
  if (presence.pending) return { text: "Waiting for them to accept" };
  if (presence.status === "away" && presence.awayMessage) return { text: presence.awayMessage };
  if (presence.custom && !offline) {
    const custom = customShown(presence.custom);
    if (custom) return { text: custom };
  }
  if (presence.activity && !offline) {
    const text = activityText(presence.activity);
    if (text) return { text, join: true };
  }
  if (presence.status === "idle") {
    const since = idleShort(presence.idleSince, now);
    return { text: since ? `Idle ${since}` : "Idle" };
  }
  return null;
}

// A row's tooltip: the away message (or the custom status), and the activity of a buddy who is on.
export function buddyTooltip(presence, activityText) {
  const first = presence.awayMessage || (presence.custom ? customShown(presence.custom) : "");
  const second = presence.status !== "offline" && presence.activity ? activityText(presence.activity) : "";
  return [first, second].filter(Boolean).join("\n");
}

// The mark at a row's end: "away", "busy" or null.
export function buddyMark(presence) {
  if (presence.status === "away") return "away";
  if (presence.status !== "offline" && presence.custom?.busy) return "busy";
  return null;
}

// Only web addresses are opened from an activity: other schemes could run or fetch anything.
export function webAddress(url) {
  if (typeof url !== "string" || !url) return false;
  try {
    const { protocol } = new URL(url);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

// Rows ({id, name}) in name order, keeping the order drawn last time (`previous`, a list of ids):
// rows still there keep their order, new ones are put in place by binary search, so a redraw
// that changes a few buddies never sorts thousands again. Ids must keep their name's sort key.
export function orderRows(previous, rows) {
  if (!previous?.length) return sortRows(rows);
  const wanted = new Map(rows.map((row) => [row.id, row]));
  const kept = [];
  for (const id of previous) {
    const row = wanted.get(id);
    if (row) {
      kept.push(row);
      wanted.delete(id);
    }
  }
  if (!wanted.size) return kept;
  if (wanted.size > 64) return sortRows(rows);
  const keys = kept.map((row) => lower(row.name));
  for (const row of wanted.values()) {
    const key = lower(row.name);
    const at = insertionPoint(keys, key);
    kept.splice(at, 0, row);
    keys.splice(at, 0, key);
  }
  return kept;
}

// Where a lower-cased name goes in a list of lower-cased names in order: after its equals.
export function insertionPoint(keys, key) {
  collator ??= new Intl.Collator();
  let low = 0;
  let high = keys.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (collator.compare(keys[middle], key) <= 0) low = middle + 1;
    else high = middle;
  }
  return low;
}
