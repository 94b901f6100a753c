// The password, deleting the account and the operators' notices, in Chromium against the local
// Kindrell server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.js";
import { until } from "./client-helpers.js";
import { aliceAndBobby, startServer, signOn, modal, row } from "./people-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("changing the password and deleting the account: refusals keep everything, and a deleted account cannot sign on", async () => {
  const { server, alice, bobby } = await aliceAndBobby(browser);
  try {
    await alice.click('#toolbar button[title="Settings"]');
    await modal(alice).locator("button", { hasText: "Change Password…" }).click();
    const fields = modal(alice).locator("input[type=password]");
    const since = server.received.length;
    await fields.nth(0).fill("password1");
    await fields.nth(1).fill("short");
    await fields.nth(2).fill("short");
    await modal(alice).locator(".buttons button", { hasText: "Change Password" }).click();
    await modal(alice).locator("p.error", { hasText: "Passwords need at least 6 characters." }).waitFor();
    await fields.nth(1).fill("newpassword");
    await modal(alice).locator(".buttons button", { hasText: "Change Password" }).click();
    await modal(alice).locator("p.error", { hasText: "The new passwords don't match." }).waitFor();
    assert.equal(server.received.slice(since).filter((f) => f.name === "changePassword").length, 0);
    await fields.nth(0).fill("wrong one");
    await fields.nth(2).fill("newpassword");
    await modal(alice).locator(".buttons button", { hasText: "Change Password" }).click();
    await modal(alice).locator("p.error", { hasText: "That isn't your current password." }).waitFor();
    await fields.nth(0).fill("password1");
    await modal(alice).locator(".buttons button", { hasText: "Change Password" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Password changed" }).waitFor();
    assert.equal(await alice.evaluate(async () => (await import("/app/app")).connection.credentials.password), "newpassword");
    await modal(alice).locator("button", { hasText: "Done" }).click();

    await alice.click('#toolbar button[title="Settings"]');
    await modal(alice).locator("button", { hasText: "Delete Account…" }).click();
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Delete Alice?");
    await modal(alice).locator(".buttons button", { hasText: "Delete Account" }).click();
    await modal(alice).locator("p.error", { hasText: "Check the box to confirm." }).waitFor();
    await modal(alice).locator("label.check input").check();
    await modal(alice).locator("input[type=password]").fill("password1");
    await modal(alice).locator(".buttons button", { hasText: "Delete Account" }).click();
    await modal(alice).locator("p.error", { hasText: "That isn't your password." }).waitFor();
    assert.ok(server.findAccount("Alice"));
    await modal(alice).locator("input[type=password]").fill("newpassword");
    await modal(alice).locator(".buttons button", { hasText: "Delete Account" }).click();
    await alice.waitForFunction(() => !document.getElementById("signon").classList.contains("hidden"));
    assert.equal(await alice.locator("#signon-error").textContent(), "Your account has been deleted.");
    assert.equal(await alice.evaluate(() => localStorage.getItem("kindrell.name")), null);
    await row(bobby, "Alice").waitFor({ state: "detached" });

    await alice.fill("#f-name", "Alice");
    await alice.fill("#f-password", "newpassword");
    await alice.click("#signon-button");
    await alice.locator("#signon-error", { hasText: "Incorrect screen name or password." }).waitFor();
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("operators: notices lose their prefix and show as text; waiting counts show when they grow", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    server.push("Alice", { error: { code: "operatorNotice", message: "A message from the Kindrell operators: <b>Be nice</b>." } });
    await modal(alice).locator(".strip .title", { hasText: "From the Kindrell operators" }).waitFor();
    assert.equal(await modal(alice).locator(".body p").textContent(), "<b>Be nice</b>.");
    assert.equal(await alice.locator("#banners .banner").count(), 0);
    await modal(alice).locator("button", { hasText: "OK" }).click();

    const banner = alice.locator("#banners .banner.info .text");
    server.push("Alice", { adminWaiting: { reports: 1, pictures: 0, inbox: 2 } });
    await banner.waitFor();
    assert.equal(await banner.textContent(), "1 report and 2 messages to Kindrell are waiting for an operator. They're in the admin panel.");
    await alice.click('#banners button[aria-label="Dismiss"]');
    server.push("Alice", { adminWaiting: { reports: 1, pictures: 0, inbox: 2 } });
    server.push("Alice", { adminWaiting: { reports: 1, pictures: 0, inbox: 1 } });
    // The page has taken the last counts once it keeps them; a banner would have come with them.
    await until(alice, async () => (await import("/app/app")).state.me.adminWaiting?.inbox === 1);
    assert.equal(await alice.locator("#banners .banner").count(), 0);
    server.push("Alice", { adminWaiting: { reports: 1, pictures: 1, inbox: 1 } });
    await banner.waitFor();
    assert.equal(await banner.textContent(), "1 report and 1 picture and 1 message to Kindrell are waiting for an operator. They're in the admin panel.");
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});
