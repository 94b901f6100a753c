// Paired apps on the local Kindrell server: one-time sign-in tickets, game challenges between
// members and their head-to-head records. `startParlor(server)` pairs it with a tiny app of its
// own, "Game Parlor", served on another 127.0.0.1 port: its page takes the ticket from its own
// address, and its game tables let the players say how a game ended, which makes the records.
import crypto from "node:crypto";
import http from "node:http";
import { Refusal } from "./kindrell-server.js";

export const TICKET_MS = 60000;
export const CHALLENGE_MS = 60000;

// Per server: tickets, challenges and records. Tests may set `server.challengeMs`.
function kept(server) {
  server.appsState ??= { tickets: new Map(), challenges: new Map(), records: new Map(), nextId: 1 };
  return server.appsState;
}

const findApp = (server, id) => (server.apps ?? []).find((app) => app.id === id) ?? null;

function pushBoth(server, entry, update) {
  for (const account of [entry.from, entry.to]) server.push(account.name, { challengeUpdate: { id: entry.id, ...update } });
}

function finish(server, entry, state) {
  if (entry.state !== "waiting" && entry.state !== "accepted") return;
  clearTimeout(entry.timer);
  entry.state = state;
  kept(server).challenges.delete(entry.id);
  pushBoth(server, entry, { state });
}

// One account's record against another, per app and game: {wins, draws, losses}.
function recordOf(server, account, other, create = false) {
  const { records } = kept(server);
  const pair = `${account.number}:${other.number}`;
  if (!records.has(pair) && create) records.set(pair, new Map());
  return records.get(pair) ?? null;
}

function count(server, account, other, app, game, outcome) {
  const byApp = recordOf(server, account, other, true);
  if (!byApp.has(app.id)) byApp.set(app.id, new Map());
  const games = byApp.get(app.id);
  if (!games.has(game.id)) games.set(game.id, { game: game.id, name: game.name, wins: 0, draws: 0, losses: 0 });
  games.get(game.id)[outcome] += 1;
}

// Ends a game table: `winner` is an account, or null for a draw. Tests may call it directly.
export function settleTable(server, id, winner) {
  const table = kept(server).tables?.get(id);
  if (!table || table.result) return false;
  const { from, to, app, game } = table;
  if (winner && winner !== from && winner !== to) return false;
  table.result = winner ? `${winner.name} won` : "Draw";
  const outcomeFor = (account) => (!winner ? "draws" : winner === account ? "wins" : "losses");
  count(server, from, to, app, game, outcomeFor(from));
  count(server, to, from, app, game, outcomeFor(to));
  return true;
}

// Who a ticket signs in, once: the account, or null when it is unknown, used, expired or not
// for this app.
export function redeemTicket(server, token, appId) {
  const { tickets } = kept(server);
  const ticket = tickets.get(String(token));
  if (!ticket) return null;
  tickets.delete(String(token));
  if (ticket.app !== appId || ticket.expiresAt < Date.now()) return null;
  return ticket.account;
}

function granted(server) {
  if (!server.capabilities.includes("challenges")) throw new Refusal("notAllowed", "Game challenges aren't offered here.");
}

export const APPS_HANDLERS = {
  getTicket(client, body) {
    const app = findApp(this, body.app);
    if (!app || app.id === "kindrell") throw new Refusal("noSuchApp", "That app isn't paired with this server.");
    const token = crypto.randomBytes(24).toString("base64url");
    kept(this).tickets.set(token, { account: client.account, app: app.id, expiresAt: Date.now() + TICKET_MS });
    return { ticket: { token } };
  },

  getAppRecords(client, body) {
    granted(this);
    const other = this.findAccount(body.name);
    if (!other) throw new Refusal("noSuchMember", `There's nobody called ${String(body.name ?? "")}.`);
    const byApp = recordOf(this, client.account, other) ?? new Map();
    const apps = [...byApp].map(([app, games]) => ({ app, games: [...games.values()].map((record) => ({ ...record })) }));
    return { appRecords: { apps } };
  },

  challenge(client, body) {
    granted(this);
    const me = client.account;
    const to = this.findAccount(body.to);
    if (!to) throw new Refusal("noSuchMember", `There's nobody called ${String(body.to ?? "")}.`);
    if (to === me) throw new Refusal("badRequest", "You can't challenge yourself.");
    const app = findApp(this, body.app);
    const game = (app?.games ?? []).find((g) => g.id === body.game);
    if (!game) throw new Refusal("noSuchGame", "That game isn't played here.");
    const rated = body.rated === true;
    if (rated && game.rated !== true) throw new Refusal("notRated", `${game.name} can't be played rated.`);
    if (this.presenceFor(to, me).status === "offline") throw new Refusal("offline", `${to.name} is offline.`);
    const state = kept(this);
    const id = `ch${state.nextId++}`;
    const ms = this.challengeMs ?? CHALLENGE_MS;
    const entry = { id, from: me, to, app, game, rated, expiresAt: Date.now() + ms, state: "waiting" };
    entry.timer = setTimeout(() => finish(this, entry, "expired"), ms);
    entry.timer.unref?.();
    state.challenges.set(id, entry);
    this.push(to.name, {
      challenged: {
        id,
        from: me.name,
        app: app.id,
        game: game.id,
        gameName: game.name,
        ...(rated ? { rated: true } : {}),
        expiresAt: entry.expiresAt,
      },
    });
    return { challengeSent: { id } };
  },

  // A send: only the one challenged answers, and only while the challenge waits.
  answerChallenge(client, body) {
    const state = kept(this);
    const entry = state.challenges.get(String(body.id ?? ""));
    if (!entry || entry.to !== client.account || entry.state !== "waiting") return undefined;
    if (entry.expiresAt < Date.now()) {
      finish(this, entry, "expired");
      return undefined;
    }
    if (body.accept !== true) {
      finish(this, entry, "declined");
      return undefined;
    }
    clearTimeout(entry.timer);
    entry.state = "accepted";
    pushBoth(this, entry, { state: "accepted" });
    // The app sets the table up; it is ready a moment later.
    setTimeout(() => {
      if (entry.state !== "accepted") return;
      entry.state = "ready";
      state.challenges.delete(entry.id);
      (state.tables ??= new Map()).set(entry.id, entry);
      pushBoth(this, entry, { state: "ready", url: new URL(`table/${entry.id}`, entry.app.url).href, app: entry.app.id });
    }, 50).unref?.();
    return undefined;
  },
};

// ---- Game Parlor, the paired app ----

export const PARLOR_GAMES = Object.freeze([
  { id: "chess", name: "Chess", emoji: "♟️", rated: true },
  { id: "pool", name: "8-Ball Pool", emoji: "🎱", rated: true },
  { id: "gofish", name: "Go Fish", emoji: "🃏" },
]);

const PAGE =
  '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Game Parlor</title>' +
  '<meta name="viewport" content="width=device-width, initial-scale=1"><link rel="stylesheet" href="/parlor.css"></head>' +
  '<body><h1>🎯 Game Parlor</h1><p id="who">Signing you in…</p><section id="table" hidden>' +
  '<h2 id="game"></h2><p id="players"></p><p id="result"></p><p id="report">' +
  '<button type="button" data-outcome="win">🏆 I won</button> <button type="button" data-outcome="draw">🤝 Draw</button> ' +
  '<button type="button" data-outcome="loss">🏳️ I lost</button></p></section><script src="/parlor.js"></script></body></html>';

const STYLE =
  "body{font:15px system-ui,sans-serif;margin:2em auto;max-width:34em;padding:0 1em;color:#222}" +
  "h1{color:#5c2190}button{font:inherit;padding:.4em .8em;margin:.2em}#result{font-weight:bold}";

// The page's script: the ticket leaves the address bar at once and is traded for a session.
const SCRIPT = `
const ticket = new URLSearchParams(location.hash.slice(1)).get("ticket");
history.replaceState(null, "", location.pathname + location.search);
const $ = (id) => document.getElementById(id);
const table = /^\\/table\\/([^/]+)$/.exec(location.pathname)?.[1] ?? null;
let session = null;
async function post(path, body) {
  const res = await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  return res.ok ? res.json() : null;
}
function show(info) {
  $("table").hidden = false;
  $("game").textContent = info.game;
  $("players").textContent = info.players.join(" vs ");
  $("result").textContent = info.result ? "Result: " + info.result : "";
  $("report").hidden = Boolean(info.result);
}
async function start() {
  if (!ticket) {
    $("who").textContent = "Not signed in. Open Game Parlor from Kindrell.";
    return;
  }
  const signed = await post("/session", { ticket });
  if (!signed) {
    $("who").textContent = "That sign-in link didn't work (each one works once).";
    return;
  }
  session = signed.session;
  $("who").textContent = "Signed in as " + signed.name;
  if (!table) return;
  const info = await post("/table", { session, table });
  if (info) show(info);
  else $("who").textContent += ". You aren't at that table.";
}
for (const button of document.querySelectorAll("[data-outcome]")) {
  button.addEventListener("click", async () => {
    const info = await post("/result", { session, table, outcome: button.dataset.outcome });
    if (info) show(info);
  });
}
start();
`;

function readJSON(req) {
  return new Promise((resolve) => {
    let text = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => {
      text += chunk;
      if (text.length > 4096) req.destroy();
    });
    req.on("end", () => {
      try {
        const value = JSON.parse(text);
        resolve(value && typeof value === "object" ? value : {});
      } catch {
        resolve({});
      }
    });
    req.on("error", () => resolve({}));
    req.on("close", () => resolve({}));
  });
}

// Serves Game Parlor on 127.0.0.1 and pairs it with `server`: it joins the server's apps (and so
// every later welcome). Answers {app, url, close}.
export async function startParlor(server, { port = 0, host = "127.0.0.1", id = "parlor" } = {}) {
  const sessions = new Map(); // session -> account
  const tableInfo = (entry) => ({
    game: `${entry.game.emoji} ${entry.rated ? "rated " : ""}${entry.game.name}`,
    players: [entry.from.name, entry.to.name],
    ...(entry.result ? { result: entry.result } : {}),
  });
  const seated = (body) => {
    const account = sessions.get(String(body.session ?? ""));
    const entry = kept(server).tables?.get(String(body.table ?? ""));
    return account && entry && (entry.from === account || entry.to === account) ? { account, entry } : null;
  };
  const web = http.createServer(async (req, res) => {
    const json = (status, value) =>
      res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" }).end(JSON.stringify(value));
    const path = new URL(req.url, "http://x").pathname;
    if (req.method === "POST") {
      const body = await readJSON(req);
      if (path === "/session") {
        const account = redeemTicket(server, body.ticket, id);
        if (!account) return json(403, { error: "bad ticket" });
        const session = crypto.randomBytes(18).toString("base64url");
        sessions.set(session, account);
        return json(200, { session, name: account.name });
      }
      const at = seated(body);
      if (!at) return json(403, { error: "not at that table" });
      if (path === "/table") return json(200, tableInfo(at.entry));
      if (path === "/result") {
        const outcome = body.outcome;
        const other = at.entry.from === at.account ? at.entry.to : at.entry.from;
        if (outcome === "win") settleTable(server, at.entry.id, at.account);
        else if (outcome === "loss") settleTable(server, at.entry.id, other);
        else if (outcome === "draw") settleTable(server, at.entry.id, null);
        // The records are on disk before the result is shown.
        server.touch();
        await server.kept();
        return json(200, tableInfo(at.entry));
      }
      return json(404, { error: "no such path" });
    }
    const files = { "/parlor.js": ["text/javascript", SCRIPT], "/parlor.css": ["text/css", STYLE] };
    const [type, text] = files[path] ?? (path === "/" || path.startsWith("/table/") ? ["text/html", PAGE] : [null, null]);
    if (!type) return res.writeHead(404, { "content-type": "text/plain" }).end("Not found.");
    res
      .writeHead(200, {
        "content-type": `${type}; charset=utf-8`,
        "content-security-policy": "default-src 'self'",
        "referrer-policy": "no-referrer",
        "cache-control": "no-store",
      })
      .end(text);
  });
  await new Promise((resolve, reject) => {
    web.once("error", reject);
    web.listen(port, host, resolve);
  });
  const url = `http://${host}:${web.address().port}/`;
  const app = {
    id,
    name: "Game Parlor",
    emoji: "🎯",
    url,
    blurb: "Chess, pool and cards with your buddies, already signed in as you.",
    games: PARLOR_GAMES.map((game) => ({ ...game })),
  };
  server.apps = [...(server.apps ?? []).filter((other) => other.id !== id), app];
  return {
    app,
    url,
    close: () =>
      new Promise((resolve) => {
        web.closeAllConnections();
        web.close(resolve);
      }),
  };
}
