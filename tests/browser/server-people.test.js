// Two clients in Chromium against the local Kindrell server as it is run by hand: a shared
// activity shows in the buddy's list and going live raises the alert; a rename inside a room lets
// the person go on talking under the new name; an icon change shows in the room's list.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";
import { autoApprove } from "../peers/handlers-props.js";
import { modal, signOn as signOnWith } from "./settings-helpers.js";
import { until } from "./client-helpers.js";

const WAIT = { timeout: 60000 };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function serverWith(names) {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "icons", "media", "groupChats"] });
  for (const name of names) server.addAccount(name, "password1", { buddies: names.filter((n) => n !== name) });
  addRoom(server, { name: "Lobby", topic: "Say hi", category: "Hangouts" });
  autoApprove(server);
  return server;
}

const signOn = (server, name) => signOnWith(browser, server, name, "password1", { viewport: { width: 1100, height: 720 } });

const paneOf = (page, room) => page.locator(`section.pane.room:has(canvas[aria-label="${room}: click to walk around"])`);

async function joinLobby(page) {
  await page.click('#toolbar button[aria-label="Chat Rooms"]');
  await page.locator(".directory .room-entry", { hasText: "Lobby" }).first().click();
  await paneOf(page, "Lobby").waitFor({ state: "visible", ...WAIT });
}

// Alice and Bob signed on and in the Lobby, each seeing both there.
async function bothInLobby(server) {
  const alice = await signOn(server, "Alice");
  const bob = await signOn(server, "Bob");
  await joinLobby(alice);
  await joinLobby(bob);
  for (const page of [alice, bob]) await until(page, () => document.querySelectorAll(".room .occupant").length === 2, undefined, WAIT);
  return { alice, bob };
}

const occupantNames = (page) => paneOf(page, "Lobby").locator(".occupant .name").allTextContents();

// What a desktop app sends when it shares what is playing.
const share = (page, activity) =>
  page.evaluate(async (a) => (await import("/app/app")).connection.send({ setActivity: { activity: a } }), activity);

test("a shared activity shows in the buddy's list, and going live raises the buddy's alert", async () => {
  const server = await serverWith(["Alice", "Bob"]);
  try {
    const alice = await signOn(server, "Alice");
    const bob = await signOn(server, "Bob");
    const note = bob.locator("#buddylist .buddy", { hasText: "Alice" }).locator(".note");
    await share(alice, { kind: "game", title: "Hades" });
    await note.filter({ hasText: "🎮 Hades" }).waitFor(WAIT);

    await share(alice, { kind: "live", title: "Speedrun", source: "Stream", url: "https://watch.example/alice" });
    const alert = bob.locator(".live-alert");
    await alert.waitFor(WAIT);
    assert.equal(await alert.locator(".text").textContent(), "Alice is live on StreamSpeedrun");
    await screenshot(bob, "server-people-live");

    // Her session ends, and the activity with it.
    await alice.close();
    await until(
      bob,
      () => {
        const row = [...document.querySelectorAll("#buddylist .buddy")].find((r) => r.querySelector(".name")?.textContent.includes("Alice"));
        return row && !row.textContent.includes("Speedrun");
      },
      undefined,
      WAIT,
    );
    assert.deepEqual(bob.problems, []);
  } finally {
    await server.close();
  }
});

test("renamed inside a room, a person goes on talking and the other sees the new name", async () => {
  const server = await serverWith(["Alice", "Bob"]);
  try {
    const { alice, bob } = await bothInLobby(server);

    await alice.evaluate(async () => (await import("/app/features")).editProfile({}));
    const field = modal(alice).locator('input[aria-label="Screen name"]');
    await field.fill("Adele");
    await field.press("Enter");
    await until(bob, () => [...document.querySelectorAll(".room .occupant .name")].some((n) => n.textContent === "Adele"), undefined, WAIT);
    assert.deepEqual((await occupantNames(bob)).sort(), ["Adele", "Bob"]);
    await until(bob, () => [...document.querySelectorAll(".room .log .line")].some((l) => l.textContent.includes("Alice is now known as Adele")), undefined, WAIT);

    await alice.keyboard.press("Escape");
    await modal(alice).waitFor({ state: "detached", ...WAIT }).catch(() => {});
    const box = paneOf(alice, "Lobby").locator(".messagebox");
    await box.click();
    await box.pressSequentially("still here");
    await box.press("Enter");
    await until(bob, () => [...document.querySelectorAll(".room .log .line")].some((l) => l.textContent === "Adele: still here"), undefined, WAIT);
    await screenshot(bob, "server-people-rename");
    assert.equal(await alice.evaluate(() => document.getElementById("banners")?.textContent.includes("You're not in that room.")), false);
    assert.deepEqual([alice.problems, bob.problems], [[], []]);
  } finally {
    await server.close();
  }
});

test("an icon change shows in the room's list of the other person", async () => {
  const server = await serverWith(["Alice", "Bob"]);
  try {
    const { alice, bob } = await bothInLobby(server);

    // A 128 × 128 picture goes up as it is, and the server run by hand approves it at once.
    const png = await alice.evaluate(async () => {
      const canvas = new OffscreenCanvas(128, 128);
      const g = canvas.getContext("2d");
      g.fillStyle = "#0a0";
      g.fillRect(0, 0, 128, 128);
      return [...new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer())];
    });
    await alice.click("#me-avatar");
    await alice.locator("#modal-layer .modal", { hasText: "Buddy icon" }).waitFor(WAIT);
    await alice.setInputFiles(".icon-picker input[type=file]", { name: "green.png", mimeType: "image/png", buffer: Buffer.from(png) });
    const set = await server.waitFor((f) => f.name === "setIcon", WAIT);
    const url = server.media.get(set.body.media).url;

    const icon = paneOf(bob, "Lobby").locator(".occupant", { hasText: "Alice" }).locator("img.avatar-icon");
    await icon.waitFor(WAIT);
    // Shown from its checked bytes; the address it came from is kept beside them.
    assert.equal(await icon.getAttribute("data-picture"), url);
    await until(bob, () => document.querySelector(".room .occupant img.avatar-icon")?.complete, undefined, WAIT);
    await screenshot(bob, "server-people-icon");
    assert.deepEqual(bob.problems, []);
  } finally {
    await server.close();
  }
});
