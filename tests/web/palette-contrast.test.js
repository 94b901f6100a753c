// The dark scheme's text colours, read from the style sheet itself: every colour property the
// sheet sets as a text colour reads at 4.5:1 or better on the page and on cards, and each tinted
// pill's ink on its own tint.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const css = fs.readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web/app/app.css"), "utf8");

// The custom properties of the first `:root` block, then those of the dark scheme's `:root`.
function properties(block) {
  const found = new Map();
  for (const [, name, value] of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) found.set(name, value.trim());
  return found;
}
const rootBlock = (text) => text.slice(text.indexOf(":root {"), text.indexOf("}", text.indexOf(":root {")));
const light = properties(rootBlock(css));
const darkStart = css.indexOf("@media (prefers-color-scheme: dark)");
const dark = new Map([...light, ...properties(rootBlock(css.slice(darkStart)))]);

function resolve(scheme, name, depth = 0) {
  const value = scheme.get(name);
  assert.ok(value !== undefined && depth < 8, `${name} is set`);
  const ref = /^var\((--[\w-]+)\)$/.exec(value);
  return ref ? resolve(scheme, ref[1], depth + 1) : value;
}

function rgb(value) {
  const m = /^#([0-9a-f]{6})$/i.exec(value);
  assert.ok(m, `${value} is an opaque #rrggbb colour`);
  return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
}

function luminance([r, g, b]) {
  const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a, b) {
  const [x, y] = [luminance(rgb(a)), luminance(rgb(b))].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test("the contrast sum itself: black on white is 21:1, a colour on itself 1:1", () => {
  assert.equal(contrast("#000000", "#ffffff"), 21);
  assert.equal(contrast("#8c40bf", "#8c40bf"), 1);
  assert.ok(Math.abs(contrast("#767676", "#ffffff") - 4.54) < 0.01);
});

test("in the dark scheme every text colour of the sheet reads at 4.5:1 on the page and on cards", () => {
  // The colour properties used as text colours anywhere in the sheet, pills' inks aside.
  const used = new Set([...css.matchAll(/(?:^|[\s;{])color\s*:\s*var\((--[\w-]+)\)/g)].map((m) => m[1]));
  const pills = new Set(["--new-ink", "--classic-ink", "--amber-ink"]);
  const text = [...used].filter((name) => !pills.has(name));
  for (const name of ["--ink", "--muted", "--link", "--mine", "--theirs"]) assert.ok(text.includes(name), `${name} is a text colour`);
  const low = [];
  for (const name of text) {
    for (const ground of ["--paper", "--card"]) {
      const ratio = contrast(resolve(dark, name), resolve(dark, ground));
      if (ratio < 4.5) low.push(`${name} on ${ground}: ${ratio.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(low, []);
});

test("in the dark scheme each tinted pill's ink reads at 4.5:1 on its tint", () => {
  for (const [ink, tint] of [
    ["--new-ink", "--new-bg"],
    ["--classic-ink", "--classic-bg"],
    ["--amber-ink", "--amber-bg"],
  ]) {
    const ratio = contrast(resolve(dark, ink), resolve(dark, tint));
    assert.ok(ratio >= 4.5, `${ink} on ${tint}: ${ratio.toFixed(2)}:1`);
  }
});
