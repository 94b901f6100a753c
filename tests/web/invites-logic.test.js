import { test } from "node:test";
import assert from "node:assert/strict";
import { countLine, inviteAddress, inviteStatus } from "/app/invites-logic";

const SEP_30 = Date.UTC(2026, 8, 30, 12);

test("the invite count and status lines", () => {
  assert.equal(countLine(3, SEP_30, "en-US"), "3 invites left this month");
  assert.equal(countLine(1, SEP_30, "en-US"), "1 invite left this month");
  for (const none of [0, -2, undefined, 1.5]) {
    assert.equal(countLine(none, SEP_30, "en-US"), "No invites left this month. More on Sep 30, 2026.");
  }
  const cases = [
    [{ status: "used", usedBy: "Bob" }, "Used by Bob"],
    [{ status: "used" }, "Used by someone"],
    [{ status: "cancelled" }, "Cancelled"],
    [{ status: "expired" }, "Expired"],
    [{ status: "available", expiresAt: SEP_30 }, "Good until Sep 30, 2026"],
    [{ status: "available" }, "Good until used"],
    [{ status: "whatever", expiresAt: "soon" }, "Good until used"],
  ];
  for (const [invite, line] of cases) assert.equal(inviteStatus(invite, "en-US"), line);
});

test("the address to share is the server's link, or its join page with the code escaped", () => {
  assert.equal(inviteAddress({ code: "KINA-1", link: "https://k.example/i/1" }, "https://k"), "https://k.example/i/1");
  assert.equal(inviteAddress({ code: "KINA-1234-5678" }, "https://k"), "https://k/join/KINA-1234-5678");
  assert.equal(inviteAddress({ code: "a/../b?c#d" }, "https://k"), "https://k/join/a%2F..%2Fb%3Fc%23d");
});
