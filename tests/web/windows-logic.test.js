// Window labels and the one-change-at-a-time queue of the desktop program's conversation windows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { changeQueue, windowLabel } from "../../web/app/windows-logic.js";

test("labels: kind, then the key's rest with every other character as its code point", () => {
  const cases = [
    ["room:the lounge", "room-the_20_lounge"],
    ["im:a_b", "im-a_5f_b"],
    ["panel:visible-to", "panel-visible_2d_to"],
    ["info:bob", "info-bob"],
    ["aim:abc:bob", "aim-abc_3a_bob"],
    ["im:😀", "im-_1f600_"],
    ["chat:é", "chat-_e9_"],
  ];
  for (const [key, label] of cases) assert.equal(windowLabel(key), label);
  // 33 characters of the Basic Multilingual Plane can go over the host's 200 bytes.
  assert.ok(new TextEncoder().encode(windowLabel(`im:${"中".repeat(33)}`)).length > 200);
  assert.notEqual(windowLabel("im:a_b"), windowLabel("im:a b"));
});

test("the queue runs changes one after another, and a failing one does not stop it", async () => {
  const queue = changeQueue();
  const order = [];
  let release;
  queue.push(() => new Promise((resolve) => (release = resolve)).then(() => order.push("first")));
  queue.push(() => {
    order.push("second");
    throw new Error("refused");
  });
  const last = queue.push(() => order.push("third"));
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(order, []);
  release();
  await last;
  assert.deepEqual(order, ["first", "second", "third"]);
});
