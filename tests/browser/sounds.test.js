// The sounds rendered offline in Chromium: each note at its pitch and each sound as long as its
// notes make it; and the settings deciding what plays on the page's real audio output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveWeb, launchBrowser, newPage, blankPath } from "./harness.js";

let server;
let browser;
before(async () => {
  server = await serveWeb();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const RATE = 48000;

// The frequency of a stretch of samples, from the first to the last rising zero crossing,
// each placed between its two samples.
function pitch(samples, from, to) {
  const crossings = [];
  for (let i = Math.max(from, 1); i < to; i++) {
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push(i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1]));
  }
  assert.ok(crossings.length >= 3, "too few periods to measure");
  return ((crossings.length - 1) * RATE) / (crossings.at(-1) - crossings[0]);
}

test("every sound of both packs renders with the pitch of each note and the length its notes give", async () => {
  const page = await newPage(browser);
  await page.goto(server.url + blankPath);
  const rendered = await page.evaluate(async (rate) => {
    const { SOUNDS, schedule } = await import("/app/sounds");
    const out = [];
    for (const [pack, sounds] of Object.entries(SOUNDS)) {
      for (const [name, sound] of Object.entries(sounds)) {
        const context = new OfflineAudioContext(1, Math.ceil(rate * 1.2), rate);
        const end = schedule(context, sound, 0);
        const buffer = await context.startRendering();
        out.push({ pack, name, sound, end, samples: Array.from(buffer.getChannelData(0)) });
      }
    }
    return out;
  }, RATE);
  assert.equal(rendered.length, 10);
  for (const { pack, name, sound, end, samples } of rendered) {
    const label = `${pack}.${name}`;
    // Note i starts at 0.9 times the durations before it; the sound ends with its last note.
    const starts = [];
    let t = 0;
    for (const [, duration] of sound.notes) {
      starts.push(t);
      t += 0.9 * duration;
    }
    const expectedEnd = Math.max(...sound.notes.map(([, d], i) => starts[i] + d));
    assert.ok(Math.abs(end - expectedEnd) < 1e-9, `${label}: schedule answers ${end}, not ${expectedEnd}`);
    let last = samples.length - 1;
    while (last > 0 && samples[last] === 0) last--;
    assert.ok(Math.abs(last / RATE - expectedEnd) < 0.002, `${label}: sound ends at ${last / RATE} s, not ${expectedEnd} s`);

    sound.notes.forEach(([frequency, duration], i) => {
      // Where this note sounds alone: after the last one stopped, before the next one starts.
      const from = Math.ceil((starts[i] + (i ? 0.1 * sound.notes[i - 1][1] : 0) + 0.001) * RATE);
      const to = Math.floor((starts[i] + 0.9 * duration - 0.001) * RATE);
      const measured = pitch(samples, from, to);
      assert.ok(Math.abs(measured - frequency) / frequency < 0.005, `${label} note ${i}: ${measured.toFixed(1)} Hz, not ${frequency} Hz`);
    });
    // Loudest at the start of the first note, at about the sound's volume.
    const peak = Math.max(...samples.slice(0, Math.ceil(RATE / sound.notes[0][0]) + 2).map(Math.abs));
    assert.ok(peak > 0.7 * sound.volume && peak < 1.3 * sound.volume, `${label}: peak ${peak}, volume ${sound.volume}`);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// Loads the sounds module on a page whose storage holds `stored`, with every oscillator made on
// the page recorded, then unlocks the output and plays the received-IM sound. A sound that should
// play is waited for as long as a loaded machine may need; one that should not, for a second and a half.
// With `again`, the sound is asked for again while it plays.
async function playWith(stored, { unlock = true, silent = false, again = 0 } = {}) {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    window.made = [];
    // How often the output's state is looked at: each resume of the output looks once.
    window.stateLooks = 0;
    const state = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "state");
    Object.defineProperty(BaseAudioContext.prototype, "state", {
      get() {
        window.stateLooks += 1;
        return state.get.call(this);
      },
    });
    // When the first note scheduled starts, on the output's clock; and that clock, held at a
    // moment of the test's choosing while `window.clockAt` is set. The output's clock runs on
    // while a loaded machine stalls the page, which could end the sound before the asks.
    window.playsFrom = Infinity;
    const start = AudioScheduledSourceNode.prototype.start;
    AudioScheduledSourceNode.prototype.start = function (when = 0) {
      window.playsFrom = Math.min(window.playsFrom, when);
      return start.call(this, when);
    };
    window.clockAt = undefined;
    const clock = Object.getOwnPropertyDescriptor(BaseAudioContext.prototype, "currentTime");
    Object.defineProperty(BaseAudioContext.prototype, "currentTime", {
      get() {
        return window.clockAt ?? clock.get.call(this);
      },
    });
    const create = BaseAudioContext.prototype.createOscillator;
    BaseAudioContext.prototype.createOscillator = function () {
      const oscillator = create.call(this);
      queueMicrotask(() => {
        window.made.push([oscillator.type, oscillator.frequency.value]);
        // Right after the first sound is scheduled, while it should still play.
        const again = window.whenPlaying;
        window.whenPlaying = null;
        again?.();
      });
      return oscillator;
    };
  });
  await page.goto(server.url + blankPath);
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  const made = await page.evaluate(async ([doUnlock, limit, again]) => {
    const sounds = await import("/app/sounds");
    sounds.play.imReceived(); // before the output exists: silent
    if (doUnlock) sounds.unlock();
    // The same sound asked for again while it plays (a burst of IMs) is not started again.
    window.whenPlaying = () => {
      const looks = window.stateLooks;
      // The asks come as the sound starts, however long the machine stalled the page.
      window.clockAt = window.playsFrom;
      for (let i = 0; i < again; i++) sounds.play.imReceived();
      window.clockAt = undefined;
      // Asked again while it plays, nothing is touched: not the output, nor its suspension.
      setTimeout(() => (window.againLooks = window.stateLooks - looks), 0);
    };
    sounds.play.imReceived();
    // The first sound waits for an idle moment after two drawn frames (a second at most, more on
    // a loaded machine); a second and a half past that, nothing more will come.
    for (let waited = 0; waited < limit && window.made.length < 2; waited += 20) await new Promise((resolve) => setTimeout(resolve, 20));
    await new Promise((resolve) => setTimeout(resolve, 50));
    return [window.made, window.againLooks];
  }, [unlock, silent ? 2500 : 20000, again]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
  if (again) assert.equal(made[1], 0, "the output looked at for sounds asked for while one plays");
  return made[0];
}

test("the stored settings decide what plays, and nothing plays before the output is unlocked", async () => {
  const chiptune = [["square", 988], ["square", 1319]];
  const soft = [["sine", 880], ["sine", 1047]];
  const cases = [
    [{}, chiptune],
    [{ "kindrell.soundPack": "soft" }, soft],
    [{ "kindrell.soundPack": "no such pack" }, chiptune],
    [{ "kindrell.sounds": "off" }, []],
    [{ "kindrell.sounds": "off", "kindrell.soundPack": "soft" }, []],
    [{ "kindrell.sounds": "on", "kindrell.soundPack": "soft" }, soft],
  ];
  for (const [stored, expected] of cases) {
    assert.deepEqual(await playWith(stored, { silent: expected.length === 0 }), expected, JSON.stringify(stored));
  }
  assert.deepEqual(await playWith({}, { unlock: false, silent: true }), []);
  assert.deepEqual(await playWith({}, { again: 20 }), chiptune);
});
