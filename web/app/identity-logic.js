// Pure rules behind your identity, your status line, idle and away. No DOM, no state: the core's
// app-identity module feeds them and draws what they give.

// The server's limit for away messages, in UTF-16 code units.
export const AWAY_LIMIT = 1000;

export const DEFAULT_AWAY = "brb, microwaving a hot pocket";

// The Your Emoji dialog's choices; the first ten are the sign-on screen's.
export const AVATAR_CHOICES = [
  "😎", "👾", "🐸", "🦊", "🤖", "👻", "🐱", "🌵", "🍕", "💾",
  "🐶", "🐼", "🦄", "🐙", "🦖", "🐧", "🎸", "🎮", "📟", "🛹",
  "🌈", "🔥", "⭐️", "🍩", "🧃", "🍄", "🪐", "🧙", "🥷", "🧛",
  "🤠", "🥸",
];

// The status menu's quick custom statuses: [emoji, text, busy].
export const QUICK_STATUSES = [
  ["⏳", "Be right back"],
  ["⛔️", "Busy", true],
  ["📞", "On the phone", true],
  ["🍔", "Out to lunch"],
];

// "" when absent, in the future or under a minute; "{m}m" under an hour; "{h}h {m}m" after.
export function idleShort(since, now = Date.now()) {
  if (since == null || !Number.isFinite(Number(since))) return "";
  const minutes = Math.floor((now - Number(since)) / 60000);
  if (minutes < 1) return "";
  if (minutes < 60) return `${minutes}m`;
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

// A custom status as shown: its emoji and its text, those present, joined by one space.
export function customShown(custom) {
  if (!custom) return "";
  return [custom.emoji, custom.text].filter((part) => typeof part === "string" && part !== "").join(" ");
}

// The record the status menu's quick presets send; absent fields are left out.
export function presetStatus([emoji, text, busy]) {
  const status = { text, emoji };
  if (busy) status.busy = true;
  return status;
}

// Whether a custom status is this quick preset: same text, emoji (with or without its variation
// selector) and busy mark; a clearing time does not matter.
export function isPreset(custom, [emoji, text, busy]) {
  if (!custom || typeof custom !== "object") return false;
  const bare = (e) => String(e ?? "").replace(/\uFE0F/g, "");
  return custom.text === text && bare(custom.emoji) === bare(emoji) && Boolean(custom.busy) === Boolean(busy);
}

// What goes out for a typed away message: "Away" for an empty one, else the text cut to the
// server's limit. The cut never splits a surrogate pair, which would send a broken character.
export function awayToSend(typed) {
  const text = typed == null ? "" : String(typed);
  if (text === "") return "Away";
  if (text.length <= AWAY_LIMIT) return text;
  let end = AWAY_LIMIT;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

// The first code point of a text ("" for none): a flag or a skin-toned emoji keeps its first part.
export function firstCodePoint(text) {
  const [first] = String(text ?? "");
  return first ?? "";
}

// The impersonation warning for one message, or null. `known` is the number remembered for the
// name before this message was seen.
export function identityWarning(name, number, formerly, known) {
  const hasNumber = number != null;
  if (formerly && formerly.name) {
    return (
      `This isn't the ${name} you know. Your buddy ${name} changed their name to ` +
      `${formerly.name} (#${formerly.number}). This message is from a different account` +
      (hasNumber ? `, #${number}` : "") +
      "."
    );
  }
  if (hasNumber && known != null && known !== number) {
    return `This ${name} (#${number}) is a different account from the ${name} you've talked to before (#${known}).`;
  }
  return null;
}

// One run of the idle check: "idle" to tell the server you went idle, "back" to come back, or
// null for no change. `quiet` is the time since your last input, in ms.
export function idleStep({ idle, status, minutes, quiet }) {
  if (!idle) {
    return status === "online" && minutes > 0 && quiet >= minutes * 60000 ? "idle" : null;
  }
  return quiet < 30000 || status !== "online" || minutes === 0 ? "back" : null;
}

// Your status line, without the trailing " ▾". `activityText` turns an activity into text.
export function myStatusLine(me, activityText) {
  let shared = "";
  const app = me.appActivity ? activityText(me.appActivity) : "";
  if (app) shared = app + (me.appActivity.source ? ` on ${me.appActivity.source}` : "");
  else if (me.activity) shared = activityText(me.activity);
  const away = me.status === "away";
  const custom = me.custom ? customShown(me.custom) : "";
  const status = away ? `Away: ${me.awayMessage ?? ""}` : custom || shared || "Available";
  let line = me.invisible ? "👻 Invisible" + (away || custom ? ` · ${status}` : "") : status;
  if (me.warning) line += ` · Warning: ${me.warning}%`;
  return line;
}

// Whole seconds left until a retry, counting a part as a whole, never below 0.
export function retrySeconds(nextRetryAt, now = Date.now()) {
  return Math.max(0, Math.ceil((nextRetryAt - now) / 1000));
}

export function statsLine(stats) {
  if (!stats) return "";
  return `${stats.online ?? 0} online · ${stats.chatting ?? 0} chatting`;
}

export function statsTooltip(stats, locale) {
  if (!stats) return "";
  let text = `Most ever online at once: ${stats.peakOnline ?? 0}`;
  if (stats.peakAt != null && Number.isFinite(Number(stats.peakAt))) {
    const when = new Date(Number(stats.peakAt) * 1000);
    text += ", on " + when.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
  }
  return text;
}

// The info banner after your own rename.
export function myRenameNotice(from, to) {
  return from.toLowerCase() === to.toLowerCase()
    ? `Your screen name is now styled ${to}.`
    : `You're now known as ${to}.`;
}

// The first grapheme of a text ("" for none): an emoji is one grapheme, however long the text
// that claims to be one. Only the start of the text is ever looked at.
let graphemeSegmenter = null;
export function firstGrapheme(text) {
  if (typeof text !== "string" || text === "") return "";
  // One code point is one grapheme: most emoji are, and segmenting is slow in some engines.
  if (text.length === 1 || (text.length === 2 && text.codePointAt(0) > 0xffff)) return text;
  const head = text.slice(0, 64);
  if (typeof Intl !== "undefined" && Intl.Segmenter) {
    // One segmenter for every call: a buddy list of thousands asks once per row.
    graphemeSegmenter ??= new Intl.Segmenter(undefined, { granularity: "grapheme" });
    for (const { segment } of graphemeSegmenter.segment(head)) return segment;
  }
  return String.fromCodePoint(head.codePointAt(0));
}

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isText = (value) => typeof value === "string";
const isNumber = (value) => typeof value === "number" && Number.isFinite(value);
const isFlag = (value) => typeof value === "boolean";

// Only the fields of the expected type are kept from the server's record; a field of another type
// counts as absent. Fields this list does not name pass through unchanged.
// Each rule set as its fields and checks, made once: thousands of presences come at a sign-on.
const ruleLists = new Map();

function keepTyped(record, rules) {
  let list = ruleLists.get(rules);
  if (!list) ruleLists.set(rules, (list = { fields: Object.keys(rules), checks: Object.values(rules) }));
  const clean = { ...record };
  const { fields, checks } = list;
  for (let i = 0; i < fields.length; i++) {
    const field = fields[i];
    if (Object.hasOwn(clean, field) && !checks[i](clean[field])) delete clean[field];
  }
  return clean;
}

const CUSTOM_RULES = { text: isText, emoji: isText, busy: isFlag, until: isNumber };
const ACTIVITY_RULES = { kind: isText, title: isText, detail: isText, source: isText, url: isText, app: isText };
const PRESENCE_RULES = {
  number: Number.isInteger,
  status: isText,
  awayMessage: isText,
  idleSince: isNumber,
  avatar: isText,
  icon: isText,
  custom: isRecord,
  activity: isRecord,
  warning: isNumber,
  newMember: isFlag,
  classic: isText,
  pending: isFlag,
};

// A buddy group from the server: null without a name; members that aren't names are dropped.
export function cleanGroup(group) {
  if (!isRecord(group) || !isText(group.name)) return null;
  return { ...group, members: Array.isArray(group.members) ? group.members.filter(isText) : [] };
}

// The account a message's sender's name belonged to before ({name, number}), or null when the
// server's record isn't one.
export function cleanFormerly(formerly) {
  if (!isRecord(formerly) || !isText(formerly.name) || formerly.name === "" || !Number.isInteger(formerly.number)) return null;
  return { name: formerly.name, number: formerly.number };
}

const STATS_RULES = { online: isNumber, chatting: isNumber, peakOnline: isNumber, peakAt: isNumber, accounts: isNumber, server: isText };

// The server's figures: only those of the expected type are kept.
export function cleanStats(stats) {
  return isRecord(stats) ? keepTyped(stats, STATS_RULES) : null;
}

// A buddy as the server describes it, made safe to draw: null without a name; fields of the wrong
// type dropped; an emoji cut to one grapheme.
export function cleanPresence(presence) {
  if (!isRecord(presence) || !isText(presence.name)) return null;
  const clean = keepTyped(presence, PRESENCE_RULES);
  if (clean.avatar !== undefined) clean.avatar = firstGrapheme(clean.avatar);
  if (clean.custom) {
    clean.custom = keepTyped(clean.custom, CUSTOM_RULES);
    if (clean.custom.emoji !== undefined) clean.custom.emoji = firstGrapheme(clean.custom.emoji);
  }
  if (clean.activity) clean.activity = keepTyped(clean.activity, ACTIVITY_RULES);
  return clean;
}

// A buddy as shown while the link to the server is down: who they are stays, but nothing of
// whether they are on, which the server alone knows. One already offline is given back as is.
export function presenceUnknown(presence) {
  if (!isRecord(presence) || presence.status === "offline") return presence;
  const kept = { name: presence.name, status: "offline" };
  for (const field of ["number", "avatar", "icon", "pending"]) if (presence[field] !== undefined) kept[field] = presence[field];
  return kept;
}
