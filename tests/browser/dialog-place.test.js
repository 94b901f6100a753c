// Where a dialog stays, in Chromium against the local Kindrell server: once the person uses a
// dialog, what it holds may grow or shrink (people found for a pick, "Not connected.", a long
// list) and its top stays put, so the next click lands where the person aimed; grown past the
// window's bottom it scrolls inside, at a phone's width as at a desktop's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { signOnIn } from "./people-helpers.js";
import { until } from "./client-helpers.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

const CAPABILITIES = [...DEFAULT_CAPABILITIES, "profiles", "directory", "newcomers"];
const WAIT = { timeout: 60000 };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withServer(fn) {
  const server = await startKindrellServer({ port: 0, capabilities: CAPABILITIES });
  const alice = server.addAccount("Alice", "password1");
  server.handlers.setProfile.call(server, { account: alice }, { interests: ["Music", "Gaming"] });
  server.addAccount("Bob", "password2");
  const pages = [];
  const signOn = async (name, password, viewport) => {
    const page = await newPage(browser, { viewport });
    pages.push(page);
    await signOnIn(page, server, name, password);
    return page;
  };
  try {
    await fn(server, signOn);
    for (const page of pages) assert.deepEqual(page.problems, []);
  } finally {
    for (const page of pages) await page.context().close();
    await server.close();
  }
}

const dialogTop = (page) => page.locator("#modal-layer .modal").evaluate((m) => m.getBoundingClientRect().top);
const centre = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });

test("What are you into? keeps its top as people are found, and the next click ticks the chip aimed at", async () => {
  await withServer(async (server, signOn) => {
    await signOn("Alice", "password1", { width: 1024, height: 700 });
    // A browser on a 1024 x 700 screen.
    const bob = await signOn("Bob", "password2", { width: 1024, height: 600 });
    await bob.evaluate(async () => (await import("/app/newcomers")).askInterests(["Music", "Gaming", "Movies", "Anime", "Art", "Coding", "Books", "Sports"]));
    const dialog = bob.locator("#modal-layer .modal");
    const chip = (name) => dialog.locator(".chips.pick .chip", { hasText: name });
    await chip("Gaming").waitFor(WAIT);
    const top = await dialogTop(bob);
    const gaming = await centre(chip("Gaming"));
    const music = await centre(chip("Music"));
    // Where every chip is: a tick must not widen its chip and push the others along or down a line.
    const places = () => dialog.locator(".chips.pick .chip").evaluateAll((chips) => chips.map((c) => `${c.textContent.replace("✓", "").trim()} ${Math.round(c.getBoundingClientRect().left)},${Math.round(c.getBoundingClientRect().top)} ${Math.round(c.getBoundingClientRect().width)}`));
    const unpicked = await places();

    await bob.mouse.click(music.x, music.y);
    // Alice shares the pick: the dialog grows by the people found.
    await dialog.locator(".interest-people .person", { hasText: "Alice" }).waitFor(WAIT);
    assert.equal(await dialogTop(bob), top);
    await bob.mouse.click(gaming.x, gaming.y);
    assert.deepEqual(await dialog.locator(".chip.on").allTextContents(), ["Music", "Gaming"]);
    assert.equal(await dialogTop(bob), top);
    assert.deepEqual(await places(), unpicked);
    await screenshot(bob, "dialog-place-interests");

    // Unpicked again, the people go and the dialog shrinks from its foot.
    await bob.mouse.click(gaming.x, gaming.y);
    await bob.mouse.click(music.x, music.y);
    await until(bob, () => !document.querySelector(".interest-people .person"), null, WAIT);
    assert.equal(await dialogTop(bob), top);
  });
});

test("the Away dialog's top and field stay put when it says it is not connected", async () => {
  await withServer(async (server, signOn) => {
    const bob = await signOn("Bob", "password2", { width: 300, height: 620 });
    await bob.evaluate(async () => (await import("/app/app")).promptAway());
    const dialog = bob.locator("#modal-layer .modal");
    const field = dialog.getByRole("textbox");
    const ok = dialog.getByRole("button", { name: "OK" });
    await field.waitFor(WAIT);
    const top = await dialogTop(bob);
    const before = await centre(field);
    const aim = await centre(ok);
    server.silence("signOn");
    server.drop("Bob");
    await until(bob, async () => (await import("/app/app")).connection.state !== "signedOn", null, WAIT);
    await bob.mouse.click(aim.x, aim.y);
    await dialog.getByRole("alert").getByText("Not connected.").waitFor(WAIT);
    // The line comes between the field and the buttons: the dialog grows from there down.
    assert.equal(await dialogTop(bob), top);
    assert.deepEqual(await centre(field), before);
    await screenshot(bob, "dialog-place-away");
  });
});

test("a dialog grown taller than the window keeps its top and scrolls inside, at a phone's width and a desktop's", async () => {
  await withServer(async (server, signOn) => {
    for (const viewport of [
      { width: 360, height: 640 },
      { width: 1024, height: 600 },
    ]) {
      const bob = await signOn("Bob", "password2", viewport);
      await bob.evaluate(async () => {
        const { openModal, closeModal } = await import("/app/app");
        const list = document.createElement("div");
        list.className = "grown";
        list.textContent = "Loading…";
        openModal("Many Things", [list], [{ label: "Close", primary: true, action: () => closeModal() }]);
      });
      const dialog = bob.locator("#modal-layer .modal");
      const box = () => dialog.evaluate((m) => {
        const r = m.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });
      const opened = await box();
      // Used: the pointer comes onto it.
      await bob.mouse.move((opened.left + opened.right) / 2, (opened.top + opened.bottom) / 2);
      await bob.evaluate(() => {
        const list = document.querySelector("#modal-layer .grown");
        for (let i = 0; i < 80; i++) list.append(Object.assign(document.createElement("p"), { textContent: `Thing ${i}` }));
      });
      const grown = await box();
      assert.equal(grown.top, opened.top, `${viewport.width} px`);
      assert.ok(grown.bottom <= viewport.height && grown.left >= 0 && grown.right <= viewport.width, JSON.stringify(grown));
      const scrolls = await dialog.locator(".body").evaluate((b) => b.scrollHeight > b.clientHeight);
      assert.equal(scrolls, true);
      await screenshot(bob, `dialog-place-tall-${viewport.width}`);
      await dialog.getByRole("button", { name: "Close" }).click();
      await bob.context().close();
    }
  });
});
