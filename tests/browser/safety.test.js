// Safety, warnings, appearing offline and several devices, in Chromium against the local
// Kindrell server with several people (and one person twice) signed on at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const CAPABILITIES = [...DEFAULT_CAPABILITIES, "warnings", "invisible", "devices", "imHistory"];

function startServer() {
  return startKindrellServer({ port: 0, capabilities: CAPABILITIES });
}

async function signOn(server, name, password, { context } = {}) {
  const page = context ? await context.newPage() : await newPage(browser);
  page.problems ??= [];
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

const modal = (page) => page.locator("#modal-layer .modal");
const row = (page, name) => page.locator("#buddylist .buddy", { has: page.locator(".name", { hasText: name }) });

async function sendIM(page, to, text) {
  await page.evaluate(
    async ([to, text]) => {
      const app = await import("/app/app");
      const convo = app.openIM(to, true);
      await app.sendIM(convo, to, text, []);
    },
    [to, text],
  );
}

function lines(page, name) {
  return page.evaluate((key) => {
    const convo = window.kindrellState?.conversations.get(key);
    return convo ? convo.lines.map((l) => `${l.from}: ${l.text}`) : [];
  }, `im:${name.toLowerCase()}`);
}

async function exposeState(page) {
  await page.evaluate(async () => {
    window.kindrellState = (await import("/app/app")).state;
  });
}

async function personMenu(page, name, label) {
  await row(page, name).click({ button: "right" });
  await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}

test("A blocks B: B's IMs stop reaching A, the IM pane says so, and unblocking in Settings undoes it", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await exposeState(alice);
    await sendIM(bobby, "Alice", "hello before");
    await alice.waitForFunction(() => window.kindrellState.conversations.get("im:bobby")?.lines.length === 1);

    await personMenu(alice, "Bobby", "Block Bobby");
    await alice.locator("#banners .banner.info", { hasText: "You've blocked Bobby." }).waitFor();
    const pane = alice.locator(".pane .blocked-banner");
    await pane.waitFor();
    assert.equal(await pane.textContent(), "✋ You've blocked Bobby. They see you as offline, and can't message you. Unblock");
    assert.equal(await alice.locator(".pane form.compose button.primary").isDisabled(), true);
    await row(bobby, "Alice").and(bobby.locator(".offline")).waitFor();

    await sendIM(bobby, "Alice", "hello after");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await lines(alice, "Bobby"), ["Bobby: hello before"]);

    // Unblocking from Settings (by number): the banner goes, the pane opens again.
    await alice.click('#toolbar button[title="Settings"]');
    const blockedRow = modal(alice).locator(".blocked-list .blocked-row");
    assert.equal(await blockedRow.locator("span").textContent(), `Bobby #${server.findAccount("Bobby").number}`);
    await blockedRow.locator("button", { hasText: "Unblock" }).click();
    await modal(alice).locator(".blocked-list p.fine", { hasText: "Nobody." }).waitFor();
    const unblock = await server.waitFor((f) => f.name === "unblock");
    assert.deepEqual(unblock.body, { name: String(server.findAccount("Bobby").number) });
    await pane.waitFor({ state: "detached" });
    assert.equal(await alice.locator("#banners .banner.info").count(), 0);
    assert.equal(await alice.locator(".pane form.compose button.primary").isDisabled(), false);
    await sendIM(bobby, "Alice", "hello again");
    await alice.waitForFunction(() => window.kindrellState.conversations.get("im:bobby")?.lines.length === 2);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("B's buddy request waits while A types in another dialog, and A's text survives", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  try {
    const alice = await signOn(server, "Alice", "password1");
    // Ask first: from the Privacy settings, saved at once.
    await alice.click('#toolbar button[title="Settings"]');
    const ask = modal(alice).locator("label.check", { hasText: "Ask me before" }).locator("input");
    await alice.waitForFunction(() => ![...document.querySelectorAll("#modal-layer input[type=checkbox]")].at(-1)?.disabled);
    await ask.check();
    await modal(alice).locator("p", { hasText: "Saved." }).waitFor();
    assert.equal(server.findAccount("Alice").profile.requireAuthorization, true);
    await modal(alice).locator("button", { hasText: "Done" }).click();

    // Alice starts typing in Find People; Bobby and Carol ask meanwhile.
    await alice.click('#toolbar button[title="Find People"]');
    await modal(alice).locator('input[type="search"]').fill("half-typed words");
    const bobby = await signOn(server, "Bobby", "password2");
    const carol = await signOn(server, "Carol", "password3");
    await bobby.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    await carol.evaluate(async () => (await import("/app/app")).connection.send({ addBuddy: { name: "Alice" } }));
    await row(bobby, "Alice").locator(".note", { hasText: "Waiting for them to accept" }).waitFor();
    await alice.waitForFunction(() => true);
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Find People");
    assert.equal(await modal(alice).locator('input[type="search"]').inputValue(), "half-typed words");

    // Closing it brings the first request, noting one more.
    await modal(alice).locator("button", { hasText: "Close" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Buddy Request" }).waitFor();
    const number = server.findAccount("Bobby").number;
    assert.equal(await modal(alice).locator(".request p b").textContent(), `Bobby (#${number})`);
    assert.equal(await modal(alice).locator(".request p.fine", { hasText: "more waiting" }).textContent(), "1 more waiting");
    assert.equal(await alice.evaluate(() => document.activeElement.textContent), "Allow & Add Back");
    await screenshot(alice, "buddy-request");
    await modal(alice).locator("button", { hasText: "Allow & Add Back" }).click();
    const answer = await server.waitFor((f) => f.name === "answerBuddyRequest");
    assert.deepEqual(answer.body, { name: String(number), accept: true, addBack: true });
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();
    await row(alice, "Bobby").waitFor();

    // Carol's comes next; Deny takes Alice off Carol's list, and Carol hears of it.
    await modal(alice).locator(".request p b", { hasText: "Carol" }).waitFor();
    await modal(alice).locator("button", { hasText: "Deny" }).click();
    await carol.locator("#banners .banner.info", { hasText: "Alice didn't accept your buddy request." }).waitFor();
    assert.equal(await row(carol, "Alice").count(), 0);
    for (const page of [alice, bobby, carol]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("A warns B, named then anonymously, and B's level shows on both sides and falls", async () => {
  const server = await startServer();
  server.warningDecayMs = 1500;
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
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
    await bobby.waitForFunction(() => !document.getElementById("me-status").textContent.includes("Warning"), null, { timeout: 8000 });
    await row(alice, "Bobby").locator(".warning").waitFor({ state: "detached", timeout: 8000 });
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
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    const carol = await signOn(server, "Carol", "password3");
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();

    // Carol on the list from her buddy menu, then Appear Offline from the status menu.
    await personMenu(alice, "Carol", "Visible When I Appear Offline");
    await alice.waitForFunction(async () => (await import("/app/app")).state.me.visibleTo?.length === 1);
    await alice.click("#me-status");
    await alice.locator("#menu [role=menuitem]", { hasText: "Appear Offline" }).click();
    await alice.waitForFunction(() => document.getElementById("me-status").textContent.startsWith("👻 Invisible"));
    await row(bobby, "Alice").and(bobby.locator(".offline")).waitFor();
    await new Promise((resolve) => setTimeout(resolve, 200));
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
    await alice.locator("#menu [role=menuitem]", { hasText: /^Available$/ }).click();
    await row(bobby, "Alice").and(bobby.locator(".online")).waitFor();
    assert.equal(await alice.locator("#me-status").textContent(), "Available ▾");
    for (const page of [alice, bobby, carol]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("A on two devices: IMs sent from one show in the other, history loads once, and one signs the other off", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    const first = await signOn(server, "Alice", "password1");
    await exposeState(first);
    await sendIM(first, "Bobby", "from the first device");
    await sendIM(bobby, "Alice", "to both");
    await first.locator(".line", { hasText: "to both" }).waitFor();

    // A second browser is a second device (its own device id): the first is told.
    const secondContext = await browser.newContext();
    const second = await signOn(server, "Alice", "password1", { context: secondContext });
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
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await second.locator("#signon").isVisible(), true);
    for (const page of [first, bobby]) assert.deepEqual(page.problems, []);
    assert.deepEqual(second.problems, []);
    await secondContext.close();
  } finally {
    await server.close();
  }
});

test("changing the password and deleting the account: refusals keep everything, and a deleted account cannot sign on", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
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
    const alice = await signOn(server, "Alice", "password1");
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
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await alice.locator("#banners .banner").count(), 0);
    server.push("Alice", { adminWaiting: { reports: 1, pictures: 1, inbox: 1 } });
    await banner.waitFor();
    assert.equal(await banner.textContent(), "1 report and 1 picture and 1 message to Kindrell are waiting for an operator. They're in the admin panel.");
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});

test("after a reconnect, catch-up merges what was missed and stops when a page brings nothing new", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    const alice = await signOn(server, "Alice", "password1");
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
    await new Promise((resolve) => setTimeout(resolve, 500));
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

test("a report carries the conversation's last lines as evidence, and can block as well", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await sendIM(bobby, "Alice", "<i>buy now</i>");
    await sendIM(bobby, "Alice", "really");
    await alice.locator(".line", { hasText: "really" }).waitFor();
    await alice.locator('.pane button[aria-label="More"]').click();
    await alice.locator("#menu [role=menuitem]", { hasText: "Report Bobby…" }).click();
    const report = modal(alice);
    assert.equal(await report.locator(".strip .title").textContent(), "Report Bobby");
    assert.equal(await report.locator("label.check").first().textContent(), " Include the last 2 messages from this conversation");
    assert.deepEqual(await report.locator(".evidence > div").allTextContents(), ["Bobby: <i>buy now</i>", "Bobby: really"]);
    await report.locator("select").selectOption("spam");
    await report.locator("textarea").fill("   ");
    // The server refuses once: the dialog stays with its message.
    server.refuseNext("report", { code: "busy" });
    await report.locator("button", { hasText: "Send Report" }).click();
    await report.locator("p.error", { hasText: "Couldn't send the report." }).waitFor();
    await report.locator("button", { hasText: "Send Report" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Report sent" }).waitFor();
    assert.equal(await modal(alice).locator("p.fine").textContent(), "You've also blocked Bobby.");
    assert.equal(server.reports.length, 1);
    const kept = server.reports[0];
    assert.equal(kept.reason, "spam");
    assert.equal(kept.note, undefined);
    assert.deepEqual(kept.evidence.map((e) => e.text), ["<i>buy now</i>", "really"]);
    await server.waitFor((f) => f.name === "block" && f.body.name === "Bobby");
    await modal(alice).locator("button", { hasText: "Done" }).click();
    // Already blocked: no "Also block" next time.
    await alice.locator('.pane button[aria-label="More"]').click();
    await alice.locator("#menu [role=menuitem]", { hasText: "Report Bobby…" }).click();
    assert.equal(await modal(alice).locator("label.check", { hasText: "Also block" }).count(), 0);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});
