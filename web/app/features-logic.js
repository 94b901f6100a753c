// The rules of the features module that need no page: the status presets and clear-after times,
// the add link, group order, profile fields, and the texts Random Chat and Find People show.

// [emoji, text, busy] for the Set a Status dialog's buttons.
export const STATUS_PRESETS = Object.freeze([
  ["⏳", "Be right back", false],
  ["⛔️", "Busy", true],
  ["📞", "On the phone", true],
  ["🚶", "Not at my desk", false],
  ["🍔", "Out to lunch", false],
  ["👟", "Stepped out", false],
  ["🎮", "Gaming", true],
  ["🎧", "Listening to music", false],
  ["🏝️", "On vacation", false],
  ["😴", "Sleeping", true],
]);

// The "Clear after" choices: a duration in ms, "today" (the next local midnight) or null (never).
export const CLEAR_AFTER = Object.freeze([
  { label: "Don't clear", after: null },
  { label: "30 minutes", after: 1800000 },
  { label: "1 hour", after: 3600000 },
  { label: "4 hours", after: 14400000 },
  { label: "Today", after: "today" },
]);

export const STATUS_TEXT_LIMIT = 60;

// When a status with that choice clears, or undefined for never. "Today" is the start of the next
// local day, taken from the calendar so a day of 23 or 25 hours still ends at midnight.
export function untilFor(after, now = Date.now()) {
  if (after === "today") {
    const date = new Date(now);
    return new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime();
  }
  if (typeof after === "number" && after > 0) return now + after;
  return undefined;
}

// The custom-status record the dialog sends, or null when there is nothing to send (no words).
export function statusRecord({ text, emoji, busy, after }, now = Date.now()) {
  const words = String(text ?? "").trim();
  if (!words) return null;
  const status = { text: words };
  const [first] = String(emoji ?? "").trim();
  if (first) status.emoji = first;
  if (busy) status.busy = true;
  const until = untilFor(after, now);
  if (until !== undefined) status.until = until;
  return status;
}

// The settings' idle choices; a stored value that is none of them shows the first.
export const IDLE_CHOICES = Object.freeze([
  [5, "5 minutes"],
  [10, "10 minutes"],
  [15, "15 minutes"],
  [30, "30 minutes"],
  [0, "Never"],
]);

// The value a choice shows: the stored one when listed, else the first listed.
export function shownChoice(values, value) {
  return values.includes(value) ? value : values[0];
}

export const ADD_LINK_LIMIT = 32;

// The "add" value of a page address: trimmed, at most 32 UTF-16 units, or null when absent.
export function addLinkValue(search) {
  let value = null;
  try {
    value = new URLSearchParams(search).get("add");
  } catch {
    return null;
  }
  if (value === null) return null;
  return value.trim().slice(0, ADD_LINK_LIMIT);
}

// The address without its "add" parameter; other parameters and the fragment stay.
export function withoutAddParam(href) {
  const url = new URL(href);
  url.searchParams.delete("add");
  return url.pathname + url.search + url.hash;
}

// Whether the add link's name should open the dialog: not empty, not a buddy, not you.
export function addLinkWanted(name, buddies, myName) {
  if (!name) return false;
  const lower = name.toLowerCase();
  if (myName && lower === String(myName).toLowerCase()) return false;
  return !buddies.has(lower);
}

// Every group's name, with the one at `index` swapped with its neighbour `by` (-1 up, +1 down);
// null when there is no neighbour that way.
export function swappedGroups(groups, index, by) {
  const names = groups.map((group) => group.name);
  const other = index + by;
  if (index < 0 || index >= names.length || other < 0 || other >= names.length) return null;
  [names[index], names[other]] = [names[other], names[index]];
  return names;
}

// The group holding the buddy (the first, ignoring case), or null.
export function groupOf(groups, name) {
  const lower = String(name).toLowerCase();
  return (
    groups.find((group) => Array.isArray(group.members) && group.members.some((m) => String(m).toLowerCase() === lower)) ??
    null
  );
}

// The interests as typed: split at commas, each trimmed, empty pieces dropped.
export function parseInterests(text) {
  return String(text ?? "")
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export const BADGE_WINDOW_MS = 21 * 86400 * 1000;

// Whether Edit My Profile offers the "new here" badge length.
export function badgeChoosable(profile, now = Date.now()) {
  return (
    profile != null &&
    profile.newBadgeDays != null &&
    typeof profile.memberSince === "number" &&
    now - profile.memberSince < BADGE_WINDOW_MS
  );
}

// The line Random Chat adds to the new conversation.
export function randomChatLine(member) {
  const interests = Array.isArray(member?.interests) ? member.interests.filter((i) => typeof i === "string" && i) : [];
  const more = interests.length ? ` Their interests: ${interests.join(", ")}.` : "";
  return `Random Chat matched you with ${member?.name ?? "someone"}.${more} Say hi!`;
}

// The second line of a Find People row: the location and the first four interests, those present.
export function resultDetail(result) {
  const location = typeof result?.location === "string" ? result.location.trim() : "";
  const interests = Array.isArray(result?.interests)
    ? result.interests.filter((i) => typeof i === "string" && i).slice(0, 4).join(", ")
    : "";
  return [location, interests].filter(Boolean).join(" · ");
}

// A profile's status line: "● Online now", "🌙 Away: …", "🕘 Last seen …" or "○ Offline".
// `agoText(ms)` words a past time.
export function profileStatus(info, agoText) {
  if (info.status === "online" || info.status === "idle") return "● Online now";
  if (info.status === "away") return info.awayMessage ? `🌙 Away: ${info.awayMessage}` : "🌙 Away";
  if (typeof info.lastSeen === "number") return `🕘 Last seen ${agoText(info.lastSeen)}`;
  return "○ Offline";
}

// Only pages on https are offered from a profile.
export function profilePage(page) {
  if (typeof page !== "string" || !page.startsWith("https://")) return null;
  try {
    return new URL(page).protocol === "https:" ? page : null;
  } catch {
    return null;
  }
}
