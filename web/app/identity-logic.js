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
