// No IM that reached the client is lost: not while its page is stalled past the heartbeat's
// deadline, and not through cuts and server restarts; none is shown twice, and none is shown
// delivered to its sender without arriving.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.js";
import { aliceAndBobby, sendIM, lines, exposeState } from "./people-helpers.js";
import { imSoak } from "./im-soak.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("a page blocked 12 s right after its ping shows all 20 IMs sent meanwhile, and keeps its link", async () => {
  const { server, alice, bobby } = await aliceAndBobby(browser);
  try {
    await exposeState(alice);
    await exposeState(bobby);
    await sendIM(bobby, "Alice", "before");
    await alice.locator(".line", { hasText: "before" }).waitFor();
    const pings = server.received.length;
    // The heartbeat's ping goes out, then the page's one thread is held for 12 s. The server answers
    // late, after the ping's 10 s deadline has passed inside the stall, and the IMs follow: the
    // answer and the IMs wait unread behind a deadline that is already due.
    server.silence("ping");
    await alice.evaluate(async () => {
      const { connection } = await import("/app/app");
      connection.checkAlive();
      setTimeout(() => {
        const end = Date.now() + 12000;
        while (Date.now() < end);
      }, 0);
    });
    const ping = await server.waitFor((f) => f.name === "ping" && f.account === "Alice", { since: pings, timeout: 5000 });
    server.answer("ping");
    await new Promise((resolve) => setTimeout(resolve, 10500));
    server.send(ping.client, { re: ping.id, pong: {} });
    const sent = [];
    for (let i = 1; i <= 20; i++) {
      await sendIM(bobby, "Alice", `stalled ${i}`);
      sent.push(`Bobby: stalled ${i}`);
    }
    const deliveries = await bobby.evaluate(() =>
      window.kindrellState.conversations.get("im:alice").lines.filter((l) => l.text.startsWith("stalled")).map((l) => l.delivery),
    );
    assert.deepEqual(deliveries, Array(20).fill("delivered"));
    await alice.locator(".line", { hasText: "stalled 20" }).waitFor({ timeout: 30000 });
    // A moment for anything that would follow a wrongly given-up link.
    await alice.waitForTimeout(1500);
    assert.deepEqual(await lines(alice, "Bobby"), ["Bobby: before", ...sent]);
    // The link was kept: read, not given up and signed on again.
    assert.equal(await alice.evaluate(async () => (await import("/app/app")).connection.state), "signedOn");
    assert.equal(server.received.slice(pings).filter((f) => f.name === "signOn" && f.body.name === "Alice").length, 0);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("an IM shown live and then kept for later too (its socket closed as it went out) is shown once after the reconnect", async () => {
  const { server, alice, bobby } = await aliceAndBobby(browser);
  try {
    await exposeState(alice);
    await sendIM(bobby, "Alice", "read then closed");
    await alice.locator(".line", { hasText: "read then closed" }).waitFor();
    // The server could not tell the IM was read: it keeps it for Alice's next sign-on, with the
    // same id, and her link goes.
    const kept = server.imHistory.find((m) => m.text === "read then closed");
    const { to, toNumber, ...im } = kept;
    server.findAccount("Alice").offline.push(im);
    const since = server.received.length;
    server.drop("Alice");
    await server.waitFor((f) => f.name === "ackOffline" && f.account === "Alice" && f.body.ids?.includes(im.id), { since, timeout: 30000 });
    await server.waitFor((f) => f.name === "getIMHistory" && f.account === "Alice", { since, timeout: 30000 });
    // Frames come in order: once the next IM is drawn, the offline list and the catch-up were read.
    await sendIM(bobby, "Alice", "after");
    await alice.locator(".line", { hasText: "after" }).waitFor();
    assert.deepEqual((await lines(alice, "Bobby")).filter((l) => l.includes("read then closed")), ["Bobby: read then closed"]);
  } finally {
    await server.close();
  }
});

test("a soak of IMs both ways through cuts and server restarts loses none, doubles none, and never says delivered falsely", async () => {
  const result = await imSoak(browser, { perSide: 1000, seed: 7 });
  assert.deepEqual(result.problems, []);
  assert.deepEqual(result.pageErrors, []);
  // The run did what it is for: links were cut and the server restarted while IMs flowed.
  assert.ok(result.cuts + result.restarts >= 3, JSON.stringify(result));
  assert.ok(result.received >= result.delivered, JSON.stringify(result));
});
