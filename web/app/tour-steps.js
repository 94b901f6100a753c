// The steps of the guided tour: the two fixed ones, then one for each of the first three paired
// apps. Pure.

const text = (value) => (typeof value === "string" ? value : "");
// A full stop unless the words already end a sentence.
const sentence = (words) => (/[.!?…]$/u.test(words) ? words : `${words}.`);

// A paired app's summary: its blurb, or else the names of its first games; "" when neither.
export function appSummary(app) {
  const blurb = text(app?.blurb);
  if (blurb) return blurb;
  const games = (Array.isArray(app?.games) ? app.games : []).map((game) => text(game?.name)).filter(Boolean);
  if (games.length > 3) return `${games.slice(0, 3).join(", ")}, and more`;
  if (games.length === 3) return `${games.slice(0, 2).join(", ")}, and ${games[2]}`;
  return games.join(" and ");
}

export function tourSteps(apps = []) {
  const steps = [
    {
      target: "Chat Rooms",
      title: "Chat rooms",
      text: "The Lobby and the rest live here. Each room has a scene you can walk around in.",
    },
    { target: "Find People", title: "Find people", text: "Search by interests, or try Random Chat to meet someone new." },
  ];
  const paired = (Array.isArray(apps) ? apps : []).filter((app) => app && typeof app === "object" && text(app.name));
  for (const app of paired.slice(0, 3)) {
    const name = text(app.name);
    const label = text(app.label) || name;
    const summary = appSummary(app);
    const games = Array.isArray(app.games) && app.games.length > 0;
    steps.push({
      target: label,
      title: label.toLowerCase() === name.toLowerCase() ? name : `${label} (${name})`,
      text: (summary ? sentence(summary) : `Opens ${name}, signed in as you.`) + (games ? " Challenge a buddy from their name, too." : ""),
    });
  }
  return steps;
}
