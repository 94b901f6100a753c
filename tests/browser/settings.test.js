// The Settings dialog and custom statuses, in Chromium against the local Kindrell server: every
// module's sections gathered in order (one that throws leaves the others standing), the core's
// own choices applied at once, and a custom status that reaches a buddy and clears on time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { signOn as signOnWithStorage } from "./buddylist-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const signOn = (server, name, password, options) => signOnWithStorage(browser, server, name, password, options);

const modal = (page) => page.locator("#modal-layer .modal");

test("Settings gathers every section in order, survives a faulty one, and applies its choices at once", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1", {
      storage: { "kindrell.idleMinutes": "7", "kindrell.soundPack": "nonsense" },
      viewport: { width: 900, height: 700 },
    });
    await alice.evaluate(async () => {
      const { hooks, state } = await import("/app/app");
      const { h } = await import("/app/dom");
      window.sectionCalls = 0;
      hooks.settingsTop.push(() => [h("p#top-one", {}, "top"), h("hr.settings-rule")]);
      hooks.settingsSections.push(() => {
        window.sectionCalls += 1;
        return [h("hr.settings-rule"), h("h3#first", {}, `first ${state.me.name}`)];
      });
      hooks.settingsSections.push(() => {
        throw new Error("a faulty section");
      });
      hooks.settingsSections.push(() => []);
      hooks.settingsSections.push(() => h("h3#last", {}, "last"));
    });
    await alice.click('#toolbar button[title="Settings"]');
    await modal(alice).waitFor();
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Settings");
    const all = await modal(alice).evaluate((dialog) =>
      [...dialog.querySelector(".body > .settings").children].map(
        (el) => el.id || (el.matches("label") ? el.textContent.trim() : el.className),
      ),
    );
    // Other modules' top entries (web push's, in a browser) come before the one added here.
    const order = all.slice(all.indexOf("top-one"));
    assert.deepEqual(order.slice(0, 2), ["top-one", "settings-rule"]);
    assert.match(order[2], /^Show timestamps in conversations/);
    assert.match(order[3], /^Show emoticons as pictures {2}:-\) → 🙂/);
    assert.match(order[4], /^Show other people's fonts and colors/);
    assert.match(order[5], /^Show me as idle after/);
    assert.match(order[6], /^Play sounds/);
    assert.match(order[7], /^Sound pack/);
    assert.equal(order[8], "fine browser-note");
    // Then the sections, in the order modules registered them: the page's own modules first.
    assert.deepEqual(order.slice(-3), ["settings-rule", "first", "last"]);
    assert.ok(order.indexOf("blocked-list") > 8 && order.indexOf("blocked-list") < order.length - 3);
    // Values that match no choice show the first one.
    assert.equal(await modal(alice).locator("label", { hasText: "idle after" }).locator("select").inputValue(), "5");
    assert.equal(await modal(alice).locator("label", { hasText: "Sound pack" }).locator("select").inputValue(), "chiptune");
    await screenshot(alice, "settings-dialog");

    // The faulty section surfaced as a page error, and only that.
    await alice.waitForFunction(() => true);
    assert.deepEqual(
      alice.problems.filter((p) => !p.includes("a faulty section")),
      [],
    );
    alice.problems.length = 0;

    // Choices apply at once and are stored as "on" / "off" and numbers.
    const box = (label) => modal(alice).locator("label.check", { hasText: label }).locator("input");
    await box("Show timestamps").check();
    await box("Show other people's fonts").uncheck();
    await box("Play sounds").uncheck();
    await modal(alice).locator("label", { hasText: "idle after" }).locator("select").selectOption("30");
    await modal(alice).locator("label", { hasText: "Sound pack" }).locator("select").selectOption("soft");
    const stored = await alice.evaluate(async () => {
      const sounds = await import("/app/sounds");
      const { prefs } = await import("/app/app");
      return {
        timestamps: localStorage.getItem("kindrell.timestamps"),
        styles: localStorage.getItem("kindrell.showStyles"),
        sounds: localStorage.getItem("kindrell.sounds"),
        idle: prefs.idleMinutes,
        pack: localStorage.getItem("kindrell.soundPack"),
        live: [sounds.enabled, sounds.pack],
      };
    });
    assert.deepEqual(stored, { timestamps: "on", styles: "off", sounds: "off", idle: 30, pack: "soft", live: [false, "soft"] });

    // Done closes; each opening builds the sections anew.
    await modal(alice).locator("button", { hasText: "Done" }).click();
    assert.equal(await alice.locator("#modal-layer").getAttribute("class"), "hidden");
    await alice.click('#toolbar button[title="Settings"]');
    await modal(alice).locator("#first").waitFor();
    assert.equal(await alice.evaluate(() => window.sectionCalls), 2);
    assert.equal(await box("Show timestamps").isChecked(), true);
    assert.deepEqual(alice.problems.filter((p) => !p.includes("a faulty section")), []);
  } finally {
    await server.close();
  }
});

test("a custom status with a clear time reaches a buddy and clears on time; a refused one keeps the dialog", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await bobby.locator("#buddylist .buddy", { hasText: "Alice" }).waitFor();

    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Set a Status…" }).click();
    await modal(alice).waitFor();
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Set a Status");
    // No status yet: no Clear Status button.
    assert.deepEqual(await modal(alice).locator(".buttons button").allTextContents(), ["Cancel", "Set"]);
    assert.equal(await modal(alice).locator(".status-presets button").count(), 10);

    // Spaces only: nothing goes out.
    const since = server.received.length;
    await modal(alice).locator('input[aria-label="Status"]').fill("   ");
    await modal(alice).locator("button", { hasText: "Set" }).click();
    assert.equal(await modal(alice).isVisible(), true);
    assert.equal(server.received.slice(since).filter((f) => f.name === "setCustomStatus").length, 0);

    // A refusal shows in the dialog and the banner, and the dialog stays.
    server.refuseNext("setCustomStatus", { code: "badStatus", message: "Not that one." });
    await modal(alice).locator(".status-presets button", { hasText: "Gaming" }).click();
    await modal(alice).locator("button", { hasText: "Set" }).click();
    await modal(alice).locator("p.error", { hasText: "Not that one." }).waitFor();
    assert.equal(await alice.locator("#banners .banner.error .text").textContent(), "⚠️ Not that one.");
    assert.equal(await alice.locator("#me-status").textContent(), "Available ▾");

    // A preset, then "30 minutes", sent with the page's clock set so that the half hour ends
    // in ten seconds of real time (both sides must show it before then, even on a busy machine).
    await modal(alice).locator(".status-presets button", { hasText: "Gaming" }).click();
    await modal(alice).locator('select[aria-label="Clear after"]').selectOption({ label: "30 minutes" });
    const sinceRefusal = server.received.length;
    const wanted = await alice.evaluate(() => {
      const real = Date.now;
      const now = real() - 1800000 + 10000;
      Date.now = () => now;
      try {
        [...document.querySelectorAll("#modal-layer .modal .buttons button")].find((b) => b.textContent === "Set").click();
      } finally {
        Date.now = real;
      }
      return now + 1800000;
    });
    const sent = await server.waitFor((f) => f.name === "setCustomStatus" && f.body.status?.text === "Gaming", { since: sinceRefusal });
    assert.deepEqual(sent.body.status, { text: "Gaming", emoji: "🎮", busy: true, until: wanted });
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "🎮 Gaming ▾");
    assert.equal(await alice.locator("#modal-layer").getAttribute("class"), "hidden");
    const bobbyRow = bobby.locator("#buddylist .buddy", { hasText: "Alice" });
    await bobbyRow.locator(".note", { hasText: "🎮 Gaming" }).waitFor();

    // The server clears it when the time comes, on both sides.
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "Available ▾", null, { timeout: 30000 });
    await bobbyRow.locator(".note").waitFor({ state: "detached", timeout: 30000 });

    // Reopened with a status set: its fields are filled and Clear Status clears it.
    await alice.click("#me-status");
    await alice.locator("#menu [role^=menuitem]", { hasText: "On the phone" }).click();
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "📞 On the phone ▾");
    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Set a Status…" }).click();
    assert.equal(await modal(alice).locator('input[aria-label="Status"]').inputValue(), "On the phone");
    assert.equal(await modal(alice).locator('select[aria-label="Clear after"]').inputValue(), "0");
    await modal(alice).locator("button", { hasText: "Clear Status" }).click();
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "Available ▾");
    assert.equal(server.findAccount("Alice").custom, null);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
