// Faults found by attacking the client from a second client and a modified server, and by using
// it as a new user would: what a bad frame, a bad hook or a stray key press must never do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { until } from "./client-helpers.js";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password", { buddies: ["Bob", "Dave"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
  server.addAccount("Dave", "password");
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Signs on; `prepare` runs in the page first, with the core loaded.
async function signOn(name, { prepare, viewport = { width: 1100, height: 700 } } = {}) {
  const page = await newPage(browser, { viewport });
  await page.goto(server.url + "/index.html");
  await until(page, async () => !!(await import("/app/app")).hooks);
  if (prepare) await page.evaluate(prepare);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

const lines = (page, name) =>
  page.evaluate(async (n) => {
    const { state } = await import("/app/app");
    return (state.conversations.get(`im:${n.toLowerCase()}`)?.lines ?? []).map((l) => l.el?.textContent ?? null);
  }, name);

test("bad spans, bad presence fields, throwing hooks and a huge emoji lose no IM", async () => {
  const alice = await signOn("Alice", {
    // Throwing entries first in the lists, so that a list that stops at them shows it.
    prepare: async () => {
      const { hooks } = await import("/app/app");
      const boom = () => {
        throw new Error("hook fault");
      };
      for (const list of ["meChanged", "toolbarRendered", "buddyListTop", "buddyListBottom", "buddyListMerged", "buddyMenu", "lineAdded"]) {
        hooks[list].unshift(boom);
      }
      hooks.toolbar.unshift(boom);
      window.seenAfter = [];
      hooks.meChanged.push(() => window.seenAfter.push("meChanged"));
      hooks.buddyListBottom.push(() => (window.seenAfter.push("buddyListBottom"), null));
    },
  });
  // The toolbar drawn after a throwing meChanged at sign-on.
  await alice.locator('#toolbar button[aria-label="Sign Off"]').waitFor();
  assert.ok((await alice.evaluate(() => window.seenAfter)).includes("meChanged"));
  assert.ok((await alice.evaluate(() => window.seenAfter)).includes("buddyListBottom"));

  const hostile = { toString: 1, valueOf: 1 };
  server.push("Alice", {
    presence: { buddy: { name: "Bob", number: 2, status: "away", awayMessage: hostile, custom: "x", avatar: "🐸".repeat(20000), idleSince: {} } },
  });
  // Bob's offline row is there from the sign-on; the away row replaces it.
  const away = alice.locator("#buddylist .buddy.away", { hasText: "Bob" });
  await away.waitFor();
  const row = await away.boundingBox();
  assert.ok(row.height < 80, `a row ${row.height} px tall`);

  server.push("Alice", { im: { id: 501, from: "Bob", text: "/me waves", style: { spans: [null, { from: 4, to: 9, color: "#00ff00" }] } } });
  server.push("Alice", { im: { id: 502, from: "Bob", text: "/me nods", style: { spans: {} } } });
  server.push("Alice", { im: { id: 503, from: "Bob", text: "/me bows", style: { spans: "abc" } } });
  const since = server.received.length;
  server.push("Alice", {
    offlineMessages: {
      list: [
        { id: 504, from: "Dave", text: "/me was here", style: { spans: [7] } },
        { id: 505, from: "Dave", text: "and still is", at: 1 },
      ],
    },
  });
  const ack = await server.waitFor((f) => f.name === "ackOffline", { since });
  assert.deepEqual(ack.body.ids, [504, 505]);
  await until(alice, async () => (await import("/app/app")).state.conversations.get("im:dave")?.lines.length >= 2);
  assert.deepEqual(await lines(alice, "Bob"), ["* Bob waves", "* Bob nods", "* Bob bows"].map((l) => l));
  const dave = await lines(alice, "Dave");
  assert.match(dave[0], /^\* Dave was here/);
  assert.match(dave[1], /and still is/);
  // The header of Bob's IM is drawn despite the away message of the wrong type.
  assert.equal(await alice.evaluate(async () => (await import("/app/app")).state.buddies.get("bob").awayMessage), undefined);
  // Bob's IM came forward by itself; Dave's two offline lines count as unread.
  assert.equal(await alice.evaluate(() => document.title), "(2) Kindrell");
  await alice.context().close();
});

test("a null group, an IM whose formerly holds objects and stats holding objects are read without a fault", async () => {
  const alice = await signOn("Alice");
  await alice.locator("#stats-footer").waitFor();
  const hostile = { toString: 1, valueOf: 1 };
  server.push("Alice", { buddyGroups: { list: [null, 7, { name: "Pals", members: ["Bob", hostile, null] }, { name: hostile, members: ["Dave"] }] } });
  server.push("Alice", { im: { id: 601, from: "Bob", fromNumber: hostile, formerly: { name: hostile, number: hostile }, text: "still here" } });
  server.push("Alice", { im: { id: 602, from: "Bob", formerly: "Robert", text: "and here" } });
  server.push("Alice", { stats: { current: { online: hostile, chatting: { a: 1 }, peakOnline: [hostile], peakAt: hostile, server: hostile } } });
  // Every frame after the bad ones is still read.
  server.push("Alice", { stats: { current: { online: 3, chatting: 1, peakOnline: 9 } } });
  await until(alice, () => document.getElementById("stats-footer")?.textContent.includes("3 online · 1 chatting"));
  const groups = await alice.evaluate(async () => (await import("/app/app")).state.groups);
  assert.deepEqual(groups, [{ name: "Pals", members: ["Bob"] }]);
  await alice.locator("#buddylist .buddy", { hasText: "Bob" }).waitFor();
  const texts = await alice.evaluate(async () => (await import("/app/app")).state.conversations.get("im:bob").lines.map((l) => l.text));
  assert.deepEqual(texts, ["still here", "and here"]);
  assert.deepEqual(alice.problems, []);
  await alice.context().close();
});

test("a /me line shows how its sending went", async () => {
  const alice = await signOn("Alice");
  await alice.evaluate(async () => (await import("/app/app")).openIM("Dave", true));
  const box = alice.locator('.messagebox[aria-label="Message Dave"]');
  await box.fill("/me is stored");
  await box.press("Enter");
  await alice.locator(".line.emote", { hasText: "They'll get it when they sign on" }).waitFor();
  server.refuseNext("im", { code: "blocked", message: "They aren't taking IMs." });
  await box.fill("/me is refused");
  await box.press("Enter");
  await alice.locator(".line.emote .status.failed", { hasText: "Not delivered: They aren't taking IMs." }).waitFor();
  await alice.context().close();
});

test("Return on a buddy or a tab opens the IM and types nothing into it; clicks close an open menu", async () => {
  const alice = await signOn("Alice");
  const since = server.received.length;
  await alice.locator("#buddylist .buddy", { hasText: "Dave" }).focus();
  await alice.keyboard.press("Enter");
  const box = alice.locator('.messagebox[aria-label="Message Dave"]');
  await box.waitFor();
  await alice.waitForFunction(() => document.activeElement?.classList.contains("messagebox"));
  await alice.locator("#tabs .tab", { hasText: "Dave" }).focus();
  await alice.keyboard.press("Enter");
  await alice.waitForTimeout(100);
  assert.equal(await box.evaluate((el) => el.value), "");
  assert.equal(server.received.slice(since).filter((f) => f.account === "Alice" && f.name === "typing").length, 0);

  // A menu open, then a click on a tab's ✕: the menu closes too.
  await alice.locator("#buddylist .buddy", { hasText: "Bob" }).click({ button: "right" });
  await alice.locator("#menu:not(.hidden)").waitFor();
  await alice.locator("#tabs .tab .close").first().click();
  await alice.locator("#menu.hidden").waitFor({ state: "attached" });
  await alice.context().close();
});

test("the formatting bar keeps to one row where it fits, and two in a narrow window", async () => {
  for (const [width, rows] of [[1100, 1], [300, 2]]) {
    const alice = await signOn("Alice", { viewport: { width, height: 620 } });
    await alice.evaluate(async () => (await import("/app/app")).openIM("Dave", true));
    const bar = await alice.locator(".pane:not(.hidden) .format-bar").boundingBox();
    const select = await alice.locator(".pane:not(.hidden) .format-bar select").first().boundingBox();
    assert.ok(bar.height <= rows * (select.height + 8) + 4, `${width}: a bar ${bar.height} px tall`);
    await screenshot(alice, `format-bar-${width}`);
    await alice.context().close();
  }
});

// Every symbol the client's files show that is not an emoji, as the symbol font is made from them.
function shownSymbols() {
  const found = new Set();
  for (const dir of ["web", "web/app"]) {
    const root = new URL(`../../${dir}/`, import.meta.url);
    for (const file of fs.readdirSync(root)) {
      if (!/\.(js|html|css)$/.test(file)) continue;
      for (const ch of fs.readFileSync(new URL(file, root), "utf8")) {
        if (ch.charCodeAt(0) < 0x80 || !/[\p{S}\p{P}\p{No}]/u.test(ch) || /\p{Emoji}/u.test(ch)) continue;
        found.add(ch);
      }
    }
  }
  return [...found];
}

test("every symbol the client shows has a font stored with the client", async () => {
  const symbols = shownSymbols();
  assert.ok(symbols.includes("⏻") && symbols.includes("ⓘ"));
  const page = await newPage(browser, { viewport: { width: 400, height: 300 } });
  await page.goto(server.url + "/index.html");
  const missing = await page.evaluate(async (list) => {
    const out = [];
    for (const ch of list) {
      const faces = await document.fonts.load('14px "Kindrell Symbols"', ch);
      if (!faces.length) out.push(`U+${ch.codePointAt(0).toString(16)}`);
    }
    return out;
  }, symbols);
  assert.deepEqual(missing, [], "run scripts/make-symbol-font");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
