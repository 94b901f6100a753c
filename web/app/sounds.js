// The sound effects, synthesised with Web Audio oscillators (there are no sound files), and their
// two settings. Browsers let audio start only after a user gesture, so nothing plays until the
// first `unlock()`, which the Sign On action calls.

const ON_KEY = "kindrell.sounds";
const PACK_KEY = "kindrell.soundPack";

// The packs and their names as the Settings dialog shows them.
export const PACKS = { chiptune: "Chiptune", soft: "Soft" };

// Each sound: a waveform, a volume and its notes as [frequency in Hz, duration in s].
export const SOUNDS = {
  chiptune: {
    doorOpen: { wave: "triangle", volume: 0.08, notes: [[523, 0.09], [659, 0.09], [784, 0.16]] },
    doorClose: { wave: "triangle", volume: 0.08, notes: [[784, 0.09], [587, 0.09], [392, 0.18]] },
    imReceived: { wave: "square", volume: 0.04, notes: [[988, 0.07], [1319, 0.12]] },
    imSent: { wave: "sine", volume: 0.05, notes: [[1175, 0.05]] },
    buzz: {
      wave: "square",
      volume: 0.06,
      notes: [[220, 0.06], [180, 0.06], [220, 0.06], [180, 0.06], [220, 0.06], [180, 0.12]],
    },
  },
  soft: {
    doorOpen: { wave: "sine", volume: 0.06, notes: [[440, 0.12], [554, 0.18]] },
    doorClose: { wave: "sine", volume: 0.06, notes: [[554, 0.12], [440, 0.2]] },
    imReceived: { wave: "sine", volume: 0.05, notes: [[880, 0.1], [1047, 0.16]] },
    imSent: { wave: "sine", volume: 0.035, notes: [[1047, 0.06]] },
    buzz: { wave: "triangle", volume: 0.08, notes: [[196, 0.08], [165, 0.08], [196, 0.08], [165, 0.14]] },
  },
};

function isPack(name) {
  return typeof name === "string" && Object.hasOwn(PACKS, name);
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage that refuses access counts as none
  }
}

// The settings as a storage holds them: "off" silences, anything else (or nothing) means on; a
// pack name that is no pack means the chiptune pack.
export function readSettings(store = storage()) {
  let on = null;
  let name = null;
  try {
    on = store?.getItem(ON_KEY) ?? null;
    name = store?.getItem(PACK_KEY) ?? null;
  } catch {
    // a failing storage leaves the defaults
  }
  return { enabled: on !== "off", pack: isPack(name) ? name : "chiptune" };
}

function store(key, value) {
  try {
    storage()?.setItem(key, value);
  } catch {
    // a full or refusing storage keeps the setting for this page only
  }
}

export let { enabled, pack } = readSettings();

export function setPack(name) {
  pack = isPack(name) ? name : "chiptune";
  store(PACK_KEY, pack);
}

export function setEnabled(on) {
  enabled = Boolean(on);
  store(ON_KEY, enabled ? "on" : "off");
}

// The audio output starts the system's audio threads: it is made when the first sound plays, not
// at the Sign On click, and suspended once the sounds have ended, so an idle page runs none.
let output = null;
let unlocked = false;
let quiet = null; // the timer that suspends the output
let suspension = null; // a suspend under way
let playingUntil = 0; // the output's time when the last sound scheduled ends

// Suspends the output a little after the last sound ends; a sound played meanwhile moves it on.
function settle(context) {
  clearTimeout(quiet);
  const left = Math.max(0, playingUntil - context.currentTime);
  quiet = setTimeout(() => {
    quiet = null;
    if (context.state !== "running") return;
    if (playingUntil > context.currentTime) settle(context);
    else {
      suspension = context.suspend().catch(() => {});
      suspension.then(() => (suspension = null));
    }
  }, left * 1000 + 500);
}

// Resumes the output (after a suspend under way, if any) and arms its suspension again.
function resume(context) {
  (suspension ?? Promise.resolve())
    .then(() => {
      if (context.state === "suspended" || context.state === "interrupted") return context.resume();
    })
    .then(() => settle(context), () => {});
}

// Allows sounds from now on; called from a user gesture (Sign On), since audio may only start
// after one. An output that was suspended is resumed.
export function unlock() {
  unlocked = true;
  if (output) resume(output);
}

function makeOutput() {
  const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
  if (!Context) return null;
  try {
    output = new Context();
  } catch {
    output = null;
  }
  return output;
}

function outputNow() {
  if (!output && !makeOutput()) return null;
  resume(output);
  return output;
}

// Schedules one sound on an audio context from `start` on and answers when it ends. Each note
// fades exponentially from the volume to nearly nothing over its duration; the next note starts
// at nine tenths of it, so notes overlap by a tenth.
export function schedule(context, sound, start = context.currentTime) {
  let t = start;
  let end = start;
  for (const [frequency, duration] of sound.notes) {
    const oscillator = context.createOscillator();
    oscillator.type = sound.wave;
    oscillator.frequency.value = frequency;
    const gain = context.createGain();
    gain.gain.setValueAtTime(sound.volume, t);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + duration);
    oscillator.connect(gain).connect(context.destination);
    oscillator.start(t);
    oscillator.stop(t + duration);
    end = Math.max(end, t + duration);
    t += 0.9 * duration;
  }
  return end;
}

// A sound asked for again while it still plays is not started over it: a burst of IMs is one
// chime, not thousands of oscillators made in the middle of drawing them.
const soundEnds = new Map(); // name -> the output's time when it ends

function play1(name) {
  try {
    // Asked again while it still plays: nothing is touched, not even the output's suspension (a
    // flood of arrivals asks thousands of times a second, and each resume chained promises).
    if (output && (soundEnds.get(name) ?? -1) > output.currentTime) return;
    const context = outputNow();
    if (!context) return;
    if ((soundEnds.get(name) ?? -1) > context.currentTime) return;
    const end = schedule(context, (SOUNDS[pack] || SOUNDS.chiptune)[name]);
    soundEnds.set(name, end);
    playingUntil = Math.max(playingUntil, end);
    settle(context);
  } catch {
    // a sound that cannot play is never worth an error in the middle of handling a message
  }
}

// Making the output holds the page up for a good part of a second on some systems, and starting
// one made ahead for tens of milliseconds: the sign-on's sound waits past the frame being drawn
// (the buddy list) and the one after it, for a moment the page is idle, and so does a first sound
// that must make the output. A hidden page draws no frames, so a timer stands in.
let waiting = null;
export function whenIdle(run) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    run();
  };
  const timer = setTimeout(once, 1000);
  const idle = () =>
    typeof requestIdleCallback === "function" ? requestIdleCallback(once, { timeout: 500 }) : setTimeout(once, 100);
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => requestAnimationFrame(idle));
}

// Makes the output ahead, at an idle moment, while nothing waits for the page (the sign-on screen):
// made at the first sound instead, it holds the page up just after the buddy list is drawn. Made
// before any click it stays suspended until Sign On unlocks it.
export function prepare() {
  if (!enabled || output) return;
  whenIdle(() => {
    if (enabled && !output) makeOutput();
  });
}

function playing(name) {
  return () => {
    if (!enabled || !unlocked) return;
    if (output) {
      play1(name);
      return;
    }
    if (!waiting) {
      waiting = [];
      whenIdle(() => {
        const names = waiting;
        waiting = null;
        for (const each of names) play1(each);
      });
    }
    waiting.push(name);
  };
}

export const play = {
  doorOpen: playing("doorOpen"),
  doorClose: playing("doorClose"),
  imReceived: playing("imReceived"),
  imSent: playing("imSent"),
  buzz: playing("buzz"),
};
