// Warnings and appearing offline in Chromium against the local Kindrell server, with several
// people signed on at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.js";
import { roundTrip } from "./client-helpers.js";
import { startServer, signOn, modal, row, sendIM, personMenu, exposeState } from "./people-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("A warns B, named then anonymously, and B's level shows on both sides and falls", async () => {
  const server = await startServer();
  // Long enough that the level is still 10% through the checks after the warn, even on a busy machine.
  server.warningDecayMs = 6000;
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    const bobby = await signOn(browser, server, "Bobby", "password2");
    // Only someone who messaged you lately can be warned.
    await personMenu(alice, "Bobby", "Warn Bobby…");
    await modal(alice).locator("button", { hasText: /^Warn$/ }).click();
    await alice.locator("#banners .banner.error", { hasText: "messaged you lately" }).waitFor();

    await sendIM(bobby, "Alice", "spam spam spam");
    await alice.locator(".line", { hasText: "spam spam spam" }).waitFor();
    await personMenu(alice, "Bobby", "Warn Bobby…");
    assert.deepEqual(await modal(alice).locator(".buttons button").allTextContents(), ["Cancel", "Warn Anonymously", "Warn"]);
    await modal(alice).locator("button", { hasText: /^Warn$/ }).click();
    await alice.locator("#banners .banner.info", { hasText: "You warned Bobby. Their warning level is now 10%." }).waitFor();
    await bobby.locator("#banners .banner.error", { hasText: "You have been warned by Alice. Your warning level is now 10%." }).waitFor();
    await bobby.waitForFunction(() => document.getElementById("me-status").textContent.includes("Warning: 10%"));
    await row(alice, "Bobby").locator(".warning", { hasText: "(10%)" }).waitFor();

    // Twice in a row: the server's message, and the level stays.
    await personMenu(alice, "Bobby", "Warn Bobby…");
    await modal(alice).locator("button", { hasText: "Warn Anonymously" }).click();
    await alice.locator("#banners .banner.error", { hasText: "You just warned Bobby." }).waitFor();
    assert.equal(server.findAccount("Bobby").warning, 10);

    // The level comes down as the server says; at 0 the strip shows none.
    await bobby.waitForFunction(() => !document.getElementById("me-status").textContent.includes("Warning"), null, { timeout: 30000 });
    await row(alice, "Bobby").locator(".warning").waitFor({ state: "detached", timeout: 30000 });
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("A appears offline to all but C: B sees A offline, C sees A online; a refused change is undone", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby", "Carol"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  server.addAccount("Carol", "password3", { buddies: ["Alice"] });
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    const bobby = await signOn(browser, server, "Bobby", "password2");
    const carol = await signOn(browser, server, "Carol", "password3");
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();

    // Carol on the list from her buddy menu, then Appear Offline from the status menu.
    await personMenu(alice, "Carol", "Visible When I Appear Offline");
    await exposeState(alice);
    await alice.waitForFunction(() => window.kindrellState.me.visibleTo?.length === 1);
    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Appear Offline" }).click();
    await alice.waitForFunction(() => document.getElementById("me-status").textContent.startsWith("👻 Invisible"));
    await row(bobby, "Alice").and(bobby.locator(".offline")).waitFor();
    // Carol has had whatever the server said of Alice once her ping is answered.
    await roundTrip(carol);
    assert.equal(await carol.evaluate(async () => (await import("/app/app")).state.buddies.get("alice")?.status), "online");
    assert.equal(await row(carol, "Alice").getAttribute("class"), "buddy online");
    await row(alice, "Carol").click({ button: "right" });
    assert.equal(await alice.locator("#menu [role=menuitem]", { hasText: "Visible When" }).textContent(), "✓ Visible When I Appear Offline");
    await alice.keyboard.press("Escape");

    // The Visible To dialog: a blank name sends nothing, an unknown one is refused in the dialog.
    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Visible To…" }).click();
    const since = server.received.length;
    await modal(alice).locator(".visible-add input").fill("   ");
    await modal(alice).locator(".visible-add button").click();
    await modal(alice).locator(".visible-add input").fill("Nobody Here");
    await modal(alice).locator(".visible-add input").press("Enter");
    await modal(alice).locator(".visible-problem", { hasText: "There's nobody called Nobody Here." }).waitFor();
    assert.equal(server.received.slice(since).filter((f) => f.name === "setVisibleTo").length, 1);
    assert.deepEqual(await modal(alice).locator(".visible-to .blocked-row span").allTextContents(), ["😎 Carol"]);
    await modal(alice).locator("button", { hasText: "Done" }).click();

    // A refusal puts the switch back and says why.
    server.refuseNext("setInvisible", { code: "busy", message: "Can't change that now." });
    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Appear Offline" }).click();
    await alice.locator("#banners .banner.error", { hasText: "Can't change that now." }).waitFor();
    assert.ok((await alice.locator("#me-status").textContent()).startsWith("👻 Invisible"));
    assert.equal(server.findAccount("Alice").invisible, true);

    // Available turns it off.
    await alice.click("#me-status");
    await alice.locator("#menu [role^=menuitem]", { hasText: /Available$/ }).click();
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();
    assert.equal(await alice.locator("#me-status").textContent(), "Available ▾");
    for (const page of [alice, bobby, carol]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
