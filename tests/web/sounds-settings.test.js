// The sound settings and the sound table. The sounds themselves are rendered in Chromium
// (tests/browser/sounds.test.js), which has an offline audio context.
import { test } from "node:test";
import assert from "node:assert/strict";

// A local storage of the page's kind, installed before the module reads its settings at load.
class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    this.map.set(key, String(value));
  }
}
const page = new MemoryStorage({ "kindrell.sounds": "off", "kindrell.soundPack": "soft" });
globalThis.localStorage = page;

const sounds = await import("/app/sounds");
const { readSettings, PACKS, SOUNDS } = sounds;

test("settings as storage holds them: only \"off\" silences; a name that is no pack means chiptune", () => {
  const failing = { getItem() { throw new Error("denied"); } };
  const cases = [
    [{}, true, "chiptune"],
    [{ "kindrell.sounds": "off" }, false, "chiptune"],
    [{ "kindrell.sounds": "on" }, true, "chiptune"],
    [{ "kindrell.sounds": "OFF" }, true, "chiptune"],
    [{ "kindrell.sounds": "" }, true, "chiptune"],
    [{ "kindrell.sounds": "false" }, true, "chiptune"],
    [{ "kindrell.soundPack": "soft" }, true, "soft"],
    [{ "kindrell.soundPack": "chiptune" }, true, "chiptune"],
    [{ "kindrell.soundPack": "Soft" }, true, "chiptune"],
    [{ "kindrell.soundPack": "bogus" }, true, "chiptune"],
    [{ "kindrell.soundPack": "constructor" }, true, "chiptune"],
    [{ "kindrell.soundPack": "__proto__" }, true, "chiptune"],
    [{ "kindrell.sounds": "off", "kindrell.soundPack": "soft" }, false, "soft"],
  ];
  for (const [entries, enabled, pack] of cases) {
    assert.deepEqual(readSettings(new MemoryStorage(entries)), { enabled, pack }, JSON.stringify(entries));
  }
  assert.deepEqual(readSettings(failing), { enabled: true, pack: "chiptune" });
  assert.deepEqual(readSettings(null), { enabled: true, pack: "chiptune" });
});

test("the settings are read at load; the setters change them for the page and store them", () => {
  assert.equal(sounds.enabled, false);
  assert.equal(sounds.pack, "soft");
  sounds.setEnabled(true);
  sounds.setPack("chiptune");
  assert.equal(sounds.enabled, true);
  assert.equal(sounds.pack, "chiptune");
  assert.equal(page.getItem("kindrell.sounds"), "on");
  assert.equal(page.getItem("kindrell.soundPack"), "chiptune");
  sounds.setEnabled(false);
  assert.equal(page.getItem("kindrell.sounds"), "off");
  sounds.setPack("nonsense");
  assert.equal(sounds.pack, "chiptune");
  // A storage that refuses to write keeps the setting for the page.
  globalThis.localStorage = { getItem: () => null, setItem() { throw new Error("full"); } };
  sounds.setPack("soft");
  assert.equal(sounds.pack, "soft");
  globalThis.localStorage = page;
});

test("without an audio output nothing plays and nothing fails", () => {
  sounds.setEnabled(true);
  sounds.unlock(); // Node has no AudioContext: the output stays absent
  for (const name of ["doorOpen", "doorClose", "imReceived", "imSent", "buzz"]) {
    assert.equal(sounds.play[name](), undefined);
  }
});

test("the packs and their sounds", () => {
  assert.deepEqual(PACKS, { chiptune: "Chiptune", soft: "Soft" });
  const table = Object.fromEntries(
    Object.entries(SOUNDS).map(([pack, all]) => [
      pack,
      Object.fromEntries(
        Object.entries(all).map(([name, s]) => [name, `${s.wave} ${s.volume}: ${s.notes.map((n) => n.join("/")).join(", ")}`]),
      ),
    ]),
  );
  assert.deepEqual(table, {
    chiptune: {
      doorOpen: "triangle 0.08: 523/0.09, 659/0.09, 784/0.16",
      doorClose: "triangle 0.08: 784/0.09, 587/0.09, 392/0.18",
      imReceived: "square 0.04: 988/0.07, 1319/0.12",
      imSent: "sine 0.05: 1175/0.05",
      buzz: "square 0.06: 220/0.06, 180/0.06, 220/0.06, 180/0.06, 220/0.06, 180/0.12",
    },
    soft: {
      doorOpen: "sine 0.06: 440/0.12, 554/0.18",
      doorClose: "sine 0.06: 554/0.12, 440/0.2",
      imReceived: "sine 0.05: 880/0.1, 1047/0.16",
      imSent: "sine 0.035: 1047/0.06",
      buzz: "triangle 0.08: 196/0.08, 165/0.08, 196/0.08, 165/0.14",
    },
  });
  assert.deepEqual(Object.keys(sounds.play), Object.keys(SOUNDS.chiptune));
});
