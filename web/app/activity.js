// What a person is doing, as text: the emoji of its kind, the line shown beside a name, the label
// of its link button and the texts of a live alert.

const EMOJI = { music: "🎵", game: "🎮", watching: "📺", live: "🔴" };

export function activityEmoji(kind) {
  return Object.prototype.hasOwnProperty.call(EMOJI, kind) ? EMOJI[kind] : "✨";
}

export function activityShown(activity) {
  if (!activity || !activity.title) return "";
  const line = `${activityEmoji(activity.kind)} ${activity.title}`;
  return activity.detail ? `${line} — ${activity.detail}` : line;
}

export function activityAction(activity) {
  const kind = activity?.kind;
  if (kind === "game") return "Join";
  if (kind === "watching" || kind === "live") return "Watch";
  return "Open";
}

export function liveAlertText(name, activity) {
  const source = activity?.source;
  return {
    title: `🔴 ${name} is live${source ? ` on ${source}` : ""}`,
    body: [activity?.title, activity?.detail].filter(Boolean).join(" — "),
  };
}
