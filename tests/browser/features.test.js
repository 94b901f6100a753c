// Buddy groups and the Add a Buddy dialog with its add link, in Chromium against the local
// Kindrell server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { roundTrip, until } from "./client-helpers.js";
import {
  answer,
  groupMenu,
  menuState,
  modal,
  signOff,
  signOn as signOnWith,
  waitForSections,
} from "./settings-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const signOn = (...args) => signOnWith(browser, ...args);

test("groups are made, renamed, reordered and removed, buddies moved, and all of it survives signing on again", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby", "Carol"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  server.addAccount("Carol", "password3", { buddies: ["Alice"] });
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    const alice = await signOn(server, "Alice", "password1");
    await waitForSections(alice, ["Buddies (1/2): Bobby", "Offline (1): Carol"]);
    await alice.evaluate(async () => {
      const { hooks } = await import("/app/app");
      window.renamedGroups = [];
      hooks.groupRenamed.push((from, to) => window.renamedGroups.push([from, to]));
    });

    // The only group: no moves, no delete.
    await groupMenu(alice, "Buddies");
    assert.deepEqual(await menuState(alice), [
      "Rename Group…",
      "Move Up (off)",
      "Move Down (off)",
      "-",
      "New Group…",
      "Delete Group (off)",
    ]);
    await alice.keyboard.press("Escape");
    // Nor anywhere to move a buddy to.
    await alice.locator("#buddylist .buddy", { hasText: "Bobby" }).click({ button: "right" });
    assert.deepEqual((await menuState(alice)).slice(0, 3), ["Send Instant Message", "Get Info", "-"]);
    assert.ok(!(await menuState(alice)).some((item) => /Move to|Buddies/.test(item)));
    await alice.keyboard.press("Escape");

    // A new group from the list's own background; a blank name sends nothing, a taken one is refused.
    await alice.locator("#buddylist").click({ button: "right", position: { x: 100, y: 300 } });
    await alice.locator("#menu [role=menuitem]", { hasText: "New Group…" }).click();
    const since = server.received.length;
    await answer(alice, "   ");
    await groupMenu(alice, "Buddies", "New Group…");
    await answer(alice, "buddies");
    await alice.locator("#banners .banner.error", { hasText: "already have a group" }).waitFor();
    assert.equal(server.received.slice(since).filter((f) => f.name === "addGroup").length, 1);
    await groupMenu(alice, "Buddies", "New Group…");
    await answer(alice, "Work");
    await waitForSections(alice, ["Buddies (1/2): Bobby", "Work (0/0): ", "Offline (1): Carol"]);

    // Moving Bobby: his own group is disabled in the menu.
    await alice.locator("#buddylist .buddy", { hasText: "Bobby" }).click({ button: "right" });
    const items = await menuState(alice);
    assert.deepEqual(items.slice(0, 5), ["Send Instant Message", "Get Info", "-", "Move to", "   Buddies (off)"]);
    await alice.locator("#menu [role=menuitem]", { hasText: "Work" }).click();
    await waitForSections(alice, ["Buddies (0/1): ", "Work (1/1): Bobby", "Offline (1): Carol"]);

    // A rename the server refuses leaves other networks' groups alone; an accepted one moves them.
    await groupMenu(alice, "Work", "Rename Group…");
    server.refuseNext("renameGroup", { code: "busy", message: "Not now." });
    await answer(alice, "Office");
    await alice.locator("#banners .banner.error", { hasText: "Not now." }).waitFor();
    assert.deepEqual(await alice.evaluate(() => window.renamedGroups), []);
    await groupMenu(alice, "Work", "Rename Group…");
    await answer(alice, "x".repeat(500));
    await alice.locator("#banners .banner.error", { hasText: "at most 30 characters" }).waitFor();
    await groupMenu(alice, "Work", "Rename Group…");
    await answer(alice, "Office");
    await waitForSections(alice, ["Buddies (0/1): ", "Office (1/1): Bobby", "Offline (1): Carol"]);
    // The new groups come before the rename's reply, which calls the hook.
    await alice.waitForFunction(() => window.renamedGroups.length > 0);
    assert.deepEqual(await alice.evaluate(() => window.renamedGroups), [["Work", "Office"]]);

    // Office up; then a third group, emptied of nobody, deleted.
    await groupMenu(alice, "Office");
    assert.deepEqual(await menuState(alice), [
      "Rename Group…",
      "Move Up",
      "Move Down (off)",
      "-",
      "New Group…",
      "Delete Group (off)",
    ]);
    await alice.locator("#menu [role=menuitem]", { hasText: "Move Up" }).click();
    await waitForSections(alice, ["Office (1/1): Bobby", "Buddies (0/1): ", "Offline (1): Carol"]);
    // Buddies holds Carol, who is offline: it still cannot be deleted.
    await groupMenu(alice, "Buddies");
    assert.equal((await menuState(alice)).at(-1), "Delete Group (off)");
    await alice.keyboard.press("Escape");
    await groupMenu(alice, "Office", "New Group…");
    await answer(alice, "Spare");
    await waitForSections(alice, ["Office (1/1): Bobby", "Buddies (0/1): ", "Spare (0/0): ", "Offline (1): Carol"]);
    await groupMenu(alice, "Spare", "Delete Group");
    await waitForSections(alice, ["Office (1/1): Bobby", "Buddies (0/1): ", "Offline (1): Carol"]);

    // The Add a Buddy dialog offers the groups, the first chosen.
    await alice.click('#toolbar button[title="Add Buddy"]');
    assert.deepEqual(await modal(alice).locator("select option").allTextContents(), ["Office", "Buddies"]);
    await modal(alice).locator("button", { hasText: "Cancel" }).click();

    await signOff(alice);
    const again = await signOn(server, "Alice", "password1");
    await waitForSections(again, ["Office (1/1): Bobby", "Buddies (0/1): ", "Offline (1): Carol"]);
    for (const page of [alice, again, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("an add link opens Add a Buddy once, prefilled, and leaves other parameters in the address", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  try {
    const alice = await signOn(server, "Alice", "password1", { path: "/index.html?add=%20Carol%20&ref=news" });
    await modal(alice).locator(".strip .title", { hasText: "Add a Buddy" }).waitFor();
    assert.equal(await modal(alice).locator("input").inputValue(), "Carol");
    assert.equal(await alice.evaluate(() => location.search), "?ref=news");
    // On a busy machine the dialog may open before the groups came; they join it when they do.
    await modal(alice).locator("select").waitFor();
    await modal(alice).locator("button", { hasText: "Add" }).click();
    const added = await server.waitFor((f) => f.name === "addBuddy");
    assert.deepEqual(added.body, { name: "Carol", group: "Buddies" });

    // Already a buddy: no dialog.
    const other = await signOn(server, "Alice", "password1", { path: "/index.html?add=bobby" });
    // The link is judged once the buddy list and the groups that follow the welcome are in; the
    // page has both once a ping sent after them is answered.
    await roundTrip(other);
    assert.equal(await other.locator("#modal-layer").getAttribute("class"), "hidden");
    assert.equal(await other.evaluate(() => location.search), "");
    for (const page of [alice, other]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("Add a Buddy opened before the server's groups offers them once they come", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await waitForSections(alice, ["Buddies (0/1): ", "Offline (1): Bobby"]);
    await alice.evaluate(async () => {
      (await import("/app/app")).state.groups = [];
    });
    await alice.click('#toolbar button[title="Add Buddy"]');
    await modal(alice).locator("input").fill("Carol");
    assert.equal(await modal(alice).locator("select").count(), 0);
    server.push("Alice", { buddyGroups: { list: [{ name: "Friends", members: [] }, { name: "Buddies", members: ["Bobby"] }] } });
    await modal(alice).locator("select").waitFor();
    assert.deepEqual(await modal(alice).locator("select option").allTextContents(), ["Friends", "Buddies"]);
    await modal(alice).locator("button", { hasText: "Add" }).click();
    const added = await server.waitFor((f) => f.name === "addBuddy");
    assert.deepEqual(added.body, { name: "Carol", group: "Friends" });
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});

test("Add a Buddy keeps the dialog and the typed name on a refusal or a lost link, says why in it, and a later add clears it", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await waitForSections(alice, ["Buddies (0/1): ", "Offline (1): Bobby"]);
    await alice.click('#toolbar button[title="Add Buddy"]');
    const dialog = modal(alice);
    const problem = dialog.locator("p.error");
    const input = dialog.locator("input");
    const add = () => dialog.locator("button", { hasText: "Add" }).click();

    await input.fill("Nobody Here");
    await add();
    await problem.filter({ hasText: /^There's nobody called Nobody Here\.$/ }).waitFor();
    assert.equal(await input.inputValue(), "Nobody Here");
    assert.equal(await alice.locator("#banners .banner").count(), 0, "the reason is in the dialog, not a banner");

    // With the link down the name waits in the dialog; the reason goes once the link is back.
    server.silence("signOn");
    server.drop("Alice");
    await until(alice, async () => (await import("/app/app")).connection.state === "reconnecting");
    await input.fill("Carol");
    await input.press("Enter");
    await problem.filter({ hasText: /^Not connected\.$/ }).waitFor();
    assert.equal(await input.inputValue(), "Carol");
    server.answer("signOn");
    server.drop("Alice");
    await problem.waitFor({ state: "hidden", timeout: 60000 });

    await add();
    await dialog.waitFor({ state: "detached" });
    await waitForSections(alice, ["Buddies (0/2): ", "Offline (2): Bobby, Carol"]);
    assert.equal(await alice.locator("#banners .banner").count(), 0);
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});
