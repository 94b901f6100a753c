import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cleanStyle,
  paintSpans,
  moveStyle,
  parse,
  plain,
  webLinks,
  linkWarning,
  layout,
  readable,
  textOn,
  rainbow,
  rainbowAt,
  contrast,
  sizeScale,
  scale,
  myStyle,
  setMyStyle,
  myStyleWith,
  showOthers,
  setShowOthers,
} from "/app/format";

const LIGHT = { background: "#ffffff", foreground: "#1d1b22" };
const DARK = { background: "#221e29", foreground: "#eee9f5" };

test("cleaning a style keeps what the rules allow, field by field", () => {
  const cases = [
    [{ font: "sans", size: "normal" }, undefined, null],
    [{ color: "#FFAA00" }, undefined, { color: "#ffaa00" }],
    [{ color: "#fa0", font: "gothic", size: "massive" }, undefined, null],
    [{ color: "red" }, undefined, null],
    [{ color: "RAINBOW", font: "mono", size: "huge" }, undefined, { color: "rainbow", font: "mono", size: "huge" }],
    [{}, "text", null],
    ["#ffaa00", undefined, null],
    [[{ color: "#ffaa00" }], undefined, null],
    [null, "x", null],
    // Without a text every span goes: your stored style never has spans.
    [{ color: "#112233", spans: [{ from: 0, to: 1, color: "#ff0000" }] }, undefined, { color: "#112233" }],
    // A highlight is never rainbow; a span left with nothing is dropped.
    [{ spans: [{ from: 0, to: 2, back: "rainbow" }] }, "abc", null],
    [{ spans: [{ from: 0, to: 2, back: "rainbow", color: "rainbow" }] }, "abc", { spans: [{ from: 0, to: 2, color: "rainbow" }] }],
    // A non-integer offset counts as 0; an end past the text is clamped.
    [{ spans: [{ from: 2.5, to: 99, color: "#00ff00" }] }, "abcd", { spans: [{ from: 0, to: 4, color: "#00ff00" }] }],
    [{ spans: [{ from: "1", to: 3, size: "normal" }] }, "abcd", null],
    // Offsets between the two units of a surrogate pair move back to the pair's start.
    [{ spans: [{ from: 2, to: 3, color: "#00ff00" }] }, "a😀b", { spans: [{ from: 1, to: 3, color: "#00ff00" }] }],
    [{ spans: [{ from: 0, to: 2, color: "#00ff00" }] }, "a😀b", { spans: [{ from: 0, to: 1, color: "#00ff00" }] }],
    [{ spans: [{ from: 2, to: 2, color: "#00ff00" }] }, "a😀b", null],
    // Overlaps cut into pieces where later spans win attribute by attribute.
    [
      { spans: [{ from: 0, to: 10, color: "#ff0000" }, { from: 5, to: 15, size: "large" }] },
      "x".repeat(20),
      {
        spans: [
          { from: 0, to: 5, color: "#ff0000" },
          { from: 5, to: 10, color: "#ff0000", size: "large" },
          { from: 10, to: 15, size: "large" },
        ],
      },
    ],
    [
      { spans: [{ from: 0, to: 4, color: "#ff0000" }, { from: 2, to: 6, color: "#0000ff" }] },
      "x".repeat(8),
      { spans: [{ from: 0, to: 2, color: "#ff0000" }, { from: 2, to: 6, color: "#0000ff" }] },
    ],
    // Touching spans of one look join; unsorted input comes out in order.
    [
      { spans: [{ from: 3, to: 5, color: "#ff0000" }, { from: 0, to: 3, color: "#FF0000" }] },
      "abcdef",
      { spans: [{ from: 0, to: 5, color: "#ff0000" }] },
    ],
    // What the message already says is not repeated; "normal" matters only inside a sized message.
    [
      { color: "#ff0000", size: "large", spans: [{ from: 0, to: 2, color: "#ff0000", size: "normal" }, { from: 2, to: 4, size: "large" }] },
      "abcd",
      { color: "#ff0000", size: "large", spans: [{ from: 0, to: 2, size: "normal" }] },
    ],
  ];
  for (const [style, text, expected] of cases) {
    assert.deepEqual(cleanStyle(style, text), expected, JSON.stringify([style, text]));
  }
});

test("only the first 100 span entries count, records or not", () => {
  const text = "x".repeat(300);
  const junk = Array.from({ length: 99 }, () => "junk");
  const style = { spans: [...junk, { from: 0, to: 1, color: "#ff0000" }, { from: 5, to: 6, color: "#00ff00" }] };
  assert.deepEqual(cleanStyle(style, text), { spans: [{ from: 0, to: 1, color: "#ff0000" }] });

  // A hostile list of many spans costs at most 100 and still cleans to ordered, disjoint spans.
  const many = Array.from({ length: 5000 }, (_, k) => ({ from: k % 250, to: (k % 250) + 50, color: k % 2 ? "#ff0000" : "#0000ff" }));
  const clean = cleanStyle({ spans: many }, text);
  for (let k = 1; k < clean.spans.length; k++) assert.ok(clean.spans[k].from >= clean.spans[k - 1].to);
  assert.ok(clean.spans.at(-1).to <= 150);
});

test("painting spans applies a patch per unit and normalises the rest", () => {
  const cases = [
    // An empty patch over an empty range only normalises.
    [10, [{ from: 4, to: 8, color: "#ff0000" }, { from: 0, to: 4, color: "#ff0000" }], 0, 0, {}, [{ from: 0, to: 8, color: "#ff0000" }]],
    [5, [{ from: 3, to: 9, size: "large" }], 0, 0, {}, [{ from: 3, to: 5, size: "large" }]],
    [6, [{ from: -3, to: 2, back: "#ffff00" }], 0, 0, {}, [{ from: 0, to: 2, back: "#ffff00" }]],
    // A patch sets one attribute and leaves the others alone.
    [6, [{ from: 0, to: 6, color: "#ff0000" }], 2, 4, { size: "huge" }, [
      { from: 0, to: 2, color: "#ff0000" },
      { from: 2, to: 4, color: "#ff0000", size: "huge" },
      { from: 4, to: 6, color: "#ff0000" },
    ]],
    // null removes; a range past the end is cut.
    [6, [{ from: 0, to: 6, color: "#ff0000", back: "#ffff00" }], 3, 99, { color: null }, [
      { from: 0, to: 3, color: "#ff0000", back: "#ffff00" },
      { from: 3, to: 6, back: "#ffff00" },
    ]],
    [4, [], 1, 3, { back: "#00ff00" }, [{ from: 1, to: 3, back: "#00ff00" }]],
    [4, [{ from: 0, to: 4, size: "small" }], 0, 4, { size: null }, []],
  ];
  for (const [length, spans, from, to, patch, expected] of cases) {
    assert.deepEqual(paintSpans(length, spans, from, to, patch), expected, JSON.stringify([length, spans, from, to, patch]));
  }
});

test("painting spans at the message box's 4000 units keeps every span inside", () => {
  const spans = [{ from: 3990, to: 4100, color: "#ff0000" }, { from: 0, to: 1, back: "#ffff00" }];
  assert.deepEqual(paintSpans(4000, spans, 3995, 5000, { size: "large" }), [
    { from: 0, to: 1, back: "#ffff00" },
    { from: 3990, to: 3995, color: "#ff0000" },
    { from: 3995, to: 4000, color: "#ff0000", size: "large" },
  ]);
  // Cleaned against a 4000-unit text that ends in half an emoji pair, the span ends before the pair.
  const text = `${"x".repeat(3998)}😀`;
  assert.deepEqual(cleanStyle({ spans: [{ from: 3990, to: 3999, color: "#ff0000" }] }, text), {
    spans: [{ from: 3990, to: 3998, color: "#ff0000" }],
  });
});

test("moving a style shifts every span and nothing else", () => {
  const style = { color: "#ff0000", spans: [{ from: 4, to: 6, size: "large" }] };
  assert.deepEqual(moveStyle(style, -4), { color: "#ff0000", spans: [{ from: 0, to: 2, size: "large" }] });
  assert.equal(moveStyle(style, 0), style);
  assert.equal(moveStyle(null, 3), null);
  assert.deepEqual(style.spans[0], { from: 4, to: 6, size: "large" });
});

test("sizes scale in em; unknown sizes are 1", () => {
  assert.equal(sizeScale("huge"), 1.8);
  assert.equal(sizeScale("small"), 0.85);
  assert.equal(sizeScale("toString"), 1);
  assert.equal(scale({ size: "larger" }), 1.45);
  assert.equal(scale(null), 1);
});

const runs = (text) => parse(text).map((r) => [r.text, ["b", "i", "u", "s"].filter((f) => r[f]).join("")]);

test("emphasis markers pair only at word edges", () => {
  const cases = [
    ["*a*", [["a", "b"]]],
    ["**", [["**", ""]]],
    ["* a*", [["* a*", ""]]],
    ["*a *", [["*a *", ""]]],
    ["a*b*c", [["a*b*c", ""]]],
    ["__u__", [["u", "u"]]],
    ["snake_case_name", [["snake_case_name", ""]]],
    ["**a**", [["a", "b"]]],
    ["*a _b* c_", [["a ", "b"], ["b", "bi"], [" c", "i"]]],
    ["-_- -_-", [["-", ""], ["- -", "i"], ["-", ""]]],
    ["~gone~ and _so_.", [["gone", "s"], [" and ", ""], ["so", "i"], [".", ""]]],
    ["(*yes*)", [["(", ""], ["yes", "b"], [")", ""]]],
    ["*unclosed and _open", [["*unclosed and _open", ""]]],
    ["😀*a😀*", [["😀", ""], ["a😀", "b"]]],
    ["", []],
  ];
  for (const [text, expected] of cases) assert.deepEqual(runs(text), expected, text);
});

test("markers inside a web address stay as typed", () => {
  assert.deepEqual(runs("see http://x.org/_a_ ok"), [["see http://x.org/_a_ ok", ""]]);
  // The only closer for this opener is inside the address, so nothing pairs.
  assert.deepEqual(runs("_go www.x.org/a_"), [["_go www.x.org/a_", ""]]);
  assert.deepEqual(runs("_go_ www.x.org/a_"), [["go", "i"], [" www.x.org/a_", ""]]);
  assert.equal(plain("*bold* __under__ plain_word"), "bold under plain_word");
});

test("web links end before trailing punctuation and unbalanced brackets", () => {
  const found = (text) => webLinks(text).map((l) => [l.start, l.end, l.text, l.href]);
  const cases = [
    ["go to http://a.com/x.", [[6, 20, "http://a.com/x", "http://a.com/x"]]],
    ["(see https://a.com/wiki/X_(y))", [[5, 29, "https://a.com/wiki/X_(y)", "https://a.com/wiki/X_(y)"]]],
    ["www.Example.com, ok", [[0, 15, "www.Example.com", "https://www.example.com/"]]],
    ["WWW.a.org!?", [[0, 9, "WWW.a.org", "https://www.a.org/"]]],
    ["HTTPS://A.ORG/Path", [[0, 18, "HTTPS://A.ORG/Path", "https://a.org/Path"]]],
    ["www. and http:// and https://.", []],
    ["xhttp://a.com and awww.b.com", []],
    ["😀 http://a.com", [[3, 15, "http://a.com", "http://a.com/"]]],
    ["http://[bad", []],
    ["*www.a.org*", [[1, 10, "www.a.org", "https://www.a.org/"]]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(found(text), expected, text);
});

test("the link warning, and when none is needed", () => {
  assert.equal(linkWarning("https://kin.example:8443/x", "KIN.example:8443"), null);
  const otherPort = linkWarning("https://kin.example/x", "kin.example:8443");
  assert.equal(otherPort.title, "Open kin.example?");
  const http = linkWarning("http://kin.example:8443/x", "kin.example:8443");
  assert.equal(http.title, "Open kin.example?");
  assert.equal(
    http.message,
    "This link leaves Kindrell. It isn't a secure (https) page. Only open links from people you trust, " +
      "and don't sign in or give your password on a page a link took you to.",
  );
  const other = linkWarning("https://elsewhere.org/", "");
  assert.equal(
    other.message,
    "This link leaves Kindrell. Only open links from people you trust, and don't sign in or give your password on a page a link took you to.",
  );
  assert.equal(other.address, "https://elsewhere.org/");

  const long = `https://a.org/${"x".repeat(201 - 14)}`;
  assert.equal(long.length, 201);
  assert.equal(linkWarning(long, "").address, `${long.slice(0, 200)}…`);
  // A cut never leaves half a surrogate pair.
  const emoji = `https://a.org/${"x".repeat(185)}😀`;
  assert.equal(emoji.length, 201);
  assert.equal(linkWarning(emoji, "").address, `${emoji.slice(0, 199)}…`);

  assert.throws(() => linkWarning("not a url", "a.org"));
});

test("readable colours reach a contrast of 3.5", () => {
  const cases = [
    ["#ffff66", "#ffffff", "#8c8c38"],
    ["#000080", "#221e29", "#7373b9"],
    ["#1A33C4", "#ffffff", "#1A33C4"],
    ["#ffffff", "#ffffff", "#808080"],
    ["#000000", "#000000", "#666666"],
    ["red", "#ffffff", "red"],
    ["#ff0000", "white", "#ff0000"],
  ];
  for (const [color, background, expected] of cases) assert.equal(readable(color, background), expected, `${color} on ${background}`);
  for (const bg of ["#ffffff", "#221e29", "#ffff00", "#000080", "#777777"]) {
    for (const c of ["#ffff66", "#000080", "#808080", "#ff00ff", "#00ff00", "#221e29"]) {
      assert.ok(contrast(readable(c, bg), bg) >= 3.5, `${c} on ${bg}`);
    }
  }
});

test("text on a highlight uses the foreground, else black or white", () => {
  assert.equal(textOn(LIGHT.foreground, "#000080"), "#ffffff");
  assert.equal(textOn(DARK.foreground, "#ffff00"), "#000000");
  assert.equal(textOn(LIGHT.foreground, "#ffff00"), LIGHT.foreground);
  assert.equal(textOn("nope", "#ffff00"), "nope");
});

test("rainbow colours on either scheme", () => {
  assert.deepEqual(rainbow(12, "#ffffff"), [
    "#c61010", "#c66b10", "#8b8b0b", "#50950c", "#0d9e0d", "#0c9550",
    "#0c9595", "#106bc6", "#1010c6", "#6b10c6", "#c610c6", "#c6106b",
  ]);
  assert.equal(rainbowAt(8, DARK.background), "#6767f2");
  assert.equal(rainbowAt(12, DARK.background), rainbowAt(0, DARK.background));
  assert.equal(rainbowAt(-1, "#ffffff"), rainbowAt(11, "#ffffff"));
  assert.deepEqual(rainbow(0, "#ffffff"), []);
  for (const bg of [LIGHT.background, DARK.background]) {
    for (const c of rainbow(12, bg)) assert.ok(contrast(c, bg) >= 3.5, `${c} on ${bg}`);
  }
});

test("layout joins characters of one look and keeps colours readable", () => {
  const text = "*hi* there";
  const style = { color: "#ffff66", spans: [{ from: 1, to: 3, back: "#000080" }, { from: 5, to: 10, size: "huge" }] };
  assert.deepEqual(layout(text, style, LIGHT.background, LIGHT.foreground), [
    { text: "hi", b: true, i: false, u: false, s: false, color: readable("#ffff66", "#000080"), back: "#000080" },
    { text: " ", b: false, i: false, u: false, s: false, color: "#8c8c38" },
    { text: "there", b: false, i: false, u: false, s: false, color: "#8c8c38", size: "huge" },
  ]);
  // A highlight without a colour takes the text colour that reads on it.
  assert.deepEqual(layout("ab", { spans: [{ from: 0, to: 1, back: "#000080" }] }, LIGHT.background, LIGHT.foreground), [
    { text: "a", b: false, i: false, u: false, s: false, color: "#ffffff", back: "#000080" },
    { text: "b", b: false, i: false, u: false, s: false },
  ]);
  // Rainbow stays rainbow; "normal" inside a sized message counts as none.
  assert.deepEqual(
    layout("ab😀", { color: "rainbow", size: "large", spans: [{ from: 1, to: 4, size: "normal" }] }, DARK.background, DARK.foreground),
    [
      { text: "a", b: false, i: false, u: false, s: false, color: "rainbow", size: "large" },
      { text: "b😀", b: false, i: false, u: false, s: false, color: "rainbow" },
    ],
  );
});

test("your style is stored cleaned, without spans, and a broken store gives the default", () => {
  const store = new Map();
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  try {
    setMyStyle({ font: "comic", color: "#ABCDEF", spans: [{ from: 0, to: 1, color: "#ff0000" }] });
    assert.equal(store.get("kindrell.format"), '{"font":"comic","color":"#abcdef"}');
    assert.deepEqual(myStyle(), { font: "comic", color: "#abcdef" });
    assert.deepEqual(myStyleWith([{ from: 0, to: 2, color: "#abcdef" }, { from: 2, to: 3, size: "huge" }], "abc"), {
      font: "comic",
      color: "#abcdef",
      spans: [{ from: 2, to: 3, size: "huge" }],
    });
    setMyStyle({ font: "sans" });
    assert.equal(store.has("kindrell.format"), false);
    assert.equal(myStyleWith([], "abc"), null);
    store.set("kindrell.format", "{broken");
    assert.equal(myStyle(), null);

    assert.equal(showOthers(), true);
    setShowOthers(false);
    assert.equal(showOthers(), false);
    store.set("kindrell.showStyles", "nonsense");
    assert.equal(showOthers(), true);

    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
      removeItem() {
        throw new Error("denied");
      },
    };
    assert.equal(myStyle(), null);
    assert.equal(showOthers(), true);
    setMyStyle({ color: "#ffffff" });
    setShowOthers(true);
  } finally {
    delete globalThis.localStorage;
  }
});
