// The guided tour: a card above the toolbar for each step, lighting up the button it describes.
// Finished or skipped, it stays done on this computer; Settings can show it again.
import { closeModal, connection, hooks, state } from "./app";
import { h } from "./dom";
import { tourSteps } from "./tour-steps";

const DONE_KEY = "kindrell.tourDone";

let steps = [];
let step = null; // the current step's index, or null
let card = null;

function isDone() {
  try {
    return globalThis.localStorage.getItem(DONE_KEY) === "on";
  } catch {
    return false;
  }
}

export function startTourIfNew() {
  if (!isDone()) startTour();
}

export function startTour() {
  steps = tourSteps(state.me?.apps);
  step = 0;
  draw();
}

function end() {
  step = null;
  try {
    globalThis.localStorage.setItem(DONE_KEY, "on");
  } catch {
    // Not stored: the tour may show again after the next first sign-on.
  }
  draw();
}

function next() {
  step += 1;
  draw();
}

const toolbar = () => (typeof document === "undefined" ? null : document.getElementById("toolbar"));

// Every toolbar button labelled as the current step's target is lit; every other is not.
function light() {
  const target = step !== null && card ? steps[step]?.target : null;
  for (const button of toolbar()?.querySelectorAll("button") ?? []) {
    button.classList.toggle("tour-on", target != null && button.getAttribute("aria-label") === target);
  }
}

function draw() {
  card?.remove();
  card = null;
  const bar = toolbar();
  const current = step !== null && step >= 0 && step < steps.length ? steps[step] : null;
  if (current && bar && connection.state === "signedOn" && state.me) {
    const last = step === steps.length - 1;
    const primary = h("button.button.primary", { type: "button", onclick: last ? end : next }, last ? "Done" : "Next");
    card = h(
      "div.tour-card",
      { role: "dialog", "aria-label": `Tour: ${current.title}` },
      h("p.fine", {}, `${step + 1} of ${steps.length}`),
      h("strong", {}, current.title),
      h("p", {}, current.text),
      h("div.tour-buttons", {}, h("button.link", { type: "button", onclick: end }, "Skip tour"), primary),
    );
    bar.before(card);
    primary.focus();
    // In the desktop app a conversation's window (The Lobby's, at a first sign-on) may lie over
    // the buddy list: the window the card is in comes forward.
    hooks.showMainWindow?.();
  }
  light();
}

// Put away without being marked done.
function putAway() {
  step = null;
  draw();
}

function settingsSection() {
  return [
    h("hr.settings-rule"),
    h("h3", {}, "Getting around"),
    h(
      "button.button",
      {
        type: "button",
        onclick: (event) => {
          closeModal(event.currentTarget.closest(".modal"));
          startTour();
        },
      },
      "Show the tour again",
    ),
  ];
}

hooks.toolbarRendered.push(light);
hooks.onWelcome.push(putAway);
hooks.settingsSections.push(settingsSection);
