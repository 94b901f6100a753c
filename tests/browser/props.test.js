// Props, the wardrobe and room pictures end to end: people in Chromium against the local server
// wear props, upload a picture that waits for an operator, give it to each other, and a room's
// owner sets its backdrop. What others see is checked in the scene's pixels, not only the DOM.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { until } from "./client-helpers.js";
import { signOnIn } from "./people-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";

let browser;
let server;
let fixtures;

before(async () => {
  const script = fileURLToPath(new URL("./picture-fixtures.py", import.meta.url));
  fixtures = JSON.parse(execFileSync("/usr/bin/python3", [script, "prop-green", "backdrop-magenta", "png-truncated"], { maxBuffer: 64 << 20 }).toString());
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "media"] });
  for (const name of ["Alice", "Bob", "Carol", "Dave"]) server.addAccount(name, "password");
  addRoom(server, { name: "Lobby", topic: "Say hi", category: "Hangouts" });
  addRoom(server, { name: "Den", owner: "Carol" });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const file = (name, mimeType, b64) => ({ name, mimeType, buffer: Buffer.from(b64, "base64") });

async function signOn(name) {
  const page = await newPage(browser, { viewport: { width: 1100, height: 760 } });
  await signOnIn(page, server, name, "password");
  return page;
}

const paneOf = (page, room) => page.locator(`section.pane.room:has(canvas[aria-label="${room}: click to walk around"])`);

async function join(page, room) {
  await page.evaluate((name) => import("/app/rooms").then((m) => m.join(name)), room);
  await paneOf(page, room).waitFor({ state: "visible" });
}

// Puts Alice and Bob far apart in `room`: where the server placed them at random, one could stand
// in front of the other's head, where the props are looked for.
async function apart(a, b, room) {
  for (const [page, x] of [[a, 0.3], [b, 0.7]]) {
    await page.evaluate(([name, x]) => import("/app/app").then((m) => m.connection.send({ move: { room: name, x, y: 0.7 } })), [room, x]);
  }
  const placed = () => standing(room, "Alice").x === 0.3 && standing(room, "Bob").x === 0.7;
  for (const end = Date.now() + 30000; !placed(); ) {
    if (Date.now() > end) throw new Error("Alice and Bob were not moved apart");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Where `name` stands in `room` on the server, so tests can look there in the scene.
function standing(room, name) {
  const entry = server.rooms.get(room.toLowerCase()).occupants.get(name.toLowerCase());
  return { x: entry.x, y: entry.y };
}

// The average colour of a square of the scene around a point (CSS px from the avatar's centre).
const sceneColour = (page, room, at, dx, dy, half = 6) =>
  paneOf(page, room)
    .locator("canvas.scene")
    .evaluate(
      (canvas, [x, y, dx, dy, half]) => {
        const r = canvas.width / canvas.clientWidth;
        const cx = (x * canvas.clientWidth + dx) * r;
        const cy = (y * canvas.clientHeight + dy) * r;
        const size = Math.max(1, Math.round(half * 2 * r));
        const data = canvas.getContext("2d").getImageData(Math.round(cx - half * r), Math.round(cy - half * r), size, size).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < data.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += data[i + k];
        return sum.map((v) => Math.round(v / (data.length / 4)));
      },
      [at.x, at.y, dx, dy, half],
    );

const near = (a, b, tolerance) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]) <= tolerance;

// Generous: each look at the canvas is a round trip that a loaded machine makes slow.
async function untilColour(page, room, at, dx, dy, test, what) {
  const end = Date.now() + 30000;
  let last;
  for (;;) {
    last = await sceneColour(page, room, at, dx, dy);
    if (test(last)) return last;
    if (Date.now() > end) throw new Error(`${what}: the scene shows ${last}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// What the scene shows at a spot once two looks a moment apart agree: on a loaded machine the
// first frames may not be drawn yet, or someone may still be walking across the spot.
async function settledColour(page, room, at, dx, dy) {
  await until(page, (name) => import("/app/app").then((m) => m.state.conversations.get(`room:${name.toLowerCase()}`)?.scene?.frames > 0), room);
  let settled = await sceneColour(page, room, at, dx, dy);
  for (const end = Date.now() + 30000; Date.now() < end; ) {
    await new Promise((resolve) => setTimeout(resolve, 600));
    const next = await sceneColour(page, room, at, dx, dy);
    if (near(next, settled, 4)) break;
    settled = next;
  }
  return settled;
}

const openProps = async (page, room) => {
  await paneOf(page, room).locator(".room-toolbar button", { hasText: "👕 Props" }).click();
  await page.locator('.modal[aria-label="Props"]').waitFor();
};

test("an emoji prop worn by one person is drawn on them in everyone's scene; slots follow the rules", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  try {
    await join(a, "Lobby");
    await join(b, "Lobby");
    await until(b, () => document.querySelectorAll("section.pane.room .occupants li").length === 2);
    await apart(a, b, "Lobby");
    const at = standing("Lobby", "Alice");
    // On head: 0.85 avatar units of 26 px above the avatar's centre.
    // Alice may still be walking to her place, her face passing where the crown will be.
    const settled = await settledColour(b, "Lobby", at, 0, -22);

    await openProps(a, "Lobby");
    const dialog = a.locator('.modal[aria-label="Props"]');
    assert.equal(await dialog.locator(".prop-idea").count(), 20);
    // Each pick leaves the dialog and the ideas where they were, so the next click lands on
    // what the pointer is over.
    const places = () =>
      dialog.evaluate((d) =>
        [d, d.querySelector(".prop-ideas")].map((el) => {
          const r = el.getBoundingClientRect();
          return [r.x, r.y, r.width, r.height].map(Math.round).join(",");
        }),
      );
    const unpicked = await places();
    for (const idea of ["👑", "🍕", "🎸"]) {
      await dialog.locator(".prop-idea", { hasText: idea }).click();
      assert.deepEqual(await places(), unpicked, `after ${idea}`);
    }
    // Three slots: no more ideas, and each at its own spot.
    assert.equal(await dialog.locator(".prop-idea:visible").count(), 0);
    const wheres = () => dialog.locator('.prop-slot select[aria-label="Where"]').evaluateAll((s) => s.map((x) => x.value));
    assert.deepEqual(await wheres(), ["On head", "On face", "Left hand"]);
    // Instead of me for the second, then for the third: the second goes to "On face".
    await dialog.locator('.prop-slot select[aria-label="Where"]').nth(1).selectOption("Instead of me");
    await dialog.locator('.prop-slot select[aria-label="Where"]').nth(2).selectOption("Instead of me");
    assert.deepEqual(await wheres(), ["On head", "On face", "Instead of me"]);
    await dialog.locator(".prop-slot button", { hasText: "Take Off" }).nth(2).click();
    await dialog.locator(".prop-slot button", { hasText: "Take Off" }).nth(1).click();
    await dialog.locator('.prop-slot input[aria-label="Size"]').fill("1.5");
    await dialog.locator("button", { hasText: /^Wear$/ }).click();

    await server.waitFor((r) => r.name === "setProps" && r.account === "Alice");
    assert.deepEqual(server.findAccount("Alice").props, [{ emoji: "👑", x: 0, y: -0.85, size: 1.5 }]);
    await until(b, () =>
      import("/app/app-state").then(({ state }) => state.rooms.get("lobby")?.occupants.get("alice")?.props?.[0]?.emoji === "👑"),
    );
    // The crown is drawn on Alice in Bob's scene: the colour at her head changed.
    await untilColour(b, "Lobby", at, 0, -22, (c) => !near(c, settled, 40), "the crown on Alice's head");
    await screenshot(b, "props-crown");
    // Alice's own scene takes the list at once, as does a room she enters afterwards.
    await join(a, "Den");
    await until(a, () =>
      import("/app/app-state").then(({ state }) => state.rooms.get("den")?.occupants.get("alice")?.props?.[0]?.emoji === "👑"),
    );
    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test("a picture prop waits for an operator, is worn once approved, and is given to someone who keeps it", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  try {
    await join(a, "Lobby");
    await join(b, "Lobby");
    await until(a, () => document.querySelectorAll("section.pane.room .occupants li").length === 2);
    await apart(a, b, "Lobby");
    // Alice starts bare (the crown from before stays with her account).
    await a.evaluate(() => import("/app/rooms").then((m) => m.wear([])));
    await openProps(a, "Lobby");
    const dialog = a.locator('.modal[aria-label="Props"]');
    await dialog.locator(".prop-item", { hasText: "Purple Dot" }).waitFor();
    assert.equal(await dialog.locator(".prop-item", { hasText: "Purple Dot" }).getAttribute("title"), "Everyone has this one");
    assert.equal(await dialog.locator(".prop-item", { hasText: "Purple Dot" }).locator(".prop-remove").count(), 0);

    // A file that isn't a picture: its message in the dialog, nothing uploaded.
    const chooser = dialog.locator('input[type="file"]');
    await chooser.setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
    await dialog.locator(".error:not(.hidden)").waitFor();
    assert.equal(
      await dialog.locator(".error").textContent(),
      "“notes.txt” isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.",
    );

    await chooser.setInputFiles(file("Green Square.png", "image/png", fixtures["prop-green"]));
    const row = dialog.locator(".prop-adding");
    await row.waitFor();
    assert.equal(await row.locator('input[aria-label="Name"]').inputValue(), "Green Square");
    assert.equal(await row.locator('input[aria-label="Stand-in emoji"]').inputValue(), "⭐");
    await row.locator('input[aria-label="Stand-in emoji"]').fill("🟩🟥");
    assert.equal(await row.locator('input[aria-label="Stand-in emoji"]').inputValue(), "🟩");
    await row.locator('input[aria-label="Name"]').fill("Lime");
    await row.locator("button", { hasText: "Save" }).click();
    await dialog.locator(".prop-note").waitFor();
    assert.equal(await dialog.locator(".prop-note").textContent(), "“Lime” is waiting for an operator. You can wear it once it's approved.");
    await screenshot(a, "props-dialog-waiting");
    const item = dialog.locator(".prop-item", { hasText: "Lime" });
    assert.equal(await item.getAttribute("title"), "Waiting for an operator's approval");
    assert.equal(await item.locator(".prop-waiting").textContent(), "Waiting");
    assert.equal(await item.locator('button[aria-label="Wear Lime"]').isDisabled(), true);
    // Until approved, only Alice sees it, through its preview address.
    // Shown from its checked bytes; `data-picture` is the address they came from.
    assert.match(await item.locator("img").getAttribute("data-picture"), /\/media\/preview\//);

    const record = [...server.media.values()].find((m) => m.owner === "Alice" && m.kind === "prop");
    server.approveMedia(record.id);
    await until(a, () => !document.querySelector('.modal button[aria-label="Wear Lime"]')?.disabled);
    assert.equal(await item.getAttribute("title"), "Yours");
    await item.locator('button[aria-label="Wear Lime"]').click();
    await dialog.locator("button", { hasText: /^Wear$/ }).click();

    // Bob sees the green picture on Alice's head.
    const at = standing("Lobby", "Alice");
    await untilColour(b, "Lobby", at, 0, -22, (c) => c[1] > 150 && c[0] < 90 && c[2] < 110, "the green picture on Alice");
    await screenshot(b, "props-picture");

    // Bob is typing in a dialog when Alice offers him the picture: his dialog stays.
    await b.click('#toolbar button[aria-label="Chat Rooms"]');
    await b.locator('.modal input[aria-label="Room name"]').fill("Half typed");
    await a.locator("section.pane.room .occupants li", { hasText: "Bob" }).click({ button: "right" });
    await a.locator(".menu button", { hasText: "Offer 🟩 Lime" }).click();
    await server.waitFor((r) => r.name === "offerProp" && r.account === "Alice");
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await b.locator('.modal input[aria-label="Room name"]').inputValue(), "Half typed");
    assert.equal(await b.locator('.modal[aria-label="A Prop for You"]').count(), 0);
    await b.locator('.modal[aria-label="Chat Rooms"] button', { hasText: "Close" }).click();

    const offer = b.locator('.modal[aria-label="A Prop for You"]');
    await offer.waitFor();
    await screenshot(b, "props-offer");
    assert.equal(await offer.locator(".offer").textContent(), "Alice offered you  “Lime” in Lobby.");
    assert.match(await offer.locator("img").getAttribute("data-picture"), new RegExp(`/media/${record.id}\\.png$`));
    await offer.locator("button", { hasText: "Keep and Wear It" }).click();
    await server.waitFor((r) => r.name === "setProps" && r.account === "Bob");
    assert.deepEqual(server.findAccount("Bob").props.map((p) => p.media), [record.id]);
    const there = standing("Lobby", "Bob");
    await untilColour(a, "Lobby", there, 0, -22, (c) => c[1] > 150 && c[0] < 90 && c[2] < 110, "the green picture on Bob");
    // In Bob's wardrobe, a gift from Alice.
    await openProps(b, "Lobby");
    assert.equal(await b.locator('.modal .prop-item', { hasText: "Lime" }).getAttribute("title"), "From Alice");
    await b.locator('.modal[aria-label="Props"] button', { hasText: "Cancel" }).click();

    // An emoji offer while wearing three: the third comes off, the new one takes its spot.
    await b.evaluate(() => import("/app/rooms").then((m) => m.wear([{ emoji: "🎩", x: 0, y: -0.85 }, { emoji: "🕶️", x: 0, y: -0.05 }, { emoji: "🎸", x: -0.75, y: 0.35 }])));
    server.push("Bob", { propOffered: { room: "Lobby", from: "Alice", emoji: "🍕" } });
    await offer.waitFor();
    assert.equal(await offer.locator(".offer").textContent(), "Alice offered you 🍕 in Lobby.");
    await offer.locator("button", { hasText: "Wear It" }).click();
    await until(b, () =>
      import("/app/app-state").then(({ state }) => state.myProps.map((p) => `${p.emoji}@${p.x},${p.y}`).join(" ") === "🎩@0,-0.85 🕶️@0,-0.05 🍕@-0.75,0.35"),
    );

    // Removing a picture from the wardrobe takes it off in the dialog at once.
    await openProps(a, "Lobby");
    const dialogA = a.locator('.modal[aria-label="Props"]');
    assert.equal(await dialogA.locator(".prop-slot").count(), 1);
    await dialogA.locator('.prop-item button[aria-label="Remove Lime from your wardrobe"]').click();
    assert.equal(await dialogA.locator(".prop-slot").count(), 0);
    await until(a, () => !document.querySelector('.modal button[aria-label="Wear Lime"]'));
    await dialogA.locator("button", { hasText: "Cancel" }).click();

    // A picture address pointing anywhere but the server's /media/ is never loaded: the emoji shows.
    const asked = [];
    b.on("request", (r) => asked.push(r.url()));
    server.push("Bob", {
      propsChanged: { room: "Lobby", name: "Alice", props: [{ emoji: "🍕", url: "/app/rooms.js", x: 0, y: -0.85 }, { emoji: "🎈", url: "http://127.0.0.2:9/x.png", x: 0.8, y: -0.9 }] },
    });
    await until(b, () => import("/app/app-state").then(({ state }) => state.rooms.get("lobby")?.occupants.get("alice")?.props?.[0]?.emoji === "🍕"));
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(asked.filter((u) => u.includes("rooms.js") || u.includes("127.0.0.2")), []);
    assert.deepEqual(a.problems, []);
    assert.deepEqual(b.problems, []);
  } finally {
    await a.context().close();
    await b.context().close();
  }
});

test("a room's owner sets a backdrop picture: only the owner sees it until approved, then everyone in the room", async () => {
  const c = await signOn("Carol");
  const d = await signOn("Dave");
  try {
    await join(c, "Den");
    await join(d, "Den");
    await until(c, () => /Dave/.test(document.querySelector("section.pane.room .occupants")?.textContent));
    const corner = { x: 0.02, y: 0.04 };
    const plain = await settledColour(d, "Den", corner, 0, 0);

    await paneOf(c, "Den").locator(".room-toolbar button", { hasText: "Room Settings" }).click();
    const settings = c.locator('.modal[aria-label="Den Settings"]');
    await settings.locator("p.fine", { hasText: "Any image. It's shrunk to fit 1600×1000" }).waitFor();
    await settings.locator('.backdrop-section input[type="file"]').setInputFiles(file("wall.jpg", "image/jpeg", fixtures["backdrop-magenta"]));
    await settings.locator("p.fine", { hasText: "Waiting for an operator to approve it. Until then, only you see it." }).waitFor();
    assert.equal(await settings.locator("img.backdrop-preview").getAttribute("alt"), "Den's backdrop");
    assert.equal(await settings.locator("button", { hasText: "Change Picture…" }).count(), 1);
    const record = [...server.media.values()].find((m) => m.owner === "Carol" && m.kind === "backdrop");
    assert.equal(record.type, "jpeg");
    await screenshot(c, "backdrop-pending");

    const magenta = (col) => col[0] > 180 && col[1] < 80 && col[2] > 150;
    await untilColour(c, "Den", corner, 0, 0, magenta, "Carol's pending picture");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.ok(near(await sceneColour(d, "Den", corner, 0, 0), plain, 30), "Dave doesn't see a picture waiting for approval");

    server.approveMedia(record.id);
    await untilColour(d, "Den", corner, 0, 0, magenta, "the approved picture in Dave's scene");
    await settings.locator("p.fine", { hasText: "Waiting for an operator" }).waitFor({ state: "detached" });

    await settings.locator("button", { hasText: "Use Built-in" }).click();
    await untilColour(d, "Den", corner, 0, 0, (col) => !magenta(col), "the built-in backdrop again");
    await settings.locator("button", { hasText: "Choose Picture…" }).waitFor();

    // A picture that can't be used shows its message in the section.
    await settings.locator('.backdrop-section input[type="file"]').setInputFiles(file("cut.png", "image/png", fixtures["png-truncated"]));
    await settings.locator(".backdrop-section .error:not(.hidden)").waitFor();
    assert.equal(
      await settings.locator(".backdrop-section .error").textContent(),
      "“cut.png” isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.",
    );
    assert.deepEqual(c.problems, []);
    assert.deepEqual(d.problems, []);
  } finally {
    await c.context().close();
    await d.context().close();
  }
});
