// The sessions' table of buddies answers as a Map would, across the Maps it is kept in: random
// sets, replacements, deletes and clears on both, compared after every step.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BuddyTable } from "/app/aim-session";
import { random } from "./seeded-random.js";

test("the buddy table answers as a Map, in the order names came, past one Map's worth", () => {
  const rand = random(18);
  const table = new BuddyTable();
  const map = new Map();
  let most = 0;
  const same = (where) => {
    assert.equal(table.size, map.size, where);
    assert.deepEqual([...table], [...map], where);
    assert.deepEqual([...table.keys()], [...map.keys()], where);
    assert.deepEqual([...table.values()], [...map.values()], where);
    const seen = [];
    table.forEach((v, k, t) => seen.push([k, v, t === table]));
    assert.deepEqual(seen, [...map].map(([k, v]) => [k, v, true]), where);
  };
  for (let step = 0; step < 30; step++) {
    // Mostly new names in a burst (a sign-on's list), then lookups, replacements and deletes.
    const burst = Math.floor(rand() * 3000);
    for (let i = 0; i < burst; i++) {
      const key = `b${Math.floor(rand() * 12000)}`;
      const value = { step, i };
      assert.equal(table.set(key, value), table);
      map.set(key, value);
    }
    for (let i = 0; i < 500; i++) {
      const key = `b${Math.floor(rand() * 12000)}`;
      assert.equal(table.get(key), map.get(key));
      assert.equal(table.has(key), map.has(key));
      const r = rand();
      if (r < 0.3) {
        assert.equal(table.delete(key), map.delete(key));
        assert.equal(table.has(key), false);
        assert.equal(table.get(key), undefined);
        // Removed and added again: it comes last.
        if (rand() < 0.5) {
          table.set(key, -i);
          map.set(key, -i);
        }
      } else if (r < 0.6) {
        // Any value a Map keeps, undefined too.
        const value = r < 0.55 ? i : undefined;
        table.set(key, value);
        map.set(key, value);
      }
    }
    if (rand() < 0.05) {
      table.clear();
      map.clear();
    }
    same(`step ${step}`);
    most = Math.max(most, map.size);
  }
  assert.ok(most > 8000, "the run went past two Maps' worth");
});

test("a table of ever new names, the oldest let go, answers as a Map as its emptied Maps go", () => {
  const table = new BuddyTable();
  const map = new Map();
  for (let i = 0; i < 30000; i++) {
    table.set(`s${i}`, i);
    map.set(`s${i}`, i);
    if (map.size > 4096) {
      const oldest = map.keys().next().value;
      assert.equal(table.delete(oldest), map.delete(oldest));
    }
    // Now and then one in the middle goes, and a listed name comes back.
    if (i % 997 === 0 && i > 5000) {
      assert.equal(table.delete(`s${i - 2000}`), map.delete(`s${i - 2000}`));
      table.set("listed", i);
      map.set("listed", i);
    }
  }
  assert.equal(table.size, map.size);
  assert.deepEqual([...table], [...map]);
  assert.equal(table.get("s0"), undefined);
  assert.equal(table.has(`s${29999}`), true);
  // Looking for a name it does not hold asks only the Maps that still hold names (4,097 names fit
  // in two), not one for every 4,000 names ever held.
  const has = Map.prototype.has;
  let asked = 0;
  Map.prototype.has = function (key) {
    asked += 1;
    return has.call(this, key);
  };
  try {
    assert.equal(table.has("nobody"), false);
  } finally {
    Map.prototype.has = has;
  }
  assert.ok(asked <= 3, `${asked} Maps asked`);
});
