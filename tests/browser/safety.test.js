// Blocking and reporting in Chromium against the local Kindrell server.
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

test("A blocks B: B's IMs stop reaching A, the IM pane says so, and unblocking in Settings undoes it", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await exposeState(alice);
    await sendIM(bobby, "Alice", "hello before");
    await alice.waitForFunction(() => window.kindrellState.conversations.get("im:bobby")?.lines.length === 1);

    await personMenu(alice, "Bobby", "Block Bobby");
    await alice.locator("#banners .banner.info", { hasText: "You've blocked Bobby." }).waitFor();
    const pane = alice.locator(".pane .blocked-banner");
    await pane.waitFor();
    assert.equal(await pane.textContent(), "✋ You've blocked Bobby. They see you as offline, and can't message you. Unblock");
    assert.equal(await alice.locator(".pane form.compose button.primary").isDisabled(), true);
    await row(bobby, "Alice").and(bobby.locator(".offline")).waitFor();

    await sendIM(bobby, "Alice", "hello after");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await lines(alice, "Bobby"), ["Bobby: hello before"]);

    // Unblocking from Settings (by number): the banner goes, the pane opens again.
    await alice.click('#toolbar button[title="Settings"]');
    const blockedRow = modal(alice).locator(".blocked-list .blocked-row");
    assert.equal(await blockedRow.locator("span").textContent(), `Bobby #${server.findAccount("Bobby").number}`);
    await blockedRow.locator("button", { hasText: "Unblock" }).click();
    await modal(alice).locator(".blocked-list p.fine", { hasText: "Nobody." }).waitFor();
    const unblock = await server.waitFor((f) => f.name === "unblock");
    assert.deepEqual(unblock.body, { name: String(server.findAccount("Bobby").number) });
    await pane.waitFor({ state: "detached" });
    assert.equal(await alice.locator("#banners .banner.info").count(), 0);
    assert.equal(await alice.locator(".pane form.compose button.primary").isDisabled(), false);
    await sendIM(bobby, "Alice", "hello again");
    await alice.waitForFunction(() => window.kindrellState.conversations.get("im:bobby")?.lines.length === 2);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("a report carries the conversation's last lines as evidence, and can block as well", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await sendIM(bobby, "Alice", "<i>buy now</i>");
    await sendIM(bobby, "Alice", "really");
    await alice.locator(".line", { hasText: "really" }).waitFor();
    await alice.locator('.pane button[aria-label="More"]').click();
    await alice.locator("#menu [role=menuitem]", { hasText: "Report Bobby…" }).click();
    const report = modal(alice);
    assert.equal(await report.locator(".strip .title").textContent(), "Report Bobby");
    assert.equal(await report.locator("label.check").first().textContent(), " Include the last 2 messages from this conversation");
    assert.deepEqual(await report.locator(".evidence > div").allTextContents(), ["Bobby: <i>buy now</i>", "Bobby: really"]);
    await report.locator("select").selectOption("spam");
    await report.locator("textarea").fill("   ");
    // The server refuses once: the dialog stays with its message.
    server.refuseNext("report", { code: "busy" });
    await report.locator("button", { hasText: "Send Report" }).click();
    await report.locator("p.error", { hasText: "Couldn't send the report." }).waitFor();
    await report.locator("button", { hasText: "Send Report" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Report sent" }).waitFor();
    assert.equal(await modal(alice).locator("p.fine").textContent(), "You've also blocked Bobby.");
    assert.equal(server.reports.length, 1);
    const kept = server.reports[0];
    assert.equal(kept.reason, "spam");
    assert.equal(kept.note, undefined);
    assert.deepEqual(kept.evidence.map((e) => e.text), ["<i>buy now</i>", "really"]);
    await server.waitFor((f) => f.name === "block" && f.body.name === "Bobby");
    await modal(alice).locator("button", { hasText: "Done" }).click();
    // Already blocked: no "Also block" next time.
    await alice.locator('.pane button[aria-label="More"]').click();
    await alice.locator("#menu [role=menuitem]", { hasText: "Report Bobby…" }).click();
    assert.equal(await modal(alice).locator("label.check", { hasText: "Also block" }).count(), 0);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
