import { test } from "node:test";
import assert from "node:assert/strict";
import {
  arrangeBuddies,
  sortRows,
  parseFolded,
  buddyNote,
  buddyTooltip,
  buddyMark,
  webAddress,
} from "/app/buddylist-logic";

const p = (name, status = "online", extra = {}) => ({ name, status, ...extra });

// Each drawn section as "Title (shown/total): names".
function summary({ groups, offline }) {
  const out = groups.map((g) => `${g.name} (${g.rows.length}/${g.total}): ${g.rows.map((r) => r.name).join(",")}`);
  out.push(`Offline (${offline.length}): ${offline.map((r) => r.name).join(",")}`);
  return out;
}

test("server groups, loose buddies and Offline", () => {
  const arranged = arrangeBuddies({
    buddies: [p("a"), p("b", "offline"), p("d", "away"), p("e")],
    groups: [
      { name: "Friends", members: ["a", "B", "c"] },
      { name: "Work", members: ["D"] },
    ],
  });
  assert.deepEqual(summary(arranged), ["Friends (2/4): a,e", "Work (1/1): d", "Offline (1): b"]);
});

test("without server groups one Buddies group counts everyone", () => {
  const arranged = arrangeBuddies({ buddies: [p("x"), p("y", "idle"), p("z", "offline")], groups: [] });
  assert.deepEqual(summary(arranged), ["Buddies (2/3): x,y", "Offline (1): z"]);
  assert.equal(arranged.groups[0].own, true);
  // An empty list still has the default group, so it is drawn.
  assert.deepEqual(summary(arrangeBuddies({ buddies: [] })), ["Buddies (0/0): ", "Offline (0): "]);
});

test("empty groups, a buddy in two groups, same names ignoring case", () => {
  const arranged = arrangeBuddies({
    buddies: [p("a")],
    groups: [
      { name: "One", members: ["a"] },
      { name: "Two", members: ["A"] },
      { name: "Empty", members: [] },
      { name: "one", members: ["ghost"] },
    ],
  });
  assert.deepEqual(summary(arranged), ["One (1/2): a", "Two (1/1): a", "Empty (0/0): ", "Offline (0): "]);
});

test("groups the server wrote badly are passed over, and the menu sees the server's own index", () => {
  const seen = [];
  const arranged = arrangeBuddies({
    buddies: [p("a"), p("b")],
    groups: [null, { members: ["a"] }, { name: "Real", members: ["a", 7, null] }, { name: "NoList" }],
    groupMenu: (group, index) => (seen.push([group.name, index]), []),
  });
  assert.deepEqual(summary(arranged), ["Real (2/2): a,b", "NoList (0/0): ", "Offline (0): "]);
  assert.deepEqual(seen, [["Real", 2], ["NoList", 3]]);
});

test("other networks merge into groups of the same name; the server's name and menu win", () => {
  const el = {};
  const arranged = arrangeBuddies({
    buddies: [p("k")],
    groups: [{ name: "buddies", members: ["k"] }],
    groupMenu: (group, index) => [{ label: `server ${group.name} ${index}` }],
    merged: [
      {
        groups: [
          { name: "Buddies", total: 3, rows: [{ name: "aimpal", el }] },
          { name: "Co-workers", total: 0, rows: [] },
          { name: "Family", total: 2, rows: [{ name: "mum", el }] },
        ],
        offline: [{ name: "aimgone", el }],
        menu: () => [],
      },
    ],
  });
  assert.deepEqual(summary(arranged), [
    "buddies (2/4): k,aimpal",
    "Co-workers (0/0): ",
    "Family (1/2): mum",
    "Offline (1): aimgone",
  ]);
  assert.deepEqual(arranged.groups.map((g) => g.own), [true, false, false]);
  assert.deepEqual(arranged.groups[0].menu, [{ label: "server buddies 0" }]);
  assert.equal(arranged.groups[0].rows[1].el, el);
});

test("rows sort by lower-cased name with the locale's collation", () => {
  const rows = ["bob", "Alice", "_zed", "Émile", "carol", "alan"].map((name) => ({ name }));
  assert.deepEqual(
    sortRows(rows).map((r) => r.name),
    ["_zed", "alan", "Alice", "bob", "carol", "Émile"],
  );
});

test("the folded list falls back to nothing folded", () => {
  assert.deepEqual([...parseFolded('["Friends","\\u0000offline"]')], ["Friends", "\u0000offline"]);
  for (const bad of [null, "", "{", '{"a":1}', "42", '"Friends"']) assert.equal(parseFolded(bad).size, 0, String(bad));
  assert.deepEqual([...parseFolded('["a", 3, null]')], ["a"]);
});

test("a row's note, tooltip and mark", () => {
  const now = 50_000_000;
  const act = (activity) => (activity?.title ? `🎮 ${activity.title}` : "");
  const game = { kind: "game", title: "Chess", url: "https://x.test/t" };
  const cases = [
    // [presence, note, tooltip, mark]
    [p("a", "away", { pending: true, awayMessage: "gone" }), "Waiting for them to accept", "gone", "away"],
    [p("a", "offline", { pending: true }), "Waiting for them to accept", "", null],
    [p("a", "away", { awayMessage: "lunch", custom: { text: "x", busy: true } }), "lunch", "lunch", "away"],
    [p("a", "away"), null, "", "away"],
    [p("a", "online", { custom: { emoji: "⛔️", text: "Busy", busy: true }, activity: game }), "⛔️ Busy", "⛔️ Busy\n🎮 Chess", "busy"],
    [p("a", "online", { activity: game }), "🎮 Chess", "🎮 Chess", null],
    [p("a", "online", { activity: { kind: "game" } }), null, "", null],
    [p("a", "offline", { custom: { text: "x", busy: true }, activity: game }), null, "x", null],
    [p("a", "idle", { idleSince: now - 75 * 60000 }), "Idle 1h 15m", "", null],
    [p("a", "idle", { idleSince: now - 30000 }), "Idle", "", null],
    [p("a", "idle"), "Idle", "", null],
    [p("a"), null, "", null],
  ];
  for (const [presence, note, tooltip, mark] of cases) {
    const label = JSON.stringify(presence);
    assert.equal(buddyNote(presence, act, now)?.text ?? null, note, label);
    assert.equal(buddyTooltip(presence, act), tooltip, label);
    assert.equal(buddyMark(presence), mark, label);
  }
  assert.equal(buddyNote(p("a", "online", { activity: game }), act, now).join, true);
});

test("only web addresses are opened from an activity", () => {
  for (const url of ["https://x.test/", "http://127.0.0.1:9/a"]) assert.ok(webAddress(url), url);
  for (const url of ["javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "nonsense", "", null]) {
    assert.ok(!webAddress(url), String(url));
  }
});
