// Invites, in Chromium against the local Kindrell server in invite-only mode: A makes invites
// until the month's are gone and cancels one; B follows A's link, signs up with its code, and A
// then sees it used. A cancelled code lets nobody in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { accountPages } from "../peers/handlers-recovery.js";

const WAIT = { timeout: 60000 };
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const modal = (page) => page.locator("#modal-layer .modal");

async function signUp(page, link, name) {
  await page.goto(link);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "welcome!");
  await page.fill("#f-confirm", "welcome!");
  await page.check("#f-agree");
  await page.click("#signon-button");
}

test("invites are made, shared as a join link, cancelled, and used to sign up on an invite-only server", async () => {
  const server = await startKindrellServer({
    port: 0,
    capabilities: [...DEFAULT_CAPABILITIES, "invites"],
    inviteOnly: true,
    extra: accountPages,
  });
  server.addAccount("Alice", "password1");
  try {
    const alice = await newPage(browser);
    await alice.goto(`${server.url}/index.html`);
    await alice.fill("#f-name", "Alice");
    await alice.fill("#f-password", "password1");
    await alice.click("#signon-button");
    await alice.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);
    await alice.click('#toolbar button[title="Invite a Friend"]', WAIT);
    const list = modal(alice).locator(".invite-list");
    await list.getByText("3 invites left this month").waitFor(WAIT);
    assert.match(await list.textContent(), /Invites you make show up here\./);

    const make = list.getByRole("button", { name: "Make an Invite" });
    for (const left of ["2 invites left this month", "1 invite left this month", "No invites left this month. More on"]) {
      await make.click();
      await list.getByText(left).waitFor(WAIT);
    }
    assert.equal(await make.isDisabled(), true);
    const rows = list.locator(".invite-row");
    assert.equal(await rows.count(), 3);
    const codes = await rows.locator(".code").allTextContents();
    for (const code of codes) assert.match(code, /^KINA-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    assert.match(await rows.first().locator(".fine").textContent(), /^Good until [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
    const copy = rows.first().getByRole("button", { name: "Copy Link" });
    const link = `${server.url}/join/${codes[0]}`;
    assert.equal(await copy.getAttribute("title"), `Copies ${link}`);
    // With no clipboard the link shows selected in the list, for copying by hand: never the
    // page's own prompt, which would stop every window until answered.
    await alice.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) }, configurable: true });
      window.prompt = () => {
        throw new Error("prompt called");
      };
    });
    await copy.click();
    const field = rows.first().locator("input.invite-link");
    await field.waitFor(WAIT);
    assert.deepEqual(await field.evaluate((el) => [el.value, el.readOnly, el.selectionStart, el.selectionEnd, document.activeElement === el]), [link, true, 0, link.length, true]);

    await rows.nth(1).getByRole("button", { name: "Cancel" }).click();
    await rows.nth(1).locator(".fine", { hasText: "Cancelled" }).waitFor(WAIT);
    assert.equal(await rows.nth(1).locator("button").count(), 0);
    await screenshot(alice, "invites");

    // The cancelled code lets nobody in.
    const carol = await newPage(browser);
    await signUp(carol, `${server.url}/join/${codes[1]}`, "Carol");
    await carol.locator("#signon-error", { hasText: "Signing up here needs a valid invite code." }).waitFor(WAIT);

    // B follows the shared link and signs up with its code.
    const bob = await newPage(browser);
    await signUp(bob, link, "Bob");
    assert.equal(await bob.inputValue("#f-invite"), codes[0]);
    await bob.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);

    await modal(alice).getByRole("button", { name: "Done" }).click();
    await alice.click('#toolbar button[title="Invite a Friend"]');
    await modal(alice).locator(".invite-row").first().locator(".fine", { hasText: "Used by someone" }).waitFor(WAIT);
    assert.deepEqual(alice.problems ?? [], []);
  } finally {
    await server.close();
  }
});
