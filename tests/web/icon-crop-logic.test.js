import { test } from "node:test";
import assert from "node:assert/strict";
import { clampZoom, fitsSize, settle, sourceSquare, spare, wheelZoom, MAX_ZOOM, SIDE } from "/app/icon-crop-logic";

test("only a square picture of at most 128 pixels goes up as it is", () => {
  const cases = [
    [[128, 128], true],
    [[1, 1], true],
    [[64, 64], true],
    [[129, 129], false],
    [[128, 127], false],
    [[300, 200], false],
    [[0, 0], false],
  ];
  for (const [[w, h], fits] of cases) assert.equal(fitsSize(w, h), fits, `${w}×${h}`);
});

test("zoom stays within 1 and 6, by slider and by wheel", () => {
  const cases = [
    [0.5, 1],
    [1, 1],
    [3.25, 3.25],
    [6, 6],
    [9, MAX_ZOOM],
    [NaN, 1],
    [undefined, 1],
  ];
  for (const [given, kept] of cases) assert.equal(clampZoom(given), kept, String(given));
  // Scrolling up (negative delta) zooms in, down zooms out; never past the limits.
  assert.ok(Math.abs(wheelZoom(1, -100) - Math.exp(0.2)) < 1e-12);
  assert.equal(wheelZoom(1, 100), 1);
  assert.equal(wheelZoom(6, -100), 6);
  assert.ok(Math.abs(wheelZoom(4, 100) - 4 * Math.exp(-0.2)) < 1e-12);
  assert.equal(wheelZoom(2, "junk"), 2);
});

test("the square never leaves the picture: drags are clamped to the spare room", () => {
  // [width, height, zoom, wanted ox, wanted oy] -> kept {zoom, ox, oy}
  const cases = [
    // At zoom 1 a wide picture moves only sideways: 600×240 at scale 1 has 180 px spare each way.
    [[600, 240, 1, 500, 40], { zoom: 1, ox: 180, oy: 0 }],
    [[600, 240, 1, -500, -40], { zoom: 1, ox: -180, oy: 0 }],
    // A tall one only up and down: 300×600 at scale 0.8 is 240×480, 120 px spare.
    [[300, 600, 1, 30, -999], { zoom: 1, ox: 0, oy: -120 }],
    // A square picture doesn't move until zoomed in; at zoom 2 it has 120 px spare.
    [[500, 500, 1, 50, 50], { zoom: 1, ox: 0, oy: 0 }],
    [[500, 500, 2, 50, -500], { zoom: 2, ox: 50, oy: -120 }],
    // Zoom is clamped first, then the offset against the clamped zoom.
    [[500, 500, 10, 9999, 0], { zoom: 6, ox: 600, oy: 0 }],
    [[500, 500, 0, 10, 10], { zoom: 1, ox: 0, oy: 0 }],
    // Nonsense offsets are the centre.
    [[500, 500, 2, NaN, Infinity], { zoom: 2, ox: 0, oy: 0 }],
  ];
  for (const [[w, h, z, ox, oy], kept] of cases) assert.deepEqual(settle(w, h, z, ox, oy), kept, `${w}×${h} z${z} (${ox},${oy})`);
  assert.deepEqual(spare(600, 240, 1), { x: 180, y: 0 });
});

test("zooming out after a drag pulls the square back inside the picture", () => {
  let view = settle(480, 480, 3, -1000, 1000); // spare at zoom 3: (480·1.5 − 240)/2 = 240
  assert.deepEqual(view, { zoom: 3, ox: -240, oy: 240 });
  view = settle(480, 480, 1.5, view.ox, view.oy); // spare 60
  assert.deepEqual(view, { zoom: 1.5, ox: -60, oy: 60 });
  const square = sourceSquare(480, 480, view.zoom, view.ox, view.oy);
  assert.equal(square.left + square.side, 480);
  assert.equal(square.top, 0);
});

test("the square in picture pixels", () => {
  const near = (actual, expected) =>
    assert.ok(Math.abs(actual.left - expected.left) < 1e-9 && Math.abs(actual.top - expected.top) < 1e-9 && Math.abs(actual.side - expected.side) < 1e-9,
      `${JSON.stringify(actual)} != ${JSON.stringify(expected)}`);
  const cases = [
    // Centred at zoom 1: the middle square of the shorter side.
    [[300, 200, 1, 0, 0], { left: 50, top: 0, side: 200 }],
    [[200, 300, 1, 0, 0], { left: 0, top: 50, side: 200 }],
    [[240, 240, 1, 0, 0], { left: 0, top: 0, side: SIDE }],
    // Dragged fully right, the picture's left edge shows: scale 1.2, spare 60 → left 0.
    [[300, 200, 1, 60, 0], { left: 0, top: 0, side: 200 }],
    [[300, 200, 1, -60, 0], { left: 100, top: 0, side: 200 }],
    // Zoom 4 on a 1000×1000 picture: scale 0.96, side 250, offset (96, −48) CSS px → (100, −50) picture px.
    [[1000, 1000, 4, 96, -48], { left: 275, top: 425, side: 250 }],
    // A picture smaller than the view is enlarged: 100×100 at zoom 2 shows a 50 px square.
    [[100, 100, 2, 0, 0], { left: 25, top: 25, side: 50 }],
  ];
  for (const [[w, h, z, ox, oy], square] of cases) near(sourceSquare(w, h, z, ox, oy), square);
  // Whatever the drag, the clamped square lies within the picture.
  for (const [w, h] of [[300, 200], [123, 4567], [129, 129]]) {
    for (const z of [1, 2.5, 6]) {
      for (const [ox, oy] of [[1e6, -1e6], [-1e6, 1e6], [17, -3]]) {
        const kept = settle(w, h, z, ox, oy);
        const s = sourceSquare(w, h, kept.zoom, kept.ox, kept.oy);
        const eps = 1e-9;
        assert.ok(s.left >= -eps && s.top >= -eps && s.left + s.side <= w + eps && s.top + s.side <= h + eps, `${w}×${h} z${z}`);
      }
    }
  }
});
