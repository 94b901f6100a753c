// The safety module's rules that need no page: the operators' waiting banner, their notices,
// buddy requests and the body of a report.

export const REPORT_REASONS = Object.freeze([
  ["spam", "Spam"],
  ["harassment", "Harassment or bullying"],
  ["impersonation", "Pretending to be someone else"],
  ["inappropriate", "Offensive name, profile, or avatar"],
  ["other", "Something else"],
]);

export const NOTICE_PREFIXES = Object.freeze([
  "A message from the Kindrell operators: ",
  "A message from the Tessaly operators: ",
]);

export const MIN_PASSWORD = 6;

const count = (value) => (Number.isFinite(value) && value > 0 ? Math.floor(value) : 0);

// The counts as the banner reads them; an absent inbox is 0.
export function waitingCounts(body) {
  return { reports: count(body?.reports), pictures: count(body?.pictures), inbox: count(body?.inbox) };
}

// Whether new counts show the banner: something waits, and either there were no counts before
// or one of the three grew.
export function showsWaiting(before, after) {
  const total = after.reports + after.pictures + after.inbox;
  if (total <= 0) return false;
  if (!before) return true;
  return after.reports > before.reports || after.pictures > before.pictures || after.inbox > before.inbox;
}

export function waitingText({ reports, pictures, inbox }) {
  const parts = [];
  const say = (n, one, many) => {
    if (n > 0) parts.push(`${n} ${n === 1 ? one : many}`);
  };
  say(reports, "report", "reports");
  say(pictures, "picture", "pictures");
  say(inbox, "message to Kindrell", "messages to Kindrell");
  const total = reports + pictures + inbox;
  return `${parts.join(" and ")} ${total === 1 ? "is" : "are"} waiting for an operator. They're in the admin panel.`;
}

// An operator's notice without the prefix that names who sent it (at the start only).
export function noticeText(message) {
  const text = String(message ?? "");
  for (const prefix of NOTICE_PREFIXES) if (text.startsWith(prefix)) return text.slice(prefix.length);
  return text;
}

// Whether a new list of buddy requests holds someone the old one did not.
export function hasNewRequest(before, after) {
  const known = new Set((before ?? []).map((r) => r?.number));
  return (after ?? []).some((r) => r && !known.has(r.number));
}

// The `report` request: a note only when not blank, evidence only when included and not empty,
// the room only for a room.
export function reportBody({ name, reason, note, evidence, includeEvidence, room }) {
  const body = { name, reason };
  const trimmed = String(note ?? "").trim();
  if (trimmed) body.note = trimmed;
  if (includeEvidence && Array.isArray(evidence) && evidence.length) body.evidence = evidence;
  if (room) body.room = room;
  return body;
}

// The problem with a new password before it goes to the server, or null.
export function passwordProblem(password, again) {
  if (String(password ?? "").length < MIN_PASSWORD) return "Passwords need at least 6 characters.";
  if (password !== again) return "The new passwords don't match.";
  return null;
}
