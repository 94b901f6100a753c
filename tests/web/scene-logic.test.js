// The room scene's geometry and timing rules, as tables.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  arcadeLines,
  backdropName,
  balloonAlive,
  balloonBox,
  bigEnough,
  byShownY,
  cover,
  doorAt,
  drawnX,
  drawnY,
  emojiSize,
  fitInside,
  glide,
  mediaPathOf,
  propSquare,
  spanned,
  spikes,
  stars,
  terminalLines,
  thinkRadius,
  wrap,
} from "../../web/app/scene-logic.js";

// Every character 10 px wide, so wrapping is plain arithmetic.
const measure = (text) => Array.from(text).length * 10;

test("door hit testing: edges count, the first door in the list wins an overlap", () => {
  const a = { id: "a", x: 0.1, y: 0.1, width: 0.2, height: 0.2 };
  const b = { id: "b", x: 0.2, y: 0.2, width: 0.2, height: 0.2 };
  const cases = [
    [0.1, 0.1, "a"], // top-left corner
    [0.3, 0.3, "a"], // bottom-right corner, inside both
    [0.25, 0.25, "a"],
    [0.35, 0.35, "b"],
    [0.4, 0.4, "b"],
    [0.41, 0.4, null],
    [0.05, 0.5, null],
  ];
  for (const [x, y, want] of cases) assert.equal(doorAt([a, b], x, y)?.id ?? null, want, `${x},${y}`);
  assert.equal(doorAt(undefined, 0.5, 0.5), null);
});

test("a dragged rectangle makes a door only when larger than 0.03 both ways", () => {
  const cases = [
    [{ x: 0.5, y: 0.5 }, { x: 0.53, y: 0.6 }, false], // exactly 0.03 wide
    [{ x: 0.5, y: 0.5 }, { x: 0.6, y: 0.53 }, false],
    [{ x: 0.6, y: 0.6 }, { x: 0.5, y: 0.5 }, true], // dragged up and left
    [{ x: 0.5, y: 0.5 }, { x: 0.5301, y: 0.5301 }, true],
  ];
  for (const [from, to, want] of cases) {
    const rect = spanned(from, to);
    assert.equal(bigEnough({ ...rect, width: +rect.width.toFixed(6), height: +rect.height.toFixed(6) }), want);
  }
  assert.deepEqual(spanned({ x: 0.6, y: 0.2 }, { x: 0.5, y: 0.4 }), { x: 0.5, y: 0.2, width: 0.09999999999999998, height: 0.2 });
});

test("an avatar is drawn whole inside the scene: moved in from the edges just enough", () => {
  // A 400 × 300 scene; the widest part reaches 30 px each side, the tag 39 px below the centre.
  for (const [x, y, want] of [
    [200, 150, [200, 150]], // inside: where it stands
    [200, 300, [200, 261]], // at the bottom edge: the name tag ends inside
    [200, 280, [200, 261]],
    [200, 0, [200, 24]], // at the top: the emoji shows whole
    [0, 150, [30, 150]],
    [400, 150, [370, 150]],
  ]) {
    assert.deepEqual([drawnX(x, 400, 30), drawnY(y, 300)], want, `${x}, ${y}`);
  }
  // A scene narrower than the avatar centres it.
  assert.equal(drawnX(5, 50, 30), 25);
});

test("gliding moves 0.18 of the remaining way each frame and never snaps", () => {
  let x = 0;
  const seen = [];
  for (let i = 0; i < 3; i++) seen.push((x = glide(x, 1)));
  assert.deepEqual(seen.map((v) => +v.toFixed(6)), [0.18, 0.3276, 0.448632]);
  for (let i = 0; i < 200; i++) x = glide(x, 1);
  assert.ok(x < 1 || x === 1);
  assert.equal(glide(0.5, 0.5), 0.5);
});

test("avatars are drawn by shown y, top first, equal y in their given order", () => {
  const list = [
    { name: "c", shownY: 0.5 },
    { name: "a", shownY: 0.2 },
    { name: "b", shownY: 0.5 },
  ];
  assert.deepEqual(byShownY(list).map((a) => a.name), ["a", "c", "b"]);
});

test("the stars: 80 of them, the same every frame, in the top 60 %", () => {
  const first = stars(500, 300);
  assert.equal(first.length, 80);
  assert.deepEqual(stars(500, 300), first);
  // Park–Miller from seed 7: 7 × 16807 = 117649.
  assert.equal(first[0][0], (117649 / 2147483647) * 500);
  assert.equal(first[0][1], (((117649 * 16807) % 2147483647) / 2147483647) * 0.6 * 300);
  assert.ok(first.every(([x, y]) => x >= 0 && x < 500 && y >= 0 && y < 180));
});

test("backdrops: unknown names draw the lobby; the arcade and terminal lines", () => {
  for (const [name, want] of [
    ["rooftop", "rooftop"],
    ["arcade", "arcade"],
    ["space", "lobby"],
    [undefined, "lobby"],
  ])
    assert.equal(backdropName(name), want);
  assert.deepEqual(arcadeLines(120), [-120, 0, 120, 240]);
  assert.deepEqual(arcadeLines(100), [-100, 20, 140]);
  assert.deepEqual(terminalLines(50), [14, 30, 46]);
  assert.deepEqual(terminalLines(46), [14, 30]);
});

test("wrapping: greedy to 184 px, a long word stays whole, five lines become four ending in …", () => {
  const cases = [
    ["hi there", ["hi there"]],
    ["  spaced\t\nout  ", ["spaced out"]],
    // 18 characters = 180 px fits; 19 does not.
    ["aaaaaaaa bbbbbbbbb c", ["aaaaaaaa bbbbbbbbb", "c"]],
    ["x".repeat(40), ["x".repeat(40)]],
    ["a".repeat(30) + " b", ["a".repeat(30), "b"]],
    [
      Array.from({ length: 5 }, (_, i) => String(i).repeat(18)).join(" "),
      ["0".repeat(18), "1".repeat(18), "2".repeat(18), "3".repeat(17) + "…"],
    ],
    // The last character of the fourth line is a whole code point, never half a pair.
    ["l1".repeat(9) + " " + "l2".repeat(9) + " " + "l3".repeat(9) + " 😀😀 more", ["l1".repeat(9), "l2".repeat(9), "l3".repeat(9), "😀😀 more"]],
    ["a".repeat(18) + " " + "b".repeat(18) + " " + "c".repeat(18) + " 😀😀 " + "d".repeat(17) + " e", ["a".repeat(18), "b".repeat(18), "c".repeat(18), "😀…"]],
    ["", []],
  ];
  for (const [text, want] of cases) assert.deepEqual(wrap(text, measure), want, JSON.stringify(text));
});

test("balloon boxes: padding by kind, size factor, clamped 4 px inside, thoughts higher", () => {
  const box = (over) => balloonBox({ lineWidths: [100], kind: "say", x: 200, bottom: 100, w: 400, ...over });
  const cases = [
    [{}, { left: 142, top: 75, width: 116, height: 25, size: 12, lineHeight: 15 }],
    [{ kind: "shout" }, { left: 134, top: 61, width: 132, height: 39 }],
    [{ kind: "think" }, { left: 140, top: 57, width: 120, height: 29 }],
    [{ kind: "sticky", lineWidths: [100, 60] }, { width: 116, height: 40 }],
    [{ factor: 1.8, lineWidths: [100, 100] }, { size: 22, lineHeight: 28, height: 66 }],
    [{ x: 10 }, { left: 4 }],
    [{ x: 395 }, { left: 280 }],
    // Wider than the scene: the right-hand rule wins.
    [{ lineWidths: [500] }, { left: -120 }],
  ];
  for (const [over, want] of cases) {
    const got = box(over);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${JSON.stringify(over)} ${k}`);
  }
  assert.equal(thinkRadius(20), 9);
  assert.equal(thinkRadius(60), 14);
});

test("the shout outline: at least 12 spikes, from the right middle, alternating reach", () => {
  const small = spikes({ left: 0, top: 0, width: 100, height: 40 });
  assert.equal(small.length, 24);
  assert.deepEqual(small[0], [100, 20]);
  const inner = small[1];
  const angle = Math.PI / 12;
  assert.ok(Math.abs(inner[0] - (50 + Math.cos(angle) * 50 * 0.82)) < 1e-9);
  assert.equal(spikes({ left: 0, top: 0, width: 300, height: 120 }).length, 60);
});

test("balloon lifetimes: sticky stays, the others go after 8 s", () => {
  const cases = [
    [{ kind: "say", at: 0 }, 8000, true],
    [{ kind: "say", at: 0 }, 8001, false],
    [{ kind: "shout", at: 100 }, 9000, false],
    [{ kind: "sticky", at: 0 }, 60000, true],
  ];
  for (const [balloon, now, want] of cases) assert.equal(balloonAlive(balloon, now), want);
});

test("props: covering at the avatar at 48, others offset in 26 px units at 30, scaled by size", () => {
  assert.deepEqual(propSquare(100, 100, { x: 0, y: -0.85 }, false), { cx: 100, cy: 77.9, side: 30 });
  assert.deepEqual(propSquare(100, 100, { x: 0.75, y: 0.35, size: 2 }, false), { cx: 119.5, cy: 109.1, side: 60 });
  assert.deepEqual(propSquare(100, 100, { x: 0.5, y: 0.5, covers: true, size: 0.5 }, true), { cx: 100, cy: 100, side: 24 });
  assert.equal(emojiSize(30), 22);
  assert.equal(emojiSize(48), 35);
  assert.deepEqual(fitInside(50, 50, 30, 60, 30), { x: 35, y: 42.5, width: 30, height: 15 });
  assert.deepEqual(cover(400, 200, 100, 100), { x: 0, y: -100, width: 400, height: 400 });
});

test("picture addresses: only paths under /media/, always on the server", () => {
  const page = "http://127.0.0.1:9000/index.html";
  const toServer = (path) => `https://server.example${path}`;
  const cases = [
    ["/media/a.png", "https://server.example/media/a.png"],
    ["/media/a.png?v=2#x", "https://server.example/media/a.png?v=2"],
    ["https://elsewhere.example/media/x.png", "https://server.example/media/x.png"],
    ["media/a.png", "https://server.example/media/a.png"], // relative to the page
    ["/media/../x", null],
    ["/media/%2e%2e/secret", null],
    ["/mediax/a.png", null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["http://[bad", null],
    ["", null],
    [null, null],
  ];
  for (const [url, want] of cases) assert.equal(mediaPathOf(url, page, toServer), want, String(url));
});
