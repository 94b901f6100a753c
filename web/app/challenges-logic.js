// Game challenges, free of the page: the game's name as shown, the countdown, and the note a
// challenge's update leaves in the conversation.

// A rated game is "rated " and its name wherever it is named.
export const shownGame = (name, rated) => `${rated === true ? "rated " : ""}${name}`;

// The seconds left to answer, to the nearest whole second and never below 0; null when the
// challenge names no usable end.
export function secondsLeft(expiresAt, now = Date.now()) {
  if (!Number.isFinite(expiresAt)) return null;
  return Math.max(0, Math.round((expiresAt - now) / 1000));
}

export function countdownText(expiresAt, now = Date.now()) {
  const left = secondsLeft(expiresAt, now);
  if (left === null) return "";
  return left > 0 ? `${left} ${left === 1 ? "second" : "seconds"} to answer` : "Time's up";
}

// The note for an update other than "accepted" of a remembered challenge {with, game, sent}:
// {text, action} (action only for a table that is ready), or null for none.
export function updateNote(known, { state, url, app, message } = {}) {
  const { with: name, game } = known;
  if (state === "ready" && url && app) {
    return { text: `Your ${game} table with ${name} is ready.`, action: { label: `Join ${game}`, url: String(url), app } };
  }
  if (state === "declined") return known.sent ? { text: `${name} said no to ${game} this time.` } : null;
  if (state === "expired") return { text: `The ${game} challenge with ${name} ran out of time.` };
  if (state === "cancelled") {
    return { text: known.sent ? `You took back the ${game} challenge.` : `${name} took back the ${game} challenge.` };
  }
  const reason = typeof message === "string" && message ? message : "something went wrong";
  return { text: `The ${game} challenge with ${name} didn't work out: ${/[.!?…]$/u.test(reason) ? reason : `${reason}.`}` };
}
