import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";

// The box paints its spans with the styled-text module; until that is in place there is nothing to test.
const ready = /export function paintSpans\b/.test(fs.readFileSync(new URL("../../web/app/format.js", import.meta.url), "utf8"));
const { capContent, trimMessage, wrapEdit, shortcutMarker, shortcutLabel, spanAt } = ready ? await import("/app/messagebox") : {};
const check = (name, fn) => test(name, { skip: !ready && "the styled-text module is not in place yet" }, fn);

check("the 4000-unit cap drops the last units and never splits a surrogate pair", () => {
  const cases = [
    // [name, text, spans, max, expected text, expected spans]
    ["under the cap", "hello", [], 10, "hello", []],
    ["exactly at the cap", "abcd", [], 4, "abcd", []],
    ["one over: the last unit goes", "abcXd", [], 4, "abcX", []],
    ["an emoji across the cut goes whole", "abc😀", [], 4, "abc", []],
    ["an emoji before the cut stays", "ab😀c", [], 4, "ab😀", []],
    ["spans are cut to the new length", "abcdef", [{ from: 2, to: 6, color: "#ff0000" }], 4, "abcd", [{ from: 2, to: 4, color: "#ff0000" }]],
    ["a span wholly past the cut vanishes", "abcdef", [{ from: 4, to: 6, size: "large" }], 4, "abcd", []],
    ["a span on a cut emoji vanishes", "abc😀", [{ from: 3, to: 5, back: "#ffff00" }], 4, "abc", []],
  ];
  for (const [name, text, spans, max, wantText, wantSpans] of cases) {
    const got = capContent(text, spans, max);
    assert.equal(got.text, wantText, name);
    assert.deepEqual(got.spans, wantSpans, name);
    assert.equal(got.cut, text.length > max, name);
  }
  // The real cap: typing in the middle of a full box keeps the letter and drops the last unit.
  const full = "a".repeat(1999) + "Z" + "b".repeat(2001);
  const capped = capContent(full, [], 4000);
  assert.equal(capped.text.length, 4000);
  assert.equal(capped.text[1999], "Z");
  const emojiEnd = "x".repeat(3999) + "😀";
  assert.equal(capContent(emojiEnd, [], 4000).text, "x".repeat(3999));
});

check("the message sent is trimmed, with its spans moved back by the lead", () => {
  const cases = [
    ["  hello ", [{ from: 2, to: 7, color: "#ff0000" }], "hello", [{ from: 0, to: 5, color: "#ff0000" }]],
    ["   ", [{ from: 0, to: 3, size: "large" }], "", []],
    ["hi  ", [{ from: 0, to: 4, back: "#ffff00" }], "hi", [{ from: 0, to: 2, back: "#ffff00" }]],
    // Touching spans of one look become one; overlapping ones are split by look.
    ["ab", [{ from: 0, to: 1, color: "#ff0000" }, { from: 1, to: 2, color: "#ff0000" }], "ab", [{ from: 0, to: 2, color: "#ff0000" }]],
    ["\u00a0x\u3000", [{ from: 1, to: 2, size: "huge" }], "x", [{ from: 0, to: 1, size: "huge" }]],
  ];
  for (const [text, spans, wantText, wantSpans] of cases) {
    assert.deepEqual(trimMessage(text, spans), { text: wantText, spans: wantSpans }, JSON.stringify(text));
  }
});

check("markers wrap the selection and the looks stay on the same characters", () => {
  const red = { color: "#ff0000" };
  const cases = [
    // [name, text, spans, a, b, marker, expected]
    ["bold around a selection", "hi", [], 0, 2, "*", { text: "*hi*", spans: [], start: 1, end: 3 }],
    ["a pair at the caret", "hi ", [], 3, 3, "*", { text: "hi **", spans: [], start: 4, end: 4 }],
    ["a red span on the selected words stays on them", "hi", [{ from: 0, to: 2, ...red }], 0, 2, "*", { text: "*hi*", spans: [{ from: 1, to: 3, ...red }], start: 1, end: 3 }],
    ["a span after the selection moves by both markers", "ab cd", [{ from: 3, to: 5, ...red }], 0, 2, "__", { text: "__ab__ cd", spans: [{ from: 7, to: 9, ...red }], start: 2, end: 4 }],
    ["a span before the selection stays", "ab cd", [{ from: 0, to: 2, ...red }], 3, 5, "~", { text: "ab ~cd~", spans: [{ from: 0, to: 2, ...red }], start: 4, end: 6 }],
    ["a span across the selection's start grows by one marker", "abcd", [{ from: 0, to: 3, ...red }], 2, 4, "_", { text: "ab_cd_", spans: [{ from: 0, to: 4, ...red }], start: 3, end: 5 }],
    ["a span across both ends grows by both", "abcd", [{ from: 0, to: 4, ...red }], 1, 3, "*", { text: "a*bc*d", spans: [{ from: 0, to: 6, ...red }], start: 2, end: 4 }],
    ["a span starting at the caret moves past the new pair", "abcd", [{ from: 2, to: 4, ...red }], 2, 2, "*", { text: "ab**cd", spans: [{ from: 4, to: 6, ...red }], start: 3, end: 3 }],
    // A second press toggles: an empty pair goes, words just wrapped are unwrapped, and after
    // typing inside a pair the caret steps out past its closing marker.
    ["a second press right after the first takes the empty pair out", "hi **", [], 4, 4, "*", { text: "hi ", spans: [], start: 3, end: 3 }],
    ["the same for a two-character marker", "a ____", [{ from: 0, to: 1, ...red }], 4, 4, "__", { text: "a ", spans: [{ from: 0, to: 1, ...red }], start: 2, end: 2 }],
    ["words just wrapped are unwrapped, their span kept", "*hi*", [{ from: 1, to: 3, ...red }], 1, 3, "*", { text: "hi", spans: [{ from: 0, to: 2, ...red }], start: 0, end: 2 }],
    ["after typed text the caret steps out past the closing marker", "hi *yo*", [], 6, 6, "*", { text: "hi *yo*", spans: [], start: 7, end: 7 }],
    ["a marker that closes no open pair is not stepped over", "a *b* c*", [], 7, 7, "*", { text: "a *b* c***", spans: [], start: 8, end: 8 }],
    ["one underscore of an underline pair is no italic pair", "__x__", [], 5, 5, "_", { text: "__x____", spans: [], start: 6, end: 6 }],
  ];
  for (const [name, text, spans, a, b, marker, want] of cases) {
    assert.deepEqual(wrapEdit(text, spans, a, b, marker), want, name);
  }
});

check("shortcut keys write markers and read per platform", () => {
  const key = (k, mods = {}) => shortcutMarker({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  const cases = [
    [key("b", { ctrlKey: true }), "*"],
    [key("B", { ctrlKey: true, shiftKey: true }), "*"],
    [key("i", { metaKey: true }), "_"],
    [key("u", { ctrlKey: true }), "__"],
    [key("U", { metaKey: true, shiftKey: true }), "__"],
    [key("X", { ctrlKey: true, shiftKey: true }), "~"],
    [key("x", { ctrlKey: true }), null], // stays the cut command
    [key("b", { ctrlKey: true, altKey: true }), null],
    [key("b"), null],
    [key("Enter", { ctrlKey: true }), null],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
  assert.equal(shortcutLabel("B", false, "macOS"), "⌘B");
  assert.equal(shortcutLabel("X", true, "iPadOS"), "⌘⇧X");
  assert.equal(shortcutLabel("B", false, "Linux"), "Ctrl+B");
  assert.equal(shortcutLabel("X", true, undefined), "Ctrl+Shift+X");
});

check("the look under an offset is the span holding it", () => {
  const spans = [{ from: 0, to: 2, color: "#ff0000" }, { from: 4, to: 6, size: "large" }];
  assert.equal(spanAt(spans, 1), spans[0]);
  assert.equal(spanAt(spans, 2), null);
  assert.equal(spanAt(spans, 4), spans[1]);
});
