// The buddy list in Chromium against the local Kindrell server: what rows show, outside text
// drawn only as text, your emoji, the banners and remembered member numbers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { allSides, focusMark } from "./focus-marks.js";
import {
  addMutualBuddies,
  noProblems,
  row,
  sections,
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

test("outside names, away messages and statuses are drawn as text only", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    const hostile = '<img src=x onerror="window.pwned=1">';
    server.push("Alice", {
      buddies: {
        list: [
          { name: hostile, number: 66, status: "away", awayMessage: '<script>window.pwned=2</script>', avatar: "<b>" },
          {
            name: "Gamer & <i>co</i>",
            status: "online",
            custom: { emoji: "<u>", text: "<svg onload=window.pwned=3>" },
            classic: "<marquee>Client</marquee>",
          },
          { name: "Linker", status: "online", activity: { kind: "game", title: "<b>Chess</b>", url: "javascript:window.pwned=4" } },
        ],
      },
    });
    await alice.waitForFunction(() => document.querySelectorAll("#buddylist .buddy").length === 3);
    const [only] = await sections(alice);
    assert.ok(only.startsWith("Buddies (3/3): "), only);
    const names = await alice.locator("#buddylist .buddy .name").evaluateAll((els) => els.map((el) => el.firstChild.textContent));
    assert.deepEqual(names.toSorted(), [hostile, "Gamer & <i>co</i>", "Linker"].toSorted());
    assert.equal(await text(alice, "#buddylist .buddy.away .note"), "<script>window.pwned=2</script>");
    // An emoji is one grapheme: of "<b>" only its first is drawn, and as text.
    assert.equal(await text(alice, "#buddylist .buddy.away .icon"), "<");
    assert.equal(await row(alice, "Gamer").locator(".note").textContent(), "< <svg onload=window.pwned=3>"); // a custom emoji is one grapheme too
    assert.equal(await row(alice, "Gamer").locator(".classic-badge").textContent(), "💾 <marquee>Client</marquee>");
    // A script address gets no join button.
    assert.equal(await row(alice, "Linker").locator(".note").textContent(), "🎮 <b>Chess</b>");
    assert.equal(await alice.locator("#buddylist .join").count(), 0);
    const injected = await alice.evaluate(() => ({
      elements: document.querySelectorAll("#buddylist img, #buddylist script, #buddylist svg, #buddylist b, #buddylist i, #buddylist u, #buddylist marquee").length,
      pwned: window.pwned ?? null,
    }));
    assert.deepEqual(injected, { elements: 0, pwned: null });

    // Your own name, as the server writes it after a rename, is text on your strip.
    const number = server.findAccount("Alice").number;
    server.push("Alice", { renamed: { number, from: "Alice", to: hostile } });
    await alice.waitForFunction((want) => document.getElementById("me-name").textContent === want, `${hostile}  #${number}`);
    assert.equal(await alice.locator("#me-name img, #banners img").count(), 0);
    assert.equal(await alice.evaluate(() => window.pwned ?? null), null);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("rows: idle times, join buttons, host mark, icons that fail, and folded sections", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    const now = Date.now();
    server.push("Alice", { host: { name: "Kindrell", number: 1 } });
    server.push("Alice", {
      buddies: {
        list: [
          { name: "Kindrell", number: 1, status: "online" },
          { name: "Sleepy", status: "idle", idleSince: now - 75 * 60000 },
          { name: "Player", status: "online", activity: { kind: "game", title: "Chess", url: "https://games.example/t/1" } },
          { name: "Pictured", status: "online", avatar: "🐙", icon: `${server.url}/media/missing.png` },
          { name: "Newbie", status: "online", newMember: true, warning: 20 },
          { name: "Asking", status: "online", pending: true },
          { name: "Gone", status: "offline", newMember: true, warning: 40, custom: { text: "x" } },
        ],
      },
    });
    server.push("Alice", {
      buddyGroups: {
        list: [
          { name: "offline", members: ["Kindrell", "Sleepy", "Player", "Pictured", "Gone"] },
          { name: "Empty", members: [] },
        ],
      },
    });
    await waitForSections(alice, [
      "offline (6/7): Asking, Kindrell, Newbie, Pictured, Player, Sleepy",
      "Empty (0/0): ",
      "Offline (1): Gone",
    ]);
    assert.equal(await row(alice, "Sleepy").locator(".note").textContent(), "Idle 1h 15m");
    assert.equal(await row(alice, "Kindrell").locator(".host-mark").textContent(), " ✓");
    assert.equal(await row(alice, "Newbie").locator(".name").textContent(), "Newbie (20%)🌱 new");
    assert.equal(await row(alice, "Asking").locator(".icon").textContent(), "⏳");
    assert.equal(await row(alice, "Asking").locator(".note").textContent(), "Waiting for them to accept");
    assert.equal(await row(alice, "Gone").locator(".name").textContent(), "Gone");
    assert.equal(await row(alice, "Gone").locator(".note").count(), 0);
    // A picture that does not load falls back to the emoji.
    await alice.waitForFunction(() =>
      [...document.querySelectorAll("#buddylist .buddy")].some(
        (r) => r.querySelector(".name").firstChild.textContent === "Pictured" && r.querySelector(".icon").textContent === "🐙",
      ),
    );

    // The join button opens the link (through the link warning), never the IM.
    const join = row(alice, "Player").locator("button.join");
    assert.equal(await join.textContent(), "Join ▸");
    assert.equal(await join.getAttribute("title"), "https://games.example/t/1");
    await join.dispatchEvent("dblclick");
    await join.click();
    await alice.locator("#modal-layer .modal").waitFor();
    assert.equal(await alice.evaluate(async () => (await import("/app/app")).state.active), null);
    await alice.keyboard.press("Escape");

    // Folding Offline does not fold the group called "offline", and survives a reload.
    await alice.locator("#buddylist .group-header", { hasText: "Offline (1)" }).click();
    const folded = () =>
      alice.evaluate(() =>
        [...document.querySelectorAll("#buddylist .group")].map((g) => [
          g.dataset.group,
          g.classList.contains("collapsed"),
          g.querySelector(".group-header").getAttribute("aria-expanded"),
        ]),
      );
    assert.deepEqual(await folded(), [
      ["offline", false, "true"],
      ["Empty", false, "true"],
      ["\u0000offline", true, "false"],
    ]);
    await alice.locator("#buddylist .group-header", { hasText: "Empty" }).focus();
    await alice.keyboard.press(" ");
    assert.deepEqual((await folded()).map((f) => f[1]), [false, true, true]);
    await alice.reload();
    await alice.fill("#f-password", "password1");
    await alice.click("#signon-button");
    await alice.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
    server.push("Alice", { buddyGroups: { list: [{ name: "offline", members: [] }, { name: "Empty", members: [] }] } });
    await waitForSections(alice, ["offline (0/0): ", "Empty (0/0): "]);
    assert.deepEqual((await folded()).map((f) => f[1]), [false, true]);
    // Only the missing picture may have complained.
    assert.deepEqual(alice.problems.filter((p) => !p.includes("status of 404")), []);
  } finally {
    await server.close();
  }
});

test("your emoji, the stats line and the banners", async () => {
  const server = await startServer();
  addMutualBuddies(server);
  try {
    const alice = await signOn(server, "Alice", "password1");
    const bobby = await signOn(server, "Bobby", "password2");
    await waitForSections(bobby, ["Buddies (1/1): Alice"]);

    await alice.click("#me-avatar");
    const dialog = alice.locator("#modal-layer .modal");
    assert.equal(await dialog.getAttribute("aria-label"), "Your Emoji");
    assert.equal(await dialog.locator(".avatar-grid button").count(), 32);
    assert.equal(await dialog.locator('.avatar-grid button[aria-pressed="true"]').textContent(), "😎");
    await dialog.locator(".avatar-grid button", { hasText: "🦖" }).click();
    await server.waitFor((f) => f.name === "setAvatar" && f.body.avatar === "🦖");
    assert.equal(await text(alice, "#me-avatar"), "🦖");
    assert.equal(await alice.evaluate(() => localStorage.getItem("kindrell.avatar")), "🦖");
    assert.equal(await alice.locator("#modal-layer .modal").count(), 0);
    await row(bobby, "Alice").locator(".icon", { hasText: "🦖" }).waitFor();

    // Typed: only the first code point of a skin-toned emoji.
    await alice.click("#me-avatar");
    await alice.fill("#modal-layer .modal input", " 👍🏽 ");
    await alice.locator("#modal-layer .modal button", { hasText: "Use" }).click();
    await server.waitFor((f) => f.name === "setAvatar" && f.body.avatar === "👍");

    // Bobby signed on second, so his first numbers count both.
    await bobby.waitForFunction(() => document.getElementById("stats-footer").textContent === "2 online · 0 chatting");
    await bobby.hover("#stats-footer");
    assert.match(await bobby.locator("#stats-footer").getAttribute("title"), /^Most ever online at once: 2, on /);

    // A lost link: the reconnecting banner over a dimmed list, gone once back.
    server.drop("Alice");
    // Read at once: the retry, about a second later, takes both down again.
    const lost = await alice.waitForFunction(() => {
      const banner = document.querySelector("#banners .banner:has(.spinner)");
      return banner && { text: banner.querySelector(".text").textContent, dimmed: !!document.querySelector("#buddylist.dimmed") };
    });
    const { text: lostText, dimmed } = await lost.jsonValue();
    assert.match(lostText, /^Lost the connection to the server\.(Trying again in [0-9]+s|Reconnecting…)$/);
    assert.equal(dimmed, true);
    await alice.waitForFunction(() => !document.querySelector("#banners .spinner"), null, { timeout: 10000 });
    assert.equal(await alice.locator("#buddylist.dimmed").count(), 0);

    // dismissBanner takes down only the text it names.
    await alice.evaluate(async () => (await import("/app/app")).showBanner("Something broke."));
    await alice.evaluate(async () => (await import("/app/app")).dismissBanner("Something else."));
    assert.equal(await text(alice, "#banners .banner.error .text"), "⚠️ Something broke.");
    await alice.evaluate(async () => (await import("/app/app")).dismissBanner("Something broke."));
    assert.equal(await alice.locator("#banners .banner").count(), 0);

    // A newer server version asks for a reload, once.
    server.push("Alice", { stats: { current: { ...server.stats(), server: "kindrell-local 2" } } });
    await alice.locator("#banners .banner.info", { hasText: "Kindrell was updated." }).waitFor();
    assert.equal(
      await text(alice, "#banners .banner.info .text"),
      "Kindrell was updated. Reload to get the new version (you'll sign on again).",
    );
    noProblems(alice, bobby);
  } finally {
    await server.close();
  }
});

test("member numbers are remembered across visits and a different account under a known name is flagged", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    let alice = await signOn(server, "Alice", "password1");
    const lines = () =>
      alice.evaluate(async () => {
        const { state } = await import("/app/app");
        return state.conversations.get("im:sam")?.lines.map((l) => `${l.kind}: ${l.text}`) ?? [];
      });
    const im = (id, fromNumber, extra = {}) =>
      server.push("Alice", { im: { id, from: "Sam", fromNumber, text: `message ${id}`, at: Date.now(), ...extra } });

    im(1, 3);
    await until(alice, async () => (await import("/app/app")).state.conversations.get("im:sam")?.lines.length === 1);
    const warning = "This Sam (#7) is a different account from the Sam you've talked to before (#3).";
    im(2, 7);
    im(3, 7);
    im(4, 7, { autoResponse: true });
    await until(alice, async () => (await import("/app/app")).state.conversations.get("im:sam")?.lines.length === 5);
    assert.deepEqual(await lines(), [
      "message: message 1",
      `warning: ${warning}`,
      "message: message 2",
      "message: message 3",
      "auto: message 4",
    ]);
    await until(alice, () => localStorage.getItem("kindrell.knownNumbers") === '{"sam":7}');

    // Next visit: the number is still known, and a message about a former name says so.
    await alice.close();
    alice = await signOn(server, "Alice", "password1", { storage: { "kindrell.knownNumbers": '{"sam":7}' } });
    im(5, 9, { formerly: { name: "Samuel", number: 7 } });
    await until(alice, async () => (await import("/app/app")).state.conversations.get("im:sam")?.lines.length === 2);
    assert.deepEqual(await lines(), [
      "warning: This isn't the Sam you know. Your buddy Sam changed their name to Samuel (#7). This message is from a different account, #9.",
      "message: message 5",
    ]);
    assert.equal(await alice.locator(".line.warning").count(), 1);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("Up and Down go from row to row across the sections and Return opens the IM", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    server.push("Alice", {
      buddies: { list: ["Ann", "Bea", "Cid"].map((name) => ({ name, status: "online" })) },
    });
    await alice.waitForFunction(() => document.querySelectorAll("#buddylist .buddy").length === 3);
    const focused = () => alice.evaluate(() => document.activeElement?.textContent ?? "");
    await row(alice, "Ann").focus();
    const seen = [];
    for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "ArrowUp", "ArrowUp", "ArrowUp"]) {
      await alice.keyboard.press(key);
      seen.push((await focused()).replace(/\s+/g, " ").trim());
    }
    // Past the last row the focus stays; up past the first row it reaches the section's header.
    assert.deepEqual(
      seen.map((t) => t.match(/Ann|Bea|Cid|Buddies/)?.[0] ?? t),
      ["Bea", "Cid", "Cid", "Bea", "Ann", "Buddies", "Buddies"],
    );
    await alice.keyboard.press("ArrowDown");
    await alice.keyboard.press("ArrowDown");
    await alice.keyboard.press("Enter");
    await until(alice, () => (async () => (await import("/app/app")).state.conversations.has("im:bea"))());
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("the Menu key and Shift+F10 open the focused row's or header's menu under it, and Escape gives it back its marked focus", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    server.push("Alice", {
      buddies: { list: ["Ann", "Bea", "Cid"].map((name) => ({ name, status: "online" })) },
    });
    server.push("Alice", { buddyGroups: { list: [{ name: "Friends", members: ["Ann", "Bea", "Cid"] }] } });
    await waitForSections(alice, ["Friends (3/3): Ann, Bea, Cid"]);
    const focused = () => alice.evaluate(() => document.activeElement.textContent.replace(/^[▾🙂]/u, ""));
    await row(alice, "Ann").focus();
    await alice.keyboard.press("ArrowDown");
    for (const [key, on, menu] of [
      ["Shift+F10", "Bea", "Send Instant Message|Get Info|Block Bea|Report Bea…|Remove Buddy"],
      ["ContextMenu", "Bea", "Send Instant Message|Get Info|Block Bea|Report Bea…|Remove Buddy"],
      ["Shift+F10", "Friends (3/3)", "Rename Group…|Move Up|Move Down|New Group…|Delete Group"],
      ["ContextMenu", "Friends (3/3)", "Rename Group…|Move Up|Move Down|New Group…|Delete Group"],
    ]) {
      for (let up = 0; up < 2 && (await focused()) !== on; up++) await alice.keyboard.press("ArrowUp");
      assert.equal(await focused(), on);
      const from = await alice.evaluate(() => document.activeElement.getBoundingClientRect().toJSON());
      await alice.keyboard.press(key);
      const opened = await alice.evaluate(() => {
        const el = document.getElementById("menu");
        return { entries: [...el.querySelectorAll("button")].map((b) => b.textContent).join("|"), box: el.getBoundingClientRect().toJSON() };
      });
      assert.equal(opened.entries, menu, `${key} on ${on}`);
      // Under its lower left corner (kept 4 px in from the window's edge), not at a place inside it.
      assert.deepEqual([Math.round(opened.box.left), Math.round(opened.box.top)], [Math.round(Math.max(4, from.left)), Math.round(from.bottom)], `${key} on ${on}`);
      await alice.keyboard.press("Escape");
      assert.equal(await alice.evaluate(() => document.getElementById("menu").classList.contains("hidden")), true);
      assert.equal(await focused(), on, `Escape after ${key}`);
      assert.deepEqual((await focusMark(alice)).sides, allSides, `the mark on ${on} after ${key}`);
    }
    noProblems(alice);
  } finally {
    await server.close();
  }
});

// The second press of a double click would start a word selection, whose search for a place
// runs through the whole list before the release is handled; the rows cannot be selected anyway.
test("a double click on a buddy opens the IM without starting a selection; the join button keeps its presses", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    server.push("Alice", {
      buddies: {
        list: [
          { name: "Ann", status: "online" },
          { name: "Gus", status: "online", activity: { kind: "game", title: "Chess", url: "https://127.0.0.1/chess" } },
        ],
      },
    });
    await alice.waitForFunction(() => document.querySelectorAll("#buddylist .buddy").length === 2);
    await alice.evaluate(() => {
      window.presses = [];
      document.addEventListener("mousedown", (event) => window.presses.push([event.detail, event.defaultPrevented]));
    });
    await row(alice, "Ann").dblclick();
    await until(alice, () => (async () => (await import("/app/app")).state.conversations.has("im:ann"))());
    const ann = await alice.evaluate(() => ({ presses: window.presses, selection: String(getSelection()) }));
    assert.deepEqual(ann, { presses: [[1, false], [2, true]], selection: "" });
    // A person pressing the join button twice gets the button's own presses (its clicks are kept
    // from the list here, so no game opens).
    await alice.evaluate(() => {
      window.presses = [];
      document.querySelector("#buddylist .join").addEventListener("click", (event) => event.stopPropagation(), true);
    });
    await row(alice, "Gus").locator(".join").dblclick();
    assert.deepEqual(await alice.evaluate(() => window.presses), [[1, false], [2, false]]);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("a list of only another network's rows, drawn again, keeps every row shown", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await alice.evaluate(async () => {
      const { hooks } = await import("/app/app-state");
      const { h } = await import("/app/dom");
      const rows = Array.from({ length: 150 }, (_, i) => {
        const name = `net${String(i).padStart(3, "0")}`;
        return { name, el: h("div.buddy.online", {}, h("span.name", {}, name)) };
      });
      hooks.buddyListMerged.push(() => [{ groups: [{ name: "Buddies", total: rows.length, rows }], offline: [] }]);
      (await import("/app/app-buddylist")).renderBuddyList();
    });
    await alice.waitForFunction(() => document.querySelectorAll("#buddylist .buddy").length === 150 && !document.querySelector("#buddylist .not-yet"));
    // A change on that network draws the list whole again: its lower rows are not hidden and
    // brought back a few a frame, as for a list drawn the first time.
    const hidden = await alice.evaluate(async () => {
      (await import("/app/app-buddylist")).renderBuddyList();
      return document.querySelectorAll("#buddylist .not-yet").length;
    });
    assert.equal(hidden, 0);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("a long list arriving at once shows its first screenful with it and every row soon after, in order", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await alice.evaluate(() => {
      const list = document.getElementById("buddylist");
      const observer = new MutationObserver(() => {
        const rows = list.querySelectorAll(".buddy");
        if (!rows.length) return;
        observer.disconnect();
        window.whenDrawn = { firstShown: rows[0].checkVisibility(), shown: [...rows].filter((el) => el.checkVisibility()).length };
      });
      observer.observe(list, { childList: true, subtree: true });
    });
    const names = Array.from({ length: 450 }, (_, i) => `Pal${String(i).padStart(3, "0")}`);
    server.push("Alice", { buddies: { list: names.map((name) => ({ name, status: "online" })) } });
    await until(alice, () => window.whenDrawn);
    const drawn = await alice.evaluate(() => window.whenDrawn);
    assert.equal(drawn.firstShown, true);
    assert.ok(drawn.shown >= 20 && drawn.shown < 450, `the rows below the first screenful come in the frames after (${drawn.shown} at first)`);
    await alice.waitForFunction(() => document.querySelectorAll("#buddylist .buddy").length === 450 && !document.querySelector("#buddylist .not-yet"));
    const shown = await alice.locator("#buddylist .buddy").evaluateAll((els) =>
      els.filter((el) => el.checkVisibility()).map((el) => el.querySelector(".name").firstChild.textContent),
    );
    assert.deepEqual(shown, names);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

// Rows below the first screenful of a long list are made over the frames after it: what reaches
// them before their turn (a presence, a buddy signing on, the keyboard) is not lost.
test("presences and the keyboard reach rows of a long list that are still to come", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    const early = await alice.evaluate(async () => {
      const { state, renderBuddyList, scheduleBuddyList } = await import("/app/app");
      const list = document.getElementById("buddylist");
      const pal = (i, status = "online", extra = {}) => ({ name: `Pal${String(i).padStart(3, "0")}`, status, ...extra });
      state.buddies.clear();
      for (let i = 0; i < 450; i += 2) state.buddies.set(`pal${String(i).padStart(3, "0")}`, pal(i));
      renderBuddyList();
      const made = list.querySelectorAll(".buddy").length;
      // Before the frames that bring the rest: one far down goes away, one signs on between two
      // still to come, one leaves.
      state.buddies.set("pal440", pal(440, "away", { awayMessage: "at lunch" }));
      scheduleBuddyList("Pal440");
      state.buddies.set("pal401", pal(401));
      scheduleBuddyList("Pal401");
      state.buddies.delete("pal420");
      scheduleBuddyList("Pal420");
      await Promise.resolve();
      // Down from the last row made so far goes on to the next buddy.
      const rows = list.querySelectorAll(".buddy");
      const last = rows[rows.length - 1];
      last.focus();
      last.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true }));
      return { made, from: last.textContent, to: document.activeElement.textContent };
    });
    assert.ok(early.made < 225, `only the first screenful is made at once (${early.made})`);
    const at = Number(early.from.match(/Pal(\d+)/)[1]);
    assert.match(early.to, new RegExp(`Pal${String(at + 2).padStart(3, "0")}`));
    await alice.waitForFunction(() => !document.querySelector("#buddylist .not-yet"));
    const names = await alice.locator("#buddylist .buddy").evaluateAll((els) => els.map((el) => el.querySelector(".name").firstChild.textContent));
    const wanted = [];
    for (let i = 0; i < 450; i += 2) if (i !== 420) wanted.push(`Pal${String(i).padStart(3, "0")}`);
    wanted.splice(wanted.indexOf("Pal402"), 0, "Pal401");
    assert.deepEqual(names, wanted);
    const away = await row(alice, "Pal440");
    assert.ok((await away.getAttribute("class")).includes("away"));
    assert.match(await away.innerText(), /at lunch/);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

// A folded section keeps no rows it need not: a row that comes while it is folded (or whose look
// changed) is made when it is opened again, not lost.
test("a section opened again shows the rows that came while it was folded", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    const counts = await alice.evaluate(async () => {
      const { state, renderBuddyList } = await import("/app/app");
      const list = document.getElementById("buddylist");
      const pal = (i) => ({ name: `Pal${String(i).padStart(3, "0")}`, status: "online" });
      state.buddies.clear();
      for (let i = 0; i < 120; i++) state.buddies.set(`pal${String(i).padStart(3, "0")}`, pal(i));
      renderBuddyList();
      while (list.querySelector(".not-yet") || list.querySelectorAll(".buddy").length < 120) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
      }
      const header = () => list.querySelector(".group-header");
      header().click();
      state.buddies.set("pal999", pal(999));
      renderBuddyList();
      header().click();
      return { rows: list.querySelectorAll(".buddy").length, last: [...list.querySelectorAll(".buddy")].at(-1)?.textContent };
    });
    assert.equal(counts.rows, 121);
    assert.match(counts.last, /Pal999/);
    noProblems(alice);
  } finally {
    await server.close();
  }
});

// A full redraw while the rows of a long list are still coming keeps the row under the keyboard
// where it is, even when its look changed and it is the last row made so far.
test("the focused last row made so far keeps the focus when its look changes mid-build", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    const after = await alice.evaluate(async () => {
      const { state, renderBuddyList } = await import("/app/app");
      const list = document.getElementById("buddylist");
      const pal = (i, status = "online", extra = {}) => ({ name: `Pal${String(i).padStart(3, "0")}`, status, ...extra });
      state.buddies.clear();
      for (let i = 0; i < 450; i += 2) state.buddies.set(`pal${String(i).padStart(3, "0")}`, pal(i));
      renderBuddyList();
      // A frame later some more are made, not all: the last of them is past the first screenful.
      const first = list.querySelectorAll(".buddy:not(.not-yet)").length;
      while (list.querySelectorAll(".buddy:not(.not-yet)").length === first) await new Promise((resolve) => requestAnimationFrame(resolve));
      const rows = list.querySelectorAll(".buddy:not(.not-yet)");
      const last = rows[rows.length - 1];
      const name = last.querySelector(".name").firstChild.textContent;
      last.focus();
      state.buddies.set(name.toLowerCase(), pal(Number(name.slice(3)), "away", { awayMessage: "at lunch" }));
      renderBuddyList();
      const focused = document.activeElement;
      return {
        name,
        made: rows.length,
        focused: focused?.closest?.(".buddy")?.querySelector(".name")?.firstChild.textContent ?? null,
        away: focused?.classList?.contains("away") ?? false,
        connected: focused?.isConnected ?? false,
      };
    });
    assert.ok(after.made < 225, `the rows are still coming (${after.made})`);
    assert.deepEqual({ focused: after.focused, away: after.away, connected: after.connected }, { focused: after.name, away: true, connected: true });
    noProblems(alice);
  } finally {
    await server.close();
  }
});

test("AIM rows: an away buddy keeps a readable name and the badge as the away text gives way; an empty list's Add a buddy… is set in", async () => {
  const server = await startServer();
  server.addAccount("Alice", "password1");
  try {
    const alice = await signOn(server, "Alice", "password1");
    await alice.setViewportSize({ width: 300, height: 600 });
    // An AIM account signed on with a session the page holds itself: the rows are the module's own.
    await alice.evaluate(async () => {
      const networks = await import("/app/networks");
      const { NINA_HOST } = await import("/app/oscar");
      networks.startNetworks({ listen() {}, secretLookup: async () => null });
      const account = new networks.Account({ id: "t1", screenName: "AliceAim", host: NINA_HOST, port: 5190 });
      const buddy = (name, awayMessage) => ({ name, online: true, away: Boolean(awayMessage), awayMessage, warning: 0, idleSince: null });
      account.state = "online";
      account.session = {
        groups: [{ name: "Buddies", buddies: ["KsAwayToday", "Kim", "Out To Lunch"] }],
        buddies: new Map([
          ["ksawaytoday", buddy("KsAwayToday", "Gone to the shops for bread and milk, back after the football match this evening")],
          ["kim", buddy("Kim", null)],
          ["outtolunch", buddy("Out To Lunch", "Gone to the shops for bread and milk, back after the football match tonight")],
        ]),
      };
      networks.accounts.push(account);
      networks.changed();
    });
    const measured = (name) =>
      row(alice, name).evaluate((el) => {
        const who = el.querySelector(".name .who");
        const text = document.createRange();
        text.selectNodeContents(who);
        const badge = el.querySelector(".name .network-badge");
        const note = el.querySelector(".note");
        const rowBox = el.getBoundingClientRect();
        const badgeBox = badge.getBoundingClientRect();
        return {
          // Fractions count: a name a tenth of a pixel short of its text is drawn cut.
          shown: who.getBoundingClientRect().width,
          whole: text.getBoundingClientRect().width,
          badgeInRow: badgeBox.width > 0 && badgeBox.left >= rowBox.left && badgeBox.right <= rowBox.right + 0.5,
          note: note ? { shown: note.clientWidth, whole: note.scrollWidth } : null,
        };
      });
    for (const [name, away] of [
      ["KsAwayToday", true],
      ["Kim", false],
      ["Out To Lunch", true],
    ]) {
      await row(alice, name).waitFor();
      const m = await measured(name);
      assert.ok(m.whole > 0 && m.shown >= m.whole - 0.01, `${name}: the whole name shows (${JSON.stringify(m)})`);
      assert.ok(m.badgeInRow, `${name}: the badge shows (${JSON.stringify(m)})`);
      if (away) assert.ok(m.note.shown < m.note.whole, `${name}: the away text is the one cut (${JSON.stringify(m)})`);
    }
    await screenshot(alice, "aim-away-rows");
    // A new account's list, empty: its "Add a buddy…" is set in from the edge as its header is.
    await alice.evaluate(async () => {
      const networks = await import("/app/networks");
      const account = new networks.Account({ id: "t2", screenName: "NewAim", host: "127.0.0.1", port: 5190 });
      account.state = "online";
      account.session = { groups: [], buddies: new Map() };
      networks.accounts.push(account);
      networks.changed();
    });
    const addLink = alice.locator("#buddylist button.link", { hasText: "Add a buddy…" });
    await addLink.waitFor();
    const inset = await addLink.evaluate((link) => {
      const header = link.closest(".group").querySelector(".group-header");
      const headerText = Number.parseFloat(getComputedStyle(header).paddingLeft) + header.getBoundingClientRect().left;
      return { link: link.getBoundingClientRect().left, header: headerText, list: document.getElementById("buddylist").getBoundingClientRect().left };
    });
    assert.ok(inset.link - inset.list >= inset.header - inset.list, JSON.stringify(inset));
    // Narrower than the name itself: the name is cut last, and the badge still shows.
    await alice.setViewportSize({ width: 150, height: 600 });
    await alice.evaluate(() => document.getElementById("buddylist").style.setProperty("width", "150px"));
    const narrow = await measured("KsAwayToday");
    assert.ok(narrow.badgeInRow, JSON.stringify(narrow));
    assert.equal(narrow.note.shown, 0, JSON.stringify(narrow));
    await noProblems(alice);
  } finally {
    await server.close();
  }
});
