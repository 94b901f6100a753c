// Conversations and dialogs in windows of their own, as the desktop module drives them, in
// Chromium against a stand-in of the host's bridge. Chromium's real popups play the host's windows;
// like the host, the stand-in refuses a label over 200 bytes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";
import { START_PAGE, until } from "./client-helpers.js";
import { connect } from "../web/bare-client.js";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "groupChats"] });
  server.addAccount("Alice", "password", { buddies: ["Bob"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

function fakeHost([name, storage, spares]) {
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  const callbacks = new Map();
  const listeners = [];
  const host = {
    calls: [],
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, payload });
    },
  };
  window.host = host;
  // The host refuses a window whose label is over its limit. Spare windows, made before they are
  // needed, are refused too unless the test asks for them, so that every other test sees its
  // windows made as they are needed; a spare taken goes by its new label from then on.
  const open = window.open.bind(window);
  host.labels = new Map();
  window.open = (url, ...rest) => {
    const query = new URL(url, location.href).searchParams;
    const label = query.get("label") ?? "";
    host.calls.push({ command: "window.open", args: { label } });
    if (query.get("spare") === "1" && !spares) return null;
    const win = new TextEncoder().encode(label).length > 200 ? null : open(url, ...rest);
    if (win) host.labels.set(win, label);
    return win;
  };
  let next = 1;
  window[name] = Object.freeze({
    transformCallback(callback) {
      callbacks.set(next, callback);
      return next++;
    },
    async invoke(command, args = {}) {
      if (command === "event_listen") {
        listeners.push(args);
        return listeners.length;
      }
      host.calls.push({ command, args });
      if (command === host.refuse) throw new Error(`${command} refused`);
      if (command === "conversation_window" && args.action === "close") {
        for (const [w, label] of host.labels) if (label === args.label) w.close();
      }
      if (command === "conversation_window_take") {
        for (const [w, label] of host.labels) if (label === args.spare) host.labels.set(w, args.label);
      }
      return null;
    },
  });
}

async function setUp(viewport = { width: 900, height: 640 }, { spares = false, at = server } = {}) {
  const page = await newPage(browser, { viewport });
  // Every window the page opens, from the start: a spare can come while signing on.
  page.opened = [];
  page.context().on("page", (win) => page.opened.push(win));
  const { default: names } = await import("../../web/app/bridge-names.js");
  await page.addInitScript(fakeHost, [names.global, { "kindrell.server": at.url, "kindrell.updates.check": "off" }, spares]);
  // The stand-in's close needs the handles of the windows the page opened.
  await page.addInitScript(() => {
    window.kindrellOpened = [];
    const open = window.open;
    window.open = (...args) => {
      const win = open(...args);
      if (win) window.kindrellOpened.push(win);
      return win;
    };
  });
  await page.goto(at.url + START_PAGE);
  await page.fill("#f-name", "Alice");
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  await until(page, () => document.documentElement.classList.contains("windowed"));
  return page;
}

// The page's `index`th window (from 0), waited for if it is not open yet.
async function openedWindow(page, index, timeout = 30000) {
  if (page.opened.length <= index) await page.context().waitForEvent("page", { timeout, predicate: () => page.opened.length > index });
  return page.opened[index];
}

const calls = (page, command) => page.evaluate((c) => window.host.calls.filter((x) => x.command === c).map((x) => x.args), command);
const imFrom = (from, text) => ({ im: { id: Math.floor(Math.random() * 1e9), from, fromNumber: 5, text, at: Date.now() } });

test("an incoming IM gets a window behind, its pane moves in, and closing the window closes it", async () => {
  const page = await setUp();
  try {
    const popup = page.context().waitForEvent("page");
    server.push("Alice", imFrom("Bob", "hello there"));
    const win = await popup;
    assert.deepEqual((await calls(page, "window.open")).map((c) => c.label).filter((l) => !l.startsWith("spare-")), ["im-bob"]);
    await win.locator("section.pane .line", { hasText: "hello there" }).waitFor();
    assert.equal(await page.locator("#panes section.pane:not(#welcome-pane)").count(), 0, "the pane left the main page");
    assert.match(win.url(), /label=im-bob&focus=0$/);
    // A line said while the window shows lands in it, and its message box works there.
    await win.locator(".messagebox").click();
    await win.keyboard.type("make bold");
    assert.equal(await win.locator(".messagebox").textContent(), "make bold");
    for (let i = 0; i < 4; i++) await win.keyboard.press("Shift+ArrowLeft");
    await win.keyboard.press("Control+b");
    // The marks go around the words selected in this window, not at the end of the text.
    assert.equal(await win.locator(".messagebox").textContent(), "make *bold*");
    await screenshot(win, "desktop-windows-im");

    // A ready message from a window this page didn't open changes nothing.
    await page.evaluate(() => window.postMessage({ kindrellWindowReady: true }, "/"));
    // The user closes the window: the conversation closes.
    await page.evaluate(() => window.host.emit("conversation-window-closed", "im-bob"));
    await until(page, async () => !(await import("/app/app")).state.conversations.has("im:bob"));
  } finally {
    await page.context().close();
  }
});

test("at the program's narrow width, an IM opened in its own window leaves the main window showing the list", async () => {
  const page = await setUp({ width: 360, height: 620 });
  try {
    const popup = page.context().waitForEvent("page");
    await page.locator("#buddylist .buddy", { hasText: "Bob" }).dblclick();
    const win = await popup;
    await win.locator("section.pane .messagebox").waitFor();
    assert.equal(await page.evaluate(() => document.querySelector("#buddylist .buddy").checkVisibility()), true);
  } finally {
    await page.context().close();
  }
});

test("a dialog opens in a window of its own and its answer reaches the main page", async () => {
  const page = await setUp();
  try {
    const popup = page.context().waitForEvent("page");
    await page.locator('#buddylist button[aria-label="New Group Chat"]').click();
    const win = await popup;
    const dialog = win.locator(".modal.panel", { hasText: "Talk with up to 19 people at once." });
    await dialog.waitFor();
    assert.equal(await win.title(), "New Group Chat");
    await dialog.locator("label.pick", { hasText: "Bob" }).locator("input").check();
    const chatWindow = page.context().waitForEvent("page");
    await dialog.getByRole("button", { name: "Start" }).click();
    // The chat made there is the main page's, and opens in its own window.
    await until(page, async () => (await import("/app/app")).state.groupChats.size === 1);
    const chat = await chatWindow;
    await chat.locator("section.pane.groupchat").waitFor();
    const closes = await calls(page, "conversation_window");
    assert.ok(closes.some((c) => c.label === "panel-groupchat" && c.action === "close"));
  } finally {
    await page.context().close();
  }
});

test("when the host refuses a window, every conversation goes back to tabs and nothing is lost", async () => {
  const page = await setUp();
  try {
    const popup = page.context().waitForEvent("page");
    server.push("Alice", imFrom("Bob", "first"));
    const win = await popup;
    await win.locator("section.pane .line", { hasText: "first" }).waitFor();
    // A name whose label goes over 200 bytes: the host refuses its window.
    const long = "中".repeat(40);
    server.push("Alice", imFrom(long, "too long for a window"));
    await until(page, () => !document.documentElement.classList.contains("windowed"));
    assert.equal(await page.locator("#panes section.pane:not(#welcome-pane)").count(), 2);
    await page.locator("#panes section.pane:not(.hidden) .line", { hasText: "too long for a window" }).waitFor();
    assert.ok((await calls(page, "window_buddy_list")).length > 0);
    assert.ok((await calls(page, "conversation_window")).some((c) => c.label === "im-bob" && c.action === "close"));
    // Bob's conversation is a tab again, with what was said.
    await page.locator("#tabs .tab", { hasText: "Bob" }).click();
    await page.locator("#panes section.pane:not(.hidden) .line", { hasText: "first" }).waitFor();
    // Later dialogs stay in the main page.
    await page.locator('#buddylist button[aria-label="New Group Chat"]').click();
    await page.locator("#modal-layer .modal", { hasText: "Talk with up to 19 people at once." }).waitFor();
    await screenshot(page, "desktop-windows-back-to-tabs");
  } finally {
    await page.context().close();
  }
});

test("giving up windows brings an open dialog back to the main page", async () => {
  const page = await setUp();
  try {
    const popup = page.context().waitForEvent("page");
    await page.locator('#buddylist button[aria-label="New Group Chat"]').click();
    const win = await popup;
    const inWindow = win.locator(".modal.panel", { hasText: "Talk with up to 19 people at once." });
    await inWindow.waitFor();
    await inWindow.locator("label.pick", { hasText: "Bob" }).locator("input").check();
    // A name whose label goes over 200 bytes: the host refuses its window, and windows are given up.
    server.push("Alice", imFrom("中".repeat(40), "too long for a window"));
    await until(page, () => !document.documentElement.classList.contains("windowed"));
    const dialog = page.locator("#modal-layer .modal", { hasText: "Talk with up to 19 people at once." });
    await dialog.waitFor();
    await until(page, () => window.kindrellOpened.every((w) => w.closed));
    // The same dialog, with what was chosen in it, and it still works.
    assert.equal(await dialog.locator("label.pick", { hasText: "Bob" }).locator("input").isChecked(), true);
    const since = server.received.length;
    await dialog.getByRole("button", { name: "Start" }).click();
    const made = await server.waitFor((f) => f.name === "createGroupChat", { since, timeout: 30000 });
    assert.deepEqual(made.body.members, ["Bob"]);
  } finally {
    await page.context().close();
  }
});

test("a conversation takes the spare window made before it was needed, and a new spare follows", async () => {
  const page = await setUp({ width: 900, height: 640 }, { spares: true });
  try {
    const spare = await openedWindow(page, 0);
    assert.match(spare.url(), /label=spare-1&spare=1$/);
    // Ready once it has its styles.
    await until(spare, () => document.adoptedStyleSheets.length > 0);
    await page.locator("#buddylist .buddy", { hasText: "Bob" }).dblclick();
    await spare.locator("section.pane .messagebox").waitFor();
    assert.deepEqual(await calls(page, "conversation_window_take"), [{ spare: "spare-1", label: "im-bob", focus: true }]);
    assert.equal(await page.locator("#panes section.pane:not(#welcome-pane)").count(), 0, "the pane left the main page");
    await spare.keyboard.type("typed at once");
    assert.equal(await spare.locator(".messagebox").textContent(), "typed at once");
    // Closed by its new label, like any conversation's window.
    await page.evaluate(() => window.host.emit("conversation-window-closed", "im-bob"));
    await until(page, async () => !(await import("/app/app")).state.conversations.has("im:bob"));

    // The next spare comes once the keyboard and pointer have been left alone for a while.
    const next = await openedWindow(page, 1);
    assert.match(next.url(), /label=spare-2&spare=1$/);
    await until(next, () => document.adoptedStyleSheets.length > 0);
    // A host that refuses the taking: back to tabs, with what was said.
    await page.evaluate(() => (window.host.refuse = "conversation_window_take"));
    server.push("Alice", imFrom("Bob", "said while refused"));
    await until(page, () => !document.documentElement.classList.contains("windowed"));
    await page.locator("#panes section.pane:not(.hidden) .line", { hasText: "said while refused" }).waitFor();
    await until(page, () => window.kindrellOpened.every((w) => w.closed));
  } finally {
    await page.context().close();
  }
});

test("the history an IM window opens with does not put off the next spare window", async () => {
  const talk = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "imHistory"] });
  talk.addAccount("Alice", "password", { buddies: ["Bob"] });
  talk.addAccount("Bob", "password", { buddies: ["Alice"] });
  const bob = await connect(talk.port);
  const earlier = await connect(talk.port);
  let page;
  try {
    await bob.request({ signOn: { name: "Bob", password: "password" } });
    await earlier.request({ signOn: { name: "Alice", password: "password" } });
    await earlier.request({ im: { to: "Bob", text: "said last week" } });
    earlier.close();
    page = await setUp({ width: 900, height: 640 }, { spares: true, at: talk });
    const spare = await openedWindow(page, 0);
    await until(spare, () => document.adoptedStyleSheets.length > 0);
    await page.locator("#buddylist .buddy", { hasText: "Bob" }).dblclick();
    await spare.locator("section.pane .line", { hasText: "said last week" }).waitFor();
    // The next spare follows the usual quiet spell after the opening, not the longer one after
    // lines that come in: the next IM opened a few seconds later finds it made.
    const next = await openedWindow(page, 1, 5000);
    assert.match(next.url(), /label=spare-2&spare=1$/);
  } finally {
    await page?.context().close();
    bob.close();
    await talk.close();
  }
});
