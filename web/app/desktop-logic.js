// Pure helpers of the desktop module.
import { plain } from "./format";
import { customShown } from "./identity-logic";

// ---- Tray and toasts ----

// What the tray shows for you: the status picture's name and the tooltip. `me` is null when
// signed off. Appearing offline keeps your own status: only signing off, or a lost link, shows
// "offline".
export function trayStatus(me, idle, linkDown = false) {
  if (!me) return { status: "offline", tooltip: "Kindrell: signed off" };
  // Without the link you are on for nobody, whatever status comes back with it.
  if (linkDown) return { status: "offline", tooltip: `Kindrell: ${me.name} (Not connected · reconnecting…)` };
  const away = me.status === "away";
  const status = away ? "away" : idle ? "idle" : me.custom?.busy ? "busy" : "online";
  const custom = customShown(me.custom);
  const shown = away
    ? "Away" + (me.awayMessage ? `: ${me.awayMessage}` : "")
    : custom || (idle ? "Idle" : "Available");
  const inner = me.invisible ? (shown === "Available" ? "Invisible" : `Invisible · ${shown}`) : shown;
  return { status, tooltip: `Kindrell: ${me.name} (${inner})` };
}

const sameName = (a, b) => typeof a === "string" && typeof b === "string" && a.toLowerCase() === b.toLowerCase();

// Whether a new line raises a toast. In an AIM conversation "you" are that account's screen name
// (`convo.me`), not your Kindrell name: an AIM buddy who happens to share your Kindrell name
// still gets a toast.
export function notification(convo, line, { me, looking }) {
  if (!convo || !line) return false;
  if (convo.kind !== "im" && convo.kind !== "aim") return false;
  if (line.kind !== "message" && line.kind !== "buzz") return false;
  if (line.quiet || line.offline) return false;
  const myName = convo.kind === "aim" && typeof convo.me === "string" ? convo.me : me;
  if (line.mine === true || sameName(line.from, myName)) return false;
  return !looking;
}

// A line as a toast's text.
export function toastBody(line) {
  if (line.kind === "buzz") return "BUZZ!!!";
  const text = String(line.text ?? "");
  if (text.startsWith("/me ") && text.length > 4) return `* ${line.from} ${plain(text.slice(4))}`;
  return plain(text);
}

// What a toast carries to route an answer back: another network's conversation key (those
// conversations answer through their own `reply`), else the buddy's screen name as shown.
export function toastConversation(convo) {
  return typeof convo.reply === "function" ? convo.key : convo.title;
}

// An AIM conversation key, "aim:{account id}:{buddy}", read apart; null for anything else.
export function aimKey(key) {
  const match = /^aim:([a-z0-9]+):(.+)$/.exec(String(key));
  return match ? { account: match[1], buddy: match[2] } : null;
}

// ---- Chat logs and updates ----


const two = (n) => String(n).padStart(2, "0");

// The local date of `time` (ms) as YYYY-MM-DD.
export function logDay(time) {
  const d = new Date(time);
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

const isAction = (text) => text.startsWith("/me ") && text.length > 4;
const OFFLINE_MARK = "  (sent while you were offline)";
// Your line that never got there: "{you} (not delivered: {reason}): {text}". The mark sits between
// the speaker and the text, where nothing typed can reach, and only your own lines are read with
// it; a reader that does not know it shows the whole line as said by "{you} (not delivered".
const NOT_DELIVERED = " (not delivered";
// A reason stays on its line and never holds the "): " that ends it.
const markedReason = (reason) =>
  String(reason ?? "")
    .replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, " ")
    .replaceAll("): ", ") ")
    .trim();

// A line break inside a message is written as a continuation line that starts with a tab, so
// what someone typed can never start a line of its own (and pass for someone else's line). A
// break is anything an editor ends a line at: CR LF, a lone CR, LF, vertical tab, form feed, next
// line, and the Unicode line and paragraph separators. The host adds the same tab where one is
// missing, so both sides follow one rule: every break is followed by exactly one added tab, and
// reading takes exactly that tab out again.
const BREAK = "\r\n|[\r\n\v\f\u0085\u2028\u2029]";
const BREAKS = new RegExp(BREAK, "g");
const ADDED_TABS = new RegExp(`(${BREAK})\t`, "g");
const continued = (text) => text.replace(BREAKS, "$&\t");
const uncontinued = (text) => text.replace(ADDED_TABS, "$1");

// One chat line as the log writes it.
export function logLine(line, timestamps = true) {
  const d = new Date(line.time);
  const stamp = timestamps ? `[${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}] ` : "";
  const text = String(line.text ?? "");
  const from = String(line.from ?? "");
  let body;
  switch (line.kind) {
    case "system":
      body = `*** ${text}`;
      break;
    case "warning":
      body = `*** ⚠️ ${text}`;
      break;
    case "buzz":
      body = text === "BUZZ!!!" ? `*** ${from}: BUZZ!!!` : `*** ${text}`;
      break;
    case "auto":
      body = `${from} (auto-response): ${text}`;
      break;
    default:
      if (line.delivery === "failed") {
        const reason = markedReason(line.reason);
        body = `${from}${NOT_DELIVERED}${reason ? `: ${reason}` : ""}): ${text}`;
        break;
      }
      body = isAction(text) ? `* ${from} ${text.slice(4)}` : `${from}: ${text}`;
      if (line.offline) body += OFFLINE_MARK;
  }
  return stamp + continued(body);
}

// Kept: toLocaleDateString makes a formatter at every call, and the header is made at every line.
const HEADER_DATE = new Intl.DateTimeFormat("en-US", { weekday: "long", month: "long", day: "numeric", year: "numeric" });

// The first line of a day's file.
export function logHeader(kind, { me, name, title }, time) {
  const d = new Date(time);
  const date = Number.isFinite(d.getTime()) ? HEADER_DATE.format(d) : "Invalid Date";
  if (kind === "room") return `Kindrell: ${name} (as ${me}), ${date}`;
  if (kind === "chat") return `Kindrell group chat: ${title} (as ${me}), ${date}`;
  return `Kindrell: ${me} and ${name}, ${date}`;
}

// The `count` local days ending with the day of `now`, oldest first.
export function recentDays(now, count = 2) {
  const d = new Date(now);
  const days = [];
  // Noon never falls into a daylight-saving gap, so stepping back by calendar days is exact.
  for (let i = count - 1; i >= 0; i -= 1) days.push(logDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() - i, 12)));
  return days;
}

const STAMP = /^\[(\d\d):(\d\d):(\d\d)\] /;

// Who said a line with `marker` after the speaker: you or the buddy as written in the log, else
// the text before the marker when it is 1 to 32 characters long.
function speaker(raw, marker, me, buddy) {
  const lower = raw.toLowerCase();
  for (const name of [me, buddy]) {
    if (name && lower.startsWith(`${name}${marker}`.toLowerCase())) return raw.slice(0, name.length);
  }
  const at = raw.indexOf(marker);
  return at >= 1 && at <= 32 ? raw.slice(0, at) : null;
}

// Your line marked as not delivered: {from, text, reason}, or null for any other line.
function notDelivered(raw, me) {
  if (!me || !raw.toLowerCase().startsWith(`${me}${NOT_DELIVERED}`.toLowerCase())) return null;
  const from = raw.slice(0, me.length);
  const rest = raw.slice(me.length + NOT_DELIVERED.length);
  if (rest.startsWith("): ")) return { from, reason: "", text: rest.slice(3) };
  const end = rest.indexOf("): ");
  if (!rest.startsWith(": ") || end < 0) return null;
  return { from, reason: rest.slice(2, end), text: rest.slice(end + 3) };
}

// Chat lines read back from one day's IM log.
export function parseLog(text, day, me, buddy) {
  // A continuation line belongs to the line before it (even to a dropped first line).
  const written = [];
  for (const record of String(text ?? "").split("\n")) {
    if (record.startsWith("\t") && written.length) written[written.length - 1].push(record);
    else written.push([record]);
  }
  const lines = [];
  for (const records of written) {
    // A log line as written never ends in a CR (a break in a message always has its tab after
    // it): one that does was given CR LF ends by some other program, its continuation lines
    // with it, and each of its records loses that CR. Otherwise a CR before a line feed is
    // the message's own CR LF.
    const converted = records[records.length - 1].endsWith("\r");
    const line = (converted ? records.map((record) => (record.endsWith("\r") ? record.slice(0, -1) : record)) : records).join("\n");
    if (line !== "") lines.push(line);
  }
  lines.shift(); // the header, or the cut first line of a tail read
  const [y, m, d] = day.split("-").map(Number);
  return lines.map((logged) => {
    const line = uncontinued(logged);
    let time = new Date(y, m - 1, d).getTime();
    let raw = line;
    const stamp = STAMP.exec(line);
    if (stamp) {
      time = new Date(y, m - 1, d, Number(stamp[1]), Number(stamp[2]), Number(stamp[3])).getTime();
      raw = line.slice(stamp[0].length);
    }
    const read = { time, raw, fromLog: true, stamped: Boolean(stamp) };
    if (raw.startsWith("*** ")) return { ...read, from: "", text: raw.slice(4), kind: "system" };
    const blank = raw.indexOf(" ", 3);
    if (raw.startsWith("* ") && raw[2] !== " " && blank > 2) {
      return { ...read, from: raw.slice(2, blank), text: `/me ${raw.slice(blank + 1)}`, kind: "message" };
    }
    const failed = notDelivered(raw, me);
    if (failed) return { ...read, ...failed, kind: "message", delivery: "failed" };
    const auto = speaker(raw, " (auto-response): ", me, buddy);
    if (auto !== null) return { ...read, from: auto, text: raw.slice(auto.length + 18), kind: "auto" };
    const from = speaker(raw, ": ", me, buddy);
    if (from !== null) {
      let said = raw.slice(from.length + 2);
      if (said.endsWith(OFFLINE_MARK)) said = said.slice(0, -OFFLINE_MARK.length);
      return { ...read, from, text: said, kind: "message" };
    }
    return { ...read, from: "", text: raw, kind: "system" };
  });
}

// A showing line as its log line reads back (no time stamp, continuation lines joined).
const shownAs = (line) => uncontinued(logLine(line, false));

// The logged lines without those already showing: the longest run at the end of the log that
// matches the first lines showing goes.
export function withoutShowing(logged, showing) {
  const keys = showing.filter((line) => !line.quiet).map(shownAs);
  for (let n = Math.min(logged.length, keys.length); n >= 1; n -= 1) {
    const tail = logged.slice(logged.length - n);
    if (tail.every((line, i) => line.raw === keys[i])) return logged.slice(0, logged.length - n);
  }
  return logged;
}

// How far apart a log line and a history line may lie and still be the same line: the log keeps
// whole seconds, and for your own line the time it was sent, where the history keeps the time the
// server took it.
export const SAME_LINE_MS = 60 * 1000;

// Whether a log line and a line put in from the server's history are the same line: the same
// text, and close in time when the log kept time stamps.
export function sameAsHistory(logged, line) {
  if (logged.raw !== shownAs(line)) return false;
  return !logged.stamped || Math.abs(logged.time - Number(line.time)) < SAME_LINE_MS;
}

// The line read back from the log, among `lines`, that is this history line: the nearest in time
// of those that read the same; null for none.
export function loggedCopy(lines, shown) {
  let nearest = null;
  for (const line of lines) {
    if (!line.fromLog || !sameAsHistory(line, shown)) continue;
    if (!nearest || Math.abs(line.time - shown.time) < Math.abs(nearest.time - shown.time)) nearest = line;
  }
  return nearest;
}

// The logged lines that no history line shows. Each history line stands for one logged line at
// most, the nearest in time, so a line said twice and kept once by the history still shows once
// from the log.
export function notInHistory(logged, history) {
  const left = new Set(logged);
  for (const shown of history) left.delete(loggedCopy(left, shown));
  return logged.filter((line) => left.has(line));
}

// Lines in time order; lines of the same time keep the order they had.
export function inTimeOrder(lines) {
  return lines
    .map((line, index) => ({ line, index }))
    .sort((a, b) => (Number(a.line.time) || 0) - (Number(b.line.time) || 0) || a.index - b.index)
    .map((entry) => entry.line);
}

// ---- Release notes ----

const LIST_LINE = /^( *)[-*] (.*)$/;

// The blocks of release notes written in a small Markdown subset.
export function releaseNotes(markdown) {
  const blocks = [];
  let last = null;
  for (const line of String(markdown ?? "").split("\n")) {
    const item = LIST_LINE.exec(line);
    if (item) {
      let list = blocks[blocks.length - 1];
      if (list?.kind !== "list") blocks.push((list = { kind: "list", items: [] }));
      last = { text: item[2].trim(), depth: Math.min(2, Math.floor(item[1].length / 2)) };
      list.items.push(last);
    } else if (line.startsWith("#")) {
      blocks.push({ kind: "h", text: line.replace(/^#+\s*/, "") });
      last = null;
    } else if (line.trim() === "") {
      if (last?.kind === "p") last = null;
    } else if (last) {
      last.text += ` ${line.trim()}`;
    } else {
      last = { kind: "p", text: line.trim() };
      blocks.push(last);
    }
  }
  return blocks;
}

// Bold, code and link marks found at `at`, in that order of preference: [end, run], or null.
function markAt(text, at) {
  if (text.startsWith("**", at)) {
    const close = text.indexOf("**", at + 3);
    if (close >= 0) return [close + 2, { text: text.slice(at + 2, close), bold: true }];
  }
  if (text[at] === "`") {
    const close = text.indexOf("`", at + 2);
    if (close >= 0) return [close + 1, { text: text.slice(at + 1, close), code: true }];
  }
  if (text[at] === "[") {
    const close = text.indexOf("]", at + 2);
    if (close >= 0 && text[close + 1] === "(") {
      const end = text.indexOf(")", close + 3);
      // The address is dropped: only the words show.
      if (end >= 0) return [end + 1, { text: text.slice(at + 1, close) }];
    }
  }
  return null;
}

// The runs of one block's text: plain, {bold}, {code}, and links as their words.
export function inlineRuns(text) {
  const runs = [];
  let plain = "";
  const source = String(text ?? "");
  for (let at = 0; at < source.length; ) {
    const mark = markAt(source, at);
    if (!mark) {
      plain += source[at];
      at += 1;
      continue;
    }
    if (plain) runs.push({ text: plain });
    plain = "";
    runs.push(mark[1]);
    at = mark[0];
  }
  if (plain) runs.push({ text: plain });
  return runs;
}

// The progress line while an update downloads.
export function progressText(done, total) {
  return total ? `Downloading… ${Math.floor((done / total) * 100)}%` : "Downloading…";
}

// Calls `send` with the first value at once, then at most once every `ms` with the latest value
// given meanwhile; `idle` is called once a whole interval has passed with nothing to send. For
// the host's toasts and tray, where only the latest counts and a burst of IMs would otherwise
// make one call each.
export function latestEvery(ms, send, { idle, later = globalThis.setTimeout } = {}) {
  let waiting = false;
  let value;
  let timer = null;
  const tick = () => {
    timer = null;
    if (!waiting) {
      idle?.();
      return;
    }
    waiting = false;
    const latest = value;
    value = undefined;
    timer = later(tick, ms);
    send(latest);
  };
  return (next) => {
    value = next;
    waiting = true;
    if (timer === null) tick();
  };
}
