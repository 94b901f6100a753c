// The AIM accounts' rules that need no page: retry timing, the status each network shows,
// conversation keys, the icon cache and its hash check, the merged buddy list, the bar's words.
import { test } from "node:test";
import assert from "node:assert/strict";
import { md5, newBuddy } from "/app/oscar";
import {
  buddyStatusText,
  clientVersion,
  convoKey,
  editsElsewhereText,
  effective,
  groupNames,
  iconURL,
  idleShort,
  listOwner,
  look,
  mergedEntry,
  movedEdits,
  parseKey,
  randomID,
  readAccounts,
  remember,
  retryDelay,
  serviceName,
  stateText,
} from "/app/networks-logic";

test("retries back off 15, 30, 60, 120, 240, then 300 seconds", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 20].map(retryDelay), [15, 30, 60, 120, 240, 300, 300, 300].map((s) => s * 1000));
});

test("ids, keys, services and the client version", () => {
  const id = randomID((n) => Uint8Array.from({ length: n }, (_, i) => i * 37));
  assert.match(id, /^[a-z0-9]{6}$/);
  assert.equal(convoKey("ab12cd", "Bob Smith"), "aim:ab12cd:bobsmith");
  assert.deepEqual(parseKey("aim:ab12cd:bobsmith"), { id: "ab12cd", key: "bobsmith" });
  assert.equal(parseKey("im:bob"), null);
  assert.equal(serviceName("LOGIN.NINA.CHAT"), "NINA");
  assert.equal(serviceName("aim.example.net"), "aim.example.net");
  assert.deepEqual(clientVersion("Kindrell Desktop 0.56.1 (Linux)"), { major: 0, minor: 56, point: 1 });
  assert.deepEqual(clientVersion(""), { major: 0, minor: 0, point: 0 });
  // Settings written by hand or by an older version: a bad value gives null (kept aside), not a throw.
  assert.equal(readAccounts("{oops"), null);
  assert.deepEqual(readAccounts(null), []);
  assert.deepEqual(readAccounts('[{"id":"a","screenName":"x"}, 5, null]'), [{ id: "a", screenName: "x" }]);
});

test("the buddy list an account's kept edits belong to: screen name, server, port and protocol", () => {
  const carol = { screenName: "Carol Ann", host: "aim.example.net", port: 5190, protocol: "oscar" };
  for (const [change, same] of [
    [{ screenName: "carolann" }, true],
    [{ host: " AIM.Example.NET " }, true],
    [{ port: undefined }, true],
    [{ port: "5190" }, true],
    [{ protocol: undefined }, true],
    [{ port: 443 }, false],
    [{ port: 9898 }, false],
    [{ screenName: "Carol Bea" }, false],
    [{ host: "aim.example.org" }, false],
    [{ protocol: "toc" }, false],
  ]) {
    assert.equal(listOwner({ ...carol, ...change }) === listOwner(carol), same, JSON.stringify(change));
  }
});

// Edits kept for a list stay with it when the account names another, and come back when it
// names that list again; a record written before lists were told apart reads as before.
test("kept edits follow the list they were made on, away and back", () => {
  const first = { screenName: "carol", host: "127.0.0.1", port: 5190, protocol: "oscar" };
  const other = { ...first, port: 5191 };
  const add = (name) => ["addBuddy", name, "Work"];
  const apply = (record, moved) => {
    const next = { ...record };
    for (const [k, v] of Object.entries(moved)) if (v === undefined) delete next[k];
    else next[k] = v;
    return next;
  };
  // Away: what is owed goes aside for the first list; the other list has nothing kept.
  const away = apply(other, movedEdits({ ...first, unsentEdits: [add("a")] }, other, [add("a"), add("b")]));
  assert.equal(away.unsentEdits, undefined);
  assert.deepEqual(away.editsElsewhere, [{ ...first, edits: [add("a"), add("b")] }]);
  assert.deepEqual(editsElsewhereText(away), ["2 buddy-list changes kept for carol on 127.0.0.1, port 5190: they go once this account is on that list again."]);
  // An edit made there waits for that list; back on the first, its own come back.
  const back = apply(first, movedEdits(away, first, [add("c")]));
  assert.deepEqual(back.unsentEdits, [add("a"), add("b")]);
  assert.deepEqual(back.editsElsewhere, [{ ...other, edits: [add("c")] }]);
  // The same list (in other capitals): the owed edits stay and the others keep waiting.
  const same = movedEdits(back, { ...first, screenName: "Carol" }, [add("b")]);
  assert.deepEqual(same, { unsentEdits: [add("b")], editsElsewhere: [{ ...other, edits: [add("c")] }] });
  // A record without kept edits elsewhere, as written before: nothing is made up.
  assert.deepEqual(movedEdits(first, other, []), { unsentEdits: undefined, editsElsewhere: undefined });
  assert.deepEqual(movedEdits({ ...first, editsElsewhere: "junk" }, first, []), { unsentEdits: undefined, editsElsewhere: undefined });
});

test("what each network shows of you", () => {
  const away = { awayMessage: "lunch", invisible: false };
  const hidden = { awayMessage: "lunch", invisible: true };
  const table = [
    [{ status: "kindrell" }, away, { away: "lunch", invisible: false }],
    [{}, hidden, { away: null, invisible: true }],
    [{ status: "available" }, away, { away: null, invisible: false }],
    [{ status: "away", away: "  " }, away, { away: "Away", invisible: false }],
    [{ status: "away", away: "gone" }, hidden, { away: "gone", invisible: false }],
    [{ status: "invisible" }, away, { away: null, invisible: true }],
  ];
  for (const [saved, product, want] of table) assert.deepEqual(effective(saved, product), want, JSON.stringify(saved));
});

test("a downloaded icon is cached only when its data has the hash it came under, and is a picture", () => {
  const gif = Uint8Array.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0, 0x3b]);
  assert.match(iconURL(md5(gif), gif), /^data:image\/gif;base64,/);
  assert.equal(iconURL(md5(Uint8Array.of(1)), gif), null);
  const svg = new TextEncoder().encode("<svg/>");
  assert.equal(iconURL(md5(svg), svg), null);
  const cache = new Map();
  for (let i = 0; i < 205; i++) remember(cache, `h${i}`, `u${i}`);
  remember(cache, "h10", "again");
  assert.equal(cache.size, 200);
  assert.ok(!cache.has("h4") && cache.has("h5"));
  assert.equal([...cache.keys()].at(-1), "h10");
});

test("the merged buddy list: groups with online rows, totals, the offline, and one list of group names", () => {
  const on = (name, extra = {}) => ({ ...newBuddy(name), online: true, ...extra });
  const session = {
    groups: [
      { name: "Friends", buddies: ["Bob", "Carol", "Dan"] },
      { name: "work", buddies: [] },
    ],
    buddies: new Map([
      ["bob", on("Bob")],
      ["carol", newBuddy("Carol")],
      ["dan", on("Dan", { away: true })],
    ]),
  };
  const entry = mergedEntry(session, (b) => `row:${b.name}`);
  assert.deepEqual(entry.groups, [
    { name: "Friends", total: 3, rows: [{ name: "Bob", el: "row:Bob" }, { name: "Dan", el: "row:Dan" }] },
    { name: "work", total: 0, rows: [] },
  ]);
  assert.deepEqual(entry.offline, [{ name: "Carol", el: "row:Carol" }]);
  assert.deepEqual(groupNames([{ name: "Work" }], [session.groups]), ["Work", "Friends"]);
  assert.deepEqual(groupNames([], [[{ name: "buddies" }]]), ["Buddies"]);
});

test("the words of the bar, the sections and the pane", () => {
  const now = Date.UTC(2026, 0, 1, 12);
  const at = () => "12:05";
  const account = (fields) => ({ saved: { status: "kindrell", protocol: "oscar" }, state: "offline", status: "", retryAt: null, away: null, invisible: false, ...fields });
  assert.equal(look(account({ state: "online", away: "x" })), "away");
  assert.equal(look(account({ state: "failed", retryAt: now })), "connecting");
  assert.equal(look(account({ state: "failed" })), "failed");
  assert.equal(stateText(account({ state: "online" }), at), "Available (as on Kindrell)");
  assert.equal(stateText(account({ state: "online", saved: { status: "away" }, away: "brb" }), at), "Away: brb");
  assert.equal(stateText(account({ state: "failed", status: "The connection to the server was lost.", retryAt: now }), at), "The connection to the server was lost. Trying again at 12:05.");
  assert.equal(stateText(account({}), at), "Signed off");
  const online = account({ state: "online" });
  const toc = account({ state: "online", saved: { protocol: "toc" } });
  assert.equal(buddyStatusText(account({}), null, "NINA"), "You're signed off NINA");
  assert.equal(buddyStatusText(online, undefined, "NINA"), "Not on your buddy list");
  assert.equal(buddyStatusText(online, newBuddy("b"), "NINA"), "Offline · messages will be delivered when they sign on");
  assert.equal(buddyStatusText(toc, newBuddy("b"), "NINA"), "Offline");
  assert.equal(buddyStatusText(online, { ...newBuddy("b"), online: true, idleSince: now - 65 * 60000 }, "NINA", now), "Idle for 1h 5m");
  assert.deepEqual([idleShort(now - 30000, now), idleShort(now - 5 * 60000, now), idleShort(now + 60000, now)], ["", "5m", ""]);
});
