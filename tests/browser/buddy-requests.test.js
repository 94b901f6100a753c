// Buddy requests in Chromium against the local Kindrell server: they never take the place of a
// dialog someone is typing in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { startServer, signOn, modal, row } from "./people-helpers.js";
import { until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("B's buddy request waits while A types in another dialog, and A's text survives", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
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
    const bobby = await signOn(browser, server, "Bobby", "password2");
    const carol = await signOn(browser, server, "Carol", "password3");
    await bobby.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    // Two sockets: Carol asks only once the server has Bobby's request, so the order is Bobby's then Carol's.
    await server.waitFor((f) => f.name === "addBuddy" && f.account === "Bobby");
    await carol.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    await row(bobby, "Alice").locator(".note", { hasText: "Waiting for them to accept" }).waitFor();
    // Both requests have reached Alice's page (a request is shown, or held back, as it comes).
    await until(alice, async () => (await import("/app/app")).state.buddyRequests.length === 2, undefined, { timeout: 30000 });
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
