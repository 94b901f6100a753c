// An AIM account's conversations in Chromium, the account's session a stand-in the page holds:
// what its notices show, and where.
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

const TOO_FAST = "You're sending messages too fast. Slow down for a moment.";

test('"too fast" shows in the conversations whose IMs wait, and goes once none waits', async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    await alice.evaluate(async () => {
      const networks = await import("/app/networks");
      networks.startNetworks({ listen() {}, secretLookup: async () => null });
      const account = new networks.Account({ id: "t1", screenName: "AliceAim", host: "127.0.0.1", port: 5190 });
      let next = 0;
      const buddy = (name) => ({ name, online: true, away: false, awayMessage: null, warning: 0, idleSince: null });
      account.state = "online";
      account.session = {
        groups: [{ name: "Buddies", buddies: ["Bob", "Carol"] }],
        buddies: new Map([
          ["bob", buddy("Bob")],
          ["carol", buddy("Carol")],
        ]),
        sendIM: () => ({ id: `im${++next}`, outputs: [] }),
        setTyping: () => [],
      };
      networks.accounts.push(account);
      networks.changed();
      // Carol's conversation is open with nothing waiting; Bob's has an IM the rate holds back.
      account.conversation("Carol", false);
      account.sendIM("bob", "one of many");
      window.aim = account;
    });
    const notices = () =>
      alice.evaluate(() =>
        [...document.querySelectorAll(".pane .aim-notice")].map((el) => [el.closest(".pane").querySelector(".title").textContent.split(" ")[0], el.hidden ? "" : el.textContent]),
      );
    await until(alice, () => document.querySelectorAll(".pane .aim-notice").length === 2);
    assert.deepEqual((await notices()).sort(), [
      ["Bob", ""],
      ["Carol", ""],
    ]);

    await alice.evaluate((text) => window.aim.handle({ type: "problem", text, slow: true }), TOO_FAST);
    assert.deepEqual((await notices()).sort(), [
      ["Bob", TOO_FAST],
      ["Carol", ""],
    ]);
    // Not under the account at the foot of the list.
    assert.equal(await alice.evaluate(() => window.aim.problem), null);
    assert.equal(await alice.locator("#buddylist .network-status.problem").count(), 0);
    await screenshot(alice, "aim-too-fast");

    // Nothing waits any more: it goes.
    await alice.evaluate(() => window.aim.handle({ type: "caughtUp" }));
    assert.deepEqual((await notices()).sort(), [
      ["Bob", ""],
      ["Carol", ""],
    ]);
    await noProblems(alice);
  } finally {
    await server.close();
  }
});

// AIM carries plain text (as HTML with nothing but the text in it): the window shows a line as
// the buddy gets it, marks and all, both ways and on either protocol's account.
test("an AIM line shows the emphasis marks the buddy gets, not bold and italic they never see", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    const typed = "*bold* _italic_ __under__ ~gone~";
    const result = await alice.evaluate(async (typed) => {
      const networks = await import("/app/networks");
      const { htmlFromPlain, plainFromHTML } = await import("/app/oscar");
      networks.startNetworks({ listen() {}, secretLookup: async () => null });
      const out = [];
      for (const protocol of ["oscar", "toc"]) {
        const account = new networks.Account({ id: `m${protocol}`, screenName: "AliceAim", host: "127.0.0.1", port: 5190, protocol });
        const sent = [];
        account.state = "online";
        account.session = {
          groups: [{ name: "Buddies", buddies: ["Bob"] }],
          buddies: new Map([["bob", { name: "Bob", online: true, away: false, awayMessage: null, warning: 0, idleSince: null }]]),
          sendIM: (to, text) => (sent.push(text), { id: `im${sent.length}`, outputs: [] }),
          setTyping: () => [],
        };
        networks.accounts.push(account);
        account.sendIM("bob", typed);
        account.handle({ type: "message", from: "Bob", text: typed, autoResponse: false, sentAt: null });
        const convo = account.conversation("Bob", true);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const lines = [...convo.logEl.querySelectorAll(".line .styled")];
        out.push({
          protocol,
          buddyGets: plainFromHTML(htmlFromPlain(sent[0])),
          shown: lines.map((el) => el.textContent),
          styled: lines.flatMap((el) => [...el.querySelectorAll("strong, [style]")].map((s) => s.outerHTML)),
        });
      }
      return out;
    }, typed);
    for (const { protocol, buddyGets, shown, styled } of result) {
      assert.equal(buddyGets, typed, protocol);
      assert.deepEqual(shown, [buddyGets, typed], protocol);
      assert.deepEqual(styled, [], protocol);
    }
    await noProblems(alice);
  } finally {
    await server.close();
  }
});
