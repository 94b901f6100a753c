// Redrawing the buddy list by what changed, in Chromium against the local Kindrell server: the
// keyboard focus stays on its row or header, presence changes drawn in place give the very list a
// whole redraw gives, the known numbers are written once for a whole buddy list, the list kept
// while a conversation covers it on a phone stays out of reach, and the audio output is made by
// the first sound and suspended once sounds end.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, blankPath, serveWeb } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { until } from "./client-helpers.js";

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0 });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

let accounts = 0;
async function signOn({ init, viewport } = {}) {
  const name = `Tester${++accounts}`;
  server.addAccount(name, "password1");
  const page = await newPage(browser, viewport ? { viewport } : {});
  if (init) await page.addInitScript(init);
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password1");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return { page, name };
}

const p = (name, status = "online", extra = {}) => ({ name, number: 100 + name.length, status, avatar: "🙂", ...extra });

// The frame after the changes pushed so far has been drawn.
const drawn = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

// Whether every row the list shows has come: rows below the first screenful come in the frames
// after it, and each section's header already counts them.
const listComplete = () =>
  !document.querySelector("#buddylist .not-yet") &&
  [...document.querySelectorAll("#buddylist .group")].every((group) => {
    const shown = /\((\d+)(?:\/\d+)?\)[^(]*$/.exec(group.querySelector(".group-header").textContent);
    return !shown || group.querySelectorAll(".buddy").length === Number(shown[1]);
  });

// What the focused element is: "row <name> in <section>", "header <section>", or its tag.
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    const section = active?.closest(".group")?.dataset.group?.replace("\u0000", "NUL ");
    if (active?.classList.contains("buddy")) return `row ${active.querySelector(".name").firstChild.textContent} in ${section}`;
    if (active?.classList.contains("group-header")) return `header ${section}`;
    return active?.tagName;
  });

test("the focused row and header keep the keyboard through presence changes, the minute's redraw and folding", async () => {
  const { page, name } = await signOn();
  server.push(name, { buddies: { list: [p("Anna"), p("Carol"), p("Dave", "away", { awayMessage: "out" }), p("Erin", "offline")] } });
  await until(page, () => document.querySelectorAll("#buddylist .buddy").length === 4);

  await page.locator("#buddylist .buddy", { hasText: "Carol" }).focus();
  assert.equal(await focused(page), "row Carol in Buddies");
  // Carol's own change redraws her row; someone else's leaves it alone.
  server.push(name, { presence: { buddy: p("Carol", "away", { awayMessage: "lunch" }) } });
  await until(page, () => document.querySelector("#buddylist .buddy.away .note")?.textContent === "lunch");
  assert.equal(await focused(page), "row Carol in Buddies");
  server.push(name, { presence: { buddy: p("Anna", "idle", { idleSince: Date.now() - 120000 }) } });
  await until(page, () => document.querySelector("#buddylist .buddy.idle .note")?.textContent === "Idle 2m");
  assert.equal(await focused(page), "row Carol in Buddies");
  // The redraw every minute, an hour on, and a whole redraw.
  await page.evaluate(async () => {
    const app = await import("/app/app");
    app.state.buddies.get("anna").idleSince -= 3600000;
    app.refreshIdleTimes();
  });
  assert.equal(await page.locator("#buddylist .buddy.idle .note").textContent(), "Idle 1h 2m");
  assert.equal(await focused(page), "row Carol in Buddies");
  await page.evaluate(async () => (await import("/app/app")).renderBuddyList());
  assert.equal(await focused(page), "row Carol in Buddies");
  // Going offline moves the row, and the keyboard with it.
  server.push(name, { presence: { buddy: p("Carol", "offline") } });
  await until(page, () =>
    [...document.querySelectorAll("#buddylist .group")]
      .find((group) => group.dataset.group === "\u0000offline")
      ?.textContent.startsWith("▾Offline (2)"),
  );
  assert.equal(await focused(page), "row Carol in NUL offline");

  // Folding from the keyboard keeps the header focused, both ways.
  await page.locator("#buddylist .group-header", { hasText: "Buddies" }).focus();
  await page.keyboard.press("Enter");
  assert.equal(await page.locator('#buddylist .group[data-group="Buddies"]').getAttribute("class"), "group collapsed");
  assert.equal(await focused(page), "header Buddies");
  await page.keyboard.press(" ");
  assert.equal(await page.locator('#buddylist .group[data-group="Buddies"]').getAttribute("class"), "group");
  assert.equal(await page.locator('#buddylist .group[data-group="Buddies"] .group-header').getAttribute("aria-expanded"), "true");
  assert.equal(await focused(page), "header Buddies");
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// The list as drawn: each section's title and each row's classes, name, note and tooltip.
const snapshot = () =>
  [...document.querySelectorAll("#buddylist .group")].map((group) => [
    group.dataset.group,
    group.className,
    group.querySelector(".group-header").textContent,
    [...group.querySelectorAll(".buddy")].map((row) => `${row.className}|${row.textContent}|${row.title}`),
  ]);

test("presence changes drawn in place give the list a whole redraw gives", async () => {
  const { page, name } = await signOn();
  const buddies = [];
  for (let i = 0; i < 40; i++) {
    const status = ["online", "away", "idle", "offline"][i % 4];
    buddies.push(p(`Pal${String((i * 17) % 40).padStart(2, "0")}`, status, status === "away" ? { awayMessage: `away ${i}` } : {}));
  }
  server.push(name, { buddies: { list: buddies } });
  // Groups with a buddy listed in two, a member without a presence, and loose buddies.
  const groups = [
    { name: "Friends", members: buddies.slice(0, 12).map((b) => b.name).concat(["Nobody"]) },
    { name: "Work", members: buddies.slice(8, 24).map((b) => b.name) },
  ];
  server.push(name, { buddyGroups: { list: groups } });
  await until(page, () => document.querySelectorAll("#buddylist .group").length === 3);

  // Batches: a few in one frame, some alone; buddies come and go, change groups' counts by
  // going on and off, new buddies arrive, and at the end every offline buddy comes on.
  const batches = [];
  for (let b = 0; b < 12; b++) {
    const batch = [];
    for (let k = 0; k < (b % 3) + 1; k++) {
      const i = (b * 7 + k * 13) % 40;
      const next = ["online", "away", "offline", "idle"][(b + k) % 4];
      batch.push(p(buddies[i].name, next, next === "away" ? { awayMessage: `batch ${b}` } : {}));
    }
    if (b === 5) batch.push(p("Newcomer", "online"), p("Latecomer", "offline"));
    batches.push(batch);
  }
  batches.push(buddies.map((b) => p(b.name, "online")).concat([p("Latecomer", "online")]));
  batches.push([p("Pal03", "offline")]);

  for (const batch of batches) {
    for (const buddy of batch) server.push(name, { presence: { buddy } });
    await until(
      page,
      async (last) => (await import("/app/app")).state.buddies.get(last.name.toLowerCase())?.status === last.status,
      batch.at(-1),
    );
    await drawn(page);
    await until(page, listComplete, undefined, { timeout: 30000 });
    const patched = await page.evaluate(snapshot);
    // The same state drawn whole into a list drawn from nothing (its rows below the first
    // screenful come in the frames after), then the list put back.
    await page.evaluate(async () => {
      window.patchedList = document.getElementById("buddylist");
      window.patchedList.replaceWith(window.patchedList.cloneNode(false));
      (await import("/app/app")).renderBuddyList();
    });
    await until(page, listComplete, undefined, { timeout: 30000 });
    const whole = await page.evaluate(snapshot);
    await page.evaluate(async () => {
      document.getElementById("buddylist").replaceWith(window.patchedList);
      (await import("/app/app")).renderBuddyList();
    });
    assert.deepEqual(patched, whole, `after ${JSON.stringify(batch.map((b) => `${b.name} ${b.status}`))}`);
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("on a phone the list behind a conversation is out of reach of keyboard and pointer, and comes back", async () => {
  const { page, name } = await signOn({ viewport: { width: 360, height: 620 } });
  try {
    const list = Array.from({ length: 60 }, (_, i) => p(`Pal${String(i).padStart(2, "0")}`));
    server.push(name, { buddies: { list } });
    await until(page, () => document.querySelectorAll("#buddylist .buddy").length === 60);
    await page.locator("#buddylist .buddy", { hasText: "Pal20" }).dblclick();
    await until(page, () => document.getElementById("app").classList.contains("conversation"));
    await page.waitForFunction(() => document.activeElement?.classList.contains("messagebox"));
    const reach = () =>
      page.evaluate(() => {
        const row = document.querySelector("#buddylist .buddy");
        const box = document.querySelector("#workspace").getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + 20, box.top + box.height / 2);
        row.focus();
        return { visible: row.checkVisibility(), focused: document.activeElement === row, hitList: Boolean(hit?.closest("#sidebar")) };
      });
    assert.deepEqual(await reach(), { visible: false, focused: false, hitList: false });
    // Backwards from the message box the keyboard never lands in the hidden list.
    await page.locator(".messagebox").focus();
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Shift+Tab");
      assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest("#sidebar"))), false);
    }
    await page.locator("#tabs .tab.back").click();
    await until(page, () => !document.getElementById("app").classList.contains("conversation"));
    assert.equal(await page.locator("#buddylist .buddy", { hasText: "Pal20" }).isVisible(), true);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
  }
});

test("a buddy list of hundreds writes the known numbers once, after it is drawn", async () => {
  const { page, name } = await signOn({
    init: () => {
      window.knownWrites = 0;
      window.rowsAtWrite = [];
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === "kindrell.knownNumbers") {
          window.knownWrites++;
          window.rowsAtWrite.push(document.querySelectorAll("#buddylist .buddy").length);
        }
        return set.call(this, key, value);
      };
    },
  });
  const before = await page.evaluate(() => window.knownWrites);
  const list = Array.from({ length: 300 }, (_, i) => ({ ...p(`Member${i}`), number: 5000 + i }));
  server.push(name, { buddies: { list } });
  await until(page, () => document.querySelectorAll("#buddylist .buddy").length === 300);
  // The write waits for the list: it holds up nothing a person sees.
  await until(page, () => (localStorage.getItem("kindrell.knownNumbers") ?? "").includes("member299"));
  assert.equal((await page.evaluate(() => window.knownWrites)) - before, 1);
  // At least the list's first screenful was drawn by then; the rows below come over the frames
  // after it, and on a busy machine the write's one-second cap can come before the last of them.
  const rowsAtWrite = await page.evaluate(() => window.rowsAtWrite.at(-1));
  assert.ok(rowsAtWrite >= 20, `${rowsAtWrite} rows drawn when the numbers were written`);
  const known = JSON.parse(await page.evaluate(() => localStorage.getItem("kindrell.knownNumbers")));
  assert.equal(known.member299, 5299);
  await page.context().close();
});

test("the audio output is made by the first sound, not the unlock, and suspended once sounds end", async () => {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    window.outputs = [];
    const Base = window.AudioContext;
    window.AudioContext = class extends Base {
      constructor(...args) {
        super(...args);
        window.outputs.push(this);
      }
    };
  });
  const web = await serveWeb();
  try {
    await page.goto(web.url + blankPath);
    // The first sound makes the output after a frame is drawn, which a loaded machine delays:
    // each step waits for what it expects, up to a few seconds.
    const states = await page.evaluate(async () => {
      const sounds = await import("/app/sounds");
      const out = [];
      const until = async (check) => {
        for (let waited = 0; waited < 5000 && !check(); waited += 20) await new Promise((resolve) => setTimeout(resolve, 20));
      };
      sounds.unlock();
      out.push(window.outputs.length);
      sounds.play.imSent();
      await until(() => window.outputs[0]?.state === "running");
      out.push(window.outputs.length, window.outputs[0]?.state);
      await until(() => window.outputs[0]?.state === "suspended");
      out.push(window.outputs[0]?.state);
      sounds.play.imReceived();
      await until(() => window.outputs[0]?.state === "running");
      out.push(window.outputs.length, window.outputs[0]?.state);
      return out;
    });
    assert.deepEqual(states, [0, 1, "running", "suspended", 1, "running"]);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await web.close();
  }
});

test("a server that sends no groups after the welcome still gets its buddy list drawn", async () => {
  const quiet = await startKindrellServer({ port: 0 });
  const page = await newPage(browser);
  try {
    quiet.addAccount("Ungrouped", "password1");
    quiet.buddyList = () => [p("Ann"), p("Ben", "away", { awayMessage: "out" }), p("Cat", "offline")];
    // This server sends no groups after the welcome.
    quiet.afterWelcome = quiet.afterWelcome.filter((push) => push.name !== "featuresAfterWelcome");
    await page.goto(`${quiet.url}/index.html`);
    await page.fill("#f-name", "Ungrouped");
    await page.fill("#f-password", "password1");
    await page.click("#signon-button");
    await until(page, () => document.querySelectorAll("#buddylist .buddy").length === 3);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#buddylist .group-header")].map((h) => h.textContent)),
      ["▾Buddies (2/3)", "▾Offline (1)"],
    );
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await quiet.close();
  }
});
