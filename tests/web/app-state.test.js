// The core's shared state helpers, which need no page.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as core from "/app/app-state";

test("prefs, evidenceFrom and isLooking", async () => {
  const { prefs, evidenceFrom, isLooking, state, hooks } = core;
  // Preferences fall back to their defaults without storage.
  assert.deepEqual([prefs.timestamps, prefs.emoticons, prefs.idleMinutes], [false, true, 10]);
  const convo = {
    key: "im:bob",
    lines: [
      { kind: "system", text: "x" },
      { kind: "message", from: "Bob", text: "one", time: 1 },
      { kind: "auto", from: "Bob", text: "two", time: 2 },
      { kind: "buzz", from: "Bob", text: "BUZZ!!!", time: 3 },
      { kind: "message", from: "Ada", text: "three", time: 4 },
    ],
  };
  assert.deepEqual(evidenceFrom(convo, 2), [{ from: "Bob", text: "two", at: 2 }, { from: "Ada", text: "three", at: 4 }]);
  assert.deepEqual(evidenceFrom(convo, 0), []);
  assert.deepEqual(evidenceFrom(null), []);
  state.active = "im:bob";
  assert.equal(isLooking(convo), true);
  hooks.looking = () => false;
  assert.equal(isLooking(convo), false);
  hooks.looking = null;
});

test("prefs read local storage at every use", () => {
  const values = new Map();
  globalThis.localStorage = { getItem: (k) => values.get(k) ?? null, setItem: (k, v) => values.set(k, String(v)) };
  try {
    const cases = [
      [{}, [false, true, 10]],
      [{ "kindrell.timestamps": "on", "kindrell.emoticons": "off", "kindrell.idleMinutes": "0" }, [true, false, 0]],
      [{ "kindrell.timestamps": "yes", "kindrell.emoticons": "no", "kindrell.idleMinutes": "25" }, [false, true, 25]],
      [{ "kindrell.idleMinutes": "soon" }, [false, true, 10]],
      [{ "kindrell.idleMinutes": "" }, [false, true, 10]],
      [{ "kindrell.idleMinutes": "Infinity" }, [false, true, 10]],
    ];
    for (const [stored, expected] of cases) {
      values.clear();
      for (const [k, v] of Object.entries(stored)) values.set(k, v);
      const { prefs } = core;
      assert.deepEqual([prefs.timestamps, prefs.emoticons, prefs.idleMinutes], expected, JSON.stringify(stored));
    }
  } finally {
    delete globalThis.localStorage;
  }
});

test("runHooks runs every entry, isolates and reports a throwing one, and gives back the results", (t) => {
  const reported = [];
  t.mock.method(console, "error", (...args) => reported.push(args.at(-1)));
  const boom = new Error("boom");
  const seen = [];
  const results = core.runHooks(
    [(a, b) => (seen.push([a, b]), 1), () => { throw boom; }, (a) => (seen.push(a), [a])],
    "x",
    "y",
  );
  assert.deepEqual(results, [1, ["x"]]);
  assert.deepEqual(seen, [["x", "y"], "x"]);
  assert.deepEqual(reported, [boom]);
  assert.deepEqual(core.runHooks(undefined), []);
  // An entry that removes itself while the list runs does not make the next one skipped.
  const list = [];
  const order = [];
  list.push(() => { order.push(1); list.splice(0, 1); }, () => order.push(2));
  core.runHooks(list);
  assert.deepEqual(order, [1, 2]);
});
