// Game challenges: challenging a person to one of the paired apps' games, answering a challenge
// in time, following it in your IM with them through to the game table, and head-to-head records.
// Profiles read `headToHeadLines`, so this module loads with them; it reaches the apps module only
// through `hooks.openApp`.
import {
  addLine,
  closeModal,
  connection,
  hooks,
  isHost,
  openIM,
  openModal,
  ownWindow,
  sounds,
  state,
  whenFree,
} from "./app";
import { desktopApp } from "./connection";
import { h } from "./dom";
import { appsWithGames, findApp, gamesOf, headToHead, longRecord, shortRecord } from "./apps-logic";
import { countdownText, secondsLeft, shownGame, updateNote } from "./challenges-logic";

export { longRecord, shortRecord };

const TICK_MS = 1000;

// challenge id -> {with, game (as shown), sent}
const games = new Map();
// challenge id -> {modal, timer}: the open "You've been challenged!" dialogs
const dialogs = new Map();
// challenge ids waiting for room to show
const waiting = new Set();

const granted = () => Boolean(state.me?.capabilities?.includes("challenges"));
const keyOf = (id) => String(id);

function play(sound) {
  try {
    sounds.play?.[sound]?.();
  } catch {
    // Sound is a nicety.
  }
}

// A note in the IM with that person, opened without being brought forward.
function note(name, text, action) {
  const convo = openIM(name, false);
  addLine(convo, action ? { kind: "system", text, action } : { kind: "system", text });
}

// ---- Records ----

// Your records against that person, per app; [] when there are none to be had (never fails).
export async function recordsWith(name) {
  if (!granted()) return [];
  try {
    const reply = await connection.request({ getAppRecords: { name } });
    if (reply.name !== "appRecords" || !Array.isArray(reply.body?.apps)) return [];
    return reply.body.apps.filter((entry) => entry && typeof entry === "object" && Array.isArray(entry.games));
  } catch {
    return [];
  }
}

export async function headToHeadLines(name) {
  const entries = await recordsWith(name);
  return entries
    .filter((entry) => entry.games.length > 0)
    .map((entry) => {
      const { text, title } = headToHead(entry, name, state.me?.apps);
      return h("p.head-to-head", { title }, text);
    });
}

// ---- Challenging ----

export async function challenge(name, app, game, rated) {
  openIM(name, true);
  const shown = shownGame(game.name, rated);
  let reply;
  try {
    reply = await connection.request({
      challenge: { to: name, app: app.id, game: game.id, ...(rated ? { rated: true } : {}) },
    });
  } catch {
    note(name, `Couldn't challenge ${name}: the connection dropped`);
    return;
  }
  if (reply.name === "challengeSent" && reply.body?.id != null) {
    games.set(keyOf(reply.body.id), { with: name, game: shown, sent: true });
    note(name, `You challenged ${name} to ${shown}. Waiting for an answer…`);
    return;
  }
  note(name, `Couldn't challenge ${name}: ${reply.body?.message || "something went wrong"}`);
}

export function pickGame(name) {
  const apps = appsWithGames(state.me?.apps);
  const ratable = apps.some((app) => gamesOf(app).some((game) => game.rated === true));
  const box = ratable ? h("input", { type: "checkbox" }) : null;
  const social = [];
  let dialog;
  const choose = (app, game) => {
    const rated = Boolean(box?.checked) && game.rated === true;
    closeModal(dialog);
    challenge(name, app, game, rated);
  };
  const groups = apps.map((app) => {
    const buttons = gamesOf(app).map((game) => {
      const button = h(
        "button.button.game-pick",
        { type: "button", title: game.rated === true ? null : "Social only", onclick: () => choose(app, game) },
        game.emoji ? `${game.emoji} ${game.name}` : game.name,
      );
      if (game.rated !== true) social.push(button);
      return button;
    });
    return h("div.game-group", {}, apps.length > 1 ? h("p.fine", {}, app.name) : null, h("div.game-picks", {}, buttons));
  });
  if (box) {
    box.addEventListener("change", () => {
      for (const button of social) button.disabled = box.checked;
    });
  }
  dialog = openModal(
    `Challenge ${name}`,
    [...groups, box ? h("label.check", {}, box, " Rated (it counts toward your ratings)") : null],
    [{ label: "Cancel", action: () => closeModal(dialog) }],
    { window: ownWindow("panel:challenge") },
  );
  return dialog;
}

// ---- Being challenged ----

function stopDialog(id) {
  const open = dialogs.get(id);
  if (!open) return null;
  clearInterval(open.timer);
  dialogs.delete(id);
  return open;
}

function challenged(body) {
  if (body?.id == null || typeof body.from !== "string" || !body.from) return;
  const id = keyOf(body.id);
  const from = body.from;
  const gameName = String(body.gameName ?? body.game ?? "");
  const shown = shownGame(gameName, body.rated);
  games.set(id, { with: from, game: shown, sent: false });
  note(from, `${from} challenged you to ${shown}.`);
  play("buzz");

  // It waits while a dialog shows in the window in use; one withdrawn meanwhile never shows.
  waiting.add(id);
  whenFree(() => {
    if (!waiting.delete(id)) return;
    const app = findApp(state.me?.apps, body.app);
    const game = gamesOf(app).find((g) => g.id === body.game);
    const record = h("p.fine.challenge-record");
    const countdown = h("p.challenge-countdown", {}, countdownText(body.expiresAt));
    const problem = h("p.error.hidden", { role: "alert" });
    const answer = (accept) => {
      // Only an answer that went out counts: otherwise the dialog stays to be answered again.
      if (!connection.send({ answerChallenge: { id: body.id, accept } })) {
        problem.textContent = "Not connected.";
        problem.classList.remove("hidden");
        return;
      }
      const open = stopDialog(id);
      if (!accept) note(from, `You turned down ${from}'s ${shown} challenge.`);
      closeModal(open?.modal ?? modal);
    };
    const modal = openModal(
      "You've been challenged!",
      h(
        "div.challenge",
        {},
        h("div.big-emoji", {}, game?.emoji || "🎲"),
        h(
          "div.challenge-text",
          {},
          h("p.challenge-headline", {}, `${from} has invited you to play ${shown}`),
          app ? h("p.fine", {}, `on ${app.name}`) : null,
          record,
          countdown,
          problem,
        ),
      ),
      [
        { label: "Decline", action: () => answer(false) },
        { label: "Accept", primary: true, action: () => answer(true) },
      ],
      {
        window: ownWindow("panel:challenge"),
        onClose: () => {
          if (dialogs.get(id)?.modal === modal) stopDialog(id);
        },
      },
    );
    // A dialog that goes away some other way (replaced, or its window closed) stops its countdown.
    let shownOnce = false;
    const timer = setInterval(() => {
      if (modal.isConnected) shownOnce = true;
      else if (shownOnce) {
        if (dialogs.get(id)?.modal === modal) stopDialog(id);
        return;
      }
      countdown.textContent = countdownText(body.expiresAt);
    }, TICK_MS);
    const before = stopDialog(id);
    if (before) closeModal(before.modal);
    dialogs.set(id, { modal, timer });

    recordsWith(from).then((entries) => {
      const found = entries.find((entry) => entry.app === body.app)?.games.find((g) => g?.game === body.game);
      if (!found || dialogs.get(id)?.modal !== modal) return;
      record.textContent = `You're ${shortRecord(found)} against ${from} at ${found.name ?? gameName}.`;
      record.title = longRecord(found, from);
    });

  });
}

function updated(body) {
  if (body?.id == null) return;
  const id = keyOf(body.id);
  if (body.state !== "accepted") {
    waiting.delete(id);
    const open = stopDialog(id);
    if (open) closeModal(open.modal);
  }
  const known = games.get(id);
  if (!known) return;
  if (body.state === "accepted") {
    note(known.with, `It's on: setting up the ${known.game} table…`);
    return;
  }
  games.delete(id);
  const result = updateNote(known, body);
  if (!result) return;
  note(known.with, result.text, result.action);
  // A browser would block a tab opened now as a pop-up; the desktop app hands it to the browser.
  if (result.action && desktopApp && typeof hooks.openApp === "function") hooks.openApp(result.action.app, result.action.url);
}

hooks.personMenu.push(({ name }) => {
  if (!granted() || isHost(name) || appsWithGames(state.me?.apps).length === 0) return [];
  return [{ label: "Challenge to a Game…", action: () => pickGame(name) }];
});

hooks.onMessage.push((frame) => {
  if (frame.name === "challenged") challenged(frame.body);
  else if (frame.name === "challengeUpdate") updated(frame.body);
});
