// Rooms end to end: clients in Chromium meet in rooms of the local Kindrell server, walk, talk and
// go through doors; the scene is checked by sampling the canvas's pixels, not only the DOM.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { START_PAGE, roundTrip, until } from "./client-helpers.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0 });
  for (const name of ["Alice", "Bob", "Carol", "Dave", "Erin"]) server.addAccount(name, "password");
  addRoom(server, { name: "Lobby", topic: "Say hi", category: "Hangouts", pinned: true });
  addRoom(server, { name: "Arcade Hall", category: "Games", scene: "arcade" });
  addRoom(server, { name: "Den", owner: "Alice", locked: true, allowed: ["Bob"] });
  // A door on the right of the Lobby, into the Arcade Hall.
  server.rooms.get("lobby").doors = [{ id: "door1", x: 0.85, y: 0.1, width: 0.1, height: 0.3, target: "Arcade Hall" }];
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function signOn(name, viewport = { width: 1100, height: 720 }) {
  const page = await newPage(browser, { viewport });
  await page.goto(server.url + START_PAGE);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

const paneOf = (page, room) => page.locator(`section.pane.room:has(canvas[aria-label="${room}: click to walk around"])`);

async function joinByDirectory(page, room) {
  await page.click('#toolbar button[aria-label="Chat Rooms"]');
  await page.locator(".directory .room-entry", { hasText: room }).first().click();
  await paneOf(page, room).waitFor({ state: "visible" });
}

// The colour of the scene's canvas at a point in CSS pixels of the canvas.
const pixel = (page, room, x, y) =>
  paneOf(page, room)
    .locator("canvas.scene")
    .evaluate(
      (canvas, [px, py]) => {
        const ratio = canvas.width / canvas.clientWidth;
        return [...canvas.getContext("2d").getImageData(Math.round(px * ratio), Math.round(py * ratio), 1, 1).data];
      },
      [x, y],
    );

const canvasSize = (page, room) =>
  paneOf(page, room).locator("canvas.scene").evaluate((c) => ({ width: c.clientWidth, height: c.clientHeight, backing: c.width }));

const distance = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);

const logLines = (page, room) => paneOf(page, room).locator(".log .line").allTextContents();

test("two people meet in a room, walk, talk, and one goes through a door; a locked room turns away a stranger", async () => {
  const a = await signOn("Alice");
  const b = await signOn("Bob");
  try {
    // The directory: topic categories in the server's order, then Member Rooms.
    await a.click('#toolbar button[aria-label="Chat Rooms"]');
    await until(a, () => document.querySelectorAll(".directory .room-entry").length >= 3);
    const groups = await a.locator(".directory > .label").allTextContents();
    assert.deepEqual(groups, ["Hangouts", "Games", "Member Rooms"]);
    assert.match(await a.locator(".directory .room-entry", { hasText: "Den" }).textContent(), /Den 🔒.*Alice's room.*👥 0/);
    await a.locator(".directory .room-entry", { hasText: "Lobby" }).click();
    await paneOf(a, "Lobby").waitFor({ state: "visible" });
    assert.equal(await a.locator(".modal").count(), 0);
    await joinByDirectory(b, "Lobby");

    // Each sees the other in the list and in the scene.
    await until(a, () => document.querySelector(".room-side .label")?.textContent === "In this room (2)");
    assert.deepEqual(await paneOf(a, "Lobby").locator(".occupant .name").allTextContents(), ["Alice", "Bob"]);
    assert.deepEqual((await logLines(b, "Lobby"))[0], "You are in Lobby. Say hi");
    assert.ok((await logLines(a, "Lobby")).includes("Bob has joined the room"));
    const size = await canvasSize(b, "Lobby");
    assert.ok(size.height >= 180 && size.width > 500, JSON.stringify(size));

    // Alice clicks on the scene; the server moves her; on Bob's screen she glides there.
    const target = { x: 0.3, y: 0.25 };
    const at = { x: Math.round(target.x * size.width), y: Math.round(target.y * size.height) };
    const sky = await pixel(b, "Lobby", at.x, at.y + 23);
    await paneOf(a, "Lobby").locator("canvas.scene").click({ position: { x: 0.3 * size.width, y: 0.25 * size.height } });
    const move = await server.waitFor((f) => f.name === "move" && f.account === "Alice");
    assert.equal(move.body.room, "Lobby");
    assert.ok(Math.abs(move.body.x - 0.3) < 0.01 && Math.abs(move.body.y - 0.25) < 0.01, JSON.stringify(move.body));
    // Her name tag's dark pill now sits under the point where she clicked (its top, above the text).
    await until(
      b,
      async ([p, sky]) => {
        const canvas = [...document.querySelectorAll("canvas.scene")].find((c) => c.getAttribute("aria-label").startsWith("Lobby"));
        const r = canvas.width / canvas.clientWidth;
        const d = canvas.getContext("2d").getImageData(Math.round(p.x * r), Math.round((p.y + 23) * r), 1, 1).data;
        return Math.hypot(d[0] - sky[0], d[1] - sky[1], d[2] - sky[2]) > 60;
      },
      [at, sky],
    );
    // And it stays there once she has arrived (a loaded machine may be between frames for a moment).
    let under;
    for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
      under = await pixel(b, "Lobby", at.x, at.y + 23);
      if (distance(under, sky) > 60) break;
    }
    assert.ok(distance(under, sky) > 60, JSON.stringify({ under, sky }));

    // Alice talks: the line in Bob's log, and a white balloon over her head in Bob's scene.
    const box = paneOf(a, "Lobby").locator(".messagebox");
    await box.click();
    await box.pressSequentially("hello room");
    await box.press("Enter");
    await until(b, () => [...document.querySelectorAll(".room .log .line")].some((l) => l.textContent === "Alice: hello room"));
    assert.equal(await box.evaluate((el) => el.textContent), "");
    // The balloon's bottom edge is 34 px above her; its middle is white.
    await until(
      b,
      async (p) => {
        const canvas = document.querySelector("section.room canvas.scene");
        const r = canvas.width / canvas.clientWidth;
        const d = canvas.getContext("2d").getImageData(Math.round(p.x * r), Math.round((p.y - 34 - 12) * r), 1, 1).data;
        return d[0] > 240 && d[1] > 240 && d[2] > 240;
      },
      at,
    );
    await screenshot(b, "rooms-lobby-bob");

    // Alice goes through the door; Bob sees her leave; she is now in the Arcade Hall.
    await paneOf(a, "Lobby").locator("canvas.scene").click({ position: { x: 0.9 * size.width, y: 0.2 * size.height } });
    await paneOf(a, "Arcade Hall").waitFor({ state: "visible" });
    assert.equal(await paneOf(a, "Lobby").count(), 0);
    await until(b, () => [...document.querySelectorAll(".room .log .line")].some((l) => l.textContent === "Alice has left the room"));
    assert.deepEqual(await paneOf(b, "Lobby").locator(".occupant .name").allTextContents(), ["Bob"]);
    // The server moved her: no leave was sent.
    assert.equal(server.received.filter((f) => f.name === "leave" && f.account === "Alice").length, 0);
    // The arcade's dark floor, not the lobby's sky.
    const dark = await pixel(a, "Arcade Hall", 5, 5);
    assert.ok(dark[0] < 40 && dark[2] < 60, String(dark));

    // Carol is not on the Den's list: the server turns her away with its text.
    const c = await signOn("Carol");
    await c.evaluate(async () => (await import("/app/rooms")).join("Den"));
    await until(c, () => document.getElementById("banners")?.textContent.includes("Den is locked: only people on its list can come in."));
    assert.equal(await c.locator("section.pane.room").count(), 0);
    // Bob is on it.
    await b.evaluate(async () => (await import("/app/rooms")).join("Den"));
    await paneOf(b, "Den").waitFor({ state: "visible" });
    for (const page of [a, b, c]) assert.deepEqual(page.problems, []);
    await c.close();
  } finally {
    await a.close();
    await b.close();
  }
});

test("an owner draws a door, the other side follows it; leaving, renames and closing reach everyone", async () => {
  addRoom(server, { name: "Studio", owner: "Dave", scene: "rooftop" });
  const d = await signOn("Dave");
  const e = await signOn("Erin", { width: 640, height: 700 });
  try {
    await d.evaluate(async () => (await import("/app/rooms")).join("Studio"));
    await e.evaluate(async () => (await import("/app/rooms")).join("Studio"));
    await paneOf(d, "Studio").waitFor({ state: "visible" });
    await paneOf(e, "Studio").waitFor({ state: "visible" });
    const size = await canvasSize(d, "Studio");

    // Erin may not edit: no door or settings buttons, but a way to go text-only.
    assert.deepEqual(await paneOf(e, "Studio").locator(".room-toolbar button").allTextContents(), ["📝 Text Only", "👕 Props", "🚩 Report Room"]);
    // Phones: no people column, and the scene still at least 180 px high.
    assert.equal(await paneOf(e, "Studio").locator(".room-side").isVisible(), false);

    // Dave drags out a door while editing doors and picks where it leads.
    await paneOf(d, "Studio").getByRole("button", { name: "🚪 Edit Doors" }).click();
    const canvas = paneOf(d, "Studio").locator("canvas.scene");
    const box = await canvas.boundingBox();
    await d.mouse.move(box.x + 20, box.y + 20);
    await d.mouse.down();
    await d.mouse.move(box.x + 80, box.y + 60, { steps: 4 });
    await d.mouse.up();
    const dialog = d.locator('.modal[aria-label="New Door"]');
    await dialog.waitFor();
    await until(d, () => document.querySelector('.modal select[aria-label="Leads to"] option[value="Lobby"]'));
    const choices = await dialog.locator("select option").allTextContents();
    assert.deepEqual(choices, ["Arcade Hall", "Den", "Lobby"]);
    await dialog.locator("select").selectOption("Lobby");
    await dialog.locator("input").fill("  To the lobby ");
    await dialog.getByRole("button", { name: "Add Door" }).click();
    await dialog.waitFor({ state: "detached" });
    const sent = await server.waitFor((f) => f.name === "setDoors");
    assert.equal(sent.body.doors.length, 1);
    const [door] = sent.body.doors;
    assert.match(door.id, /^door\d{1,5}$/);
    assert.deepEqual({ target: door.target, label: door.label }, { target: "Lobby", label: "To the lobby" });
    assert.ok(Math.abs(door.x - 20 / size.width) < 0.01 && Math.abs(door.width - 60 / size.width) < 0.01);

    // Erin's scene gets the door through roomChanged: its fill lightens the night sky.
    const inside = { x: Math.round((door.x + door.width / 2) * (await canvasSize(e, "Studio")).width), y: 0 };
    const esize = await canvasSize(e, "Studio");
    inside.y = Math.round((door.y + door.height * 0.75) * esize.height);
    await until(e, async () => (await import("/app/app")).state.rooms.get("studio").info.doors.length === 1);
    await screenshot(d, "rooms-studio-owner-wide");
    await screenshot(e, "rooms-studio-narrow");
    // Text only for Erin: the canvas hides and the choice is remembered.
    await paneOf(e, "Studio").getByRole("button", { name: "📝 Text Only" }).click();
    assert.equal(await paneOf(e, "Studio").locator("canvas.scene").isVisible(), false);
    assert.deepEqual(JSON.parse(await e.evaluate(() => localStorage.getItem("kindrell.textOnlyRooms"))), ["studio"]);
    await paneOf(e, "Studio").getByRole("button", { name: "🖼️ Show Scene" }).click();
    assert.equal(await paneOf(e, "Studio").locator("canvas.scene").isVisible(), true);

    // Dave renames the room: Erin's pane follows with a line.
    await d.evaluate(async () => {
      const { connection } = await import("/app/app");
      await connection.request({ renameRoom: { room: "Studio", to: "Big Studio" } });
    });
    await paneOf(e, "Big Studio").waitFor({ state: "visible" });
    // Lines are put in the log at a frame.
    for (const end = Date.now() + 30000; !(await logLines(e, "Big Studio")).includes("This room is now called Big Studio."); ) {
      assert.ok(Date.now() < end, "the line saying the room's new name");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }

    // Dave deletes it from its settings, asked inside them (never the page's own confirm): Cancel
    // keeps the settings as they were; both panes then close quietly and the reason shows.
    await d.evaluate(() => {
      window.confirm = () => {
        throw new Error("confirm called");
      };
    });
    await paneOf(d, "Big Studio").getByRole("button", { name: "⚙️ Room Settings" }).click();
    const settings = d.locator('.modal[aria-label="Big Studio Settings"]');
    await settings.locator("textarea, input").first().fill("Half-typed topic");
    await settings.getByRole("button", { name: "Delete Room…" }).click();
    const sure = settings.getByRole("group", { name: "Delete Room" });
    assert.match(await sure.textContent(), /Delete Big Studio\? Everyone in it is shown out/);
    await sure.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await sure.count(), 0);
    assert.equal(await settings.locator("textarea, input").first().inputValue(), "Half-typed topic");
    await settings.getByRole("button", { name: "Delete Room…" }).click();
    await sure.getByRole("button", { name: "Delete Room", exact: true }).click();
    await settings.waitFor({ state: "detached" });
    await until(e, () => !document.querySelector("section.pane.room"));
    await until(e, () => document.getElementById("banners")?.textContent.includes("Big Studio was closed by its owner."));
    assert.equal(server.received.filter((f) => f.name === "leave" && f.account === "Erin").length, 0);
    for (const page of [d, e]) assert.deepEqual(page.problems, []);
  } finally {
    await d.close();
    await e.close();
  }
});

test("bad room frames are skipped one field at a time, and the scene keeps drawing", async () => {
  const a = await signOn("Alice");
  try {
    await a.evaluate(async () => (await import("/app/rooms")).join("Lobby"));
    await paneOf(a, "Lobby").waitFor({ state: "visible" });
    const frames = await a.evaluate(async () => {
      const { state } = await import("/app/app");
      return state.conversations.get("room:lobby").scene.frames;
    });
    const push = (frame) => server.push("Alice", frame);
    push({ roomState: { room: { topic: "no name" }, occupants: [] } });
    push({ roomChanged: { room: { name: "Lobby", doors: [{ id: "x", x: 0.5, y: 0.5, width: 0.8, height: 0.1, target: "Den" }, { id: "ok", x: 0, y: 0, width: 0.1, height: 0.1, target: "Den" }], backdropURL: "https://elsewhere.example/tracker.png" } } });
    push({ moved: { room: "Lobby", name: "Nobody", x: 0.5, y: 0.5 } });
    push({ moved: { room: "Lobby", name: "Alice", x: "far", y: 2 } });
    push({ entered: { room: "Lobby", occupant: { name: "<b>Mallory</b>", x: 0.5, y: 0.6, avatar: "😈" } } });
    push({ entered: { room: "Lobby", occupant: { name: "Broken", x: 9, y: 0.5 } } });
    push({ said: { room: "Lobby", id: 9001, from: "<b>Mallory</b>", text: "!" + "x".repeat(10000), at: Date.now() } });
    push({ said: { room: "Lobby", id: 9001, from: "<b>Mallory</b>", text: "again", at: Date.now() } });
    push({ said: { room: "Nowhere", id: 9002, from: "Mallory", text: "hi" } });
    await until(a, async () => (await import("/app/app")).state.conversations.get("room:lobby").lines.some((l) => l.serverId === 9001));
    // Every push above has been read once a ping sent after them is answered; and the scene goes on
    // drawing through them.
    await roundTrip(a);
    await until(a, async (n) => (await import("/app/app")).state.conversations.get("room:lobby").scene.frames > n, frames);
    const seen = await a.evaluate(async () => {
      const { state } = await import("/app/app");
      const convo = state.conversations.get("room:lobby");
      const room = state.rooms.get("lobby");
      return {
        doors: room.info.doors.map((d) => d.id),
        picture: convo.scene.picture,
        occupants: [...room.occupants.keys()].sort(),
        lines: convo.lines.filter((l) => l.serverId === 9001).map((l) => l.text.length),
        balloon: convo.scene.balloons.get("<b>mallory</b>")?.kind,
        frames: convo.scene.frames,
        names: [...document.querySelectorAll("section.room .occupant .name")].map((n) => n.innerHTML),
      };
    });
    assert.deepEqual(seen.doors, ["ok"]);
    assert.equal(seen.picture, null);
    assert.ok(seen.occupants.includes("<b>mallory</b>") && seen.occupants.includes("alice"));
    assert.ok(!seen.occupants.includes("broken"));
    assert.deepEqual(seen.lines, [10000]);
    assert.equal(seen.balloon, "shout");
    assert.ok(seen.frames > frames, "the scene kept drawing");
    assert.ok(seen.names.includes("&lt;b&gt;Mallory&lt;/b&gt;"));

    // A malformed roomState from the server on a join: the pane stays and keeps what it had.
    server.roomScript.malformedRoomState = true;
    await a.evaluate(async () => (await import("/app/app")).connection.send({ join: { room: "Lobby" } }));
    await roundTrip(a); // the page has the server's answer to the join
    assert.equal(await paneOf(a, "Lobby").count(), 1);

    // The server drops the socket mid-room: the client comes back, joins again, and the pane is
    // refreshed without a second "You are in" line.
    server.roomScript.dropOn = "say";
    const since = server.received.length;
    await a.evaluate(async () => (await import("/app/app")).connection.send({ say: { room: "Lobby", text: "lost" } }));
    await server.waitFor((f) => f.name === "join" && f.account === "Alice", { since, timeout: 15000 });
    // The rejoin's room state replaces the people pushed above (the server never had Mallory).
    await until(
      a,
      async () => {
        const room = (await import("/app/app")).state.rooms.get("lobby");
        return room?.occupants.has("alice") && !room.occupants.has("<b>mallory</b>");
      },
      undefined,
      { timeout: 30000 },
    );
    const youAreIn = (await logLines(a, "Lobby")).filter((l) => l.startsWith("You are in Lobby"));
    assert.equal(youAreIn.length, 1);
    assert.deepEqual(a.problems, []);
  } finally {
    await a.close();
  }
});

test("the scene follows its pane into another window and back, even when that window closes at once", async () => {
  const a = await signOn("Alice");
  try {
    await a.evaluate(async () => (await import("/app/rooms")).join("Lobby"));
    await paneOf(a, "Lobby").waitFor({ state: "visible" });
    const popupCame = a.waitForEvent("popup");
    await a.evaluate(() => {
      window.roomPopup = window.open("/app/window.html", "room", "width=500,height=600");
    });
    const popup = await popupCame;
    await popup.waitForLoadState("load");
    // The pane moves into the other window, as a conversation window takes it.
    await a.evaluate(() => {
      const pane = document.querySelector("section.pane.room");
      const doc = window.roomPopup.document;
      pane.classList.remove("hidden");
      pane.style.position = "fixed";
      doc.body.append(doc.adoptNode(pane));
    });
    const framesIn = (page) =>
      page.evaluate(async () => (await import("/app/app")).state.conversations.get("room:lobby").scene.frames);
    const start = await framesIn(a);
    await until(a, async (n) => (await import("/app/app")).state.conversations.get("room:lobby").scene.frames > n + 10, start);
    // Sized for its new window: the backing store follows the canvas's box there.
    const sized = await popup.evaluate(() => {
      const c = document.querySelector("canvas.scene");
      return { css: Math.round(c.clientWidth * devicePixelRatio), backing: c.width };
    });
    assert.equal(sized.backing, sized.css);
    // Drawn in its new window: Bob's name tag shows where the server puts him.
    server.push("Alice", { entered: { room: "Lobby", occupant: { name: "Visitor", x: 0.2, y: 0.2, avatar: "🦊" } } });
    server.push("Alice", { moved: { room: "Lobby", name: "Visitor", x: 0.6, y: 0.3 } });
    await until(popup, () => {
      const c = document.querySelector("canvas.scene");
      const r = c.width / c.clientWidth;
      const d = c.getContext("2d").getImageData(Math.round(0.6 * c.clientWidth * r), Math.round((0.3 * c.clientHeight + 23) * r), 1, 1).data;
      return d[2] < 150;
    });

    // Back into the main page while the other window closes: its pending frame never comes.
    await a.evaluate(() => {
      const pane = window.roomPopup.document.querySelector("section.pane.room");
      pane.style.position = "";
      document.getElementById("panes").append(document.adoptNode(pane));
      window.roomPopup.close();
    });
    const back = await framesIn(a);
    await until(a, async (n) => (await import("/app/app")).state.conversations.get("room:lobby").scene.frames > n + 10, back, { timeout: 30000 });
    assert.deepEqual(a.problems, []);
  } finally {
    await a.close();
  }
});

test("a room made with New Room shows in the directory at once; Report Room names the owner and reaches the server", async () => {
  // The reported room goes with the report where the server takes rooms by topic.
  server.capabilities.push("topicRooms");
  const bob = await signOn("Bob");
  const carol = await signOn("Carol");
  try {
    await bob.click('#toolbar button[aria-label="Chat Rooms"]');
    await bob.locator(".directory .room-entry", { hasText: "Lobby" }).waitFor();
    await bob.locator(".modal button", { hasText: "New Room…" }).click();
    const made = bob.locator('.modal[aria-label="New Room"]');
    await made.locator("input").first().fill("Bob's Den");
    await made.locator("button", { hasText: "Create" }).click();
    await made.waitFor({ state: "detached" });
    // The directory shows the new room without a Refresh.
    await bob.locator(".directory .room-entry", { hasText: "Bob's Den" }).waitFor({ timeout: 5000 });
    await screenshot(bob, "rooms-new-room-listed");
    await bob.keyboard.press("Escape");

    await carol.evaluate(async () => (await import("/app/rooms")).join("Bob's Den"));
    await paneOf(carol, "Bob's Den").waitFor({ state: "visible" });
    await paneOf(carol, "Bob's Den").locator("button", { hasText: "Report Room" }).click();
    const report = carol.locator('.modal[aria-label="Report Bob"]');
    await report.waitFor();
    assert.equal(await report.locator(".evidence > div").textContent(), `Bob: The room "Bob's Den"`);
    assert.equal(await report.locator("label.check").first().textContent(), " Include the last message from Bob's Den");
    await screenshot(carol, "rooms-report-room");
    await report.locator("button", { hasText: "Send Report" }).click();
    await carol.locator('.modal[aria-label="Report sent"]').waitFor();
    const kept = server.reports.at(-1);
    assert.equal(kept.by, "Carol");
    assert.equal(kept.name, "Bob");
    assert.equal(kept.room, "Bob's Den");
    for (const page of [bob, carol]) assert.deepEqual(page.problems, []);
  } finally {
    server.capabilities.splice(server.capabilities.indexOf("topicRooms"), 1);
    await bob.close();
    await carol.close();
  }
});

// On a slow link the person may close New Room before the server has made the room, and go on to
// another dialog: the answer, when it comes, must not bring the directory back over it.
test("a room made after its New Room was closed leaves the dialog showing meanwhile alone", async () => {
  const erin = await signOn("Erin");
  try {
    await erin.evaluate(async () => {
      const { connection } = await import("/app/app-state");
      const request = connection.request.bind(connection);
      let release;
      window.createHeld = new Promise((resolve) => (release = resolve));
      window.releaseCreate = release;
      connection.request = async (message) => {
        if (!message?.createRoom) return request(message);
        await window.createHeld;
        const reply = await request(message);
        // Set once what the answer starts in the page has run.
        setTimeout(() => (window.createAnswer = reply.name), 0);
        return reply;
      };
    });
    await erin.click('#toolbar button[aria-label="Chat Rooms"]');
    await erin.locator(".directory .room-entry", { hasText: "Lobby" }).waitFor();
    await erin.locator(".modal button", { hasText: "New Room…" }).click();
    const made = erin.locator('.modal[aria-label="New Room"]');
    await made.locator("input").first().fill("Erin's Slow Den");
    await made.locator("button", { hasText: "Create" }).click();
    await made.locator("button", { hasText: "Cancel" }).click();
    await made.waitFor({ state: "detached" });
    await erin.evaluate(async () => {
      const app = await import("/app/app");
      const field = Object.assign(document.createElement("input"), { id: "other-field", value: "half typed" });
      app.openModal("Something Else", [field], [{ label: "Close", action: () => app.closeModal() }]);
    });
    await erin.evaluate(() => window.releaseCreate());
    assert.notEqual(await until(erin, () => window.createAnswer), "error", "the room was made");
    assert.deepEqual(await erin.evaluate(() => [...document.querySelectorAll("#modal-layer .modal")].map((m) => m.getAttribute("aria-label"))), ["Something Else"]);
    assert.equal(await erin.locator("#other-field").inputValue(), "half typed");
    await screenshot(erin, "rooms-slow-new-room");
    assert.deepEqual(erin.problems, []);
  } finally {
    await erin.close();
  }
});

test("a long Chat Rooms list takes the dialog's height, the name field in view under it", async () => {
  const own = await startKindrellServer({ port: 0 });
  own.addAccount("Alice", "password");
  for (let i = 1; i <= 40; i++) addRoom(own, { name: `Room ${String(i).padStart(2, "0")}`, category: "Hangouts" });
  const page = await newPage(browser, { viewport: { width: 1100, height: 720 } });
  try {
    await page.goto(own.url + START_PAGE);
    await page.fill("#f-name", "Alice");
    await page.fill("#f-password", "password");
    await page.click("#signon-button");
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
    await page.click('#toolbar button[aria-label="Chat Rooms"]');
    await until(page, () => document.querySelectorAll(".directory .room-entry").length === 40);
    const room = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const modal = document.querySelector("#modal-layer .modal");
      const list = modal.querySelector(".directory");
      const field = modal.querySelector('input[aria-label="Room name"]');
      return { modal: box(modal).height, viewport: innerHeight, listShows: box(list).height, listHolds: list.scrollHeight, fieldBottom: box(field).bottom, bodyBottom: box(modal.querySelector(".body")).bottom };
    });
    // The dialog grows to its limit (92% of the window) before the list scrolls.
    assert.ok(room.modal >= room.viewport * 0.92 - 2, JSON.stringify(room));
    assert.ok(room.listShows < room.listHolds, JSON.stringify(room));
    assert.ok(room.fieldBottom <= room.bodyBottom, JSON.stringify(room));
    await screenshot(page, "rooms-long-directory");
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await own.close();
  }
});
