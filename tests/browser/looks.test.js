// What people see, in Chromium against the local Kindrell server: dialogs laid out as the style
// sheet means (boxes beside their names, switches box-sized, fine print small, rules across the
// dialog, fields wide enough for what they hold), Settings' sections in order, an empty room
// directory, the suggested country first, and a mark on every place the Tab key reaches.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";
import { signOnIn } from "./people-helpers.js";
import { allSides, focusMark } from "./focus-marks.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const modal = (page) => page.locator("#modal-layer .modal");

async function signOn(server, name, { locale } = {}) {
  const page = await newPage(browser, { viewport: { width: 1000, height: 760 }, ...(locale ? { locale } : {}) });
  await signOnIn(page, server, name, "password1");
  return page;
}

// Boxes of the elements matched inside the open dialog, each {x, y, w, h, ...extra(element)}.
// Given as source, so `extra` runs in the page.
function boxes(page, selector, extra = () => ({})) {
  return page.evaluate(`[...document.querySelectorAll(${JSON.stringify(`#modal-layer .modal ${selector}`)})].map((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, ...(${extra.toString()})(el) };
  })`);
}

test("dialogs lay out as the style sheet means", async () => {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "groupChats", "invisible"] });
  server.addAccount("Alice", "password1", { buddies: ["Bob", "Carol"] });
  server.addAccount("Bob", "password1", { buddies: ["Alice"] });
  server.addAccount("Carol", "password1", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice");
    const bob = await signOn(server, "Bob");

    // A double click on a buddy opens the IM and selects nothing of the name (read as the double
    // click arrives, before the IM takes the focus).
    await alice.evaluate(() =>
      document.addEventListener("dblclick", () => (window.selectedAtDoubleClick = getSelection().toString()), { capture: true }),
    );
    await alice.locator("#buddylist .buddy .name", { hasText: "Bob" }).dblclick();
    await alice.locator(".pane:not(.hidden) .messagebox").first().waitFor();
    assert.equal(await alice.evaluate(() => window.selectedAtDoubleClick), "");

    // The people picker: each box on the same row as its name, in normal type.
    await alice.evaluate(async () => (await import("/app/groupchats")).openNewChat());
    await modal(alice).locator(".people-picker label.pick").first().waitFor();
    const rows = await boxes(alice, ".people-picker label.pick", (el) => {
      const box = el.querySelector("input").getBoundingClientRect();
      return { boxX: box.x, boxY: box.y, boxH: box.height, weight: getComputedStyle(el).fontWeight, text: el.textContent.trim() };
    });
    assert.equal(rows.length, 2);
    for (const row of rows) {
      assert.ok(row.h < 30, `${row.text}: one line, ${row.h} px high`);
      assert.ok(row.boxY >= row.y && row.boxY + row.boxH <= row.y + row.h, `${row.text}: the box within its row`);
      assert.ok(row.boxX - row.x < 8, `${row.text}: the box starts the row`);
      assert.equal(row.weight, "400", row.text);
    }
    await screenshot(alice, "looks-people-picker");

    // Settings: every check box box-sized beside its words, the fine print 12 px, each rule across
    // the dialog's width.
    await alice.evaluate(async () => (await import("/app/features")).openSettings());
    await modal(alice).locator(".settings").waitFor();
    const width = (await boxes(alice, ".settings"))[0].w;
    const checks = await boxes(alice, ".settings label.check", (el) => {
      const box = el.querySelector("input").getBoundingClientRect();
      return { boxW: box.width, boxH: box.height, text: el.textContent.trim() };
    });
    assert.ok(checks.length >= 5, checks.map((c) => c.text).join(" | "));
    for (const check of checks) {
      assert.ok(check.boxW <= 20 && check.boxH <= 20, `${check.text}: a ${check.boxW} × ${check.boxH} box`);
      assert.ok(check.h < 40, `${check.text}: ${check.h} px high`);
    }
    const rules = await boxes(alice, ".settings hr");
    assert.ok(rules.length >= 3);
    for (const rule of rules) assert.ok(Math.abs(rule.w - width) < 1, `a rule ${rule.w} px wide in ${width}`);
    const fine = await boxes(alice, ".settings p.fine", (el) => ({ size: getComputedStyle(el).fontSize, text: el.textContent }));
    assert.ok(fine.some((p) => p.text.startsWith("In a browser")));
    for (const p of fine) assert.equal(p.size, "12px", p.text);
    await screenshot(alice, "looks-settings");

    // Visible To: the Add button beside its field.
    await alice.evaluate(async () => (await import("/app/invisible")).openVisibleTo());
    const [field] = await boxes(alice, ".visible-add > input");
    const [add] = await boxes(alice, ".visible-add > button");
    assert.ok(add.x >= field.x + field.w && Math.abs(add.y + add.h / 2 - (field.y + field.h / 2)) < 4, JSON.stringify({ field, add }));
    assert.ok(field.w > 150, `the field is ${field.w} px wide`);

    // The AIM account dialog: the Port field shows five digits whole, on a phone too.
    await alice.setViewportSize({ width: 360, height: 760 });
    await alice.evaluate(async () => (await import("/app/networks")).editAccount());
    await modal(alice).locator('select[aria-label="Server"]').selectOption("other");
    const port = modal(alice).locator('input[aria-label="Port"]');
    await port.fill("18321");
    const room = await port.evaluate((input) => {
      const style = getComputedStyle(input);
      const probe = document.createElement("span");
      probe.style.font = style.font;
      probe.textContent = input.value;
      document.body.append(probe);
      const text = probe.getBoundingClientRect().width;
      probe.remove();
      const inner = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text, inner };
    });
    // The spin buttons take up to 16 px of the inner width.
    assert.ok(room.inner - 16 >= room.text, JSON.stringify(room));
    await screenshot(alice, "looks-aim-account");
    assert.deepEqual(alice.problems, []);
    await bob.context().close();
  } finally {
    await server.close();
  }
});

test("Settings lists its sections in order", async () => {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "recovery", "classicPasswords"] });
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice");
    await alice.click('#toolbar button[title="Settings"]');
    await modal(alice).locator(".settings h3").first().waitFor();
    const headings = await modal(alice).locator(".settings h3").allTextContents();
    assert.deepEqual(
      headings.map((h) => h.replace(/^\W+/u, "")),
      ["Privacy", "Blocked", "Account", "Buddies", "Getting around", "Recovery code", "Classic AIM and ICQ clients"],
    );
  } finally {
    await server.close();
  }
});

test("the room directory of a server with no rooms says so; the suggested country comes first", async () => {
  const empty = await startKindrellServer({ port: 0 });
  empty.addAccount("Alice", "password1");
  const full = await startKindrellServer({ port: 0 });
  full.addAccount("Alice", "password1");
  addRoom(full, { name: "The Lobby", topic: "Say hi", scene: "lobby", category: "Hangouts" });
  try {
    for (const [server, want] of [
      [empty, "There are no rooms yet. Pop into one by name, or make one with New Room…"],
      [full, "The Lobby"],
    ]) {
      const alice = await signOn(server, "Alice", { locale: "en-GB" });
      await alice.click('#toolbar button[title="Chat Rooms"]');
      await modal(alice).locator(".directory", { hasText: want }).waitFor();

      // Find People's country choice: the reader's own country, a separator, then the rest.
      await modal(alice).locator(".buttons button", { hasText: "Close" }).click();
      await alice.click('#toolbar button[title="Find People"]');
      const options = await modal(alice)
        .locator('select[aria-label="Country"] option')
        .evaluateAll((list) => list.map((o) => [o.value, o.textContent, o.disabled]));
      assert.deepEqual(options.slice(0, 3), [
        ["", "Anywhere", false],
        ["GB", "🇬🇧 United Kingdom", false],
        ["", "──────────", true],
      ]);
      assert.equal(options.filter(([value]) => value === "GB").length, 1);
      assert.deepEqual(alice.problems, []);
      await alice.context().close();
    }
  } finally {
    await empty.close();
    await full.close();
  }
});

// Tab from where the focus is, once round the page: every element reached must show a mark on
// all four sides. Leaving the page (to the browser's own controls) reaches no element of it.
async function everyTabStopMarked(page, where) {
  const reached = [];
  for (let stops = 0; stops < 80; stops++) {
    await page.keyboard.press("Tab");
    const mark = await focusMark(page);
    if (!mark) continue;
    const at = await page.evaluate(() => JSON.stringify(document.activeElement.getBoundingClientRect()));
    if (reached.includes(at)) return;
    reached.push(at);
    assert.deepEqual(mark.sides, allSides, `${where}: the mark on "${mark.what}"`);
  }
  assert.fail(`${where}: the Tab key never came round`);
}

test("every place the Tab key reaches shows its mark: the sign-on screen, the buddy list and a room", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bob"] });
  server.addAccount("Bob", "password1", { buddies: ["Alice"] });
  addRoom(server, { name: "Lobby", category: "Hangouts" });
  try {
    const bob = await signOn(server, "Bob");
    await bob.evaluate(async () => (await import("/app/rooms")).join("Lobby"));
    await bob.locator(".occupant").first().waitFor();
    const alice = await newPage(browser, { viewport: { width: 1000, height: 760 } });
    await alice.goto(`${server.url}/index.html`);
    await alice.locator("#f-name").waitFor();
    await everyTabStopMarked(alice, "signing on");
    await signOnIn(alice, server, "Alice", "password1");
    await alice.locator("#buddylist .buddy", { hasText: "Bob" }).waitFor();
    await everyTabStopMarked(alice, "the buddy list");
    await alice.evaluate(async () => (await import("/app/rooms")).join("Lobby"));
    await alice.locator(".occupant", { hasText: "Bob" }).waitFor();
    await everyTabStopMarked(alice, "in a room");
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});
