// Group chats end to end: three clients in Chromium against the local Kindrell server make a
// chat, answer invitations, talk, leave, and catch up on history after signing on again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { START_PAGE, until } from "./client-helpers.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "groupChats"] });
  server.addAccount("Alice", "password", { buddies: ["Bob", "Carol", "Dave"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
  server.addAccount("Carol", "password", { buddies: ["Alice"] });
  server.addAccount("Dave", "password");
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function signOn(name, viewport = { width: 1100, height: 720 }) {
  const page = await newPage(browser, { viewport });
  page.on("dialog", (dialog) => dialog.accept());
  await page.goto(server.url + START_PAGE);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

const pane = (page) => page.locator("section.pane.groupchat:visible");
const logLines = (page) => pane(page).locator(".log .line").allTextContents();
const section = (page) => page.locator("#buddylist .group.groupchats");

async function say(page, text) {
  const box = pane(page).locator(".messagebox");
  await box.click();
  await page.keyboard.type(text);
  await pane(page).locator('button[type="submit"]').click();
}

const shows = (page, texts) =>
  until(
    page,
    (wanted) => {
      const panes = [...document.querySelectorAll("section.pane.groupchat")].filter((p) => !p.classList.contains("hidden"));
      const text = panes.map((p) => p.querySelector(".log").textContent).join("\n");
      return wanted.every((w) => text.includes(w));
    },
    texts,
  );

test("three people make a chat, talk, one leaves, one catches up later with history", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  const c = await signOn("Carol");
  try {
    // The section is there with its empty note, and ＋ opens New Group Chat.
    await section(a).locator(".buddy.empty", { hasText: "Talk with a few buddies at once: press ＋." }).waitFor();
    assert.match(await section(a).locator(".group-header").textContent(), /Group Chats \(0\)/);
    await section(a).locator('button[aria-label="New Group Chat"]').click();
    const dialog = a.locator(".modal", { hasText: "Talk with up to 19 people at once." });
    await dialog.getByRole("button", { name: "Start" }).click();
    await dialog.locator(".error", { hasText: "Pick at least one person." }).waitFor();
    await dialog.locator("label.pick", { hasText: "Bob" }).locator("input").check();
    await dialog.locator("label.pick", { hasText: "Carol" }).locator("input").check();
    // Typed names: Carol again (counted once) and someone with no account.
    await dialog.getByPlaceholder("Anyone else? Screen name or #").fill("carol, Nobody");
    await dialog.getByPlaceholder("e.g. Friday Night Crew (optional)").fill("Crew");
    await dialog.getByRole("button", { name: "Start" }).click();
    await pane(a).waitFor();
    await shows(a, ["One person couldn't be invited."]);
    assert.match(await pane(a).locator(".subtitle").textContent(), /1 person · 1 online · 2 invited/);

    // Both invitees see the invitation and join.
    for (const page of [b, c]) {
      const invite = section(page).locator(".buddy", { hasText: "Crew" });
      await invite.locator(".note", { hasText: "Alice invited you" }).waitFor();
      await invite.getByRole("button", { name: "Join" }).click();
      await pane(page).waitFor();
    }
    await until(a, () => /3 people · 3 online$/.test(document.querySelector("section.pane.groupchat .subtitle").textContent));
    await shows(a, ["Alice invited Bob", "Alice invited Carol", "Bob joined", "Carol joined"]);

    // Typing reaches the others; messages reach all three in order, each once.
    await pane(b).locator(".messagebox").click();
    await b.keyboard.type("h");
    await pane(a).locator(".typing", { hasText: "Bob is typing…" }).waitFor();
    await b.keyboard.press("Backspace");
    await until(a, () => document.querySelector("section.pane.groupchat .typing").textContent === "");
    await say(a, "hello all");
    await shows(b, ["Alice: hello all"]);
    await say(b, "hi Alice");
    // Carol's own line is drawn as she sends it: she answers once she has seen Bob's.
    await shows(c, ["Bob: hi Alice"]);
    await say(c, "hey");
    for (const page of [a, b, c]) {
      await shows(page, ["Alice: hello all", "Bob: hi Alice", "Carol: hey"]);
      const said = (await logLines(page)).filter((t) => /^(Alice|Bob|Carol): /.test(t));
      assert.deepEqual(said, ["Alice: hello all", "Bob: hi Alice", "Carol: hey"]);
    }

    // Your own echo arriving before the reply still leaves one line.
    server.groupChatScript.echoFirst = true;
    await say(a, "echo first");
    await shows(b, ["Alice: echo first"]);
    await until(a, () => ![...document.querySelectorAll("section.pane.groupchat .line")].some((l) => l.classList.contains("sending")));
    assert.equal((await logLines(a)).filter((t) => t.includes("echo first")).length, 1);
    server.groupChatScript.echoFirst = false;

    // Carol leaves through the chat menu; the others see it and she loses the chat.
    await pane(c).locator('button[aria-label="More"]').click();
    // The chat's own "⋯" offers no "Open": it is open.
    assert.deepEqual(await c.locator("#menu [role=menuitem]").allTextContents(), [
      "Invite Someone…",
      "Rename…",
      "Mute Notifications",
      "Leave Group Chat…",
    ]);
    await c.getByRole("menuitem", { name: "Leave Group Chat…" }).click();
    // The question is the client's own dialog, not the page's confirm.
    const question = c.locator("#modal-layer .modal", { hasText: "You'll need someone to invite you back." });
    await question.getByRole("button", { name: "Leave", exact: true }).click();
    await until(c, () => !document.querySelector("section.pane.groupchat"));
    await section(c).locator(".buddy.empty").waitFor();
    await shows(a, ["Carol left"]);
    await shows(b, ["Carol left"]);
    await screenshot(a, "groupchats-alice");

    // Bob goes away; Alice talks on; Bob signs on again and catches up, the note first.
    await b.close();
    server.groupChatPage = 4;
    for (const text of ["one", "two", "three"]) await say(a, text);
    const b2 = await signOn("Bob");
    try {
      const row = section(b2).locator(".buddy", { hasText: "Crew" });
      await row.locator(".badge", { hasText: "3" }).waitFor();
      await row.dblclick();
      await pane(b2).waitFor();
      await shows(b2, ["Alice: one", "Alice: two", "Alice: three"]);
      const lines = await logLines(b2);
      assert.equal(lines[0], "Earlier messages aren't shown.");
      assert.deepEqual(lines.slice(1).map((t) => t.replace(/^Alice: /, "")), ["Carol left", "one", "two", "three"]);
      // The read mark moves to the newest entry and the badge goes.
      const chat = [...server.groupChats.values()][0];
      await until(b2, () => !document.querySelector("#buddylist .group.groupchats .badge"));
      // The badge goes as the mark is sent: wait for the server to have it.
      await server.waitFor((f) => f.name === "markGroupChatRead" && f.account === "Bob" && f.body.through === chat.messages.at(-1).seq);
      assert.equal(chat.read.get("bob"), chat.messages.at(-1).seq);
      await screenshot(b2, "groupchats-bob-caught-up");
    } finally {
      await b2.close();
    }
  } finally {
    for (const page of [a, b, c]) await page.close().catch(() => {});
  }
});

test("a chat that isn't open opens behind on someone else's message; bad frames change nothing", async () => {
  const a = await signOn("Alice");
  const d = await signOn("Dave");
  try {
    const chat = [...server.groupChats.values()][0];
    chat.members.push(server.findAccount("Dave"));
    // Frames the server got wrong: an unknown chat, no seq, an invitation to a chat you are in.
    server.push("Alice", { groupChatMessage: { message: { chat: "nope", id: 999, seq: 1, kind: "message", from: "X", text: "lost" } } });
    server.push("Alice", { groupChatMessage: { message: { chat: chat.id, id: 998, kind: "message", from: "X", text: "no seq" } } });
    server.push("Alice", { groupChatInvite: { chat: { id: chat.id, members: [] }, from: "Dave" } });
    server.push("Alice", { groupChatMessage: { message: { chat: chat.id, id: 997, seq: 2, kind: "message", from: "Dave", fromNumber: 1, text: "x".repeat(10) } } });
    const row = section(a).locator(".buddy", { hasText: "Crew" });
    // Dave (a member now) says something: the chat opens behind with the count raised.
    await until(a, () => document.querySelectorAll("section.pane.groupchat").length === 1);
    assert.equal(await section(a).locator('.buddy[data-invite]').count(), 0);
    assert.equal(await a.locator("section.pane.groupchat:visible").count(), 0, "opened behind, not in front");
    await row.locator(".badge").waitFor();
    const history = await a.locator("section.pane.groupchat .log").textContent();
    assert.ok(!history.includes("lost") && !history.includes("no seq"));
  } finally {
    await a.close();
    await d.close();
  }
});
