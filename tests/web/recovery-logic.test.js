import { test } from "node:test";
import assert from "node:assert/strict";
import { PUT_OFF_MS, classicAddress, codeGroups, putOffKey, reminderDue } from "/app/recovery-logic";

const DAY = 24 * 60 * 60 * 1000;

test("the reminder waits 30 days after being put off; unreadable times count as never", () => {
  const now = 100 * DAY;
  const cases = [
    [String(now - 29 * DAY), false],
    [String(now - 31 * DAY), true],
    [String(now - PUT_OFF_MS), false],
    [null, true],
    ["", true],
    ["soon", true],
    ["-5", true],
  ];
  for (const [stored, due] of cases) assert.equal(reminderDue(stored, now), due, String(stored));
  assert.notEqual(putOffKey(1001), putOffKey(1002));
  assert.equal(putOffKey(1001), "kindrell.recoveryPutOff.1001");
});

test("the classic address names the server's host and whatever ports are known", () => {
  const cases = [
    [{ oscarPort: 5190, tocPort: 9898 }, "https://h", "h, port 5190 (or 9898 for TOC clients like TiK)"],
    [{ oscarPort: 5190 }, "https://h:8443", "h, port 5190"],
    [{ tocPort: 9898 }, "https://h", "h, port 9898"],
    [{}, "https://h", "h"],
    [{ oscarPort: "5190; rm", tocPort: 70000 }, "https://h", "h"],
    [{ oscarPort: 5190 }, "not an address", "this server, port 5190"],
    [null, "", "this server"],
  ];
  for (const [info, origin, expected] of cases) assert.equal(classicAddress(info, origin), expected);
});

test("a recovery code breaks only between its groups, and its pieces make the whole code", () => {
  const cases = [
    ["ABCD-EFGH-IJKL-MNOP", ["ABCD-", "EFGH-", "IJKL-", "MNOP"]],
    ["ABCD EFGH", ["ABCD", " ", "EFGH"]],
    ["ABCDEFGH", ["ABCDEFGH"]],
    ["-AB--CD-", ["-", "AB-", "-", "CD-"]],
    ["", []],
    [null, []],
  ];
  for (const [code, groups] of cases) {
    assert.deepEqual(codeGroups(code), groups, String(code));
    assert.equal(codeGroups(code).join(""), String(code ?? ""));
  }
});
