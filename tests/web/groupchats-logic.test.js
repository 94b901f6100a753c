// Group chats' rules: titles, history lines and their merge, the echo of your own message, read
// marks and the people a dialog picked.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  chatTitle,
  cleanChat,
  couldNotInvite,
  peopleCount,
  lineFor,
  newEntries,
  numbersFor,
  pendingEcho,
  pickedPeople,
  readLimit,
  sortLines,
  typingText,
  unreadAfter,
  EARLIER_NOTE,
} from "../../web/app/groupchats-logic.js";

const member = (name) => ({ name, online: true, avatar: "🐸" });

test("titles: the name, else the others' names, else Just you", () => {
  const cases = [
    [{ id: "1", name: "Crew", members: [member("me"), member("Pat")] }, "Crew"],
    [{ id: "1", members: [member("Me"), member("Pat")] }, "Pat"],
    [{ id: "1", name: "", members: [member("ME"), member("Pat"), member("Sam")] }, "Pat, Sam"],
    [{ id: "1", members: [member("me")] }, "Just you"],
    [{ id: "1" }, "Just you"],
  ];
  for (const [chat, title] of cases) assert.equal(chatTitle(chat, "me"), title);
  assert.equal(cleanChat({ name: "no id" }), null);
  assert.deepEqual(cleanChat({ id: "x", members: [null, { name: 3 }, member("a")], unread: -2 }).members.length, 1);
});

test("history entries become chat lines and system lines", () => {
  const base = { chat: "c", id: 7, seq: 3, from: "Pat", at: 100 };
  const cases = [
    ["joined", {}, "Pat joined"],
    ["left", {}, "Pat left"],
    ["declined", {}, "Pat said no thanks"],
    ["invited", { target: "Sam" }, "Pat invited Sam"],
    ["invited", {}, "Pat invited someone"],
    ["renamed", { text: "Crew" }, "Pat named the chat “Crew”"],
    ["renamed", { text: "" }, "Pat cleared the chat's name"],
    ["poked", { text: "boop" }, "Pat: boop"],
  ];
  for (const [kind, extra, text] of cases) {
    assert.deepEqual(lineFor({ ...base, kind, ...extra }), { kind: "system", text, time: 100, serverId: 7, seq: 3 });
  }
  assert.deepEqual(lineFor({ ...base, kind: "message", text: "hi" }), { from: "Pat", text: "hi", kind: "message", time: 100, serverId: 7, seq: 3 });
});

test("merging a page: repeats and shown entries are skipped, order by seq, the note stays first, unsent lines last", () => {
  const shown = [{ kind: "message", text: "live", serverId: 9, seq: 5 }, { kind: "message", text: "mine", delivery: "sending" }];
  const page = [
    { chat: "c", id: 8, seq: 4, kind: "message", text: "d" },
    { chat: "c", id: 6, seq: 2, kind: "message", text: "b" },
    { chat: "c", id: 9, seq: 5, kind: "message", text: "live" },
    { chat: "c", id: 6, seq: 2, kind: "message", text: "b" },
    { chat: "c", id: 5, seq: 1, kind: "message", text: "a" },
    { chat: "c", id: "x", kind: "message", text: "no seq" },
    null,
  ];
  const entries = newEntries(shown, page);
  assert.deepEqual(entries.map((m) => m.id), [5, 6, 8]);
  const lines = [...shown, { kind: "system", text: EARLIER_NOTE, earlierNote: true }, ...entries.map(lineFor)];
  assert.deepEqual(sortLines(lines).map((l) => l.text), [EARLIER_NOTE, "a", "b", "d", "live", "mine"]);
  assert.deepEqual(newEntries(sortLines(lines), page), [], "a second look at the same page brings nothing new");
});

test("your lines the server took without a number get theirs from the entries that come after", () => {
  const taken = { from: "Me", text: "mine", kind: "message", serverId: 7, delivery: "delivered" };
  const numbered = { from: "Pat", text: "theirs", kind: "message", serverId: 8, seq: 3 };
  const sending = { from: "Me", text: "later", kind: "message", delivery: "sending" };
  const page = [
    { chat: "c", id: 8, seq: 30, kind: "message", text: "theirs" },
    { chat: "c", id: "7", seq: 4, kind: "message", text: "mine" },
    { chat: "c", id: 7, seq: 5, kind: "message", text: "mine" },
    { chat: "c", id: 9, kind: "message", text: "no seq" },
    null,
  ];
  assert.deepEqual(numbersFor([numbered, taken, sending], page), [[taken, 4]]);
  assert.deepEqual(numbersFor([taken], [{ chat: "c", id: 7, kind: "message" }]), []);
  assert.deepEqual(numbersFor([taken], undefined), []);
});

test("your own echo matches the line being sent, only yours and only once", () => {
  const sending = { from: "Me", text: "hi", kind: "message", delivery: "sending" };
  const lines = [{ from: "Pat", text: "hi", kind: "message" }, sending];
  const echo = { kind: "message", from: "me", text: "hi" };
  assert.equal(pendingEcho(lines, echo, "ME"), sending);
  assert.equal(pendingEcho(lines, { ...echo, from: "Pat" }, "me"), null);
  assert.equal(pendingEcho(lines, { ...echo, text: "other" }, "me"), null);
  sending.serverId = 4;
  assert.equal(pendingEcho(lines, echo, "me"), null);
});

test("read marks: never past the newest line, and they clear only what they cover", () => {
  const lines = [
    { kind: "message", from: "Pat", seq: 1 },
    { kind: "message", from: "me", seq: 2 },
    { kind: "system", seq: 3 },
    { kind: "message", from: "Pat", seq: 4 },
    { kind: "message", from: "Sam", seq: 5 },
    { kind: "message", from: "me", delivery: "sending" },
  ];
  assert.equal(readLimit(lines, 99), 5, "a mark in the future stops at the newest line");
  assert.equal(readLimit(lines, 3), 3);
  assert.equal(readLimit([], 3), null);
  assert.equal(readLimit(lines, "3"), null);
  assert.equal(unreadAfter(lines, 3, "ME"), 2);
  assert.equal(unreadAfter(lines, 5, "me"), 0);
});

test("typing line, picked people and the couldn't-invite note", () => {
  assert.equal(typingText([]), "");
  assert.equal(typingText(new Set(["Pat"])), "Pat is typing…");
  assert.equal(typingText(["Pat", "Sam"]), "Pat, Sam are typing…");
  assert.deepEqual(pickedPeople(["Pat", "Sam"], " pat, Lee ,, #1003"), ["Pat", "Sam", "Lee", "#1003"]);
  assert.equal(couldNotInvite(0), "");
  assert.equal(couldNotInvite(1), "One person couldn't be invited.");
  assert.deepEqual([0, 1, 2].map(peopleCount), ["0 people", "1 person", "2 people"]);
  assert.equal(couldNotInvite(2), "2 people couldn't be invited.");
});
