// What people see first, in Chromium against the local Kindrell server: the tour card steps aside
// for a dialog; names, notes and toolbar buttons show whole; the Props dialog has no empty stretch
// and whole wardrobe names; What are you into? fits the window it gets; and text reads at 4.5:1
// in both schemes, the black colour well showing an edge on the dark format bar.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";
import { signOnIn } from "./people-helpers.js";

const CAPABILITIES = [...DEFAULT_CAPABILITIES, "groupChats", "warnings", "invisible", "invites", "media"];
const APPS = [{ id: "parlor", name: "Parlor", emoji: "♟️", url: "http://127.0.0.1:9/", games: [{ id: "chess", name: "Chess" }] }];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withServer(fn) {
  const server = await startKindrellServer({ port: 0, capabilities: CAPABILITIES, apps: APPS });
  server.addAccount("Alice", "password1", { buddies: ["Bobby_McLongname"] });
  server.addAccount("Bobby_McLongname", "password1", { buddies: ["Alice"] });
  addRoom(server, { name: "The Lobby", topic: "Say hi", scene: "lobby", category: "Hangouts" });
  try {
    await fn(server);
  } finally {
    await server.close();
  }
}

async function signOn(server, name, { width = 1100, scheme = "light" } = {}) {
  const page = await newPage(browser, { viewport: { width, height: 760 }, colorScheme: scheme });
  await signOnIn(page, server, name, "password1");
  return page;
}

const call = (page, module, fn, ...args) =>
  page.evaluate(async ([module, fn, args]) => void (await import(module))[fn](...args), [module, fn, args]);

// The names of the elements under `selector` whose text does not show whole.
const cut = (page, selector) =>
  page.$$eval(selector, (list) =>
    list.filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1).map((el) => el.textContent),
  );

test("the tour card steps aside while a dialog is open on a phone, and comes back after", async () => {
  await withServer(async (server) => {
    const page = await signOn(server, "Alice", { width: 360 });
    await call(page, "/app/tour", "startTour");
    const card = page.locator(".tour-card");
    await card.waitFor();
    for (const [name, module, fn, ...args] of [
      ["New Room", "/app/rooms", "openNewRoom"],
      ["Report", "/app/safety", "openReport", "Bobby_McLongname", [], "your conversation"],
      ["Warn", "/app/warnings", "openWarnDialog", "Bobby_McLongname"],
      ["Visible To", "/app/invisible", "openVisibleTo"],
    ]) {
      await call(page, module, fn, ...args);
      await page.locator("#modal-layer .modal").waitFor();
      // Neither shown over, beside nor under the dialog: out of the way.
      const seen = await page.evaluate(() => {
        const card = document.querySelector(".tour-card");
        return !!card && card.checkVisibility({ visibilityProperty: true });
      });
      assert.equal(seen, false, `the tour card shows with ${name} open`);
      if (name === "Report") await screenshot(page, "looks-fit-tour-dialog");
      await page.evaluate(async () => (await import("/app/app")).closeModal());
      await card.waitFor({ state: "visible" });
    }
    assert.deepEqual(page.problems, []);
  });
});

test("names, notes and the toolbar show whole: an invitation's row, the toolbar with a paired app", async () => {
  await withServer(async (server) => {
    const bobby = await signOn(server, "Bobby_McLongname");
    const alice = await signOn(server, "Alice");
    await bobby.evaluate(async () =>
      (await import("/app/app")).connection.request({ createGroupChat: { name: "Weekend plans", members: ["Alice"] } }),
    );
    const invitation = alice.locator("#buddylist .buddy[data-invite]");
    await invitation.waitFor();
    assert.deepEqual(await cut(alice, "#buddylist .buddy[data-invite] :is(.name, .note)"), []);
    assert.match(await invitation.locator(".note").textContent(), /^Bobby_McLongname invited you$/);
    const inside = await invitation.evaluate((row) => {
      const box = row.getBoundingClientRect();
      return [...row.querySelectorAll("button")].every((b) => {
        const r = b.getBoundingClientRect();
        return r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
      });
    });
    assert.ok(inside, "Join and No thanks lie inside the row");

    // Add Buddy, the four core entries, Invite a Friend, the app, the lock and Sign Off: one row.
    const boxes = await alice.$$eval("#toolbar > :not(.spacer)", (list) =>
      list.map((el) => ({ top: el.getBoundingClientRect().top, bottom: el.getBoundingClientRect().bottom })),
    );
    assert.equal(boxes.length, 9);
    const lowestTop = Math.max(...boxes.map((b) => b.top));
    const highestBottom = Math.min(...boxes.map((b) => b.bottom));
    assert.ok(lowestTop < highestBottom, `one row: ${JSON.stringify(boxes)}`);
    await screenshot(alice, "looks-fit-list");
    assert.deepEqual(alice.problems, []);
  });
});

test("Props has no empty stretch and shows wardrobe names whole; What are you into? fits its window", async () => {
  await withServer(async (server) => {
    for (const width of [360, 1100]) {
      const page = await signOn(server, "Alice", { width });
      await page.evaluate(() => localStorage.setItem("kindrell.tourDone", "on"));
      await call(page, "/app/rooms-props", "openProps");
      const dialog = page.locator("#modal-layer .props-dialog");
      await dialog.locator(".prop-idea").first().waitFor();
      // From the caption down to the ideas, every stretch of the dialog shows something.
      const gaps = await dialog.evaluate((body) => {
        const shown = [...body.querySelectorAll(":scope > *, .prop-slots > *")]
          .filter((el) => el.checkVisibility({ visibilityProperty: true }) && !el.classList.contains("prop-slots"))
          .map((el) => el.getBoundingClientRect())
          .sort((a, b) => a.top - b.top);
        return shown.slice(1).map((r, i) => Math.round(r.top - shown[i].bottom));
      });
      assert.ok(gaps.every((gap) => gap <= 12), `gaps of ${gaps} px at ${width} px`);
      await dialog.locator(".wardrobe-item").first().waitFor();
      assert.deepEqual(await cut(page, "#modal-layer .wardrobe-item .prop-item-name"), []);
      await screenshot(page, `looks-fit-props-${width}`);
      await page.evaluate(async () => (await import("/app/app")).closeModal());

      // As first shown, the dialog fills most of the 460 × 300 window the desktop opens it in.
      if (width === 1100) {
        await page.setViewportSize({ width: 460, height: 900 });
        await call(page, "/app/newcomers", "askInterests", ["music", "games", "chess", "cooking", "travel"]);
        const height = await page.locator("#modal-layer .modal").evaluate((m) => m.getBoundingClientRect().height);
        assert.ok(height <= 300 && height >= 0.75 * 300, `${height} px of content`);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });
});

// Every visible text on the page whose colour reads under 4.5:1 on what is behind it, with the
// opacities of it and its parents applied. Text on pictures and gradients (strips, primary
// buttons, pills) and disabled controls are left out.
function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const p = c.match(/rgba?\(([^)]+)\)/)?.[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return p ? { r: p[0], g: p[1], b: p[2], a: p[3] ?? 1 } : null;
    };
    const over = (top, under) => {
      const mix = (k) => top[k] * top.a + under[k] * (1 - top.a);
      return { r: mix("r"), g: mix("g"), b: mix("b"), a: 1 };
    };
    const lum = ({ r, g, b }) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const behind = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.backgroundImage !== "none") return null;
        const c = parse(style.backgroundColor);
        if (c && c.a > 0) layers.push(c);
        if (c?.a === 1) break;
      }
      let ground = { r: 255, g: 255, b: 255, a: 1 };
      for (const layer of layers.reverse()) ground = over(layer, ground);
      return ground;
    };
    const low = [];
    const seen = new Set();
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walk.nextNode()) {
      const el = walk.currentNode.parentElement;
      if (!walk.currentNode.textContent.trim() || seen.has(el)) continue;
      seen.add(el);
      if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true }) || el.closest(":disabled, option, select")) continue;
      const ground = behind(el);
      const ink = parse(getComputedStyle(el).color);
      if (!ground || !ink) continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const shown = over({ ...ink, a: ink.a * opacity }, ground);
      const [hi, lo] = [lum(shown), lum(ground)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5) low.push(`${walk.currentNode.textContent.trim().slice(0, 40)}: ${ratio.toFixed(2)}:1`);
    }
    return low;
  });
}

test("text reads at 4.5:1 in both schemes: sign-on, sign-up, the list with the tour, a dialog", async () => {
  await withServer(async (server) => {
    for (const scheme of ["dark", "light"]) {
      const page = await newPage(browser, { viewport: { width: 1100, height: 760 }, colorScheme: scheme });
      await page.goto(`${server.url}/index.html`);
      await page.locator("#forgot-link").waitFor();
      assert.deepEqual(await lowContrast(page), [], `sign-on, ${scheme}`);
      await page.click("#mode-toggle");
      await page.locator("#rules-link").waitFor();
      assert.deepEqual(await lowContrast(page), [], `sign-up, ${scheme}`);
      await page.click("#mode-toggle");
      await signOnIn(page, server, "Alice", "password1");
      await call(page, "/app/tour", "startTour");
      await page.locator(".tour-card .link", { hasText: "Skip tour" }).waitFor();
      assert.deepEqual(await lowContrast(page), [], `buddy list and tour, ${scheme}`);
      await call(page, "/app/invites", "openInvites");
      await page.locator("#modal-layer .invite-list .button").waitFor();
      assert.deepEqual(await lowContrast(page), [], `Invite a Friend, ${scheme}`);
      await page.evaluate(async () => (await import("/app/app")).closeModal());

      // The text colour well holds black by default; its edge shows on the bar at 3:1 or better.
      await page.locator("#buddylist .buddy", { hasText: "Bobby_McLongname" }).dblclick();
      const well = page.locator(".pane:not(.hidden) .format-bar .swatch").first();
      await well.waitFor();
      const edge = await well.evaluate((input) => {
        const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        const lum = ([r, g, b]) => {
          const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const ratio = (a, b) => {
          const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
          return (hi + 0.05) / (lo + 0.05);
        };
        let bar = input.parentElement;
        while (getComputedStyle(bar).backgroundColor === "rgba(0, 0, 0, 0)") bar = bar.parentElement;
        const border = rgb(getComputedStyle(input).borderTopColor);
        return { value: input.value, onBar: ratio(border, rgb(getComputedStyle(bar).backgroundColor)), onBlack: ratio(border, [0, 0, 0]) };
      });
      assert.equal(edge.value, "#000000");
      assert.ok(edge.onBar >= 3 && edge.onBlack >= 3, `${scheme}: ${JSON.stringify(edge)}`);
      if (scheme === "dark") await screenshot(page, "looks-fit-dark-im");
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });
});
