// Blocking and reporting in Chromium against the local Kindrell server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { roundTrip } from "./client-helpers.js";
import { aliceAndBobby, modal, row, sendIM, lines, exposeState, personMenu } from "./people-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("A blocks B: B's IMs stop reaching A, the IM pane says so, and unblocking in Settings undoes it", async () => {
  const { server, alice, bobby } = await aliceAndBobby(browser);
  try {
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
    // The header says so too, not that messages wait for them, and keeps saying it when their
    // presence comes again.
    const subtitle = alice.locator(".pane .strip .subtitle");
    assert.equal(await subtitle.textContent(), "Blocked");
    await alice.evaluate(async () => (await import("/app/app")).refreshHeader("im:bobby"));
    assert.equal(await subtitle.textContent(), "Blocked");
    await screenshot(alice, "safety-blocked-header");

    await sendIM(bobby, "Alice", "hello after");
    // The server has the IM, and Alice whatever it passed on, once each page's ping is answered.
    await roundTrip(bobby);
    await roundTrip(alice);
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
    assert.notEqual(await subtitle.textContent(), "Blocked");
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
  const { server, alice, bobby } = await aliceAndBobby(browser);
  try {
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
    // The page knows of the block once the server's list comes back, which draws the pane's banner.
    await alice.locator(".pane .blocked-banner").waitFor();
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
