// The page-free rules of safety and of several devices and IM history.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  waitingCounts,
  showsWaiting,
  waitingText,
  noticeText,
  hasNewRequest,
  reportBody,
  passwordProblem,
} from "../../web/app/safety-logic.js";
import { deviceShown, newDevice, mergeHistory, newestIM, pageMovesOn, otherParty } from "../../web/app/devices-logic.js";

test("the operators' waiting banner: when it shows and what it says", () => {
  const c = (reports, pictures, inbox) => ({ reports, pictures, inbox });
  assert.deepEqual(waitingCounts({ reports: 2, pictures: -1 }), c(2, 0, 0));
  const cases = [
    [null, c(0, 0, 0), false],
    [null, c(1, 0, 0), true],
    [c(1, 0, 2), c(1, 0, 2), false],
    [c(1, 0, 2), c(1, 1, 2), true],
    [c(1, 1, 2), c(0, 1, 3), true],
    [c(1, 1, 2), c(1, 0, 1), false],
  ];
  for (const [before, after, shows] of cases) assert.equal(showsWaiting(before, after), shows, JSON.stringify([before, after]));
  assert.equal(waitingText(c(1, 0, 2)), "1 report and 2 messages to Kindrell are waiting for an operator. They're in the admin panel.");
  assert.equal(waitingText(c(0, 1, 0)), "1 picture is waiting for an operator. They're in the admin panel.");
  assert.equal(waitingText(c(3, 2, 1)), "3 reports and 2 pictures and 1 message to Kindrell are waiting for an operator. They're in the admin panel.");
});

test("notices lose a known prefix at the start only; requests are new by number", () => {
  assert.equal(noticeText("A message from the Kindrell operators: Be nice."), "Be nice.");
  assert.equal(noticeText("A message from the Tessaly operators: Hi"), "Hi");
  assert.equal(noticeText("Note. A message from the Kindrell operators: stays"), "Note. A message from the Kindrell operators: stays");
  assert.equal(noticeText(undefined), "");
  const a = { name: "A", number: 1 };
  const b = { name: "B", number: 2 };
  assert.equal(hasNewRequest([a, b], [b]), false);
  assert.equal(hasNewRequest([a], [a, b]), true);
  assert.equal(hasNewRequest([], []), false);
});

test("a report's body leaves out a blank note, unticked or empty evidence, and a room it has not", () => {
  const evidence = [{ from: "B", text: "spam", at: 1 }];
  assert.deepEqual(reportBody({ name: "B", reason: "spam", note: "  ", evidence, includeEvidence: false }), { name: "B", reason: "spam" });
  assert.deepEqual(reportBody({ name: "B", reason: "other", note: " why ", evidence, includeEvidence: true, room: "Lobby" }), {
    name: "B",
    reason: "other",
    note: "why",
    evidence,
    room: "Lobby",
  });
  assert.deepEqual(reportBody({ name: "B", reason: "spam", evidence: [], includeEvidence: true }), { name: "B", reason: "spam" });
  assert.equal(passwordProblem("12345", "12345"), "Passwords need at least 6 characters.");
  assert.equal(passwordProblem("123456", "123457"), "The new passwords don't match.");
  assert.equal(passwordProblem("123456", "123456"), null);
});

test("devices: how one reads, and which is new", () => {
  assert.equal(deviceShown({ client: "Kindrell 2", platform: "Debian 12" }), "Kindrell 2 on Debian 12");
  assert.equal(deviceShown({ client: "", platform: "Debian 12" }), "Debian 12");
  assert.equal(deviceShown({}), "another device");
  const here = { id: "a", current: true };
  assert.equal(newDevice([], [here, { id: "b" }]), null);
  assert.deepEqual(newDevice([here], [here, { id: "b" }, { id: "c" }]), { id: "c" });
  assert.equal(newDevice([here, { id: "b" }], [here, { id: "b" }]), null);
  assert.equal(newDevice([{ id: "b" }], [{ id: "b" }, { id: "a", current: true }]), null);
});

test("history merges only what is not shown, by id or as a line on its way; chat-log lines give way to it", () => {
  const lines = [
    { from: "Bob", text: "hi", kind: "message", time: 1000, serverId: 1 },
    // Recalled from the chat log: the history's line, with its id, takes its place.
    { from: "Alice", text: "logged", kind: "message", time: 5000, fromLog: true },
    // Sent a few seconds before the server took it, and not confirmed yet: it stands for one IM.
    { from: "Alice", text: "twice", kind: "message", time: 20000, delivery: "sending" },
  ];
  const messages = [
    { id: 1, from: "Bob", fromNumber: 2, to: "Alice", text: "hi", at: 1000 },
    { id: 2, from: "Alice", fromNumber: 1, to: "Bob", text: "logged", at: 5420 },
    { id: 3, from: "Alice", fromNumber: 1, to: "Bob", text: "new", at: 6000, style: { font: "mono" } },
    { id: 3, from: "Alice", fromNumber: 1, to: "Bob", text: "new", at: 6000 },
    { id: 4, from: "Bob", fromNumber: 2, to: "Alice", text: "logged", at: 9000 },
    { id: 5, from: "Alice", fromNumber: 1, to: "Bob", text: "twice", at: 23000 },
    { id: 6, from: "Alice", fromNumber: 1, to: "Bob", text: "twice", at: 24000 },
    { from: "Bob", text: "no id", at: 1 },
  ];
  assert.deepEqual(mergeHistory(lines, messages, 1), [
    { from: "Alice", text: "logged", kind: "message", time: 5420, serverId: 2, mine: true, delivery: "delivered" },
    { from: "Alice", text: "new", kind: "message", time: 6000, serverId: 3, style: { font: "mono" }, mine: true, delivery: "delivered" },
    { from: "Bob", text: "logged", kind: "message", time: 9000, serverId: 4 },
    { from: "Alice", text: "twice", kind: "message", time: 24000, serverId: 6, mine: true, delivery: "delivered" },
  ]);
  assert.equal(
    newestIM([
      { kind: "im", lines: [{ serverId: 1, time: 50 }, { time: 90 }] },
      { kind: "room", lines: [{ serverId: 2, time: 99 }] },
    ]),
    50,
  );
  assert.equal(newestIM([]), 0);
  assert.equal(otherParty({ from: "Alice", fromNumber: 1, to: "Bob" }, 1), "Bob");
  assert.equal(otherParty({ from: "Bob", fromNumber: 2, to: "Alice" }, 1), "Bob");
});

test("catch-up moves on only with new ids and a later time", () => {
  const seen = new Set([1, 2]);
  assert.equal(pageMovesOn([{ id: 3, at: 20 }], 10, seen), true);
  assert.equal(pageMovesOn([{ id: 1, at: 20 }, { id: 2, at: 30 }], 10, seen), false); // the same page again
  assert.equal(pageMovesOn([{ id: 3, at: 10 }, { id: 4, at: 10 }], 10, seen), false); // one time, no progress
  assert.equal(pageMovesOn([], 10, seen), false);
});
