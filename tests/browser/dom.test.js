// The page helpers in a real document: `h` builds what its spec and props say, and no text ever
// turns into markup, whatever it holds.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveWeb, launchBrowser, newPage, blankPath } from "./harness.js";

let server;
let browser;
let page;
before(async () => {
  server = await serveWeb();
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(server.url + blankPath);
  await page.evaluate(async () => {
    window.dom = await import("/app/dom");
  });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test("h: the first argument gives the tag, the classes and the id (the last id wins)", async () => {
  const seen = await page.evaluate(() => {
    const { h } = window.dom;
    const show = (el) => [el.tagName.toLowerCase(), [...el.classList].join(" "), el.id];
    return [
      show(h("button.tab.back#x")),
      show(h(".note")),
      show(h("")),
      show(h("H2#a#b.c")),
      show(h("div#only")),
      show(h("span..odd.")),
    ];
  });
  assert.deepEqual(seen, [
    ["button", "tab back", "x"],
    ["div", "note", ""],
    ["div", "", ""],
    ["h2", "c", "b"],
    ["div", "", "only"],
    ["span", "odd", ""],
  ]);
});

test("h: props become listeners, data attributes, live properties or attributes; absent ones set nothing", async () => {
  const seen = await page.evaluate(() => {
    const { h } = window.dom;
    const clicks = [];
    const unchecked = h("input", { type: "checkbox", checked: false, title: null, alt: undefined });
    const disabled = h("input", { disabled: true });
    const checked = h("input", { type: "checkbox", checked: true });
    const number = h("input", { type: "range", min: 0, max: 10, value: 7 });
    const button = h("button", { onclick: (e) => clicks.push(e.type), dataset: { group: "Buddies", n: 3 }, "aria-label": "Close", hidden: true });
    button.click();
    const custom = h("div", { "data-x": "1", role: "button", tabindex: 0, whatever: true });
    return {
      unchecked: [unchecked.checked, unchecked.hasAttribute("checked"), unchecked.getAttributeNames()],
      disabled: [disabled.disabled, disabled.hasAttribute("disabled")],
      checked: checked.checked,
      number: [number.value, number.valueAsNumber],
      button: [clicks, button.dataset.group, button.dataset.n, button.getAttribute("aria-label"), button.hidden, button.hasAttribute("onclick")],
      custom: [custom.getAttribute("data-x"), custom.getAttribute("role"), custom.tabIndex, custom.getAttribute("whatever")],
    };
  });
  assert.deepEqual(seen, {
    unchecked: [false, false, ["type"]],
    disabled: [true, true],
    checked: true,
    number: ["7", 7],
    button: [["click"], "Buddies", "3", "Close", true, false],
    custom: ["1", "button", 0, ""],
  });
});

test("text never turns into markup: children, attributes and event-like props stay text", async () => {
  const hostile = [
    "<b>bold</b>",
    "<img src=x onerror=alert(1)>",
    "<script>window.ran = true</script>",
    "&lt;amp&gt; &amp;",
    "<!-- comment -->",
    "]]><svg onload=alert(1)>",
  ];
  const seen = await page.evaluate((texts) => {
    const { h, append } = window.dom;
    return texts.map((text) => {
      const el = h("div.line", { title: text }, text, [text]);
      append(el, text);
      return {
        elements: el.querySelectorAll("*").length,
        text: el.textContent,
        title: el.title,
        nodes: [...el.childNodes].map((n) => n.nodeType),
      };
    });
  }, hostile);
  seen.forEach((s, i) => {
    assert.deepEqual(s, { elements: 0, text: hostile[i].repeat(3), title: hostile[i], nodes: [3, 3, 3] }, hostile[i]);
  });
  // An "on…" prop is a listener or nothing: never an inline handler from text.
  const handler = await page.evaluate(() => {
    try {
      window.dom.h("div", { onclick: "window.ran = true" });
      return "accepted";
    } catch (error) {
      return error.name;
    }
  });
  assert.equal(handler, "TypeError");
  // Nor does a markup property parse anything, whatever the value's type.
  const markup = await page.evaluate(() => {
    const el = window.dom.h("div", { innerHTML: ["<b>x</b>"], outerHTML: { toString: () => "<i>y</i>" } });
    return [el.childElementCount, el.getAttribute("innerHTML"), el.tagName];
  });
  assert.deepEqual(markup, [0, "<b>x</b>", "DIV"]);
  assert.equal(await page.evaluate(() => window.ran), undefined);
});

test("append flattens lists, skips null, undefined and false, keeps 0 and nodes; clear and $", async () => {
  const seen = await page.evaluate(() => {
    const { h, append, clear, $ } = window.dom;
    const a = h("i", {}, "a");
    const b = h("b", {}, "b");
    const el = append(h("div"), [[a, [b]], null, 0], undefined, false, [[[["deep"]]]], true, 1.5);
    // A node made by another document (a window's, in the desktop app) is added as the node.
    const frame = document.body.appendChild(document.createElement("iframe"));
    const foreign = frame.contentDocument.createElement("u");
    foreign.textContent = "other";
    append(el, foreign);
    const shape = [...el.childNodes].map((n) => (n.nodeType === 1 ? n.tagName.toLowerCase() : JSON.stringify(n.data)));
    document.body.append(el);
    const found = [$("b")?.textContent, $("u", el)?.textContent, $(".missing")];
    const returned = clear(el) === el;
    // Children without a props object are children all the same.
    const bare = h("p", "text", h("em", {}, "x"));
    frame.remove();
    return { shape, found, cleared: [returned, el.childNodes.length], bare: bare.innerHTML };
  });
  assert.deepEqual(seen, {
    shape: ["i", "b", '"0"', '"deep"', '"true"', '"1.5"', "u"],
    found: ["b", "other", null],
    cleared: [true, 0],
    bare: "text<em>x</em>",
  });
});

test("nothing above logged an error or broke the page policy", () => {
  assert.deepEqual(page.problems, []);
});
