// An AIM account in the buddy list and Settings, in Chromium: its connections go to a stand-in
// for the host that only notes them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { noProblems, signOn, startServer } from "./buddylist-helpers.js";
import { until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The host's side: connects are noted and never answered; passwords are not kept.
async function startAim(page) {
  await page.evaluate(async () => {
    const networks = await import("/app/networks");
    window.connects = [];
    networks.startNetworks({
      listen() {},
      oscarConnect: (host, port) => (window.connects.push(port), new Promise(() => {})),
      oscarSend: async () => {},
      oscarClose: async () => {},
      secretLookup: async () => null,
      secretStore: async () => ({ saved: false }),
      secretClear: async () => {},
    });
    window.networks = networks;
  });
}

// Without a saved password (after a restart with "Save the password" off) nothing is in memory
// to sign on with: Sign On, from the list's button or the section's menu, opens the account's
// settings at the password, and saving them signs on.
test("Sign On without a saved password asks for it, and signs on once it is given", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    await startAim(alice);
    for (const [way, port] of [
      ["the list's button", 5191],
      ["the section's menu", 5192],
    ]) {
      await alice.evaluate((port) => {
        const account = new window.networks.Account({ id: `p${port}`, screenName: "AliceAim", host: "127.0.0.1", port, protocol: "oscar", autoSignOn: false });
        window.networks.accounts.splice(0, Infinity, account);
        window.networks.changed();
      }, port);
      const section = alice.locator("#buddylist .group.network");
      if (way === "the list's button") {
        await section.getByRole("button", { name: "Sign On", exact: true }).click();
      } else {
        await section.locator(".group-header").click({ button: "right" });
        await alice.getByText("Sign On AliceAim", { exact: true }).click();
      }
      const dialog = alice.getByRole("dialog", { name: "AIM Account" });
      await dialog.waitFor();
      assert.equal(await alice.evaluate(() => document.activeElement.getAttribute("aria-label")), "Password", way);
      await alice.keyboard.type("secret");
      await dialog.getByRole("button", { name: "Save" }).click();
      await until(alice, (port) => window.connects.includes(port), port);
      assert.equal(await alice.evaluate(() => window.networks.accounts[0].password), "secret", way);
    }
    await screenshot(alice, "aim-sign-on-asks");
    await noProblems(alice);
  } finally {
    await server.close();
  }
});

// While a retry waits the account is still trying: the list's section, its menu, the bar's menu
// and Settings all offer Sign Off, which stops the retries; once stopped, all offer Sign On.
test("while an AIM retry waits, the list, its menus and Settings agree on Sign Off", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    await startAim(alice);
    await alice.evaluate(() => {
      const account = new window.networks.Account({ id: "r1", screenName: "AliceAim", host: "127.0.0.1", port: 5193, protocol: "oscar" }, "pw");
      window.networks.accounts.splice(0, Infinity, account);
      account.fail("The connection to the server was lost.", true);
    });
    const offered = async () => {
      const section = alice.locator("#buddylist .group.network");
      const button = (await section.locator("button.button").allTextContents()).join();
      await section.locator(".group-header").click({ button: "right" });
      const menu = (await alice.locator(".menu").last().innerText()).trim();
      await alice.keyboard.press("Escape");
      await alice.click('#toolbar button[title="Settings"]');
      const settings = (await alice.locator(".aim-account button.button").first().textContent()).trim();
      await alice.keyboard.press("Escape");
      await alice.locator("#modal-layer .modal").waitFor({ state: "detached" });
      return { button, menu, settings };
    };
    assert.deepEqual(await offered(), { button: "Sign Off", menu: "Sign Off AliceAim", settings: "Sign Off" });
    await screenshot(alice, "aim-retry-waits");
    await alice.locator("#buddylist .group.network").getByRole("button", { name: "Sign Off" }).click();
    assert.equal(await alice.evaluate(() => window.networks.accounts[0].retryAt), null);
    assert.deepEqual(await offered(), { button: "Sign On", menu: "Sign On AliceAim", settings: "Sign On" });
    await noProblems(alice);
  } finally {
    await server.close();
  }
});
