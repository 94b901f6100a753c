// The newcomers' welcome: a new account's first sign-on goes into The Lobby and asks what they
// are into, showing people online who share it; and the program's own "kindrell://" links, which
// act inside the client.
import * as app from "./app";
import { connection, hooks, state } from "./app-state";
import { serverOrigin } from "./connection";
import { h, clear } from "./dom";
import { join } from "./rooms";
import { openFindPeople } from "./features";
import { chipList, kindrellAction, rankedPeople, toggled, typedInterest, INTEREST_LIMIT } from "./newcomers-logic";

const LOBBY = "The Lobby";
const lower = (text) => String(text ?? "").toLowerCase();

// Loaded after this module in the page's order (and so registering their hooks after it): reached
// when first needed rather than imported, which would load them first.
const startTourIfNew = () => import("./tour").then((tour) => tour.startTourIfNew()).catch(app.reportFault);
function afterRecoveryCode(fn) {
  import("./recovery")
    .then((recovery) => recovery.afterRecoveryCode(fn))
    .catch(() => fn());
}

// ---- What are you into? ----

let lookupRun = 0;

function personRow(member, shared) {
  const name = member.name;
  const added = state.buddies.has(lower(name));
  let button;
  button = h(
    "button.button",
    {
      type: "button",
      disabled: added,
      onclick: () => {
        if (!connection.send({ addBuddy: { name } })) return;
        button.textContent = "Added";
        button.disabled = true;
      },
    },
    added ? "Added" : "Add",
  );
  return h(
    "div.person",
    { role: "listitem" },
    h("span.icon", {}, app.avatarEl(typeof member.avatar === "string" ? member.avatar : "")),
    h("span.name", {}, name, app.nameTags({ ...member, status: "online" })),
    h("span.fine", {}, shared.join(", ")),
    button,
  );
}

// Looks up the people for these picks, one interest after another; a newer lookup stops this one.
async function lookUpPeople(picked, listEl) {
  const run = ++lookupRun;
  if (!picked.length) {
    clear(listEl);
    return;
  }
  const lists = [];
  for (const interest of picked) {
    let reply = null;
    try {
      reply = await connection.request({ searchMembers: { text: interest, onlineOnly: true } });
    } catch {
      reply = null;
    }
    if (run !== lookupRun) return;
    lists.push(reply?.name === "searchResults" && Array.isArray(reply.body?.list) ? reply.body.list : []);
  }
  const people = rankedPeople(lists, picked, state.me?.name, app.isHost);
  clear(listEl);
  if (!people.length) return;
  listEl.append(
    h("p.fine", {}, "Online now, into the same things:"),
    ...people.map(({ member, shared }) => personRow(member, shared)),
  );
}

export function askInterests(suggestions = []) {
  const suggested = (Array.isArray(suggestions) ? suggestions : []).filter((s) => typeof s === "string" && s.trim() !== "");
  let picked = [];
  const chips = h("div.chips.pick", { role: "group", "aria-label": "Interests" });
  const people = h("div.interest-people", { role: "list", "aria-label": "People into the same things" });

  const drawChips = () => {
    const active = chips.ownerDocument.activeElement;
    const focused = chips.contains(active) ? active.dataset.interest : null;
    clear(chips);
    for (const interest of chipList(suggested, picked)) {
      const on = picked.includes(interest);
      const chip = h(
        `button.chip${on ? ".on" : ""}`,
        { type: "button", "aria-pressed": on ? "true" : "false", dataset: { interest }, onclick: () => changed(toggled(picked, interest)) },
        interest,
      );
      chips.append(chip);
      // Redrawn under the keyboard: the chip just pressed keeps the focus.
      if (interest === focused) chip.focus();
    }
  };
  const changed = (next) => {
    picked = next;
    drawChips();
    lookUpPeople(picked, people);
  };

  const field = h("input", {
    type: "text",
    placeholder: "Something else",
    maxLength: INTEREST_LIMIT,
    "aria-label": "Another interest",
    onkeydown: (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        add();
      }
    },
  });
  const add = () => {
    const interest = typedInterest(picked, field.value);
    if (interest === null) return;
    field.value = "";
    changed([...picked, interest]);
  };

  let dialog;
  let ended = false;
  // However the dialog goes (Skip, Done, Escape, a click beside it), the lookups stop drawing and
  // the tour comes next: a newcomer who waves the dialog away has skipped it.
  const ending = () => {
    lookupRun++;
    if (ended) return;
    ended = true;
    startTourIfNew();
  };
  const problem = h("p.error.hidden", { role: "alert" });
  const finish = (save) => {
    // Offline the picks would be lost: the dialog stays open with them and says why.
    if (save && picked.length && !connection.send({ setProfile: { interests: [...picked] } })) {
      problem.textContent = "Not connected. Your picks are kept; try again in a moment.";
      problem.classList.remove("hidden");
      // In a window of its own the dialog is as tall as its picks: the line would be below them.
      problem.scrollIntoView({ block: "nearest" });
      return;
    }
    app.closeModal(dialog);
    ending();
  };
  dialog = app.openModal(
    "What are you into?",
    [
      h("p", {}, "Pick a few, and meet people who like the same things. They go on your profile, and you can change them any time."),
      chips,
      h("div.row.interest-add", {}, field, h("button.button", { type: "button", onclick: add }, "Add")),
      people,
      problem,
    ],
    [
      { label: "Skip", action: () => finish(false) },
      { label: "Done", primary: true, action: () => finish(true) },
    ],
    { window: app.ownWindow("panel:interests"), onClose: ending },
  );
  drawChips();
  return dialog;
}

// ---- First sign-on ----

function firstSignOn(body) {
  const interests = Array.isArray(body?.interests) ? body.interests : [];
  // The Lobby opens its own window over the buddy list: the one-time code is seen first.
  afterRecoveryCode(() => {
    join(LOBBY);
    afterLobby(() => askInterests(interests));
  });
}

// The Lobby's window opens when the server's answer comes: the question waits for it (a few
// seconds at most), or it opens first and the Lobby's window covers it.
const LOBBY_WAIT_MS = 3000;
let lobbyWaiter = null;
function afterLobby(then) {
  if (state.conversations.has(`room:${lower(LOBBY)}`)) {
    then();
    return;
  }
  const cap = setTimeout(() => lobbyWaiter?.(), LOBBY_WAIT_MS);
  lobbyWaiter = () => {
    lobbyWaiter = null;
    clearTimeout(cap);
    then();
  };
}

// ---- Links inside the program ----

// Acts on a "kindrell://" link; anything else, and any link that names nothing known, does nothing.
export function openKindrellLink(raw) {
  const action = kindrellAction(raw);
  if (!action) return;
  if (action.join) join(action.join);
  else if (action.find) openFindPeople();
  else if (action.rules) globalThis.open?.(`${serverOrigin()}/rules`, "_blank", "noopener");
  else if (action.add && typeof hooks.addBuddy === "function") hooks.addBuddy(action.add);
}

hooks.kindrellLink = openKindrellLink;
hooks.onMessage.push((frame) => {
  if (frame.name === "firstSignOn" && frame.re == null) firstSignOn(frame.body);
  // The rooms' own handler, loaded before this module, has opened the room by now.
  else if (lobbyWaiter && frame.name === "roomState" && lower(frame.body?.room?.name) === lower(LOBBY)) lobbyWaiter();
});
