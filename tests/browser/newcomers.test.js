// Newcomers, in Chromium against the local Kindrell server in invite-only mode: A invites B; B
// signs up with the code, sees the recovery code, lands in The Lobby, picks interests and meets
// the people online who share them, then takes the tour by keyboard. A kindrell:// link in an IM
// takes B into that room; one that names nothing known, or is far too long, does nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { roundTrip, until } from "./client-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { accountPages } from "../peers/handlers-recovery.js";
import { addRoom } from "../peers/handlers-rooms.js";

const WAIT = { timeout: 60000 };
const CAPABILITIES = [...DEFAULT_CAPABILITIES, "rooms", "scenes", "profiles", "directory", "invites", "newcomers", "recovery"];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const modal = (page) => page.locator("#modal-layer .modal");
const signedOn = (page) => page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);
const lit = (page) => page.$$eval("#toolbar button.tour-on", (buttons) => buttons.map((b) => b.getAttribute("aria-label")));

async function signOn(page, server, name, password) {
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await signedOn(page);
}

test("an invited newcomer gets The Lobby, What are you into? and the tour; a kindrell:// link in an IM takes them into a room", async () => {
  const server = await startKindrellServer({ port: 0, capabilities: CAPABILITIES, inviteOnly: true, extra: accountPages });
  addRoom(server, { name: "Arcade", category: "Games" });
  const alice = server.addAccount("Alice", "password1");
  const carol = server.addAccount("Carol", "password3");
  const setInterests = (account, interests) => server.handlers.setProfile.call(server, { account }, { interests });
  setInterests(alice, ["Music", "Art"]);
  setInterests(carol, ["music", "Cooking"]);
  server.addAccount("Dan", "password4"); // into the same things, but offline
  setInterests(server.findAccount("Dan"), ["Music"]);
  const pages = [];
  try {
    // A makes an invite.
    const a = await newPage(browser);
    pages.push(a);
    await signOn(a, server, "Alice", "password1");
    const c = await newPage(browser);
    pages.push(c);
    await signOn(c, server, "Carol", "password3");
    await a.click('#toolbar button[title="Invite a Friend"]', WAIT);
    await modal(a).getByRole("button", { name: "Make an Invite" }).click();
    const code = await modal(a).locator(".invite-row .code").first().textContent(WAIT);

    // B signs up with it and first sees the recovery code; nothing else comes until it closes.
    const b = await newPage(browser);
    pages.push(b);
    await b.goto(`${server.url}/join/${code}`);
    await b.fill("#f-name", "Bob");
    await b.fill("#f-password", "welcome!");
    await b.fill("#f-confirm", "welcome!");
    await b.check("#f-agree");
    await b.click("#signon-button");
    await signedOn(b);
    await modal(b).getByText("Save your recovery code").waitFor(WAIT);
    // The Lobby (a window of its own in the desktop app) waits until the code has been seen.
    const lobbyJoins = () => server.received.filter((r) => r.account === "Bob" && r.name === "join" && r.body.room === "The Lobby");
    // The page has had its first sign-on, and the server all the page sent, once a ping is answered.
    await roundTrip(b);
    assert.deepEqual(lobbyJoins(), []);
    await modal(b).getByRole("button", { name: "I've saved it" }).click();
    await server.waitFor((r) => r.account === "Bob" && r.name === "join" && r.body.room === "The Lobby");
    await until(b, async () => (await import("/app/app")).state.conversations.has("room:the lobby"), null, WAIT);

    // What are you into?
    const dialog = modal(b).filter({ hasText: "What are you into?" });
    await dialog.waitFor(WAIT);
    const chips = dialog.locator(".chips.pick .chip");
    assert.deepEqual(await chips.allTextContents(), ["Music", "Gaming", "Movies", "Anime", "Art", "Coding", "Books", "Sports"]);
    await chips.filter({ hasText: "Music" }).click();
    assert.equal(await chips.filter({ hasText: "Music" }).getAttribute("aria-pressed"), "true");
    const people = dialog.locator(".interest-people");
    await people.getByText("Online now, into the same things:").waitFor(WAIT);
    await chips.filter({ hasText: /^Art$/ }).click();
    const field = dialog.getByRole("textbox", { name: "Another interest" });
    await field.fill("  Jazz ");
    await field.press("Enter");
    await field.fill("MUSIC");
    await dialog.locator(".interest-add button").click();
    assert.equal(await field.inputValue(), "MUSIC");
    assert.deepEqual(await dialog.locator(".chip.on").allTextContents(), ["Music", "Art", "Jazz"]);
    // Most shared first; never Bob himself, never someone offline.
    await until(b, () => [...document.querySelectorAll(".interest-people .person .fine")].map((e) => e.textContent).join("|") === "Music, Art|music", null, WAIT);
    assert.deepEqual(await people.locator(".person .name").allTextContents(), ["Alice", "Carol"]);
    const addCarol = people.locator(".person", { hasText: "Carol" }).getByRole("button", { name: "Add" });
    await addCarol.click();
    await server.waitFor((r) => r.account === "Bob" && r.name === "addBuddy" && r.body.name === "Carol");
    assert.equal(await addCarol.isDisabled(), true);
    assert.equal(await addCarol.textContent(), "Added");
    await screenshot(b, "newcomers-interests");
    // Offline, Done keeps the dialog and its picks and says why; once back, Done saves them.
    server.silence("signOn");
    server.drop("Bob");
    await until(b, async () => (await import("/app/app")).connection.state !== "signedOn", null, WAIT);
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.getByRole("alert").getByText("Not connected. Your picks are kept; try again in a moment.").waitFor(WAIT);
    assert.deepEqual(await dialog.locator(".chip.on").allTextContents(), ["Music", "Art", "Jazz"]);
    server.answer("signOn");
    server.drop("Bob");
    await until(b, async () => (await import("/app/app")).connection.state === "signedOn", null, WAIT);
    await dialog.getByRole("button", { name: "Done" }).click();

    // Only the interests change: the profile's other settings are kept.
    const saved = await server.waitFor((r) => r.account === "Bob" && r.name === "setProfile");
    assert.deepEqual(saved.body, { interests: ["Music", "Art", "Jazz"] });
    assert.equal(saved.id, null);
    const bobAccount = server.findAccount("Bob");
    assert.deepEqual(bobAccount.profile.interests, ["Music", "Art", "Jazz"]);
    assert.equal(bobAccount.profile.searchable, true);

    // The tour, by keyboard: its primary button has the focus, and each step lights its button.
    const card = b.locator(".tour-card");
    await card.waitFor(WAIT);
    assert.equal(await card.getAttribute("role"), "dialog");
    assert.equal(await card.getAttribute("aria-label"), "Tour: Chat rooms");
    assert.match(await card.textContent(), /^1 of 2Chat rooms/);
    assert.deepEqual(await lit(b), ["Chat Rooms"]);
    assert.equal(await b.evaluate(() => document.activeElement.textContent), "Next");
    assert.equal(await b.evaluate(() => document.querySelector(".tour-card").nextElementSibling.id), "toolbar");
    await screenshot(b, "newcomers-tour");
    await b.keyboard.press("Enter");
    await card.getByText("2 of 2").waitFor(WAIT);
    assert.deepEqual(await lit(b), ["Find People"]);
    assert.equal(await b.evaluate(() => document.activeElement.textContent), "Done");
    // A redrawn toolbar is lit again.
    await b.evaluate(async () => (await import("/app/app")).renderToolbar());
    assert.deepEqual(await lit(b), ["Find People"]);
    await b.keyboard.press("Shift+Tab");
    assert.equal(await b.evaluate(() => document.activeElement.textContent), "Skip tour");
    await b.keyboard.press("Space");
    await card.waitFor({ state: "detached", ...WAIT });
    assert.deepEqual(await lit(b), []);
    assert.equal(await b.evaluate(() => localStorage.getItem("kindrell.tourDone")), "on");

    // Settings shows it again; a welcome puts it away without marking it done.
    await b.evaluate(() => localStorage.removeItem("kindrell.tourDone"));
    await b.click('#toolbar button[title="Settings"]');
    await modal(b).getByRole("button", { name: "Show the tour again" }).click();
    await card.getByText("1 of 2").waitFor(WAIT);
    assert.equal(await modal(b).count(), 0);
    server.drop("Bob");
    await card.waitFor({ state: "detached", ...WAIT });
    await until(b, async () => (await import("/app/app")).connection.state === "signedOn", null, WAIT);
    assert.equal(await card.count(), 0);
    assert.deepEqual(await lit(b), []);
    assert.equal(await b.evaluate(() => localStorage.getItem("kindrell.tourDone")), null);

    // kindrell:// links in an IM: one that names nothing known and one far too long do nothing;
    // nothing in them becomes markup. A room link takes Bob into that room.
    const long = `kindrell://room/${"x".repeat(10000)}`;
    for (const text of [`try kindrell://profile/<b>Alice</b> or ${long}`, "come to kindrell://room/Arcade now!"]) {
      server.deliver(alice, bobAccount, { text });
    }
    await b.locator(".tab", { hasText: "Alice" }).click(WAIT);
    const im = b.locator('#panes section.pane:has(.messagebox[aria-label="Message Alice"])');
    const links = im.locator("a.msg-link");
    await until(b, () => document.querySelectorAll("#panes section.pane:not(.hidden) a.msg-link").length === 3, null, WAIT);
    assert.equal(await links.nth(0).textContent(), "kindrell://profile/<b>Alice</b>");
    assert.equal(await im.locator(".line b").count(), 0);
    const since = server.received.length;
    await links.nth(0).click();
    await links.nth(1).click();
    await links.nth(2).click();
    const joined = await server.waitFor((r) => r.account === "Bob" && r.name === "join", { since });
    assert.equal(joined.body.room, "Arcade");
    await until(b, async () => (await import("/app/app")).state.active === "room:arcade", null, WAIT);
    assert.equal(server.received.slice(since).filter((r) => r.account === "Bob" && r.name === "join").length, 1);
    assert.equal(await modal(b).count(), 0);

    // Waved away with Escape, What are you into? counts as skipped: the tour comes next.
    server.push("Bob", { firstSignOn: {} });
    const again = modal(b).filter({ hasText: "What are you into?" });
    await again.waitFor(WAIT);
    assert.equal(await again.locator(".chip").count(), 0);
    await b.keyboard.press("Escape");
    await again.waitFor({ state: "detached", ...WAIT });
    await card.getByText("1 of 2").waitFor(WAIT);
    for (const page of pages) assert.deepEqual(page.problems, []);
  } finally {
    for (const page of pages) await page.context().close().catch(() => {});
    await server.close();
  }
});
