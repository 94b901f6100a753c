// Buddy icons in Chromium against the local Kindrell server: Alice chooses a wide picture, crops
// it, uploads it; only she sees it until the operator approves it, then it shows in Bob's buddy
// list. A small square picture goes up unchanged. Refusals, unreadable files, a cancelled crop
// and icon addresses that point elsewhere.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { until as untilIn } from "./client-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";

const WAIT = { timeout: 60000 };

async function until(test, limit = 60000) {
  const end = Date.now() + limit;
  while (!test()) {
    if (Date.now() > end) throw new Error(`Timed out waiting for ${test}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
let browser;
let fixtures; // name -> bytes, made by a real encoder (an animated GIF, a 20000 × 20000 PNG)
before(async () => {
  browser = await launchBrowser();
  const script = fileURLToPath(new URL("./picture-fixtures.py", import.meta.url));
  const made = JSON.parse(execFileSync("/usr/bin/python3", [script, "gif-200", "png-truncated", "png-huge"], { maxBuffer: 64 << 20 }).toString());
  fixtures = Object.fromEntries(Object.entries(made).map(([name, text]) => [name, Buffer.from(text, "base64")]));
});
after(async () => {
  await browser?.close();
});

async function serverWith(names) {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "icons", "media"] });
  for (const name of names) server.addAccount(name, "password1", { buddies: names.filter((n) => n !== name) });
  return server;
}

async function signOn(server, name, options = {}) {
  const page = await newPage(browser, options);
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password1");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);
  return page;
}

// A PNG made by the page's own encoder: red on the left third, blue beyond, a yellow disc.
function makePNG(page, width, height) {
  return page.evaluate(
    async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h);
      const g = canvas.getContext("2d");
      g.fillStyle = "#f00";
      g.fillRect(0, 0, w / 3, h);
      g.fillStyle = "#00f";
      g.fillRect(w / 3, 0, w, h);
      g.fillStyle = "#ff0";
      g.beginPath();
      g.arc(w / 2, h / 2, Math.min(w, h) / 4, 0, 2 * Math.PI);
      g.fill();
      return [...new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer())];
    },
    [width, height],
  );
}

// Colours at points of a picture the page fetches, with its size.
function pixelsOf(page, address, points) {
  return page.evaluate(
    async ([url, at]) => {
      const bitmap = await createImageBitmap(await (await fetch(url)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const colours = at.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data.slice(0, 3)]);
      return { width: bitmap.width, height: bitmap.height, colours };
    },
    [address, points],
  );
}

const openPicker = async (page) => {
  await page.click("#me-avatar");
  await page.locator("#modal-layer .modal", { hasText: "Buddy icon" }).waitFor(WAIT);
};

const choose = (page, name, mimeType, bytes) =>
  page.setInputFiles(".icon-picker input[type=file]", { name, mimeType, buffer: Buffer.from(bytes) });

// Pictures are shown from their checked bytes: `data-picture` is the address they came from.
const stripIcon = (page) => page.evaluate(() => document.querySelector("#me-avatar img.avatar-icon")?.dataset.picture ?? null);

const rowIcon = (page, name) =>
  page.evaluate((who) => {
    const row = [...document.querySelectorAll("#buddylist .buddy")].find((r) => r.querySelector(".name")?.textContent.includes(who));
    if (!row) return undefined;
    const img = row.querySelector(".icon img.avatar-icon");
    return img ? { src: img.dataset.picture, loaded: img.complete && img.naturalWidth } : row.querySelector(".icon").textContent;
  }, name);

test("an icon chosen, cropped and uploaded is seen only by its owner until approved, then in the buddy list", async () => {
  const server = await serverWith(["Alice", "Bob"]);
  try {
    const alice = await signOn(server, "Alice", { viewport: { width: 900, height: 700 } });
    const bob = await signOn(server, "Bob");
    await bob.waitForFunction(() => document.querySelector("#buddylist")?.textContent.includes("Alice"), null, WAIT);

    await openPicker(alice);
    const picker = alice.locator(".icon-picker");
    assert.equal(await picker.getByRole("button", { name: "Use a Picture…" }).count(), 1);
    assert.equal(await picker.getByRole("button", { name: "Remove" }).count(), 0);

    // 300 × 200: the crop dialog, with the view, both previews and the zoom slider.
    await choose(alice, "wide.png", "image/png", await makePNG(alice, 300, 200));
    const crop = alice.locator("#modal-layer .modal", { hasText: "Choose the part to use" });
    await crop.waitFor(WAIT);
    for (const label of ["The picture: drag to choose the part to use", "Preview", "Small preview"]) {
      assert.equal(await crop.getByRole("img", { name: label, exact: true }).count(), 1, label);
    }
    assert.equal(await crop.locator(".crop-note").count(), 0, "no GIF note for a PNG");
    const slider = crop.getByRole("slider", { name: "Zoom" });
    const view = await crop.locator("canvas.crop-view").boundingBox();
    const middle = [view.x + view.width / 2, view.y + view.height / 2];

    // The wheel zooms in (and the page doesn't scroll); zooming back out to 1 by the slider.
    await alice.mouse.move(...middle);
    await alice.mouse.wheel(0, -200);
    await alice.waitForFunction((el) => Number(el.value) > 1.4, await slider.elementHandle(), WAIT);
    assert.ok(Math.abs(Number(await slider.inputValue()) - Math.exp(0.4)) < 0.01);
    await slider.fill("1");

    // Dragging far right and down: only sideways moves, by at most the 60 px spare, so the square
    // is the picture's left 200 × 200.
    await alice.mouse.move(...middle);
    await alice.mouse.down();
    await alice.mouse.move(middle[0] + 150, middle[1] + 80, { steps: 6 });
    await alice.mouse.up();
    await screenshot(alice, "icons-crop");
    await crop.getByRole("button", { name: "Use This" }).click();

    // Uploaded as an icon, made her icon; the dialog closed; her strip shows the preview.
    const set = await server.waitFor((f) => f.name === "setIcon", WAIT);
    const record = server.media.get(set.body.media);
    assert.equal(record.kind, "icon");
    assert.equal(record.status, "waiting");
    await alice.waitForFunction(() => document.querySelector("#me-avatar img.avatar-icon"), null, WAIT);
    assert.equal(await stripIcon(alice), record.previewURL);
    // The picture's left 200 × 200 at 0.64: red up to x 64, blue beyond, the disc centred at (96, 64).
    const cropped = await pixelsOf(alice, record.previewURL, [[8, 64], [50, 10], [124, 10], [96, 64]]);
    assert.deepEqual(cropped, { width: 128, height: 128, colours: [[255, 0, 0], [255, 0, 0], [0, 0, 255], [255, 255, 0]] });
    assert.equal(await alice.locator("#modal-layer .modal").count(), 0);
    const state = await alice.evaluate(async () => {
      const { state } = await import("/app/app");
      return { iconURL: state.me.iconURL, icon: state.me.icon, status: state.me.iconMedia?.status };
    });
    assert.deepEqual(state, { iconURL: record.previewURL, icon: null, status: "waiting" });

    // The picker says it waits; Bob still sees the emoji.
    await openPicker(alice);
    await alice.locator(".modal p.fine", { hasText: "Only you see it until an operator approves it." }).waitFor(WAIT);
    assert.equal(await alice.locator(".icon-picker img[alt='Your icon']").getAttribute("data-picture"), record.previewURL);
    await alice.keyboard.press("Escape");
    assert.equal(await rowIcon(bob, "Alice"), "😎");
    assert.equal(
      await bob.evaluate(async () => (await import("/app/app")).state.buddies.get("alice").icon ?? null),
      null,
    );

    // Approved: Bob's buddy list shows it, loaded from the server; Alice's strip takes the public address.
    server.approveMedia(record.id);
    await bob.waitForFunction(() => document.querySelector("#buddylist .buddy img.avatar-icon")?.naturalWidth === 128, null, WAIT);
    assert.deepEqual(await rowIcon(bob, "Alice"), { src: record.url, loaded: 128 });
    await alice.waitForFunction((url) => document.querySelector("#me-avatar img.avatar-icon")?.dataset.picture === url, record.url, WAIT);
    assert.equal(await alice.evaluate(async () => (await import("/app/app")).state.me.icon), record.url);
    await screenshot(bob, "icons-buddy-list");

    // After signing on again, the server's push after the welcome brings it back.
    await alice.reload();
    await alice.fill("#f-name", "Alice");
    await alice.fill("#f-password", "password1");
    await alice.click("#signon-button");
    await alice.waitForFunction((url) => document.querySelector("#me-avatar img.avatar-icon")?.dataset.picture === url, record.url, WAIT);

    // Remove: the emoji comes back for both (Bob shows the icon again first, since Alice signed on anew).
    await bob.waitForFunction(() => document.querySelector("#buddylist .buddy img.avatar-icon"), null, WAIT);
    await openPicker(alice);
    await alice.locator(".icon-picker").getByRole("button", { name: "Remove" }).click();
    await alice.waitForFunction(() => !document.querySelector("#me-avatar img"), null, WAIT);
    assert.equal(await alice.locator("#modal-layer .modal").count(), 0);
    await bob.waitForFunction(() => !document.querySelector("#buddylist .buddy img.avatar-icon"), null, WAIT);
    assert.deepEqual([...alice.problems, ...bob.problems], []);
  } finally {
    await server.close();
  }
});

test("a small square picture goes up unchanged; larger or oblong ones open the crop dialog", async () => {
  const server = await serverWith(["Alice"]);
  try {
    const alice = await signOn(server, "Alice");
    // 128 × 128 skips the dialog and the server gets the very bytes chosen.
    const square = await makePNG(alice, 128, 128);
    await openPicker(alice);
    await choose(alice, "square.png", "image/png", square);
    const set = await server.waitFor((f) => f.name === "setIcon", WAIT);
    assert.deepEqual([...server.media.get(set.body.media).bytes], square);
    const parts = server.received.filter((f) => f.name === "uploadPart");
    assert.deepEqual(parts.map((f) => [f.body.kind, f.body.index, f.body.count]), [["icon", 0, 1]]);
    await alice.waitForFunction(() => document.querySelector("#me-avatar img.avatar-icon"), null, WAIT);

    // 129 × 129 and 100 × 60 open it; cancelling it uploads nothing and leaves the icon alone.
    for (const [w, h] of [[129, 129], [100, 60]]) {
      await openPicker(alice);
      assert.equal(await alice.locator(".icon-picker").getByRole("button", { name: "Change Picture…" }).count(), 1);
      await choose(alice, `${w}.png`, "image/png", await makePNG(alice, w, h));
      const crop = alice.locator("#modal-layer .modal", { hasText: "Choose the part to use" });
      await crop.waitFor(WAIT);
      await crop.getByRole("button", { name: "Cancel" }).click();
      await crop.waitFor({ state: "detached", ...WAIT });
    }
    assert.equal(server.received.filter((f) => f.name === "uploadPart").length, 1);
    assert.equal(server.received.filter((f) => f.name === "setIcon").length, 1);

    // An animated GIF of 200 × 200: the dialog warns it stops moving, and a still PNG goes up.
    await openPicker(alice);
    await choose(alice, "dance.gif", "image/gif", fixtures["gif-200"]);
    const crop = alice.locator("#modal-layer .modal", { hasText: "Choose the part to use" });
    await crop.locator(".crop-note", { hasText: "An animated GIF becomes a still picture when it's cropped here." }).waitFor(WAIT);
    await screenshot(alice, "icons-crop-gif", { fullPage: true });
    await crop.getByRole("button", { name: "Use This" }).click();
    const second = await server.waitFor((f) => f.name === "setIcon" && f.body.media !== set.body.media, WAIT);
    const still = server.media.get(second.body.media);
    assert.deepEqual([still.type, still.animated], ["png", false]);
    const { width, height } = await pixelsOf(alice, still.previewURL, []);
    assert.deepEqual([width, height], [128, 128]);
    assert.deepEqual(alice.problems, []);
  } finally {
    await server.close();
  }
});

test("failures show in the banner and keep the dialog; icon addresses elsewhere are never loaded", async () => {
  const server = await serverWith(["Alice", "Bob"]);
  try {
    const alice = await signOn(server, "Alice");
    const bob = await signOn(server, "Bob");
    const banner = alice.locator("#banners .banner.error");

    // The server refuses the icon: the banner says why, the progress bar hides, the dialog stays.
    await openPicker(alice);
    server.refuseNext("setIcon", { code: "notAllowed", message: "Icons are switched off for now." });
    await choose(alice, "square.png", "image/png", await makePNG(alice, 64, 64));
    await banner.filter({ hasText: "Icons are switched off for now." }).waitFor(WAIT);
    assert.equal(await alice.locator(".icon-picker progress").isHidden(), true);
    assert.equal(await alice.locator("#modal-layer .modal", { hasText: "Buddy icon" }).count(), 1);
    assert.equal(await stripIcon(alice), null);

    // A file that isn't a picture: the rooms module's message, noted for the operators.
    await choose(alice, "notes.txt", "text/plain", Buffer.from("not a picture"));
    const unreadable = "“notes.txt” isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.";
    await banner.filter({ hasText: unreadable }).waitFor(WAIT);
    const noted = await server.waitFor((f) => f.name === "noteProblem", WAIT);
    assert.deepEqual(noted.body, { kind: "upload", text: `Icon: ${unreadable}` });

    // A picture cut short, or too large to decode (20000 × 20000), is refused as unreadable.
    for (const [name, bytes] of [["cut.png", fixtures["png-truncated"]], ["huge.png", fixtures["png-huge"]]]) {
      await choose(alice, name, "image/png", bytes);
      await banner.filter({ hasText: `“${name}” isn't a picture this browser can open.` }).waitFor(WAIT);
    }
    assert.equal(server.received.filter((f) => f.name === "uploadPart").length, 1);

    // A media record whose addresses point at another host, or outside "/media/": never loaded.
    const asked = [];
    for (const page of [alice, bob]) page.on("request", (request) => asked.push(request.url()));
    const outside = "http://127.0.0.2:9/elsewhere.png";
    server.push("Alice", { icon: { media: { id: "x", status: "approved", url: outside } } });
    await untilIn(alice, async (url) => (await import("/app/app")).state.me.iconURL === url, outside, WAIT);
    assert.equal(await stripIcon(alice), null);
    server.push("Bob", { presence: { buddy: { name: "Alice", number: 1001, status: "online", avatar: "🦊", icon: outside } } });
    await bob.waitForFunction(() => document.querySelector("#buddylist")?.textContent.includes("🦊"), null, WAIT);
    assert.equal(await rowIcon(bob, "Alice"), "🦊");
    // A "/media/" address on another host is asked of the server in use, never of that host.
    server.push("Bob", { presence: { buddy: { name: "Alice", number: 1001, status: "online", avatar: "🦊", icon: "http://127.0.0.2:9/media/y.png" } } });
    await until(() => asked.some((url) => url.endsWith("/media/y.png")));
    assert.deepEqual(asked.filter((url) => url.endsWith(".png")), [`${server.url}/media/y.png`]);
    // It isn't there: the emoji stands in.
    await bob.waitForFunction(() => !document.querySelector("#buddylist .buddy img.avatar-icon"), null, WAIT);
    assert.equal(await rowIcon(bob, "Alice"), "🦊");
    assert.deepEqual([...alice.problems, ...bob.problems].filter((p) => !p.includes("/media/y.png")), []);
  } finally {
    await server.close();
  }
});

test("the AIM accounts fetch your icon once it is approved, never your own preview", async () => {
  const server = await serverWith(["Alice"]);
  try {
    const alice = await newPage(browser);
    const fetched = [];
    // The icon is read as a picture in CORS mode (to be drawn on a canvas); the page's own
    // pictures load without it.
    alice.on("request", async (request) => {
      if ((await request.headerValue("sec-fetch-mode")) === "cors") fetched.push(new URL(request.url()).pathname);
    });
    await alice.goto(`${server.url}/index.html`);
    // The other-networks module, started as the desktop module starts it, with no accounts.
    await alice.evaluate(async () => {
      const networks = await import("/app/networks");
      networks.startNetworks({ listen: () => {}, secretLookup: async () => null });
    });
    await alice.fill("#f-name", "Alice");
    await alice.fill("#f-password", "password1");
    await alice.click("#signon-button");
    await alice.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);

    await openPicker(alice);
    await choose(alice, "square.png", "image/png", await makePNG(alice, 64, 64));
    const set = await server.waitFor((f) => f.name === "setIcon", WAIT);
    const record = server.media.get(set.body.media);
    await alice.waitForFunction(() => document.querySelector("#me-avatar img.avatar-icon")?.complete, null, WAIT);
    // Your strip reads the preview's bytes to show it; the other networks are never given it.
    const source = () => alice.evaluate(async () => (await import("/app/networks")).kindrellIconSource());
    assert.equal(await source(), null);
    // The request listener reads headers asynchronously: the fetch may be noted after the picture shows.
    await until(() => fetched.includes(record.previewURL));
    assert.deepEqual(fetched.filter((p) => p.startsWith("/media/")), [record.previewURL]);

    server.approveMedia(record.id);
    await until(() => fetched.includes(record.url));
    assert.equal(await source(), record.url);
    // Fetched once, for the strip and the networks both.
    assert.deepEqual(fetched.filter((p) => p.startsWith("/media/")), [record.previewURL, record.url]);
  } finally {
    await server.close();
  }
});
