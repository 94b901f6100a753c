// The message box and its formatting bar in Chromium, on a bare page served like the app's.
import { test as check, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { serveWeb, launchBrowser, newPage, pagePolicy } from "./harness.js";

// The box paints with the styled-text module; until it is in place there is nothing to test.
const exports = (file, name) => new RegExp(`export (async )?function ${name}\\b`).test(fs.readFileSync(new URL(`../../web/app/${file}.js`, import.meta.url), "utf8"));
const ready = exports("format", "paintSpans");
const test = (name, fn) => check(name, { skip: !ready && "the styled-text module is not in place yet" }, fn);

let server;
let browser;

before(async () => {
  if (!ready) return;
  server = await serveWeb({
    extra: (req, res) => {
      if (!req.url.startsWith("/box-test")) return false;
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-security-policy": pagePolicy });
      res.end('<!doctype html><html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,"></head><body></body></html>');
      return true;
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// A page with `count` panes, each a form holding a box under its bar; window.boxes[i] is the box.
async function boxPage(count = 1) {
  const page = await newPage(browser);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await page.goto(`${server.url}/box-test`);
  await page.evaluate(async (n) => {
    localStorage.clear();
    const { messageBox } = await import("/app/messagebox");
    const { formatBar } = await import("/app/app-formatbar");
    window.boxes = [];
    window.submits = 0;
    window.inputs = 0;
    window.lookchanges = 0;
    for (let i = 0; i < n; i++) {
      const box = messageBox({ placeholder: "Say something…", label: `Message ${i}` });
      box.id = `box${i}`;
      const form = document.createElement("form");
      form.className = "compose";
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        window.submits++;
      });
      form.append(box);
      const bar = formatBar(box);
      bar.id = `bar${i}`;
      document.body.append(bar, form);
      box.addEventListener("input", () => window.inputs++);
      box.addEventListener("lookchange", () => window.lookchanges++);
      window.boxes.push(box);
    }
  }, count);
  return page;
}

const read = (page, i = 0) =>
  page.evaluate((k) => {
    const box = window.boxes[k];
    return { value: box.value, message: box.message(), start: box.selectionStart, end: box.selectionEnd, html: box.innerHTML };
  }, i);

test("picked words take a colour and a size, follow typing, and ✕ clears them", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.keyboard.type("hello world");
  await page.evaluate(() => window.boxes[0].setSelectionRange(6, 11));
  // Picking a colour in the well while words are selected colours just them.
  await page.evaluate(() => {
    const well = document.querySelector('#bar0 input[aria-label="Text color"]');
    well.value = "#ff0000";
    well.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.deepEqual((await read(page)).message.spans, [{ from: 6, to: 11, color: "#ff0000" }]);
  await page.selectOption('#bar0 select[aria-label="Size"]', "large");
  assert.deepEqual((await read(page)).message.spans, [{ from: 6, to: 11, color: "#ff0000", size: "large" }]);
  const resetShown = () =>
    page.evaluate(() => ![...document.querySelectorAll("#bar0 button")].find((b) => b.textContent === "✕").classList.contains("hidden"));
  assert.equal(await resetShown(), true);

  // Typing inside the red words keeps the look on them.
  await page.evaluate(() => window.boxes[0].setSelectionRange(8, 8));
  await page.keyboard.type("X");
  let state = await read(page);
  assert.equal(state.value, "hello woXrld");
  assert.deepEqual(state.message.spans, [{ from: 6, to: 12, color: "#ff0000", size: "large" }]);

  await page.evaluate(() => window.boxes[0].setSelectionRange(6, 12));
  await page.click("#bar0 button:text('✕')");
  state = await read(page);
  assert.deepEqual(state.message.spans, []);
  assert.equal(await resetShown(), false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the highlighter splits looks at its edges and joins equal neighbours", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.keyboard.type("hello world");
  const disabled = () => page.evaluate(() => [...document.querySelectorAll("#bar0 .highlighter > *")].map((e) => e.disabled));
  assert.deepEqual(await disabled(), [true, true]);
  await page.evaluate(() => {
    const box = window.boxes[0];
    box.setSelectionRange(6, 11);
    box.styleSelection({ color: "#ff0000" });
    box.setSelectionRange(2, 7);
  });
  assert.deepEqual(await disabled(), [false, false]);
  // A colour picked in the well highlights the words and becomes the 🖍 colour.
  await page.evaluate(() => {
    const well = document.querySelector('#bar0 input[aria-label="Highlight color"]');
    well.value = "#00ff00";
    well.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.deepEqual((await read(page)).message.spans, [
    { from: 2, to: 6, back: "#00ff00" },
    { from: 6, to: 7, color: "#ff0000", back: "#00ff00" },
    { from: 7, to: 11, color: "#ff0000" },
  ]);
  await page.click("#bar0 button:text('🖍')"); // the start has a highlight: take it off
  assert.deepEqual((await read(page)).message.spans, [{ from: 6, to: 11, color: "#ff0000" }]);
  await page.click("#bar0 button:text('🖍')");
  assert.deepEqual((await read(page)).message.spans[0], { from: 2, to: 6, back: "#00ff00" });
  assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.highlight")), "#00ff00");
  // A press outside the bar and the box forgets the selection; the highlighter is off again.
  await page.mouse.click(5, 400);
  assert.deepEqual(await disabled(), [true, true]);
  await page.context().close();
});

test("markers, their shortcuts and Return", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.keyboard.type("hi");
  await page.evaluate(() => {
    window.boxes[0].setSelectionRange(0, 2);
    window.boxes[0].styleSelection({ color: "#ff0000" });
  });
  await page.keyboard.press("Control+b");
  let state = await read(page);
  assert.equal(state.value, "*hi*");
  assert.deepEqual([state.start, state.end], [1, 3]);
  assert.deepEqual(state.message.spans, [{ from: 1, to: 3, color: "#ff0000" }]);

  await page.evaluate(() => (window.boxes[0].value = "hi "));
  await page.evaluate(() => window.boxes[0].setSelectionRange(3, 3));
  await page.keyboard.press("Control+Shift+X");
  state = await read(page);
  assert.equal(state.value, "hi ~~");
  assert.deepEqual([state.start, state.end], [4, 4]);
  await page.click("#bar0 button[aria-label^='Underline']");
  assert.equal((await read(page)).value, "hi ~____~");
  // The bar's buttons keep the box's focus and selection: B wraps the selected words.
  await page.evaluate(() => window.boxes[0].setSelectionRange(0, 2));
  await page.click("#bar0 button[aria-label^='Bold']");
  state = await read(page);
  assert.equal(state.value, "*hi* ~____~");
  assert.deepEqual([state.start, state.end], [1, 3]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "box0");
  assert.equal(await page.getAttribute("#bar0 button[aria-label^='Bold']", "title"), "Bold (*like this*) Ctrl+B");
  assert.equal(await page.getAttribute("#bar0 button[aria-label^='Strike']", "title"), "Strikethrough (~like this~) Ctrl+Shift+X");

  const before = await page.evaluate(() => window.submits);
  await page.keyboard.press("Enter");
  await page.keyboard.press("Shift+Enter");
  assert.equal(await page.evaluate(() => window.submits), before + 2);
  assert.equal((await read(page)).value, "*hi* ~____~");
  assert.equal(await page.evaluate(() => document.querySelector("#box0 br")), null);
  await page.context().close();
});

test("Ctrl+B and the B button toggle: a second press takes the empty pair out, after typing it steps out", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.keyboard.type("hi ");
  const bold = {
    key: () => page.keyboard.press("Control+b"),
    button: () => page.click("#bar0 button[aria-label^='Bold']"),
  };
  for (const [how, press] of Object.entries(bold)) {
    await page.evaluate(() => {
      window.boxes[0].value = "hi ";
      window.boxes[0].setSelectionRange(3, 3);
    });
    await press();
    assert.equal((await read(page)).value, "hi **", how);
    await press();
    let state = await read(page);
    assert.equal(state.value, "hi ", `${how}: the empty pair is gone`);
    assert.deepEqual([state.start, state.end], [3, 3], how);
    await press();
    await page.keyboard.type("yo");
    await press();
    await page.keyboard.type(" you");
    state = await read(page);
    assert.equal(state.value, "hi *yo* you", `${how}: typing goes on after the closing marker`);
    assert.equal(state.message.text, "hi *yo* you", how);
  }
  await page.context().close();
});

test("writing the value drops spans and the selection, with a lookchange and no input", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.keyboard.type("hello");
  await page.evaluate(() => {
    window.boxes[0].setSelectionRange(0, 5);
    window.boxes[0].styleSelection({ color: "#ff0000" });
  });
  const counts = await page.evaluate(() => {
    const before = { inputs: window.inputs, lookchanges: window.lookchanges };
    window.boxes[0].value = "new";
    return { inputs: window.inputs - before.inputs, lookchanges: window.lookchanges - before.lookchanges, has: window.boxes[0].hasSelection() };
  });
  assert.deepEqual(counts, { inputs: 0, lookchanges: 1, has: false });
  assert.deepEqual((await read(page)).message, { text: "new", spans: [] });
  await page.context().close();
});

test("the cap keeps what was typed, drops the last units, and never splits a pair", async () => {
  const page = await boxPage();
  await page.evaluate(() => (window.boxes[0].value = "a".repeat(2000) + "b".repeat(2000)));
  await page.click("#box0");
  await page.evaluate(() => window.boxes[0].setSelectionRange(2000, 2000));
  await page.keyboard.type("Z");
  let state = await read(page);
  assert.equal(state.value.length, 4000);
  assert.equal(state.value[2000], "Z");
  assert.ok(state.value.endsWith("b"));
  assert.deepEqual([state.start, state.end], [4000, 4000]);

  await page.evaluate(() => (window.boxes[0].value = "x".repeat(3998) + "😀"));
  await page.evaluate(() => window.boxes[0].setSelectionRange(0, 0));
  await page.keyboard.type("a");
  state = await read(page);
  assert.equal(state.value, "a" + "x".repeat(3998));
  await page.context().close();
});

test("pasted lines end up on one line", async () => {
  const page = await boxPage();
  await page.click("#box0");
  await page.evaluate(() => navigator.clipboard.writeText("a\nb\nc"));
  await page.keyboard.press("Control+v");
  const state = await read(page);
  assert.equal(state.value, "a b c");
  assert.equal(await page.evaluate(() => document.querySelector("#box0").querySelectorAll("br, div").length), 0);
  await page.context().close();
});

test("your colour changed in one bar shows in every open box; rainbow and ✕ act on your colour", async () => {
  const page = await boxPage(2);
  const colorOf = (i) => page.evaluate((k) => window.boxes[k].style.color, i);
  assert.equal(await colorOf(1), "");
  await page.evaluate(() => {
    const well = document.querySelector('#bar0 input[aria-label="Text color"]');
    well.value = "#0000ff";
    well.dispatchEvent(new Event("input", { bubbles: true }));
  });
  assert.notEqual(await colorOf(1), "");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kindrell.format"))), { color: "#0000ff" });
  await page.selectOption('#bar1 select[aria-label="Font"]', "mono");
  await page.click("#bar1 button:text('🌈')");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kindrell.format"))), { font: "mono", color: "rainbow" });
  assert.equal(await page.getAttribute("#bar0 button:text('🌈')", "aria-pressed"), "true");
  await page.click("#bar0 button:text('🌈')");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kindrell.format"))), { font: "mono" });
  await page.evaluate(() => {
    const well = document.querySelector('#bar0 input[aria-label="Text color"]');
    well.value = "#00aa00";
    well.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.click("#bar0 button:text('✕')");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("kindrell.format"))), { font: "mono" });
  assert.equal(await colorOf(0), "");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
