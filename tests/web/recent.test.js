// The bounded, most-recent-first keeping of names from a server answers as a Map kept in order
// (delete, then set) and cut from the front would, through random storms of new and old names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Recent } from "/app/recent";
import { random } from "./seeded-random.js";

test("recent keys answer as an ordered Map cut from the front, through storms of new names", () => {
  const rand = random(41);
  for (const max of [1, 5, 300]) {
    const recent = new Recent(max);
    const map = new Map();
    for (let step = 0; step < 20000; step++) {
      const r = rand();
      // Mostly new names, some old ones again, now and then one let go or all.
      const key = r < 0.5 ? `n${step}` : `n${Math.floor(rand() * step)}`;
      if (r < 0.9) {
        map.delete(key);
        map.set(key, step);
        let expected;
        if (map.size > max) {
          expected = map.keys().next().value;
          map.delete(expected);
        }
        assert.equal(recent.touch(key, step), expected, `step ${step}`);
      } else if (r < 0.999) {
        assert.equal(recent.delete(key), map.delete(key));
      } else {
        recent.clear();
        map.clear();
      }
      assert.equal(recent.size, map.size);
      const probe = `n${Math.floor(rand() * (step + 1))}`;
      assert.equal(recent.has(probe), map.has(probe));
      assert.equal(recent.get(probe), map.get(probe));
    }
  }
});
