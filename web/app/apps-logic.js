// Paired apps, free of the page: which address may carry an app's sign-in ticket, the link that
// carries it, and the texts of head-to-head records.
import { LOCAL_HOST } from "./connection";

const web = (url) => url.protocol === "https:" || url.protocol === "http:";

function parsed(text) {
  try {
    return new URL(String(text));
  } catch {
    return null;
  }
}

// The paired app with that id among the welcome's apps, or null.
export function findApp(apps, id) {
  if (!Array.isArray(apps) || id == null) return null;
  return apps.find((app) => app && typeof app === "object" && app.id === id && typeof app.name === "string") ?? null;
}

// The app's games that are well formed: each with a text id and name.
export function gamesOf(app) {
  if (!Array.isArray(app?.games)) return [];
  return app.games.filter((game) => game && typeof game.id === "string" && typeof game.name === "string");
}

// The paired apps that offer games.
export const appsWithGames = (apps) =>
  (Array.isArray(apps) ? apps : []).filter((app) => typeof app?.id === "string" && typeof app.name === "string" && gamesOf(app).length > 0);

// The only origin an app's ticket may be sent to: its home page's, when that page is https, or
// plain http on this computer, and names no user or password. null: no ticket ever.
export function ticketOrigin(app) {
  const home = parsed(app?.url);
  if (!home || home.username || home.password) return null;
  if (home.protocol === "https:" || (home.protocol === "http:" && LOCAL_HOST.test(home.hostname))) return home.origin;
  return null;
}

// Where openApp goes for this app and address (the app's home page when none is given):
// {address, signed}. The address is the parsed form, so what was checked is exactly what opens;
// `signed` says the ticket may go with it. An address that doesn't parse is given back as it
// came, unsigned, for the link path to refuse.
export function appTarget(app, url) {
  const given = url == null || url === "" ? app?.url : url;
  if (given == null || given === "") return { address: null, signed: false };
  const target = parsed(given);
  if (!target) return { address: String(given), signed: false };
  const origin = ticketOrigin(app);
  const signed = origin !== null && web(target) && !target.username && !target.password && target.origin === origin;
  return { address: target.href, signed };
}

// The address with its fragment replaced by the ticket: the fragment never reaches a server.
export function ticketLink(address, token) {
  const url = new URL(address);
  url.hash = "";
  return `${url.href.replace(/#$/, "")}#ticket=${encodeURIComponent(String(token))}`;
}

const count = (n) => (Number.isFinite(n) ? n : 0);
const counted = (n, one, many) => `${count(n)} ${count(n) === 1 ? one : many}`;

export const shortRecord = (record) => `${count(record?.wins)}–${count(record?.draws)}–${count(record?.losses)}`;

export function longRecord(record, name) {
  return (
    `${record?.name ?? record?.game ?? ""} against ${name}: ` +
    `${counted(record?.wins, "win", "wins")}, ${counted(record?.draws, "draw", "draws")}, ${counted(record?.losses, "loss", "losses")}`
  );
}

// One app's head-to-head line with a person: {text, title}, the app and game names and emoji
// taken from your paired apps where they are there.
export function headToHead(entry, name, apps) {
  const app = findApp(apps, entry?.app);
  const games = Array.isArray(entry?.games) ? entry.games.filter((g) => g && typeof g === "object") : [];
  const parts = games.map((record) => {
    const game = gamesOf(app).find((g) => g.id === record.game);
    return `${game?.emoji || record.name || record.game || ""} ${shortRecord(record)}`;
  });
  return {
    text: `🏆 You vs ${name} on ${app?.name ?? String(entry?.app ?? "")}: ${parts.join(" · ")}`,
    title: games.map((record) => longRecord(record, name)).join("\n"),
  };
}
