// IMs end to end: two clients in Chromium talk through the local Kindrell server.
import { test as check, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { launchBrowser, newPage } from "./harness.js";
import { until } from "./client-helpers.js";

// Two clients need the core, the local server and the styled text; until they are in place there
// is nothing to run.
const source = (file) => {
  try {
    return fs.readFileSync(new URL(`../../${file}`, import.meta.url), "utf8");
  } catch {
    return "";
  }
};
const ready =
  /export function handle\b/.test(source("web/app/app.js")) &&
  /export function renderText\b/.test(source("web/app/format.js")) &&
  /export async function startKindrellServer\b/.test(source("tests/peers/kindrell-server.js"));
const { startKindrellServer } = ready ? await import("../peers/kindrell-server.js") : {};
const test = (name, fn) => check(name, { skip: !ready && "the core, the styled text or the local server is not in place yet" }, fn);

const START_PAGE = "/index.html";

let browser;
let server;

before(async () => {
  if (!ready) return;
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password", { buddies: ["Bob"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
  server.addAccount("Carol", "password");
  server.addAccount("Dave", "password");
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function signOn(name) {
  const page = await newPage(browser, { viewport: { width: 1100, height: 700 } });
  await page.goto(server.url + START_PAGE);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

// Opens (and brings forward) an IM by its key's name, as a double-click on the buddy would.
const openIM = (page, name) => page.evaluate(async (n) => (await import("/app/app")).openIM(n, true).key, name);

const lines = (page, name) =>
  page.evaluate(async (n) => {
    const { state } = await import("/app/app");
    const convo = state.conversations.get(`im:${n.toLowerCase()}`);
    return (convo?.lines ?? []).map(({ el, ...line }) => ({ ...line, shown: el?.textContent ?? null }));
  }, name);

const pane = (page, name) => page.locator(`#panes section.pane:has(.messagebox[aria-label="Message ${name}"])`);

// Waits for a line of that IM whose fields have the given values.
// (polled from here: waitForFunction would take the async check's promise for true at once)
async function waitForLine(page, name, fields) {
  await until(
    page,
    async ({ n, want }) => {
      const { state } = await import("/app/app");
      const convo = state.conversations.get(`im:${n.toLowerCase()}`);
      return !!convo?.lines.some((line) => Object.entries(want).every(([k, v]) => line[k] === v));
    },
    { n: name, want: fields },
    { timeout: 30000 },
  ).catch(() => assert.fail(`no line with ${JSON.stringify(fields)}`));
}

test("a styled IM arrives with its style, the sender sees it delivered, typing and buzz reach the other side", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  try {
    // Nothing is open on Bob's side; remember what has the keyboard there.
    await b.focus("#me-status");
    await openIM(a, "Bob");
    const box = pane(a, "Bob").locator(".messagebox");
    await box.click();
    await box.pressSequentially("hello big world");
    // Your colour for everything, and one word bigger.
    await a.evaluate(() => {
      const well = document.querySelector('.format-bar input[aria-label="Text color"]');
      well.value = "#1133aa";
      well.dispatchEvent(new Event("input", { bubbles: true }));
      document.querySelector(".messagebox").setSelectionRange(6, 9);
    });
    await pane(a, "Bob").locator('select[aria-label="Size"]').selectOption("huge");
    await box.press("Enter");

    const sent = { color: "#1133aa", spans: [{ from: 6, to: 9, size: "huge" }] };
    const frame = await server.waitFor((f) => f.name === "im" && f.account === "Alice");
    assert.deepEqual(frame.body, { to: "Bob", text: "hello big world", style: sent });
    // The box is empty again and said so: typing true on the first letter, false on sending.
    const typing = server.received.filter((f) => f.name === "typing" && f.account === "Alice").map((f) => f.body.isTyping);
    assert.deepEqual(typing, [true, false]);
    assert.equal(await box.evaluate((el) => el.value), "");

    await waitForLine(a, "Bob", { delivery: "delivered" });
    const [mine] = await lines(a, "Bob");
    assert.equal(typeof mine.serverId, "number");
    assert.equal(mine.shown, "Alice: hello big world");
    assert.equal(await pane(a, "Bob").locator(".line.sending, .status").count(), 0);

    await waitForLine(b, "Alice", { text: "hello big world" });
    const [got] = await lines(b, "Alice");
    assert.deepEqual({ kind: got.kind, style: got.style, serverId: got.serverId }, { kind: "message", style: sent, serverId: mine.serverId });
    // Drawn with its look: Alice's colour on the whole message, "big" in the huge size.
    const drawn = await pane(b, "Alice").locator(".line .styled").evaluate((el) => ({
      big: [...el.querySelectorAll("span, strong")].find((s) => s.textContent === "big")?.style.fontSize,
      color: el.querySelector("span, strong")?.style.color,
    }));
    assert.equal(drawn.big, "1.8em");
    assert.ok(drawn.color, "the sender's colour is drawn");
    // An incoming IM brought Bob's conversation forward without taking the keyboard.
    assert.equal(await b.evaluate(() => document.activeElement.id), "me-status");
    assert.equal(await pane(b, "Alice").evaluate((el) => el.classList.contains("hidden")), false);

    // Bob types: Alice sees the note; Bob empties the box: the note goes.
    const bBox = pane(b, "Alice").locator(".messagebox");
    await bBox.click();
    await bBox.pressSequentially("ab");
    await a.waitForFunction(() => document.querySelector(".typing")?.textContent === "Bob is typing…");
    await bBox.press("Backspace");
    await bBox.press("Backspace");
    await a.waitForFunction(() => document.querySelector(".typing")?.textContent === "");
    const bobTyping = server.received.filter((f) => f.name === "typing" && f.account === "Bob").map((f) => f.body.isTyping);
    assert.deepEqual(bobTyping, [true, false]);

    // "/BUZZ" buzzes instead of sending; Bob's pane shakes.
    await box.click();
    await box.pressSequentially("/BUZZ");
    await box.press("Enter");
    await waitForLine(a, "Bob", { kind: "buzz" });
    await waitForLine(b, "Alice", { kind: "buzz" });
    assert.equal(await pane(b, "Alice").evaluate((el) => el.classList.contains("shake")), true);
    assert.equal(await pane(b, "Alice").locator(".line.buzz").textContent(), "Alice: BUZZ!!!");
    assert.equal(await pane(a, "Bob").locator(".line.buzz").textContent(), "You buzzed Bob!");
    assert.equal(server.received.filter((f) => f.name === "im" && f.account === "Alice").length, 1);

    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test("an IM to someone offline is stored and reaches them at sign-on; a refused IM fails with the server's text", async () => {
  const a = await signOn("Alice");
  try {
    await openIM(a, "Carol");
    const box = pane(a, "Carol").locator(".messagebox");
    await box.click();
    await box.pressSequentially("are you there?");
    await box.press("Enter");
    await waitForLine(a, "Carol", { delivery: "stored" });
    assert.equal(
      await pane(a, "Carol").locator(".line .status").textContent(),
      "📥 Saved. They'll get it when they sign on.",
    );

    server.refuseNext("im", { code: "tooFast", message: "Slow down a little." });
    await box.pressSequentially("again");
    await box.press("Enter");
    await waitForLine(a, "Carol", { delivery: "failed" });
    assert.equal(await pane(a, "Carol").locator(".line .status.failed").textContent(), "⚠️ Not delivered: Slow down a little.");

    const storedId = (await lines(a, "Carol"))[0].serverId;
    const c = await signOn("Carol");
    try {
      await waitForLine(c, "Alice", { offline: true });
      const got = await lines(c, "Alice");
      assert.equal(got.length, 1);
      assert.equal(got[0].serverId, storedId);
      assert.match(got[0].shown, /^Alice: are you there\?🕘 Sent .+ while you were offline$/);
      const ack = await server.waitFor((f) => f.name === "ackOffline" && f.account === "Carol");
      assert.deepEqual(ack.body, { ids: [storedId] });
      // The same message again (a second push) adds nothing; messages without an id always show.
      // Pushes are handled in order, so once both id-less lines are in, the repeat was handled too.
      server.push("Carol", { im: { id: storedId, from: "Alice", text: "are you there?" } });
      server.push("Carol", { im: { from: "Alice", text: "no id" } });
      server.push("Carol", { im: { from: "Alice", text: "no id" } });
      await until(
        c,
        async () => {
          const { state } = await import("/app/app");
          return state.conversations.get("im:alice")?.lines.filter((line) => line.text === "no id").length === 2;
        },
        undefined,
        { timeout: 30000 },
      );
      assert.deepEqual((await lines(c, "Alice")).map((l) => l.text), ["are you there?", "no id", "no id"]);
      assert.deepEqual(c.problems, []);
    } finally {
      await c.context().close();
    }
    assert.deepEqual(a.problems, []);
  } finally {
    await a.context().close();
  }
});

test("tabs, unread counts and the page title", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  try {
    await openIM(b, "Carol");
    await b.evaluate(async () => {
      window.unreadTotals = [];
      (await import("/app/app")).hooks.unreadChanged.push((total) => window.unreadTotals.push(total));
    });
    await openIM(a, "Bob");
    const send = async (text) => {
      const box = pane(a, "Bob").locator(".messagebox");
      await box.click();
      await box.pressSequentially(text);
      await box.press("Enter");
    };
    await send("one");
    await send("two");
    await b.waitForFunction(() => document.title === "(2) Kindrell");
    assert.equal(await b.locator("#tabs .tab:not(.back)", { hasText: "Alice" }).locator(".badge").textContent(), "2");
    // Bob's own conversation stays in front; Alice's only got a tab.
    assert.equal(await b.evaluate(async () => (await import("/app/app")).state.active), "im:carol");

    await b.locator("#tabs .tab", { hasText: "Alice" }).click();
    assert.equal(await b.title(), "Kindrell");
    assert.equal(await b.locator("#tabs .badge").count(), 0);
    // The unread hook hears each new total once.
    assert.deepEqual(await b.evaluate(() => window.unreadTotals), [1, 2, 0]);

    // Closing the active conversation brings the last tab forward; closing the last shows the welcome pane.
    await b.locator("#tabs .tab", { hasText: "Alice" }).locator(".close").click();
    assert.equal(await b.evaluate(async () => (await import("/app/app")).state.active), "im:carol");
    await b.locator("#tabs .tab", { hasText: "Carol" }).locator(".close").click();
    assert.equal(await b.evaluate(async () => (await import("/app/app")).state.active), null);
    assert.equal(await b.locator("#welcome-pane").evaluate((el) => el.classList.contains("hidden")), false);
    assert.equal(await b.locator("#tabs .tab:not(.back)").count(), 0);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test("sending while not connected fails at once; a lost reply fails the line", async () => {
  const a = await signOn("Alice");
  try {
    await openIM(a, "Bob");
    server.silence("im");
    const box = pane(a, "Bob").locator(".messagebox");
    await box.click();
    await box.pressSequentially("into the void");
    await box.press("Enter");
    await waitForLine(a, "Bob", { delivery: "sending" });
    assert.equal(await pane(a, "Bob").locator(".line.sending").count(), 1);
    // The reconnect's sign-on stays unanswered so the client is still reconnecting when it is checked.
    server.silence("signOn");
    server.drop("Alice");
    await waitForLine(a, "Bob", { reason: "Connection lost." });
    server.answer("im");
    // While reconnecting nothing is sent and the line says why.
    await a.evaluate(async () => {
      const { connection } = await import("/app/app");
      if (connection.state === "signedOn") throw new Error("still signed on");
    });
    const before = server.received.filter((f) => f.name === "im").length;
    await box.pressSequentially("later");
    await box.press("Enter");
    await waitForLine(a, "Bob", { reason: "Not connected. Reconnecting, try again in a moment." });
    assert.equal(server.received.filter((f) => f.name === "im").length, before);
  } finally {
    server.answer("im");
    server.answer("signOn");
    await a.context().close();
  }
});

test("lines are drawn by kind, as text, with their looks and notes", async () => {
  const d = await signOn("Dave");
  try {
    const drawn = await d.evaluate(async () => {
      const app = await import("/app/app");
      const opened = [];
      app.hooks.openApp = (id, url) => opened.push([id, url]);
      localStorage.setItem("kindrell.timestamps", "off");
      const at = Date.UTC(2026, 0, 2, 3, 4);
      const style = {
        font: "mono",
        color: "#cc0000",
        spans: [
          { from: 4, to: 9, color: "#00aa00" },
          { from: 10, to: 12, color: "#0000ff", back: "#ffff00" },
        ],
      };
      const show = (line) => {
        const el = app.renderLine({ time: at, ...line });
        const pieces = [...el.querySelectorAll(".styled span, .styled strong")].map((p) => ({
          text: p.textContent,
          color: p.style.color,
          back: p.style.backgroundColor,
        }));
        return { cls: el.className, role: el.getAttribute("role"), text: el.textContent, pieces, font: el.querySelector(".styled")?.style.fontFamily ?? null, button: el.querySelector("button.im-action")?.textContent ?? null, el };
      };
      const out = {
        emote: show({ from: "Bob", text: "/me waves hi", kind: "message", style }),
        autoEmote: show({ from: "Bob", text: "/me is away", kind: "auto", style }),
        buzzIn: show({ from: "Bob", text: "BUZZ!!!", kind: "buzz" }),
        buzzOut: show({ from: "Dave", text: "You buzzed Bob!", kind: "buzz" }),
        warning: show({ text: "Careful.", kind: "warning" }),
        markup: show({ from: "Bob", text: "<b>not bold</b>", kind: "message" }),
        failed: show({ from: "Dave", text: "x", kind: "message", delivery: "failed", reason: "Nope." }),
        sending: show({ from: "Dave", text: "x", kind: "message", delivery: "sending" }),
        logFirst: show({ from: "Bob", text: "old", kind: "message", fromLog: true, logFirst: true }),
      };
      const system = show({ text: "Join the table", kind: "system", action: { app: "cards", url: "https://cards.example/t/1", label: "Join" } });
      system.el.querySelector("button").click();
      out.system = system;
      out.opened = opened;
      localStorage.setItem("kindrell.timestamps", "on");
      out.stamped = show({ from: "Bob", text: "hi", kind: "message" });
      for (const v of Object.values(out)) if (v && v.el) delete v.el;
      return out;
    });
    assert.equal(drawn.emote.cls, "line emote");
    assert.equal(drawn.emote.text, "* Bob waves hi");
    assert.match(drawn.emote.font, /Courier New/);
    // The action colour replaces the sender's colours, but the highlighted word keeps its own.
    const waves = drawn.emote.pieces.find((p) => p.text === "waves ");
    const hi = drawn.emote.pieces.find((p) => p.text === "hi");
    assert.equal(waves.color, "");
    assert.equal(hi.back, "rgb(255, 255, 0)");
    assert.notEqual(hi.color, "");
    assert.equal(drawn.autoEmote.cls, "line");
    assert.equal(drawn.autoEmote.text, "Bob <AUTO-RESPONSE>: /me is away");
    assert.equal(drawn.buzzIn.text, "Bob: BUZZ!!!");
    assert.equal(drawn.buzzOut.text, "You buzzed Bob!");
    assert.deepEqual([drawn.warning.cls, drawn.warning.role, drawn.warning.text], ["line warning", "alert", "⚠️ Careful."]);
    assert.equal(drawn.markup.text, "Bob: <b>not bold</b>");
    assert.equal(drawn.failed.text, "Dave: x⚠️ Not delivered: Nope.");
    assert.equal(drawn.sending.cls, "line sending");
    assert.equal(drawn.logFirst.cls, "line from-log log-first");
    assert.equal(drawn.system.button, "Join");
    assert.deepEqual(drawn.opened, [["cards", "https://cards.example/t/1"]]);
    assert.match(drawn.stamped.text, /^\d{1,2}:\d{2}.*Bob: hi$/);
    assert.deepEqual(d.problems, []);
  } finally {
    await d.context().close();
  }
});

test("the log follows new lines only from the bottom; your own line always scrolls", async () => {
  const d = await signOn("Dave");
  try {
    const result = await d.evaluate(async () => {
      const app = await import("/app/app");
      const convo = app.openIM("Bob", true);
      const log = convo.logEl;
      log.style.height = "200px";
      log.style.overflowY = "auto";
      // Lines go into the log at a frame, and the scroll (if any) with them: wait for the line.
      const add = (line) =>
        new Promise((resolve, reject) => {
          app.addLine(convo, line);
          const end = performance.now() + 20000;
          const check = () => {
            if (line.el.isConnected) resolve();
            else if (performance.now() > end) reject(new Error(`"${line.text}" never reached the log`));
            else setTimeout(check, 10);
          };
          check();
        });
      for (let i = 0; i < 59; i++) app.addLine(convo, { from: "Bob", text: `line ${i}`, kind: "message" });
      await add({ from: "Bob", text: "line 59", kind: "message" });
      const below = () => log.scrollHeight - log.scrollTop - log.clientHeight;
      const atEnd = below();
      log.scrollTop -= 100;
      const scrolled = log.scrollTop;
      await add({ from: "Bob", text: "theirs", kind: "message" });
      const kept = log.scrollTop === scrolled;
      await add({ from: "Dave", text: "mine", kind: "message" });
      return { atEnd, kept, afterMine: below() };
    });
    assert.ok(result.atEnd < 1, "lines added at the bottom keep it there");
    assert.equal(result.kept, true);
    assert.ok(result.afterMine < 1);
  } finally {
    await d.context().close();
  }
});

test("the IM header tells who they are and how they are", async () => {
  const d = await signOn("Dave");
  try {
    const subtitles = await d.evaluate(async () => {
      const app = await import("/app/app");
      const convo = app.openIM("Bob", true);
      const cases = [
        undefined,
        { name: "Bob", status: "online", number: 1002 },
        { name: "Bob", status: "away", awayMessage: "out to lunch" },
        { name: "Bob", status: "offline" },
        { name: "Bob", status: "online", warning: 20 },
        { name: "Bob", status: "offline", warning: 20 },
        { name: "Bob", status: "online", pending: true },
      ];
      const out = [];
      for (const presence of cases) {
        if (presence) app.state.buddies.set("bob", presence);
        else app.state.buddies.delete("bob");
        app.refreshHeader(convo.key);
        out.push([convo.headerEl.querySelector(".title").textContent, convo.headerEl.querySelector(".subtitle").textContent]);
      }
      // The host account's mark needs the buddy list's isHost.
      if (typeof app.isHost === "function") {
        app.state.buddies.delete("bob");
        app.state.host = { name: "bob", number: 1 };
        app.refreshHeader(convo.key);
        out.push([convo.headerEl.querySelector(".title").textContent, convo.headerEl.querySelector(".subtitle").textContent]);
        app.state.host = null;
      }
      return out;
    });
    assert.deepEqual(subtitles, [
      ["Bob", ""],
      ["Bob #1002", "Online"],
      ["Bob", "Away: out to lunch"],
      ["Bob", "Offline · messages will be delivered when they sign on"],
      ["Bob", "Online · Warning: 20%"],
      ["Bob", "Offline · messages will be delivered when they sign on"],
      ["Bob", "Waiting for them to accept your buddy request"],
      ["Bob", "✓ Kindrell's own account · the operators read and answer it"],
    ].slice(0, subtitles.length));
    assert.ok(subtitles.length >= 7);
  } finally {
    await d.context().close();
  }
});
