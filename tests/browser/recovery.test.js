// Recovery codes and classic passwords, in Chromium against the local Kindrell server: a code made
// from the reminder and used on the server's recovery page to set a new password and sign on; a
// notice arriving while the code shows waits until it closes; a classic password made, shown once
// and turned off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { roundTrip } from "./client-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { classicPasswordWorks, accountPages } from "../peers/handlers-recovery.js";

const WAIT = { timeout: 60000 };
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function startServer() {
  return startKindrellServer({
    port: 0,
    capabilities: [...DEFAULT_CAPABILITIES, "recovery", "classicPasswords"],
    extra: accountPages,
  });
}

async function signOn(page, server, name, password) {
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);
}

const modal = (page) => page.locator("#modal-layer .modal");
const title = (page) => modal(page).locator(".strip .title").textContent(WAIT);

async function secretsStored(page, secrets) {
  return page.evaluate((list) => {
    const all = [localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`)).join("\n");
    return list.filter((secret) => all.includes(secret));
  }, secrets);
}

test("a recovery code is made, waits out a notice, and sets a new password on the recovery page", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const page = await newPage(browser);
    await signOn(page, server, "Alice", "password1");
    server.push("Alice", { recoveryNeeded: {} });
    const nudge = page.locator(".recovery-nudge");
    await nudge.waitFor(WAIT);
    await nudge.getByRole("button", { name: "Make one" }).click();
    assert.equal(await title(page), "New recovery code");
    await modal(page).locator('input[type="password"]').fill("wrong");
    await modal(page).getByRole("button", { name: "Make a code" }).click();
    await modal(page).getByRole("alert").filter({ hasText: "That password isn't right." }).waitFor(WAIT);
    assert.equal(await title(page), "New recovery code");

    await modal(page).locator('input[type="password"]').fill("password1");
    await modal(page).locator('input[type="password"]').press("Enter");
    await page.locator(".recovery-code").waitFor(WAIT);
    // The push and the reply both show the code: one dialog stays. Both have come once a ping is answered.
    await roundTrip(page);
    assert.equal(await modal(page).count(), 1);
    assert.equal(await title(page), "Save your recovery code");
    const code = (await page.locator(".recovery-code").textContent()).trim();
    assert.match(code, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/);

    // A notice and a waiting step arrive while the code shows: the code stays until it is closed.
    await page.evaluate(async () => {
      const { afterRecoveryCode } = await import("/app/recovery");
      window.afterRan = false;
      afterRecoveryCode(() => (window.afterRan = true));
    });
    server.push("Alice", { error: { code: "operatorNotice", message: "Maintenance at noon." } });
    await roundTrip(page); // the page has the notice
    assert.equal(await title(page), "Save your recovery code");
    assert.equal(await page.evaluate(() => window.afterRan), false);
    await screenshot(page, "recovery-code");
    // Escape closes it as the button would: the notice shows and the waiting step runs.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.afterRan === true, null, WAIT);
    assert.equal(await title(page), "From the Kindrell operators");
    assert.match(await modal(page).textContent(), /Maintenance at noon/);
    assert.equal(await nudge.count(), 0);
    assert.deepEqual(await secretsStored(page, [code, code.replace(/-/g, "")]), []);

    // The sign-on screen's "Forgot your password?" leads to the server's page, where the code sets
    // a new password.
    const again = await newPage(browser);
    await again.goto(`${server.url}/index.html`);
    const [recover] = await Promise.all([again.waitForEvent("popup", WAIT), again.click("#forgot-link")]);
    await recover.waitForLoadState("load", WAIT);
    assert.equal(recover.url(), `${server.url}/recover`);
    await recover.fill("#r-name", "alice");
    await recover.fill("#r-code", code.toLowerCase());
    await recover.fill("#r-password", "fresh-pass");
    await recover.click("#r-submit");
    await recover.locator("#r-new-code").waitFor(WAIT);
    // The used code works no more.
    await recover.goto(`${server.url}/recover`);
    await recover.fill("#r-name", "Alice");
    await recover.fill("#r-code", code);
    await recover.fill("#r-password", "another");
    await recover.click("#r-submit");
    await recover.locator("#r-error").waitFor(WAIT);

    await signOn(again, server, "Alice", "fresh-pass");
    assert.equal(await again.locator("#modal-layer .modal").count(), 0);
    assert.deepEqual([...page.problems, ...again.problems], []);
  } finally {
    await server.close();
  }
});

test("a classic password is made from Settings, shown once with its ICQ part, and turned off", async () => {
  const server = await startServer();
  const account = server.addAccount("Bob", "password2");
  try {
    const page = await newPage(browser);
    await signOn(page, server, "Bob", "password2");
    const openSettings = async () => {
      await page.click('#toolbar button[title="Settings"]');
      await modal(page).locator(".classic-status").waitFor(WAIT);
    };
    const status = () => modal(page).locator(".classic-status");
    await openSettings();
    await status().filter({ hasText: "Off: classic clients can't sign on as you." }).waitFor(WAIT);
    assert.deepEqual(await modal(page).locator(".classic-buttons button").allTextContents(), ["Make a classic password"]);
    await modal(page).getByRole("button", { name: "Make a classic password" }).click();
    assert.equal(await title(page), "Classic password");
    await modal(page).locator('input[type="password"]').fill("nope");
    await modal(page).getByRole("button", { name: "Make one" }).click();
    await modal(page).getByRole("alert").filter({ hasText: "That password isn't right." }).waitFor(WAIT);
    await modal(page).locator('input[type="password"]').fill("password2");
    await modal(page).getByRole("button", { name: "Make one" }).click();
    await modal(page).locator(".first-eight").waitFor(WAIT);
    assert.equal(await title(page), "Your classic password");
    const whole = (await modal(page).locator(".recovery-code").textContent()).trim();
    assert.equal(whole.length, 12);
    assert.equal(await modal(page).locator(".first-eight").textContent(), whole.slice(0, 8));
    assert.ok(classicPasswordWorks(account, whole));
    assert.match(await modal(page).textContent(), /Kin # \(\d+\), and ICQ takes only/);
    assert.match(await modal(page).textContent(), /Set the client's server to 127\.0\.0\.1, port 5190 \(or 9898 for TOC clients like TiK\)\./);
    // A notice meanwhile waits; a click beside the dialog closes it and lets the notice show.
    server.push("Bob", { error: { code: "operatorNotice", message: "Back soon." } });
    await roundTrip(page); // the page has the notice
    assert.equal(await title(page), "Your classic password");
    await page.mouse.click(5, 5);
    await modal(page).filter({ hasText: "Back soon." }).waitFor(WAIT);
    await modal(page).getByRole("button", { name: "OK" }).click();
    assert.deepEqual(await secretsStored(page, [whole]), []);

    await openSettings();
    await status().filter({ hasText: /^On since .+\. Classic clients connect to 127\.0\.0\.1, port 5190/ }).waitFor(WAIT);
    assert.deepEqual(await modal(page).locator(".classic-buttons button").allTextContents(), ["Make a new classic password", "Turn off"]);
    await modal(page).getByRole("button", { name: "Turn off" }).click();
    await status().filter({ hasText: "Off: classic clients can't sign on as you." }).waitFor(WAIT);
    assert.equal(classicPasswordWorks(account, whole), false);
    assert.deepEqual(await modal(page).locator(".classic-buttons button").allTextContents(), ["Make a classic password"]);
    assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
