// The core's session in Chromium against the local Kindrell server: what each welcome does,
// the frames the core reads itself, a reconnect restoring idle or away, and the sign-off.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { START_PAGE, built, until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Runs `fn(app)` in the page, with the core module as `app`.
const inPage = (page, fn) => page.evaluate(`(${fn})(window.app)`);

test("welcome, the core's frames, reconnects restoring idle and away, and sign-off", async () => {
  const server = await startKindrellServer({ port: 0, capabilities: ["im", "admin", "media"] });
  const page = await newPage(browser);
  await page.clock.install();
  try {
    server.addAccount("Ada", "analytical", { avatar: "🐸", buddies: ["Bob"] });
    server.addAccount("Bob", "difference");
    await page.goto(server.url + START_PAGE);
    await page.evaluate(async () => {
      window.app = await import("/app/app");
    });
    // A module's welcome hook runs after the core has set you up and before the stats request.
    await inPage(page, (app) => {
      window.calls = [];

      app.hooks.onWelcome.push((reconnected) => window.calls.push([reconnected, app.state.me?.name]));
    });
    await page.fill("#f-name", "ada");
    await page.fill("#f-password", "analytical");
    await page.click("#signon-button");
    await until(page, () => window.calls.length === 1);
    assert.deepEqual(await page.evaluate(() => window.calls), [[false, "Ada"]]);
    assert.deepEqual(await inPage(page, (app) => app.state.me), {
      name: "Ada", number: 1001, avatar: "🐸", status: "online", awayMessage: null,
      operator: true, media: true, capabilities: ["im", "admin", "media"], apps: [],
    });
    // The account's own emoji wins from now on, on the sign-on screen too.
    assert.equal(await page.textContent("#avatar-preview"), "🐸");
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.avatar")), "🐸");

    await server.waitFor((f) => f.name === "getStats" && f.account === "Ada");
    // The heartbeat's ping is answered (the clock moves no further until it is) and the link stays.
    await page.clock.runFor(30000);
    await server.waitFor((f) => f.name === "ping" && f.account === "Ada");
    await until(page, () => window.app.connection.pending.size === 0);
    await page.clock.runFor(30000);
    const statsAsked = () => server.received.filter((f) => f.name === "getStats" && f.account === "Ada").length;
    await server.waitFor(() => statsAsked() >= 2);
    assert.equal(await inPage(page, (app) => app.connection.state), "signedOn");

    // Frames the core reads itself.
    server.push("Ada", { host: { name: "KindrellHost", number: 1 } });
    server.push("Ada", { customStatus: { status: { text: "On the phone", emoji: "📞" } } });
    server.push("Ada", { profile: { info: { name: "Bob", about: "engines" } } });
    server.push("Ada", { typing: { from: "Bob", isTyping: true } });
    server.push("Ada", { offlineMessages: { list: [] } });
    const ack = await server.waitFor((f) => f.name === "ackOffline");
    assert.deepEqual(ack.body, { ids: [] });
    assert.deepEqual(
      await inPage(page, (app) => [
        app.state.host,
        app.state.me.custom,
        app.state.profiles.get("bob")?.about,
        app.state.conversations.size,
        [...app.state.buddies.keys()],
      ]),
      [{ name: "KindrellHost", number: 1 }, { text: "On the phone", emoji: "📞" }, "engines", 0, ["bob"]],
    );

    // A reconnect while idle tells the server "idle" again before the hooks run.
    await inPage(page, (app) => {
      app.state.idle = true;
    });
    server.drop("Ada");
    await until(page, async () => (await import("/app/app")).connection.state === "reconnecting");
    await page.clock.runFor(1200);
    await until(page, () => window.calls.length === 2);
    const idle = await server.waitFor((f) => f.name === "setStatus" && f.account === "Ada");
    assert.deepEqual(idle.body, { status: "idle" });
    assert.deepEqual((await page.evaluate(() => window.calls))[1], [true, "Ada"]);
    // Fields modules keep in state.me are gone until their owners set them again.
    assert.equal(await inPage(page, (app) => app.state.me.custom), undefined);

    // A reconnect while away goes away again with the same message.
    await inPage(page, (app) => {
      app.state.idle = false;
      app.state.me.status = "away";
      app.state.me.awayMessage = "at lunch";
    });
    const since = server.received.length;
    server.drop("Ada");
    await until(page, async () => (await import("/app/app")).connection.state === "reconnecting");
    await page.clock.runFor(1200);
    const away = await server.waitFor((f) => f.name === "setStatus" && f.account === "Ada", { since });
    assert.deepEqual(away.body, { status: "away", message: "at lunch" });
    await until(page, () => window.calls.length === 3);

    await inPage(page, (app) => app.connection.signOff());
    assert.deepEqual(
      await inPage(page, (app) => [
        app.state.me, app.state.buddies.size, app.state.groups, app.state.idle, app.state.statsTimer,
        app.state.host?.name, document.title,
      ]),
      [null, 0, [], false, null, "KindrellHost", "Kindrell"],
    );
    const count = statsAsked();
    await page.clock.runFor(120000);
    assert.equal(statsAsked(), count);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test(
  "incoming IMs, buzzes and typing notices reach their conversation",
  { skip: !built("app-conversations", "openIM") && "conversations are not built yet" },
  async () => {
    const server = await startKindrellServer({ port: 0 });
    const page = await newPage(browser);
    try {
      server.addAccount("Ada", "analytical");
      server.addAccount("Bob", "difference");
      await page.goto(server.url + START_PAGE);
      await page.evaluate(async () => {
        window.app = await import("/app/app");
      });
      await page.fill("#f-name", "Ada");
      await page.fill("#f-password", "analytical");
      await page.click("#signon-button");
      await until(page, () => window.app.state.me !== null);
      // IMs: a repeated id adds nothing; a message without an id is never taken for a repeat.
      for (const im of [
        { id: 77, from: "Bob", text: "hi", at: 1000 },
        { id: 77, from: "Bob", text: "hi", at: 1000 },
        { from: "Bob", text: "no id" },
        { from: "Bob", text: "no id" },
      ]) server.push("Ada", { im });
      server.push("Ada", { buzz: { from: "Bob" } });
      server.push("Ada", { typing: { from: "bob", isTyping: true } });
      await until(page, () => window.app.state.conversations.get("im:bob")?.typing === true);
      assert.deepEqual(
        await inPage(page, (app) => app.state.conversations.get("im:bob").lines.map((l) => [l.kind, l.text, l.serverId ?? null])),
        [["message", "hi", 77], ["message", "no id", null], ["message", "no id", null], ["buzz", "BUZZ!!!", null]],
      );
      assert.deepEqual(page.problems, []);
    } finally {
      await page.context().close();
      await server.close();
    }
  },
);
