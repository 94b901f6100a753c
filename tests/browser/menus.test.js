// Menus, dialogs, the link warning, the toolbar and drawn messages, in Chromium against the
// client's own modules on a small page with the elements they use.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { serveWeb, launchBrowser, newPage, webRoot } from "./harness.js";

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>menus</title>
<link rel="stylesheet" href="/app/app.css"><link rel="stylesheet" href="/fixture.css"></head>
<body>
<div id="app"><div id="toolbar" class="toolbar"></div>
<button id="dots" type="button">⋯</button>
<div id="log"></div>
<iframe id="other" src="/frame.html"></iframe></div>
<div id="menu" class="menu hidden" role="menu"></div>
<div id="modal-layer" class="hidden"></div>
<script type="module" src="/fixture.js"></script>
</body></html>`;

const FRAME = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="/app/app.css"><link rel="stylesheet" href="/fixture.css"></head>
<body><button id="inner" type="button">inner</button>
<div id="menu" class="menu hidden" role="menu"></div><div id="modal-layer" class="hidden"></div></body></html>`;

// The page's own style sheet places the menu and the dialog layer; this only places the test's
// own elements.
const CSS = `
#dots { position: absolute; left: 100px; top: 200px; }
iframe { position: absolute; left: 0; top: 400px; width: 300px; height: 150px; }
`;

const FIXTURE = `
import * as menus from "/app/app-menus";
import * as format from "/app/format";
import { applyEmoticons } from "/app/fun";
import { hooks, connection } from "/app/app-state";
window.opened = [];
window.open = (...args) => { window.opened.push(args); return null; };
window.sent = [];
connection.send = (message) => { window.sent.push(message); return true; };
connection.signOff = () => window.sent.push("signOff");
window.t = { menus, format, hooks, connection, applyEmoticons };
document.body.dataset.ready = "yes";
`;

// Stand-ins for core modules that are not in this tree yet (missing, or an empty placeholder);
// the real ones are served as soon as they are there.
function placeholder(served) {
  try {
    const code = readFileSync(path.join(webRoot, `${served}.js`), "utf8").replace(/\/\/.*$/gm, "").trim();
    return code === "" || code === "export {};";
  } catch {
    return true;
  }
}

const STAND_INS = {
  "/app/app": "export {};",
  "/app/connection": "export const serverOrigin = () => location.origin;",
  "/app/app-state": `
    export const connection = { encrypted: false, send() { return true; }, signOff() {} };
    export const hooks = { toolbar: [], toolbarRendered: [], openPanel: null, closePanel: null, inConversationWindow: null, addBuddy: null };
    export const state = {};`,
  "/app/dom": `
    export function append(el, children) {
      for (const c of [children].flat(Infinity)) if (c != null && c !== false) el.append(c instanceof Node ? c : String(c));
      return el;
    }
    export function clear(el) { el.replaceChildren(); return el; }
    export const $ = (selector, root = document) => root.querySelector(selector);
    export function h(spec, props = {}, ...children) {
      const [tag, ...rest] = spec.split(/(?=[.#])/);
      const el = document.createElement(/^[a-z0-9]+$/i.test(tag) ? tag : "div");
      for (const piece of /^[a-z0-9]+$/i.test(tag) ? rest : [tag, ...rest]) {
        if (piece.startsWith(".")) el.classList.add(piece.slice(1));
        else if (piece.startsWith("#")) el.id = piece.slice(1);
      }
      for (const [key, value] of Object.entries(props || {})) {
        if (value === undefined || value === null || value === false) continue;
        if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
        else if (key in el && typeof value !== "string") el[key] = value;
        else el.setAttribute(key, value === true ? "" : String(value));
      }
      return append(el, children);
    }`,
};

let server;
let browser;

before(async () => {
  const files = { "/fixture.html": ["text/html", PAGE], "/frame.html": ["text/html", FRAME], "/fixture.css": ["text/css", CSS], "/fixture.js": ["text/javascript", FIXTURE], "/favicon.ico": ["image/x-icon", ""] };
  server = await serveWeb({
    extra(req, res) {
      const served = new URL(req.url, "http://x").pathname;
      let file = files[served];
      if (!file && STAND_INS[served] && placeholder(served)) file = ["text/javascript", STAND_INS[served]];
      if (!file) return false;
      res.writeHead(200, { "content-type": `${file[0]}; charset=utf-8`, "cache-control": "no-store" }).end(file[1]);
      return true;
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(options = {}) {
  const page = await newPage(browser, { viewport: { width: 800, height: 600 }, ...options });
  // Generous: on a loaded machine the fixture's load alone can take seconds.
  page.setDefaultTimeout(30000);
  await page.goto(`${server.url}/fixture.html`);
  await page.waitForSelector("body[data-ready=yes]", { state: "attached" });
  await page.waitForFunction(() => document.getElementById("other").contentDocument?.getElementById("modal-layer"));
  return page;
}

const menuShown = (page) => page.evaluate(() => !document.getElementById("menu").classList.contains("hidden"));
const layerShown = (page) => page.evaluate(() => !document.getElementById("modal-layer").classList.contains("hidden"));

test("menus open where they fit and close on outside clicks and Escape", async () => {
  const page = await open();
  await page.evaluate(() => {
    const items = (log) => [
      { heading: "pat" },
      { label: "Off", action: () => log.push("off"), disabled: true },
      { label: "First", action: () => log.push("first") },
      "-",
      { label: "Second", action: () => log.push("second") },
    ];
    window.log = [];
    document.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      t.menus.showMenu(e, items(window.log));
    });
    document.getElementById("dots").addEventListener("click", (e) => t.menus.showMenu(e, items(window.log)));
  });

  // Near the bottom-right corner the menu opens up and to the left, 8 px inside both edges.
  await page.mouse.click(795, 595, { button: "right" });
  const box = await page.evaluate(() => {
    const r = document.getElementById("menu").getBoundingClientRect();
    return { right: r.right, bottom: r.bottom, focused: document.activeElement.textContent };
  });
  assert.equal(Math.round(box.right), 800 - 8);
  assert.equal(Math.round(box.bottom), 600 - 8);
  assert.equal(box.focused, "First", "the first command that is not disabled has the focus");
  assert.deepEqual(
    await page.evaluate(() => [...document.getElementById("menu").children].map((e) => `${e.tagName}:${e.className}:${e.getAttribute("role") ?? ""}`)),
    ["DIV:label:", "BUTTON::menuitem", "BUTTON::menuitem", "HR::", "BUTTON::menuitem"],
  );

  // A click on a disabled command does nothing and leaves the menu open.
  await page.click("#menu button[disabled]", { force: true });
  assert.equal(await menuShown(page), true);
  // A command hides the menu, then runs.
  await page.click("#menu >> text=Second");
  assert.equal(await menuShown(page), false);
  assert.deepEqual(await page.evaluate(() => window.log), ["second"]);

  // Opened by the ⋯ button's click it stays open, and the button keeps no tooltip meanwhile (it
  // would come up over the menu under the resting pointer); the next click outside closes it and
  // gives the tooltip back. So do a command and Escape.
  await page.evaluate(() => document.getElementById("dots").setAttribute("title", "More"));
  const title = () => page.evaluate(() => document.getElementById("dots").getAttribute("title"));
  for (const close of [() => page.mouse.click(600, 50), () => page.keyboard.press("Escape"), () => page.click("#menu >> text=First")]) {
    await page.click("#dots");
    assert.equal(await menuShown(page), true);
    assert.equal(await title(), null);
    await close();
    assert.equal(await menuShown(page), false);
    assert.equal(await title(), "More");
  }
  await page.evaluate(() => (window.log.length = 1));

  // From the keyboard: under the focused button's bottom-left corner.
  const placed = await page.evaluate(() => {
    const dots = document.getElementById("dots");
    dots.focus();
    dots.addEventListener("keydown", (e) => t.menus.showMenu(e, [{ label: "Only", action() {} }]), { once: true });
    dots.dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true }));
    const r = dots.getBoundingClientRect();
    const m = document.getElementById("menu").getBoundingClientRect();
    return [m.left - r.left, m.top - r.bottom];
  });
  assert.deepEqual(placed, [0, 0]);
  await page.keyboard.press("Escape");
  assert.equal(await menuShown(page), false);

  // In a window narrower than the menu it sits 4 px from the left.
  await page.setViewportSize({ width: 120, height: 600 });
  await page.mouse.click(100, 20, { button: "right" });
  assert.equal(await page.evaluate(() => document.getElementById("menu").getBoundingClientRect().left), 4);
  assert.deepEqual(page.problems, []);
});

test("menus by keyboard: arrows move between enabled entries, Escape gives the focus back to where the menu came from", async () => {
  const page = await open();
  await page.evaluate(() => {
    window.log = [];
    const items = () => [
      { heading: "pat" },
      { label: "First", action: () => window.log.push("first") },
      { label: "Off", action() {}, disabled: true },
      "-",
      { label: "Second", action: () => window.log.push("second") },
      { label: "Third", action: () => window.log.push("third") },
    ];
    document.getElementById("dots").addEventListener("click", (e) => t.menus.showMenu(e, items()));
    // A row that opens its menu on a right-click, as a buddy's row does, from a list around it.
    const list = document.getElementById("log");
    list.append(Object.assign(document.createElement("div"), { tabIndex: 0, className: "row", textContent: "a row" }));
    list.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      t.menus.showMenu(e, items());
    });
  });
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  await page.focus("#dots");
  await page.keyboard.press("Enter");
  assert.equal(await menuShown(page), true);
  // Under the button, from the keyboard, also where the engine gives a keyed click the button's
  // middle as its place (WebKit does).
  const under = () =>
    page.evaluate(() => {
      const button = document.getElementById("dots").getBoundingClientRect();
      const menu = document.getElementById("menu").getBoundingClientRect();
      return [Math.round(menu.left - button.left), Math.round(menu.top - button.bottom)];
    });
  assert.deepEqual(await under(), [0, 0]);
  await page.keyboard.press("Escape");
  await page.evaluate(() => {
    const r = document.getElementById("dots").getBoundingClientRect();
    document.getElementById("dots").dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 0, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
  });
  assert.equal(await menuShown(page), true);
  assert.deepEqual(await under(), [0, 0]);
  const steps = [
    [null, "First"],
    ["ArrowDown", "Second"],
    ["ArrowDown", "Third"],
    ["ArrowDown", "First"],
    ["ArrowUp", "Third"],
    ["Home", "First"],
    ["End", "Third"],
    ["ArrowUp", "Second"],
  ];
  for (const [key, entry] of steps) {
    if (key) await page.keyboard.press(key);
    assert.equal(await focused(), entry, `after ${key}`);
  }
  await page.keyboard.press("Escape");
  assert.equal(await menuShown(page), false);
  assert.equal(await focused(), "dots");
  // So Space opens it again, and Return runs the entry reached.
  await page.keyboard.press(" ");
  assert.equal(await menuShown(page), true);
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  assert.equal(await menuShown(page), false);
  assert.deepEqual(await page.evaluate(() => window.log), ["third"]);

  // Opened on a row by the pointer: Escape gives the row the focus.
  await page.click("#log .row", { button: "right" });
  assert.equal(await menuShown(page), true);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "Second");
  await page.keyboard.press("Escape");
  assert.equal(await focused(), "a row");
  assert.deepEqual(page.problems, []);
});

test("focus reached by keys is drawn, on menu entries, rows and what a dialog gives the focus back to", async () => {
  const page = await open();
  await page.evaluate(() => {
    const list = document.getElementById("log");
    for (const name of ["pat", "sam"]) list.append(Object.assign(document.createElement("div"), { tabIndex: 0, className: "row", textContent: name }));
    list.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      t.menus.showMenu(e, [
        { label: "Get Info", action() {} },
        { label: "Warn…", action: () => t.menus.openModal("Warn", "sure?", [{ label: "Cancel", action: () => t.menus.closeModal() }]) },
      ]);
    });
    // Down walks the rows, as in the buddy list: focus moved by script.
    list.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowDown") return;
      e.preventDefault();
      e.target.nextElementSibling?.focus();
    });
  });
  // What the focused element shows: an outline, or a menu entry's highlight.
  const drawn = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
      const highlight = el.closest(".menu") && style.backgroundColor !== "rgba(0, 0, 0, 0)";
      return [el.textContent, Boolean(outline || highlight)];
    });

  // Pressed with the pointer, the row is not marked; Down from there marks the next one.
  await page.click("#log .row");
  assert.deepEqual(await drawn(), ["pat", false]);
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await drawn(), ["sam", true]);

  // A menu opened by the pointer: its entries are marked as the keys move through them.
  await page.click("#log .row", { button: "right" });
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await drawn(), ["Warn…", true]);
  await page.keyboard.press("ArrowUp");
  assert.deepEqual(await drawn(), ["Get Info", true]);

  // A dialog from a menu entry gives the focus back to the row the menu came from, drawn, however
  // it closes.
  for (const close of ["Escape", "Enter"]) {
    await page.click("#log .row", { button: "right" });
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    assert.equal(await layerShown(page), true);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
    await page.keyboard.press(close);
    assert.equal(await layerShown(page), false, close);
    assert.deepEqual(await drawn(), ["pat", true], close);
  }

  // A dialog opened from a focused button gives it back; one whose answer moved the focus on
  // leaves it there.
  await page.focus("#dots");
  await page.evaluate(() => t.menus.openModal("Note", "x", [{ label: "OK", action: () => t.menus.closeModal() }]));
  await page.keyboard.press("Escape");
  assert.deepEqual(await drawn(), ["⋯", true]);
  await page.evaluate(() =>
    t.menus.openModal("Note", "x", [
      {
        label: "OK",
        action: () => {
          document.querySelectorAll("#log .row")[1].focus();
          t.menus.closeModal();
        },
      },
    ]),
  );
  await page.keyboard.press("Enter");
  assert.deepEqual(await drawn(), ["sam", true]);
  // The next press of the pointer ends the marks.
  await page.mouse.click(5, 5);
  await page.focus("#dots");
  assert.deepEqual(await drawn(), ["⋯", false]);
  assert.deepEqual(page.problems, []);
});

test("dialogs replace each other and close on Escape, a click beside them and their buttons", async () => {
  const page = await open();
  const result = await page.evaluate(() => {
    const { openModal } = t.menus;
    const first = openModal("First", "one", [{ label: "Close", action: () => {} }]);
    const input = document.createElement("input");
    const second = openModal("Second", ["text", input], [{ label: "Done", primary: true, action: (e) => t.menus.closeModal(e) }]);
    const layer = document.getElementById("modal-layer");
    return {
      firstGone: !first.isConnected,
      count: layer.children.length,
      focused: document.activeElement === input,
      shape: [second.getAttribute("role"), second.getAttribute("aria-modal"), second.getAttribute("aria-label")],
      parts: [...second.children].map((e) => `${e.tagName}.${e.className}`),
      button: second.querySelector(".buttons button").className,
    };
  });
  assert.deepEqual(result, {
    firstGone: true,
    count: 1,
    focused: true,
    shape: ["dialog", "true", "Second"],
    parts: ["HEADER.strip", "DIV.body", "DIV.buttons"],
    button: "button primary",
  });

  // Escape with a menu and a dialog open closes both, and nothing is left.
  await page.evaluate(() => t.menus.showMenu(new MouseEvent("contextmenu", { clientX: 10, clientY: 10 }), [{ label: "x", action() {} }]));
  await page.keyboard.press("Escape");
  assert.equal(await menuShown(page), false);
  assert.equal(await layerShown(page), false);
  assert.equal(await page.evaluate(() => document.getElementById("modal-layer").children.length), 0);

  // A button passing its click event closes the dialog of the window in use.
  await page.evaluate(() => t.menus.openModal("Again", "x", [{ label: "Done", action: (e) => t.menus.closeModal(e) }]));
  await page.click("text=Done");
  assert.equal(await layerShown(page), false);

  // A click on the layer beside the dialog closes it; a click inside does not.
  await page.evaluate(() => t.menus.openModal("Beside", "x", []));
  await page.click(".modal .body");
  assert.equal(await layerShown(page), true);
  await page.mouse.click(5, 5);
  assert.equal(await layerShown(page), false);

  // With no dialog shown, closing asks the desktop app to close a dialog's own window.
  const asked = await page.evaluate(() => {
    const calls = [];
    t.hooks.closePanel = (doc) => calls.push(doc === document);
    t.menus.closeModal();
    t.hooks.closePanel = null;
    t.menus.closeModal();
    return calls;
  });
  assert.deepEqual(asked, [true]);
  assert.deepEqual(page.problems, []);
});

test("dialogs follow the window in use, and can move into a window of their own", async () => {
  const page = await open();
  const result = await page.evaluate(() => {
    const { menus } = t;
    const frame = document.getElementById("other").contentDocument;
    menus.watchDocument(frame);
    // A menu opened from an event in the other window goes to that window.
    const inner = frame.getElementById("inner");
    inner.addEventListener("click", (e) => menus.showMenu(e, [{ label: "Inner", action() {} }]));
    inner.click();
    const menuThere = !frame.getElementById("menu").classList.contains("hidden");
    const there = menus.openModal("There", "x", []);
    const inFrame = frame.getElementById("modal-layer").contains(there);
    menus.useDocument(document);
    const here = menus.openModal("Here", "y", []);
    menus.closeModal(there);
    const result = {
      menuThere,
      inFrame,
      thereClosed: frame.getElementById("modal-layer").classList.contains("hidden"),
      hereOpen: here.isConnected,
    };
    menus.closeModal();

    const taken = [];
    t.hooks.openPanel = (key, title, dialog, doc) => taken.push([key, title, doc === document]) > 0;
    const panel = menus.openModal("Settings", "z", [], { window: "panel:settings" });
    result.panel = { taken, inLayer: document.getElementById("modal-layer").contains(panel) };
    t.hooks.openPanel = null;

    t.hooks.inConversationWindow = (doc) => doc === frame;
    menus.useDocument(frame);
    result.ownThere = menus.ownWindow("panel:profile") ?? "nothing";
    menus.useDocument(document);
    result.ownHere = menus.ownWindow("panel:profile");
    t.hooks.inConversationWindow = null;
    return result;
  });
  assert.deepEqual(result, {
    menuThere: true,
    inFrame: true,
    thereClosed: true,
    hereOpen: true,
    panel: { taken: [["panel:settings", "Settings", true]], inLayer: false },
    ownThere: "nothing",
    ownHere: "panel:profile",
  });
  assert.deepEqual(page.problems, []);
});

test("ask answers the typed text, null on Cancel, and nothing when dismissed", async () => {
  const page = await open();
  await page.evaluate(() => {
    window.answers = [];
    t.menus.ask("Rename", "New name", "old name", "type here").then((a) => answers.push(a));
  });
  assert.deepEqual(
    await page.evaluate(() => {
      const input = document.querySelector("#modal-layer input");
      return [document.activeElement === input, input.selectionStart, input.selectionEnd, input.placeholder];
    }),
    [true, 0, 8, "type here"],
  );
  await page.keyboard.type("  new ");
  await page.keyboard.press("Enter");
  await page.evaluate(() => {
    t.menus.ask("Q", "L", "x").then((a) => answers.push(a));
  });
  await page.click("text=Cancel");
  await page.evaluate(() => {
    t.menus.ask("Q", "L", "x").then((a) => answers.push(a));
  });
  await page.fill("#modal-layer input", "");
  await page.click("text=OK");
  await page.evaluate(() => {
    t.menus.ask("Q", "L", "x").then((a) => answers.push(a));
  });
  await page.keyboard.press("Escape");
  // Dismissed once its dialog is gone: an answer would have come with that.
  await page.waitForFunction(() => document.getElementById("modal-layer").classList.contains("hidden"));
  assert.deepEqual(await page.evaluate(() => answers), ["  new ", null, ""]);
  assert.equal(await layerShown(page), false);
  assert.deepEqual(page.problems, []);
});

test("the toolbar: Add Buddy, the modules' entries, the lock and Sign Off", async () => {
  const page = await open();
  const drawn = await page.evaluate(() => {
    const { hooks, menus } = t;
    window.rendered = 0;
    hooks.toolbar = [
      { icon: "💬", label: "Chat Rooms", action: () => sent.push("rooms") },
      { icon: "✉️", label: "Invite a Friend", action() {}, when: () => false },
      () => [{ icon: "🎲", label: "Dice", action() {} }, { icon: "🃏", label: "Cards", action() {}, when: () => true }],
    ];
    hooks.toolbarRendered = [() => window.rendered++];
    menus.renderAll();
    return [...document.getElementById("toolbar").children].map((e) => [e.tagName, e.textContent, e.title, e.getAttribute("aria-label") ?? "", e.className]);
  });
  const secure = await page.evaluate(() => t.connection.encrypted);
  assert.deepEqual(drawn, [
    ["BUTTON", "➕", "Add Buddy", "Add Buddy", ""],
    ["BUTTON", "💬", "Chat Rooms", "Chat Rooms", ""],
    ["BUTTON", "🎲", "Dice", "Dice", ""],
    ["BUTTON", "🃏", "Cards", "Cards", ""],
    ["SPAN", "", "", "", "spacer"],
    ["SPAN", secure ? "🔒" : "🔓", secure ? "Encrypted connection" : "Unencrypted connection", "", ""],
    ["BUTTON", "⏻", "Sign Off", "Sign Off", ""],
  ]);
  assert.equal(await page.evaluate(() => window.rendered), 1);

  // Without the Add Buddy dialog of a feature module, the toolbar asks for a name itself.
  await page.click("#toolbar button[title='Add Buddy']");
  assert.equal(await page.textContent("#modal-layer .title"), "Add a Buddy");
  await page.fill("#modal-layer input", "   ");
  await page.click("text=OK");
  await page.click("#toolbar button[title='Add Buddy']");
  await page.fill("#modal-layer input", "  Pat Smith ");
  await page.keyboard.press("Enter");
  await page.click("#toolbar button[title='Chat Rooms']");
  await page.click("#toolbar button[title='Sign Off']");
  assert.deepEqual(await page.evaluate(() => sent), [{ addBuddy: { name: "Pat Smith" } }, "rooms", "signOff"]);

  await page.evaluate(() => {
    t.hooks.addBuddy = () => sent.push("dialog");
  });
  await page.click("#toolbar button[title='Add Buddy']");
  assert.equal((await page.evaluate(() => sent)).at(-1), "dialog");
  assert.deepEqual(page.problems, []);
});

test("a link opens only after the warning, unless it is https to the server in use", async () => {
  const page = await open({ permissions: ["clipboard-read", "clipboard-write"] });
  const origin = new URL(server.url);
  await page.evaluate(() => {
    const line = t.format.renderText("see http://elsewhere.example/a_b_c and more", null, { linked: true });
    line.id = "line";
    document.getElementById("log").append(line);
  });
  assert.equal(await page.getAttribute("#line a.msg-link", "href"), "http://elsewhere.example/a_b_c");
  await page.click("#line a.msg-link");
  assert.deepEqual(await page.evaluate(() => opened), [], "nothing opens before the warning");
  assert.equal(await page.textContent("#modal-layer .title"), "Open elsewhere.example?");
  assert.equal(await page.textContent("#modal-layer .link-address"), "http://elsewhere.example/a_b_c");
  assert.match(await page.textContent("#modal-layer p"), /isn't a secure \(https\) page/);
  assert.deepEqual(await page.$$eval("#modal-layer .buttons button", (b) => b.map((x) => x.textContent)), ["Cancel", "Copy Link", "Open"]);
  // Cancel has the focus, so Return cancels.
  await page.keyboard.press("Enter");
  assert.equal(await layerShown(page), false);
  assert.deepEqual(await page.evaluate(() => opened), []);

  await page.click("#line a.msg-link");
  await page.click("text=Copy Link");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "http://elsewhere.example/a_b_c");
  assert.deepEqual(await page.evaluate(() => opened), []);

  await page.click("#line a.msg-link");
  await page.click("#modal-layer .buttons >> text=Open");
  assert.equal(await layerShown(page), false);
  assert.deepEqual(await page.evaluate(() => opened), [["http://elsewhere.example/a_b_c", "_blank", "noopener"]]);

  // A middle click goes through the warning too.
  await page.click("#line a.msg-link", { button: "middle" });
  assert.equal(await layerShown(page), true);
  await page.keyboard.press("Escape");

  const own = `https://${origin.host}/rules`;
  const others = await page.evaluate((own) => {
    opened.length = 0;
    const results = [];
    for (const href of [own, "javascript:alert(1)", "data:text/html,x", "file:///etc/passwd", "not a link"]) {
      t.menus.openLink(href);
      results.push([href, !document.getElementById("modal-layer").classList.contains("hidden")]);
      t.menus.closeModal();
    }
    return { results, opened };
  }, own);
  assert.deepEqual(others.results.map((r) => r[1]), [false, false, false, false, false]);
  assert.deepEqual(others.opened, [[own, "_blank", "noopener"]]);
  assert.deepEqual(page.problems, []);
});

test("a styled message with a hostile name and text renders as text", async () => {
  const page = await open();
  const hostile = "<img src=x onerror=\"window.pwned=1\"> *<b>bold</b>* :) http://a.example/<script>x</script> ~gone~";
  const style = {
    font: "</span><script>window.pwned=2</script>",
    color: "red;background:url(javascript:alert(1))",
    size: "huge",
    spans: [
      { from: 0, to: 5, color: "#FF0000\" onmouseover=\"x", back: "#ffff00" },
      { from: 6, to: 40, color: "rainbow", size: "</style>" },
      { from: -5, to: 1e9, back: "url(x)" },
      "<b>",
    ],
  };
  const seen = await page.evaluate(
    ({ hostile, style }) => {
      const line = document.createElement("div");
      const who = document.createElement("span");
      who.className = "who";
      who.textContent = "<img src=y onerror=window.pwned=3>";
      line.append(who, t.format.renderText(hostile, style, { linked: true, decorate: t.applyEmoticons, background: "#ffffff", foreground: "#1d1b22" }));
      document.getElementById("log").append(line);
      const styled = line.querySelector(".styled");
      const attributes = [...styled.querySelectorAll("*")].flatMap((e) => [...e.attributes].map((a) => a.name));
      const title = "Report <img src=z onerror=window.pwned=4>";
      const dialog = t.menus.openModal(title, [title], []);
      return {
        elements: [...new Set([...line.querySelectorAll("*")].map((e) => e.tagName))].sort(),
        text: styled.textContent,
        name: who.textContent,
        attributes: [...new Set(attributes)].sort(),
        bold: [...styled.querySelectorAll("strong")].map((e) => e.textContent).join(""),
        strike: [...styled.querySelectorAll("span")].find((e) => e.style.textDecoration === "line-through")?.textContent,
        link: styled.querySelector("a.msg-link")?.getAttribute("href"),
        size: styled.querySelector("[style*=font-size]")?.style.fontSize,
        font: styled.style.fontFamily,
        dialog: [dialog.querySelector(".title").textContent, dialog.getAttribute("aria-label"), dialog.querySelectorAll("img").length],
        pwned: window.pwned ?? null,
      };
    },
    { hostile, style },
  );
  // A broken picture made now has its error by the time the hostile ones (none, if all is well)
  // would have had theirs: wait for that, not for a time.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const probe = document.createElement("img");
        probe.onerror = resolve;
        probe.src = "/fixture.css?probe"; // fetched, then no picture: an error, and no 404 in the console
        document.getElementById("log").append(probe);
      }),
  );
  assert.equal(seen.pwned, null);
  assert.equal(await page.evaluate(() => window.pwned ?? null), null);
  assert.deepEqual(seen.elements, ["A", "SPAN", "STRONG"]);
  assert.equal(seen.name, "<img src=y onerror=window.pwned=3>");
  assert.equal(seen.text, "<img src=x onerror=\"window.pwned=1\"> <b>bold</b> 🙂 http://a.example/<script>x</script> gone");
  assert.deepEqual(seen.attributes, ["class", "href", "rel", "style", "target"]);
  assert.equal(seen.bold, "<b>bold</b>");
  assert.equal(seen.strike, "gone");
  assert.equal(seen.link, "http://a.example/%3Cscript%3Ex%3C/script%3E");
  assert.equal(seen.size, "1.8em");
  assert.equal(seen.font, "");
  assert.deepEqual(seen.dialog, ["Report <img src=z onerror=window.pwned=4>", "Report <img src=z onerror=window.pwned=4>", 0]);
  assert.deepEqual(page.problems, []);
});

test("drawn messages: emphasis, emoticons outside links, rainbow and readable colours", async () => {
  const page = await open();
  const seen = await page.evaluate(() => {
    const { renderText } = t.format;
    const opts = { background: "#ffffff", foreground: "#1d1b22" };
    const a = renderText("__u__ ~s~ _i_ *b* :) www.x.org/:)b", { font: "mono" }, { ...opts, decorate: t.applyEmoticons, linked: true });
    const rb = renderText("ab c", { color: "rainbow" }, opts);
    const pale = renderText("pale", { color: "#ffff66", spans: [{ from: 0, to: 2, back: "#000080" }] }, opts);
    const off = renderText("*x*", { color: "#ff0000" }, { ...opts, showStyle: false });
    return {
      a: [...a.children].map((e) => [e.tagName, e.textContent, e.style.textDecoration, e.style.fontStyle]),
      font: a.style.fontFamily,
      link: a.querySelector("a").textContent,
      rainbow: [...rb.querySelectorAll(":scope > span > span")].map((e) => [e.textContent, e.style.color]),
      pale: [...pale.children].map((e) => [e.textContent, e.style.color, e.style.backgroundColor, e.className]),
      off: [off.textContent, off.firstChild.tagName, off.firstChild.style.color],
    };
  });
  assert.deepEqual(seen.a, [
    ["SPAN", "u", "underline", ""],
    ["SPAN", " ", "", ""],
    ["SPAN", "s", "line-through", ""],
    ["SPAN", " ", "", ""],
    ["SPAN", "i", "", "italic"],
    ["SPAN", " ", "", ""],
    ["STRONG", "b", "", ""],
    ["SPAN", " 🙂 www.x.org/:)b", "", ""],
  ]);
  assert.equal(seen.font, '"Courier New", ui-monospace, Menlo, Consolas, monospace');
  assert.equal(seen.link, "www.x.org/:)b");
  // White space takes no hue: "c" is the third colour.
  assert.deepEqual(seen.rainbow, [
    ["a", "rgb(198, 16, 16)"],
    ["b", "rgb(198, 107, 16)"],
    [" ", ""],
    ["c", "rgb(139, 139, 11)"],
  ]);
  assert.deepEqual(seen.pale, [
    ["pa", "rgb(255, 255, 102)", "rgb(0, 0, 128)", "highlight"],
    ["le", "rgb(140, 140, 56)", "", ""],
  ]);
  assert.deepEqual(seen.off, ["x", "STRONG", ""]);
  assert.deepEqual(page.problems, []);
});
