// Several devices on one account and IM history in Chromium against the local Kindrell server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { startServer, signOn, modal, row, sendIM, lines, exposeState } from "./people-helpers.js";
import { roundTrip } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("A on two devices: IMs sent from one show in the other, history loads once, and one signs the other off", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(browser, server, "Bobby", "password2");
    const first = await signOn(browser, server, "Alice", "password1");
    await exposeState(first);
    await sendIM(first, "Bobby", "from the first device");
    await sendIM(bobby, "Alice", "to both");
    await first.locator(".line", { hasText: "to both" }).waitFor();

    // A second browser is a second device (its own device id): the first is told.
    const secondContext = await browser.newContext();
    const second = await signOn(browser, server, "Alice", "password1", { context: secondContext });
    second.problems = [];
    second.on("pageerror", (err) => second.problems.push(err.message));
    await exposeState(second);
    await first.locator("#banners .banner.info", { hasText: "Also signed on from" }).waitFor();
    assert.equal(await second.locator("#banners .banner").count(), 0);

    // History loads when the conversation opens, and nothing shows twice.
    await second.evaluate(async () => (await import("/app/app")).openIM("Bobby", true));
    await second.waitForFunction(() => window.kindrellState.conversations.get("im:bobby")?.lines.length === 2);
    assert.deepEqual(await lines(second, "Bobby"), ["Alice: from the first device", "Bobby: to both"]);

    // Sent from the second: shows in the first as Alice's own.
    await sendIM(second, "Bobby", "from the second device");
    await first.locator(".line", { hasText: "from the second device" }).waitFor();
    assert.deepEqual(await lines(first, "Bobby"), ["Alice: from the first device", "Bobby: to both", "Alice: from the second device"]);
    assert.deepEqual(await lines(second, "Bobby"), ["Alice: from the first device", "Bobby: to both", "Alice: from the second device"]);

    // Away on one device shows on the other without a word sent.
    await second.evaluate(async () => (await import("/app/app")).setAway("at lunch"));
    await first.waitForFunction(() => document.getElementById("me-status").textContent === "Away: at lunch ▾");

    // The devices dialog from the status menu; Sign Off ends the other device for good.
    await first.click("#me-status");
    await first.locator("#menu [role=menuitem]", { hasText: "Signed On at 2 Places…" }).click();
    const rows = modal(first).locator(".device-list .blocked-row");
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.first().locator("b").textContent(), "This device");
    await screenshot(first, "devices");
    await rows.nth(1).locator("button", { hasText: "Sign Off" }).click();
    await second.waitForFunction(() => !document.getElementById("signon").classList.contains("hidden"));
    assert.equal(await second.locator("#signon-error").textContent(), "You were signed off from another device.");
    await modal(first).locator(".device-list .blocked-row").nth(1).waitFor({ state: "detached" });
    // Stopped for good: no retry waits, and nothing is kept to sign on with again.
    assert.deepEqual(
      await second.evaluate(async () => {
        const { connection } = await import("/app/app");
        return [connection.state, connection.retryTimer, connection.credentials, connection.socket];
      }),
      ["signedOff", null, null, null],
    );
    assert.equal(await second.locator("#signon").isVisible(), true);
    for (const page of [first, bobby]) assert.deepEqual(page.problems, []);
    assert.deepEqual(second.problems, []);
    await secondContext.close();
  } finally {
    await server.close();
  }
});

test("after a reconnect, catch-up merges what was missed and stops when a page brings nothing new", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(browser, server, "Bobby", "password2");
    const alice = await signOn(browser, server, "Alice", "password1");
    await exposeState(alice);
    await sendIM(bobby, "Alice", "before the drop");
    await alice.locator(".line", { hasText: "before the drop" }).waitFor();
    const seen = await alice.evaluate(() => window.kindrellState.conversations.get("im:bobby").lines[0]);

    // A server that answers every page with the same messages and "more".
    const missed = { id: 9001, from: "Bobby", fromNumber: server.findAccount("Bobby").number, to: "Alice", text: "while you were away", at: seen.time + 5 };
    server.handlers.getIMHistory = function (client, body) {
      if (body.with) return { imHistory: { messages: [] } };
      return { imHistory: { messages: [missed], more: true } };
    };
    const since = server.received.length;
    server.drop("Alice");
    await alice.locator(".line", { hasText: "while you were away" }).waitFor({ timeout: 15000 });
    // The second page is asked for after the first is merged. A third must not come: once a ping
    // sent after the second page's answer is answered, the page has read that answer (and asked for
    // any third); once a second ping is, the server has what the page asked.
    await server.waitFor((f) => f.name === "getIMHistory" && f.body.since === missed.at, { since, timeout: 30000 });
    await roundTrip(alice);
    await roundTrip(alice);
    const asked = server.received.slice(since).filter((f) => f.name === "getIMHistory" && f.body.since != null);
    assert.equal(asked.length, 2);
    assert.equal(asked[0].body.since, seen.time);
    assert.equal(asked[1].body.since, missed.at);
    assert.deepEqual(await lines(alice, "Bobby"), ["Bobby: before the drop", "Bobby: while you were away"]);
    // Merged quietly: the unread count did not grow.
    assert.equal(await alice.evaluate(() => window.kindrellState.conversations.get("im:bobby").unread), 0);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("an IM whose answer the link lost is settled by the catch-up: delivered where it arrived, never shown failed; failed where it did not", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(browser, server, "Bobby", "password2");
    const alice = await signOn(browser, server, "Alice", "password1");
    await exposeState(alice);
    await exposeState(bobby);
    // Every delivery note the line ever shows.
    await alice.evaluate(() => {
      window.notesShown = [];
      new MutationObserver(() => {
        for (const note of document.querySelectorAll(".line .status")) window.notesShown.push(note.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const line = (text) =>
      alice.evaluate((text) => {
        const found = window.kindrellState.conversations.get("im:bobby")?.lines.find((l) => l.text === text);
        return found && { delivery: found.delivery, reason: found.reason ?? null, id: found.serverId ?? null };
      }, text);
    const settled = async (text) => {
      for (let n = 0; n < 300; n++) {
        const now = await line(text);
        if (now && now.delivery !== "sending") return now;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error(`"${text}" stayed sending`);
    };
    const im = server.handlers.im;
    // [what, how the server takes the IM, what the line settles to, what Bobby shows]
    const cases = [
      ["arrived", (client, body, id) => (im.call(server, client, body, id), client.ws.terminate()), "delivered", ["Alice: arrived"]],
      ["never taken", (client) => client.ws.terminate(), "failed", ["Alice: arrived"]],
    ];
    for (const [text, handle, delivery, bobbyShows] of cases) {
      server.handlers.im = function (client, body, id) {
        server.handlers.im = im;
        return handle(client, body, id);
      };
      await alice.evaluate(async (text) => {
        const app = await import("/app/app");
        app.sendIM(app.openIM("Bobby", true), "Bobby", text, []);
      }, text);
      const now = await settled(text);
      assert.equal(now.delivery, delivery, text);
      if (delivery === "delivered") {
        assert.equal(typeof now.id, "number", `${text}: takes the history IM's id`);
        assert.deepEqual(await lines(alice, "Bobby"), ["Alice: arrived"], `${text}: shown once`);
      } else assert.equal(now.reason, "Connection lost.");
      await bobby.locator(".line", { hasText: bobbyShows.at(-1).slice(7) }).waitFor();
      assert.deepEqual(await lines(bobby, "Alice"), bobbyShows, text);
    }
    assert.deepEqual(await alice.evaluate(() => [...new Set(window.notesShown)]), ["⚠️ Not delivered: Connection lost."], "only the IM that never arrived showed failed");
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
