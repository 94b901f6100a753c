// The buddy list and your own status, in Chromium against the local Kindrell server, with two
// people signed on at once: adding and removing buddies, presence, the status menu, away, idle,
// renames, your emoji, folded sections, banners, and outside text drawn only as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";
import { addGroupChat } from "../peers/handlers-groupchats.js";
import { addRoom } from "../peers/handlers-rooms.js";
import {
  addMutualBuddies,
  answerDialog,
  meStatus,
  noProblems,
  pickStatus,
  row,
  signOn as signOnWith,
  startServer,
  text,
  until,
  waitForSections,
} from "./buddylist-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const signOn = (...args) => signOnWith(browser, ...args);

test("A adds B, sees B come online and go, and a refused removal keeps B", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  server.addAccount("Bobby", "password2");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await waitForSections(alice, ["Buddies (0/0): "]);
    await alice.click('#toolbar button[title="Add Buddy"]');
    await alice.locator("#modal-layer .modal input").fill("  bobby ");
    await alice.locator("#modal-layer .modal button", { hasText: "Add" }).click();
    const added = await server.waitFor((f) => f.name === "addBuddy");
    assert.equal(added.body.name, "bobby");
    await waitForSections(alice, ["Buddies (0/1): ", "Offline (1): Bobby"]);
    assert.equal(await text(alice, "#buddylist .buddy.offline .icon"), "💤");

    const bobby = await signOn(server, "Bobby", "password2");
    await waitForSections(alice, ["Buddies (1/1): Bobby"]);
    assert.equal(await row(alice, "Bobby").getAttribute("class"), "buddy online");

    // Double-clicking the row opens the IM and brings it forward.
    await row(alice, "Bobby").dblclick();
    await until(alice, async () => (await import("/app/app")).state.active === "im:bobby");

    // The server refuses the removal: Bobby stays, and the reason shows.
    server.refuseNext("removeBuddy", { code: "busy", message: "Try again in a moment." });
    await row(alice, "Bobby").click({ button: "right" });
    const menu = await alice.locator("#menu [role=menuitem]").allTextContents();
    assert.equal(menu[0], "Send Instant Message");
    assert.equal(menu.at(-1), "Remove Buddy");
    await alice.locator("#menu [role=menuitem]", { hasText: "Remove Buddy" }).click();
    await alice.locator("#banners .banner.error").waitFor();
    assert.equal(await text(alice, "#banners .banner.error .text"), "⚠️ Try again in a moment.");
    await waitForSections(alice, ["Buddies (1/1): Bobby"]);

    await bobby.evaluate(async () => (await import("/app/app")).connection.signOff());
    await waitForSections(alice, ["Buddies (0/1): ", "Offline (1): Bobby"]);

    await row(alice, "Bobby").click({ button: "right" });
    await alice.locator("#menu [role=menuitem]", { hasText: "Remove Buddy" }).click();
    await waitForSections(alice, ["Buddies (0/0): "]);
    assert.deepEqual(server.findAccount("Alice").buddies, []);
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

test("the status menu: custom statuses, a refused one, away and back, Available", async () => {
  const server = await startServer();
  addMutualBuddies(server);
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await waitForSections(bobby, ["Buddies (1/1): Alice"]);
    assert.equal(await meStatus(alice), "Available ▾");
    assert.equal(await text(alice, "#me-name"), `Alice  #${server.findAccount("Alice").number}`);

    // The status in effect is marked, to the eye and as a checked radio item.
    const statusMenu = async () => {
      await alice.click("#me-status");
      return alice.locator("#menu [role^=menuitem]").evaluateAll((items) =>
        items.map((item) => `${item.textContent}${item.getAttribute("aria-checked") === "true" ? " [checked]" : ""}`),
      );
    };
    assert.deepEqual(await statusMenu(), [
      "✓ Available [checked]",
      "Away…",
      "Set a Status…",
      "⏳ Be right back",
      "⛔️ Busy",
      "📞 On the phone",
      "🍔 Out to lunch",
    ]);
    assert.deepEqual(await alice.locator("#menu [role=menuitemradio]").count(), 6, "the six statuses are one set of choices");
    await alice.locator("#menu [role^=menuitem]", { hasText: "On the phone" }).click();
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "📞 On the phone ▾");
    assert.deepEqual(server.findAccount("Alice").custom, { text: "On the phone", emoji: "📞", busy: true });
    await row(bobby, "Alice").locator(".note", { hasText: "📞 On the phone" }).waitFor();
    assert.equal(await row(bobby, "Alice").locator(".busy").getAttribute("title"), "Busy");
    assert.deepEqual((await statusMenu()).filter((item) => item.endsWith("[checked]")), ["✓ 📞 On the phone [checked]"]);
    await alice.keyboard.press("Escape");

    // A status the server refuses leaves the one shown and says why.
    server.refuseNext("setCustomStatus", { code: "badStatus", message: "Not right now." });
    await pickStatus(alice, "Out to lunch");
    await alice.locator("#banners .banner.error").waitFor();
    assert.equal(await text(alice, "#banners .banner.error .text"), "⚠️ Not right now.");
    assert.equal(await meStatus(alice), "📞 On the phone ▾");
    await alice.click('#banners button[aria-label="Dismiss"]');
    assert.equal(await alice.locator("#banners .banner").count(), 0);

    // Away with the prompt's default text, then with a typed one.
    await pickStatus(alice, "Away…");
    assert.equal(await alice.inputValue("#modal-layer .modal input"), "brb, microwaving a hot pocket");
    const awayText = 'At the <b>dentist</b> & "back" soon';
    await answerDialog(alice, awayText);
    const away = await server.waitFor((f) => f.name === "setStatus" && f.body.status === "away");
    assert.deepEqual(away.body, { status: "away", message: awayText });
    assert.equal(await meStatus(alice), `Away: ${awayText} ▾`);
    await row(bobby, "Alice").locator(".note", { hasText: "dentist" }).waitFor();
    assert.equal(await text(bobby, "#buddylist .buddy.away .note"), awayText);
    assert.equal(await row(bobby, "Alice").locator('span[title="Away"]').textContent(), "📝");
    assert.equal(await alice.evaluate(() => localStorage.getItem("kindrell.away")), awayText);

    // A long message goes out cut to the server's limit, an empty one as "Away"; the prompt keeps
    // what was typed.
    for (const [typed, sent] of [["z".repeat(1500), "z".repeat(1000)], ["", "Away"]]) {
      const since = server.received.length;
      await pickStatus(alice, "Away…");
      await answerDialog(alice, typed);
      const frame = await server.waitFor((f) => f.name === "setStatus", { since });
      assert.deepEqual(frame.body, { status: "away", message: sent });
      assert.equal(await alice.evaluate(() => localStorage.getItem("kindrell.away")), typed);
    }

    // The menu now starts with I'm Back, and marks Away.
    assert.deepEqual((await statusMenu()).filter((item) => item.endsWith("[checked]")), ["✓ Away… [checked]"]);
    assert.equal(await alice.locator("#menu [role=menuitem]").first().textContent(), "I'm Back");
    await alice.locator("#menu [role=menuitem]", { hasText: "I'm Back" }).click();
    await server.waitFor((f) => f.name === "setStatus" && f.body.status === "online");
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "📞 On the phone ▾");

    // Available clears the custom status too; Clear Status is offered only while one is set.
    await alice.click("#me-status");
    assert.equal(await alice.locator("#menu [role=menuitem]").last().textContent(), "Clear Status");
    await alice.locator("#menu [role^=menuitem]", { hasText: /Available$/ }).click();
    await server.waitFor((f) => f.name === "setCustomStatus" && f.body.status === null);
    await alice.waitForFunction(() => document.getElementById("me-status").textContent === "Available ▾");
    await bobby.waitForFunction(() => !document.querySelector("#buddylist .buddy .note"));
    assert.equal(server.findAccount("Alice").custom, null);
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

// Away with the link down says why in the dialog and keeps the text; once the link is back, OK
// sets it, in the same dialog or in one opened again after Cancel.
test("Away while the link is down says so in the dialog and keeps the text; back online, OK sets it", async () => {
  const server = await startServer();
  addMutualBuddies(server);
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await waitForSections(bobby, ["Buddies (1/1): Alice"]);
    const dialog = alice.locator("#modal-layer .modal");
    const state = () => alice.evaluate(async () => (await import("/app/app")).connection.state);
    // The link is kept down by a server that takes the retries' sockets but answers no sign-on.
    const linkDown = async () => {
      server.silence("signOn");
      server.drop("Alice");
      await until(alice, async () => (await import("/app/app")).connection.state === "reconnecting");
    };
    const linkBack = async () => {
      server.answer("signOn");
      server.drop("Alice");
      await until(alice, async () => (await import("/app/app")).connection.state === "signedOn", undefined, { timeout: 60000 });
    };

    for (const [round, reopen] of [["the same dialog", false], ["after Cancel", true]]) {
      const typed = `gone fishing (${round})`;
      await linkDown();
      const since = server.received.length;
      await pickStatus(alice, "Away…");
      await answerDialog(alice, typed);
      const problem = dialog.locator(".error");
      await problem.waitFor();
      assert.equal(await problem.textContent(), "Not connected.", round);
      assert.equal(await problem.evaluate((el) => {
        const box = el.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= innerHeight;
      }), true, `${round}: the reason is in view`);
      assert.equal(await dialog.locator("input").inputValue(), typed, `${round}: the text is kept`);
      assert.equal(await meStatus(alice), "Available ▾", round);
      assert.equal(await state(), "reconnecting", round);

      if (reopen) await dialog.locator("button", { hasText: "Cancel" }).click();
      await linkBack();
      if (reopen) {
        await pickStatus(alice, "Away…");
        assert.equal(await dialog.locator("input").inputValue(), typed, `${round}: the prompt offers what was typed`);
      } else {
        // The reason went with its cause.
        await problem.waitFor({ state: "hidden" });
      }
      await answerDialog(alice);
      const away = await server.waitFor((f) => f.name === "setStatus" && f.account === "Alice" && f.body.status === "away", { since });
      assert.deepEqual(away.body, { status: "away", message: typed }, round);
      await dialog.waitFor({ state: "detached" });
      assert.equal(await meStatus(alice), `Away: ${typed} ▾`, round);
      await row(bobby, "Alice").locator(".note", { hasText: typed }).waitFor();
      await pickStatus(alice, "I'm Back");
      await alice.waitForFunction(() => document.getElementById("me-status").textContent === "Available ▾");
    }
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

test("while the link is down nobody shows as on, and the conversations say the link is down; back, all is fresh", async () => {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "groupChats"] });
  server.addAccount("Alice", "password1", { buddies: ["Bobby", "Carol"] });
  server.addAccount("Bobby", "password2");
  server.addAccount("Carol", "password3");
  addGroupChat(server, { name: "Band", members: ["Alice", "Bobby", "Carol"] });
  addRoom(server, { name: "Lobby", topic: "Say hi", category: "Hangouts" });
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    const carol = await signOn(server, "Carol", "password3");
    const alice = await signOn(server, "Alice", "password1");
    await waitForSections(alice, ["Group Chats (1)＋: Band", "Buddies (2/2): Bobby, Carol"]);
    await row(alice, "Bobby").dblclick();
    const imHeader = alice.locator(".pane:not(.hidden) .subtitle");
    await imHeader.filter({ hasText: /^Online$/ }).waitFor();
    const chatRow = alice.locator("#buddylist [data-chat]");
    await chatRow.locator(".note", { hasText: /^3 people · 3 online$/ }).waitFor();
    await chatRow.dblclick();
    await imHeader.filter({ hasText: /^3 people · 3 online$/ }).waitFor();
    await alice.evaluate(async () => (await import("/app/rooms")).join("Lobby"));
    await imHeader.filter({ hasText: /^Hangouts · Say hi$/ }).waitFor();
    await alice.waitForFunction(() => document.getElementById("stats-footer").textContent === "3 online · 3 chatting");
    const headers = () =>
      alice.evaluate(async () => {
        const { state } = await import("/app/app");
        return [...state.conversations.values()].map((convo) => `${convo.title}: ${convo.headerEl.querySelector(".subtitle").textContent}`);
      });

    // The link is kept down by a server that takes the retries' sockets but answers no sign-on.
    server.silence("signOn");
    server.drop("Alice");
    await until(alice, async () => (await import("/app/app")).connection.state === "reconnecting");
    await waitForSections(alice, ["Group Chats (1)＋: Band", "Buddies (0/2): ", "Offline (2): Bobby, Carol"]);
    assert.deepEqual(await headers(), [
      "Bobby: Not connected · reconnecting…",
      "Band: 3 people · Not connected · reconnecting…",
      "Lobby: Not connected · reconnecting…",
    ]);
    assert.equal(await chatRow.locator(".note").textContent(), "3 people");
    assert.equal(await text(alice, "#stats-footer"), "");

    // Meanwhile Carol goes; the reconnect's sign-on tells.
    await carol.close();
    await until(bobby, () => document.getElementById("stats-footer").textContent === "1 online · 0 chatting");
    server.answer("signOn");
    server.drop("Alice");
    await until(alice, async () => (await import("/app/app")).connection.state === "signedOn", 60000);
    await waitForSections(alice, ["Group Chats (1)＋: Band", "Buddies (1/2): Bobby", "Offline (1): Carol"]);
    await alice.waitForFunction(() => document.getElementById("stats-footer").textContent === "2 online · 2 chatting");
    await chatRow.locator(".note", { hasText: /^3 people · 2 online$/ }).waitFor();
    await until(alice, async () => {
      const { state } = await import("/app/app");
      return [...state.conversations.values()].every((convo) => !convo.headerEl.querySelector(".subtitle").textContent.includes("Not connected"));
    });
    assert.deepEqual(await headers(), ["Bobby: Online", "Band: 3 people · 2 online", "Lobby: Hangouts · Say hi"]);
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

test("idle goes out after quiet and comes back on input; away is never idle", async () => {
  const server = await startServer();
  addMutualBuddies(server);
  try {
    // Idle after 0.6 s without input, so the test need not wait ten minutes.
    const alice = await signOn(server, "Alice", "password1", { storage: { "kindrell.idleMinutes": "0.01" } });
    const bobby = await signOn(server, "Bobby", "password2");
    await waitForSections(bobby, ["Buddies (1/1): Alice"]);
    const checkIdle = () => alice.evaluate(async () => (await import("/app/app")).checkIdle());

    // A move where the pointer already was is what the engine sends when the page changes under a
    // resting pointer: no input.
    const stillPointer = () =>
      alice.evaluate(() => document.dispatchEvent(new PointerEvent("pointermove", { screenX: 7, screenY: 7 })));
    await stillPointer();
    await alice.waitForTimeout(700);
    await checkIdle();
    await server.waitFor((f) => f.name === "setStatus" && f.body.status === "idle");
    await stillPointer();
    await row(bobby, "Alice").locator(".note", { hasText: /^Idle$/ }).waitFor();
    assert.equal(await row(bobby, "Alice").getAttribute("class"), "buddy idle");
    // Idle does not show on your own strip.
    assert.equal(await meStatus(alice), "Available ▾");

    let since = server.received.length;
    await alice.mouse.move(20, 30);
    await alice.mouse.move(40, 60);
    await server.waitFor((f) => f.name === "setStatus" && f.body.status === "online", { since });
    await bobby.waitForFunction(() => document.querySelector("#buddylist .buddy").classList.contains("online"));

    // While away, no amount of quiet makes you idle.
    since = server.received.length;
    await alice.evaluate(async () => (await import("/app/app")).setAway("lunch"));
    // Counted from when the server has the away, so it can't land among the frames checked below.
    await server.waitFor((f) => f.name === "setStatus" && f.body.status === "away", { since });
    await alice.waitForTimeout(700);
    since = server.received.length;
    await checkIdle();
    await alice.evaluate(async () => (await import("/app/app")).setAway(null));
    await server.waitFor((f) => f.name === "setStatus" && f.body.status === "online", { since });
    assert.deepEqual(
      server.received.slice(since).filter((f) => f.name === "setStatus").map((f) => f.body.status),
      ["online"],
    );
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

test("renames follow through the strip, the buddy list and an open IM", async () => {
  const server = await startServer();
  addMutualBuddies(server);
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    const number = server.findAccount("Alice").number;
    await waitForSections(bobby, ["Buddies (1/1): Alice"]);
    await row(bobby, "Alice").dblclick();
    await until(bobby, async () => (await import("/app/app")).state.active === "im:alice");

    // An IM already open under the new name gives way to the renamed one.
    await bobby.evaluate(async () => (await import("/app/app")).openIM("Alicia", false));
    const rename = (to) =>
      alice.evaluate(async (name) => (await import("/app/app")).connection.request({ rename: { name } }), to);
    await rename("Alicia");
    await alice.waitForFunction((n) => document.getElementById("me-name").textContent === `Alicia  #${n}`, number);
    assert.equal(await text(alice, "#banners .banner.info .text"), "You're now known as Alicia.");
    await waitForSections(bobby, ["Buddies (1/1): Alicia"]);
    const convo = () =>
      bobby.evaluate(async () => {
        const { state } = await import("/app/app");
        const c = state.conversations.get(state.active);
        return { key: c.key, title: c.title, order: state.order, lines: c.lines.map((l) => l.text) };
      });
    assert.deepEqual(await convo(), {
      key: "im:alicia",
      title: "Alicia",
      order: ["im:alicia"],
      lines: ["Alice is now known as Alicia."],
    });

    // Only the capitalisation: retitled, but no "now known as" line.
    await rename("ALICIA");
    await alice.waitForFunction((n) => document.getElementById("me-name").textContent === `ALICIA  #${n}`, number);
    assert.equal(await text(alice, "#banners .banner.info .text"), "Your screen name is now styled ALICIA.");
    await waitForSections(bobby, ["Buddies (1/1): ALICIA"]);
    assert.deepEqual(await convo(), {
      key: "im:alicia",
      title: "ALICIA",
      order: ["im:alicia"],
      lines: ["Alice is now known as Alicia."],
    });
    // Reconnects sign on under the new name.
    assert.equal(await alice.evaluate(async () => (await import("/app/app")).connection.credentials.name), "ALICIA");
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});
