// One message from a modified server cannot stall the page: a 2 MB rainbow IM and 2 MB of links
// are drawn as no more than a message box holds (4000 UTF-16 units, then "…"), so the elements
// made stay within one message's worth, and the page goes on drawing frames.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { startServer, signOn, exposeState } from "./people-helpers.js";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const MB2 = 2 * 1024 * 1024;

test("a 2 MB rainbow IM and an IM of 2 MB of links are cut to what a message may hold", async () => {
  const alice = await signOn(browser, server, "Alice", "password1");
  await exposeState(alice);
  // The page counts the gaps between its frames while the IMs come in.
  await alice.evaluate(() => {
    window.frameGaps = [];
    let last = performance.now();
    const tick = (now) => {
      window.frameGaps.push(now - last);
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  const bobby = server.findAccount("Bobby");
  const cases = [
    ["rainbow", "🌈ab ".repeat(MB2 / 5), { color: "rainbow" }],
    ["links", "http://a.b/ ".repeat(MB2 / 12), { spans: [{ from: 0, to: 9, color: "#3355ff" }] }],
  ];
  let id = 900000;
  for (const [name, text, style] of cases) {
    server.push("Alice", { im: { id: id++, from: "Bobby", fromNumber: bobby.number, text, at: Date.now(), style } });
    const shown = await alice.waitForFunction(() => {
      const lines = document.querySelectorAll(".line .styled");
      const last = lines[lines.length - 1];
      return last && last.textContent.endsWith("…") && lines.length === (window.seenLines ?? 0) + 1
        ? { units: last.textContent.length, elements: last.querySelectorAll("*").length, links: last.querySelectorAll("a").length }
        : null;
    }, null, { timeout: 60000 });
    const drawn = await shown.jsonValue();
    await alice.evaluate(() => (window.seenLines = document.querySelectorAll(".line .styled").length));
    // The text as drawn: the first 4000 units and the mark.
    assert.equal(drawn.units, 4001, name);
    // Rainbow: one element per character of those 4000 units at most; links: one per address.
    assert.ok(drawn.elements <= 4000 + 10, `${name}: ${drawn.elements} elements`);
    if (name === "links") assert.equal(drawn.links, Math.ceil(4000 / 12), name);
    // The whole text is kept in the conversation; only its drawing is cut.
    const kept = await alice.evaluate(() => window.kindrellState.conversations.get("im:bobby").lines.at(-1).text.length);
    assert.equal(kept, text.length, name);
  }
  const gaps = await alice.evaluate(() => window.frameGaps.slice(1));
  assert.ok(gaps.length > 0);
  console.log(`frame gaps: longest ${Math.round(Math.max(...gaps))} ms over ${gaps.length} frames`);
  await screenshot(alice, "hostile-messages-cut");
  assert.deepEqual(alice.problems, []);
});
