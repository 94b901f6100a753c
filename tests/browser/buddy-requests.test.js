// Buddy requests in Chromium against the local Kindrell server: they never take the place of a
// dialog someone is typing in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CAPABILITIES = [...DEFAULT_CAPABILITIES, "warnings", "invisible", "devices", "imHistory"];

function startServer() {
  return startKindrellServer({ port: 0, capabilities: CAPABILITIES });
}

async function signOn(server, name, password, { context } = {}) {
  const page = context ? await context.newPage() : await newPage(browser);
  page.problems ??= [];
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

const modal = (page) => page.locator("#modal-layer .modal");
const row = (page, name) => page.locator("#buddylist .buddy", { has: page.locator(".name", { hasText: name }) });

async function sendIM(page, to, text) {
  await page.evaluate(
    async ([to, text]) => {
      const app = await import("/app/app");
      const convo = app.openIM(to, true);
      await app.sendIM(convo, to, text, []);
    },
    [to, text],
  );
}

function lines(page, name) {
  return page.evaluate((key) => {
    const convo = window.kindrellState?.conversations.get(key);
    return convo ? convo.lines.map((l) => `${l.from}: ${l.text}`) : [];
  }, `im:${name.toLowerCase()}`);
}

async function exposeState(page) {
  await page.evaluate(async () => {
    window.kindrellState = (await import("/app/app")).state;
  });
}

async function personMenu(page, name, label) {
  await row(page, name).click({ button: "right" });
  await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}

test("B's buddy request waits while A types in another dialog, and A's text survives", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  try {
    const alice = await signOn(server, "Alice", "password1");
    // Ask first: from the Privacy settings, saved at once.
    await alice.click('#toolbar button[title="Settings"]');
    const ask = modal(alice).locator("label.check", { hasText: "Ask me before" }).locator("input");
    await alice.waitForFunction(() => ![...document.querySelectorAll("#modal-layer input[type=checkbox]")].at(-1)?.disabled);
    await ask.check();
    await modal(alice).locator("p", { hasText: "Saved." }).waitFor();
    assert.equal(server.findAccount("Alice").profile.requireAuthorization, true);
    await modal(alice).locator("button", { hasText: "Done" }).click();

    // Alice starts typing in Find People; Bobby and Carol ask meanwhile.
    await alice.click('#toolbar button[title="Find People"]');
    await modal(alice).locator('input[type="search"]').fill("half-typed words");
    const bobby = await signOn(server, "Bobby", "password2");
    const carol = await signOn(server, "Carol", "password3");
    await bobby.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    await carol.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    await row(bobby, "Alice").locator(".note", { hasText: "Waiting for them to accept" }).waitFor();
    await alice.waitForFunction(() => true);
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Find People");
    assert.equal(await modal(alice).locator('input[type="search"]').inputValue(), "half-typed words");

    // Closing it brings the first request, noting one more.
    await modal(alice).locator("button", { hasText: "Close" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Buddy Request" }).waitFor();
    const number = server.findAccount("Bobby").number;
    assert.equal(await modal(alice).locator(".request p b").textContent(), `Bobby (#${number})`);
    assert.equal(await modal(alice).locator(".request p.fine", { hasText: "more waiting" }).textContent(), "1 more waiting");
    assert.equal(await alice.evaluate(() => document.activeElement.textContent), "Allow & Add Back");
    await screenshot(alice, "buddy-request");
    await modal(alice).locator("button", { hasText: "Allow & Add Back" }).click();
    const answer = await server.waitFor((f) => f.name === "answerBuddyRequest");
    assert.deepEqual(answer.body, { name: String(number), accept: true, addBack: true });
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();
    await row(alice, "Bobby").waitFor();

    // Carol's comes next; Deny takes Alice off Carol's list, and Carol hears of it.
    await modal(alice).locator(".request p b", { hasText: "Carol" }).waitFor();
    await modal(alice).locator("button", { hasText: "Deny" }).click();
    await carol.locator("#banners .banner.info", { hasText: "Alice didn't accept your buddy request." }).waitFor();
    assert.equal(await row(carol, "Alice").count(), 0);
    for (const page of [alice, bobby, carol]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
