// The rooms module's rules: directory order, new door ids, and reading the server's room records
// one field at a time.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cleanDoor,
  cleanEntry,
  cleanInfo,
  cleanOccupant,
  directoryGroups,
  doorsAfter,
  newDoorId,
  readTextOnly,
  subtitle,
  textOnlyName,
} from "../../web/app/rooms-logic.js";

const entry = (name, category, extra = {}) => cleanEntry({ name, category, count: 1, ...extra });

test("the directory: topics in the server's order, then Member Rooms, then other categories by name; pinned first", () => {
  const list = [
    entry("zeta", "User Rooms"),
    entry("b", "Games"),
    entry("Mine", "Member Rooms"),
    entry("a", "Games"),
    entry("pin", "Games", { pinned: true }),
    entry("x", "Hangouts"),
    entry("odd", "Archive"),
  ];
  const groups = directoryGroups(list, ["Hangouts", "Games"]);
  assert.deepEqual(
    groups.map(([c, rooms]) => [c, rooms.map((r) => r.name)]),
    [
      ["Hangouts", ["x"]],
      ["Games", ["pin", "a", "b"]],
      ["Member Rooms", ["Mine"]],
      ["Archive", ["odd"]],
      ["User Rooms", ["zeta"]],
    ],
  );
  assert.deepEqual(directoryGroups([], []), []);
});

test("new door ids never take an existing door's id", () => {
  const cases = [
    [[], 1234567, "door34567"],
    [[{ id: "door34567" }], 1234567, "door34568"],
    [[{ id: "door99999" }, { id: "door0" }], 99999, "door1"],
    [[{ id: "door5" }], 100005, "door6"],
  ];
  for (const [doors, now, want] of cases) assert.equal(newDoorId(doors, now), want);
  const doors = [{ id: "a" }, { id: "b" }];
  assert.deepEqual(doorsAfter(doors, { id: "a", target: "X" }), [{ id: "b" }, { id: "a", target: "X" }]);
  assert.deepEqual(doorsAfter(doors, { id: "a" }, true), [{ id: "b" }]);
  assert.deepEqual(doorsAfter(undefined, { id: "c" }), [{ id: "c" }]);
});

test("doors outside the scene or without an id or target are skipped", () => {
  const ok = { id: "d", x: 0.1, y: 0.2, width: 0.3, height: 0.4, target: "Lobby" };
  const cases = [
    [ok, ok],
    [{ ...ok, label: "Out" }, { ...ok, label: "Out" }],
    [{ ...ok, label: "" }, ok],
    [{ ...ok, x: -0.1 }, null],
    [{ ...ok, width: 1.2 }, null],
    [{ ...ok, x: 0.8, width: 0.3 }, null],
    [{ ...ok, y: "0.2" }, null],
    [{ ...ok, id: 7 }, null],
    [{ ...ok, target: null }, null],
    ["door", null],
  ];
  for (const [door, want] of cases) assert.deepEqual(cleanDoor(door), want, JSON.stringify(door));
});

test("occupants and room records keep their good fields and drop the bad ones", () => {
  assert.equal(cleanOccupant({ name: "A", x: 2, y: 0.5 }), null);
  assert.equal(cleanOccupant({ name: "", x: 0.5, y: 0.5 }), null);
  assert.equal(cleanOccupant({ name: "A", x: NaN, y: 0.5 }), null);
  assert.deepEqual(cleanOccupant({ name: "A", x: 0, y: 1, icon: 3, newMember: true, props: [{ emoji: "🎩", x: 0, y: -0.85, size: 9 }, "x"] }), {
    name: "A",
    x: 0,
    y: 1,
    avatar: "🙂",
    newMember: true,
    props: [{ emoji: "🎩", x: 0, y: -0.85 }],
  });
  const info = cleanInfo({ name: "R", topic: 5, scene: null, doors: [null, { id: "d", x: 0, y: 0, width: 1, height: 1, target: "S" }], canEdit: "yes", owner: 9, ownerNumber: 1.5 });
  assert.deepEqual(info, { name: "R", topic: "", scene: "lobby", category: "", canEdit: false, locked: false, backdropPending: false, doors: [{ id: "d", x: 0, y: 0, width: 1, height: 1, target: "S" }] });
  assert.equal(cleanInfo({ topic: "no name" }), null);
  assert.equal(cleanEntry({ name: "x", count: -1 }).count, 0);
});

test("subtitles, and the text-only list under the overflowed room's name", () => {
  const member = { name: "Den", category: "Member Rooms", topic: "zines", owner: "Alice", locked: true };
  assert.equal(subtitle(member, true), "Member Rooms · zines");
  assert.equal(subtitle(member), "Alice's room 🔒 · zines");
  assert.equal(subtitle({ name: "Lobby", category: "Hangouts", topic: "" }), "Hangouts");
  assert.equal(textOnlyName({ name: "Lobby 2", overflowOf: "Lobby" }), "lobby");
  assert.equal(textOnlyName({ name: "Den" }), "den");
  for (const [text, want] of [
    ['["a","b"]', ["a", "b"]],
    ["{", []],
    ['{"a":1}', []],
    ['["a",2]', ["a"]],
    [null, []],
  ])
    assert.deepEqual(readTextOnly(text), want);
});
