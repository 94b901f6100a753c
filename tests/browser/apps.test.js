// Paired apps and game challenges in Chromium against the local Kindrell server paired with its
// Game Parlor: the app opens signed in with a ticket that goes only to the app's own origin; a
// challenge is sent, answered, played and counted in both players' records; declined, refused
// and expired challenges say so; inside the desktop app a ready table goes to the browser.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { startParlor } from "../peers/handlers-apps.js";
import { START_PAGE, roundTrip, until } from "./client-helpers.js";

const WAIT = { timeout: 30000 };
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function setUp() {
  const server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "challenges"] });
  const parlor = await startParlor(server);
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  server.addAccount("Carol", "password3");
  const pages = [];
  const signOn = async (name, password, init) => {
    const page = await newPage(browser, { viewport: { width: 900, height: 640 } });
    pages.push(page);
    if (init) await init(page);
    await page.goto(server.url + START_PAGE);
    await page.fill("#f-name", name);
    await page.fill("#f-password", password);
    await page.click("#signon-button");
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"), null, WAIT);
    return page;
  };
  const close = async () => {
    for (const page of pages) await page.context().close().catch(() => {});
    await parlor.close();
    await server.close();
  };
  return { server, parlor, signOn, close };
}

// A page of another origin on this computer that notes every address it is asked for.
async function hostileSite() {
  const asked = [];
  const site = http.createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(200, { "content-type": "text/html" }).end("<title>elsewhere</title><p>elsewhere</p>");
  });
  await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${site.address().port}`,
    asked,
    close: () => new Promise((resolve) => site.close(resolve)),
  };
}

const modal = (page) => page.locator("#modal-layer .modal");
const row = (page, name) => page.locator("#buddylist .buddy", { has: page.locator(".name", { hasText: name }) });
const imLines = (page, name) =>
  page.evaluate(async (key) => {
    const { state } = await import("/app/app");
    return (state.conversations.get(key)?.lines ?? []).filter((l) => l.kind === "system").map((l) => l.text);
  }, `im:${name.toLowerCase()}`);
const hasLine = (page, name, text) => until(page, ([key, t]) =>
  import("/app/app").then(({ state }) => (state.conversations.get(key)?.lines ?? []).some((l) => l.text === t)), [`im:${name.toLowerCase()}`, text], WAIT);
const tickets = (server) => server.received.filter((f) => f.name === "getTicket");

// Every address a new tab of this page's context is sent to, first one included.
function tabsOf(page) {
  const tabs = [];
  page.context().on("page", (tab) => {
    const entry = { tab, urls: [] };
    tabs.push(entry);
    tab.on("framenavigated", (frame) => {
      if (frame === tab.mainFrame()) entry.urls.push(frame.url());
    });
  });
  return tabs;
}

test("a paired app opens signed in, and its ticket goes only to the app's own origin", async () => {
  const { server, parlor, signOn, close } = await setUp();
  const hostile = await hostileSite();
  try {
    const alice = await signOn("Alice", "password1");
    const tabs = tabsOf(alice);

    // The toolbar button: a ticket, in the fragment, to the app's home page.
    await alice.locator('#toolbar button[title="Game Parlor"]').click();
    const waitTab = async (n) => {
      const end = Date.now() + 20000;
      while (tabs.length < n && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
      assert.ok(tabs.length >= n, "a new tab");
      return tabs[n - 1];
    };
    const home = await waitTab(1);
    await home.tab.locator("#who", { hasText: "Signed in as Alice" }).waitFor(WAIT);
    assert.equal(tickets(server).length, 1);
    assert.ok(home.urls.some((u) => u.startsWith(`${parlor.url}#ticket=`)), home.urls.join(" "));
    assert.equal(home.tab.url(), parlor.url, "the app takes the ticket out of its address");
    assert.equal(await alice.locator("#toolbar button[title=\"Game Parlor\"]").textContent(), "🎯");

    // A buddy's activity that names the app but points elsewhere: no ticket is asked for, and
    // the address opens only after the link warning, as it is.
    server.push("Alice", {
      presence: {
        buddy: { name: "Bobby", number: 1002, avatar: "😎", status: "online", activity: { kind: "game", title: "Chess", url: `${hostile.url}/steal?x=1#frag`, app: "parlor" } },
      },
    });
    await row(alice, "Bobby").locator(".join").click();
    await modal(alice).locator(".link-address", { hasText: `${hostile.url}/steal?x=1#frag` }).waitFor(WAIT);
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Open 127.0.0.1?");
    await modal(alice).getByRole("button", { name: "Open", exact: true }).click();
    const elsewhere = await waitTab(2);
    await elsewhere.tab.waitForLoadState();
    assert.ok(hostile.asked.includes("/steal?x=1"), hostile.asked.join(" "));
    assert.ok(hostile.asked.every((u) => !u.includes("ticket")), hostile.asked.join(" "));
    assert.ok(elsewhere.urls.every((u) => !u.includes("ticket")), elsewhere.urls.join(" "));

    // The same through the buddy menu, and an IM's action button on a look-alike host of the
    // app's own port: the warning again, and still no ticket.
    await row(alice, "Bobby").click({ button: "right" });
    await alice.locator("#menu [role=menuitem]", { hasText: "Join Chess" }).click();
    await modal(alice).getByRole("button", { name: "Cancel" }).click();
    const lookalike = parlor.url.replace("127.0.0.1", "localhost");
    server.push("Alice", {
      im: { id: 900, from: "Bobby", fromNumber: 1002, text: "table's up", at: Date.now(), action: { app: "parlor", url: `${lookalike}table/x`, label: "Join" } },
    });
    await alice.locator(".im-action", { hasText: "Join" }).click();
    assert.equal(await modal(alice).locator(".strip .title").textContent(), "Open localhost?");
    await modal(alice).getByRole("button", { name: "Cancel" }).click();
    // A javascript: address goes nowhere at all.
    await alice.evaluate(async () => (await import("/app/apps")).openApp("parlor", "javascript:alert(document.domain)"));
    assert.equal(await modal(alice).count(), 0);
    assert.equal(tickets(server).length, 1);
    assert.equal(tabs.length, 2);

    // A ticket the server won't give: the waiting tab closes and the banner says why.
    server.refuseNext("getTicket", { code: "down", message: "Game Parlor is closed for repairs." });
    await alice.locator('#toolbar button[title="Game Parlor"]').click();
    await alice.locator("#banners", { hasText: "Game Parlor is closed for repairs." }).waitFor(WAIT);
    const refused = await waitTab(3);
    const end = Date.now() + 10000;
    while (!refused.tab.isClosed() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    assert.equal(refused.tab.isClosed(), true);
    assert.deepEqual(alice.problems, []);
  } finally {
    await hostile.close();
    await close();
  }
});

async function personMenu(page, name, label) {
  await row(page, name).click({ button: "right" });
  await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}

async function infoRecord(page, name, shot) {
  await row(page, name).click({ button: "right" });
  await page.locator("#menu [role=menuitem]", { hasText: "Get Info" }).click();
  const line = modal(page).locator(".head-to-head");
  await line.waitFor(WAIT);
  const result = { text: await line.textContent(), title: await line.getAttribute("title") };
  if (shot) await screenshot(page, shot);
  await modal(page).getByRole("button", { name: "Close" }).click();
  return result;
}

test("A challenges B to a rated game, B accepts, they play, and both see it in their records; then B declines", async () => {
  const { server, parlor, signOn, close } = await setUp();
  try {
    const alice = await signOn("Alice", "password1");
    const bobby = await signOn("Bobby", "password2");
    await row(alice, "Bobby").waitFor(WAIT);

    await personMenu(alice, "Bobby", "Challenge to a Game…");
    const picker = modal(alice);
    assert.equal(await picker.locator(".strip .title").textContent(), "Challenge Bobby");
    assert.deepEqual(await picker.locator(".game-pick").allTextContents(), ["♟️ Chess", "🎱 8-Ball Pool", "🃏 Go Fish"]);
    assert.equal(await picker.locator(".game-pick", { hasText: "Go Fish" }).getAttribute("title"), "Social only");
    await picker.getByLabel("Rated (it counts toward your ratings)").check();
    assert.equal(await picker.locator(".game-pick", { hasText: "Go Fish" }).isDisabled(), true);
    assert.equal(await picker.locator(".game-pick", { hasText: "Chess" }).isDisabled(), false);
    await screenshot(alice, "challenge-picker");
    await picker.locator(".game-pick", { hasText: "Chess" }).click();

    await hasLine(alice, "Bobby", "You challenged Bobby to rated Chess. Waiting for an answer…");
    const sent = await server.waitFor((f) => f.name === "challenge");
    assert.deepEqual(sent.body, { to: "Bobby", app: "parlor", game: "chess", rated: true });

    const dialog = modal(bobby);
    await dialog.locator(".challenge-headline", { hasText: "Alice has invited you to play rated Chess" }).waitFor(WAIT);
    assert.equal(await dialog.locator(".strip .title").textContent(), "You've been challenged!");
    assert.equal(await dialog.locator(".big-emoji").textContent(), "♟️");
    assert.equal(await dialog.locator(".fine", { hasText: /^on / }).textContent(), "on Game Parlor");
    const left = /^(\d+) seconds to answer$/.exec(await dialog.locator(".challenge-countdown").textContent());
    assert.ok(left && Number(left[1]) <= 60 && Number(left[1]) >= 30, String(left));
    assert.deepEqual(await imLines(bobby, "Alice"), ["Alice challenged you to rated Chess."]);
    await screenshot(bobby, "challenge-received");
    await dialog.getByRole("button", { name: "Accept" }).click();
    assert.equal(await dialog.count(), 0);

    for (const [page, other] of [[alice, "Bobby"], [bobby, "Alice"]]) {
      await hasLine(page, other, "It's on: setting up the rated Chess table…");
      await hasLine(page, other, `Your rated Chess table with ${other} is ready.`);
    }
    const tabs = tabsOf(alice);
    await screenshot(alice, "challenge-ready");
    await alice.locator(".im-action", { hasText: "Join rated Chess" }).click();
    const end = Date.now() + 20000;
    while (!tabs.length && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    const table = tabs[0].tab;
    await table.locator("#who", { hasText: "Signed in as Alice" }).waitFor(WAIT);
    // The page signs in first and fills in the table after a second request.
    await table.locator("#players", { hasText: "Alice vs Bobby" }).waitFor(WAIT);
    assert.ok(tabs[0].urls.some((u) => u.startsWith(`${parlor.url}table/`) && u.includes("#ticket=")));
    await table.getByRole("button", { name: "I won" }).click();
    await table.locator("#result", { hasText: "Result: Alice won" }).waitFor(WAIT);
    await screenshot(table, "parlor-table");

    assert.deepEqual(await infoRecord(alice, "Bobby", "challenge-records"), {
      text: "🏆 You vs Bobby on Game Parlor: ♟️ 1–0–0",
      title: "Chess against Bobby: 1 win, 0 draws, 0 losses",
    });
    assert.deepEqual(await infoRecord(bobby, "Alice"), {
      text: "🏆 You vs Alice on Game Parlor: ♟️ 0–0–1",
      title: "Chess against Alice: 0 wins, 0 draws, 1 loss",
    });

    // Again, socially: B's dialog shows the record so far, and B declines. B's own note is the
    // only one B gets; A hears that B said no.
    await personMenu(alice, "Bobby", "Challenge to a Game…");
    await modal(alice).locator(".game-pick", { hasText: "Chess" }).click();
    const record = modal(bobby).locator(".challenge-record");
    await record.getByText("You're 0–0–1 against Alice at Chess.").waitFor(WAIT);
    assert.equal(await record.getAttribute("title"), "Chess against Alice: 0 wins, 0 draws, 1 loss");
    await modal(bobby).getByRole("button", { name: "Decline" }).click();
    await hasLine(alice, "Bobby", "Bobby said no to Chess this time.");
    await server.waitFor((f) => f.name === "answerChallenge" && f.body.accept === false);
    await roundTrip(bobby); // the server's word on the decline has reached Bobby too
    assert.deepEqual((await imLines(bobby, "Alice")).slice(-2), ["Alice challenged you to Chess.", "You turned down Alice's Chess challenge."]);
    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bobby.problems, []);
  } finally {
    await close();
  }
});

test("challenges the server refuses, and one that runs out of time", async () => {
  const { server, signOn, close } = await setUp();
  try {
    const alice = await signOn("Alice", "password1");
    const bobby = await signOn("Bobby", "password2");
    await row(alice, "Bobby").waitFor(WAIT);
    const challenge = (to, game) =>
      alice.evaluate(
        async ([to, game]) => (await import("/app/challenges")).challenge(to, { id: "parlor" }, game, false),
        [to, game],
      );
    await challenge("Bobby", { id: "tiddlywinks", name: "Tiddlywinks" });
    await hasLine(alice, "Bobby", "Couldn't challenge Bobby: That game isn't played here.");
    await challenge("Carol", { id: "chess", name: "Chess" });
    await hasLine(alice, "Carol", "Couldn't challenge Carol: Carol is offline.");
    assert.equal(await modal(bobby).count(), 0);

    // The countdown reaches "Time's up" and the dialog waits there for the server's word.
    server.push("Bobby", { challenged: { id: "late", from: "Alice", app: "parlor", game: "pool", gameName: "8-Ball Pool", expiresAt: Date.now() + 1200 } });
    await modal(bobby).locator(".challenge-countdown", { hasText: "Time's up" }).waitFor(WAIT);
    assert.equal(await modal(bobby).locator(".big-emoji").textContent(), "🎱");
    server.push("Bobby", { challengeUpdate: { id: "late", state: "expired" } });
    await hasLine(bobby, "Alice", "The 8-Ball Pool challenge with Alice ran out of time.");
    assert.equal(await modal(bobby).count(), 0);

    // The server's own time limit: both hear it ran out, and a late answer changes nothing.
    server.challengeMs = 1500;
    await personMenu(alice, "Bobby", "Challenge to a Game…");
    await modal(alice).locator(".game-pick", { hasText: "Go Fish" }).click();
    await hasLine(bobby, "Alice", "Alice challenged you to Go Fish.");
    for (const [page, other] of [[alice, "Bobby"], [bobby, "Alice"]]) {
      await hasLine(page, other, `The Go Fish challenge with ${other} ran out of time.`);
    }
    assert.equal(await modal(bobby).count(), 0);
    await bobby.evaluate(async () => {
      const { connection } = await import("/app/app");
      connection.send({ answerChallenge: { id: "ch1", accept: true } });
    });
    // The server has the late answer, and anything it said about it has reached Alice.
    await roundTrip(bobby);
    await roundTrip(alice);
    assert.ok(!(await imLines(alice, "Bobby")).some((t) => t.startsWith("It's on")));
    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bobby.problems, []);
  } finally {
    await close();
  }
});

test("inside the desktop app a ready table goes to the browser at once, with its ticket, and only to the app", async () => {
  const { server, parlor, signOn, close } = await setUp();
  const { default: names } = await import("../../web/app/bridge-names.js");
  // The host's bridge, played by the page: it records every command.
  const fakeHost = async (page) => {
    await page.addInitScript(
      ([name, origin]) => {
        localStorage.setItem("kindrell.server", origin);
        localStorage.setItem("kindrell.updates.check", "off");
        const host = { calls: [] };
        window.host = host;
        let next = 1;
        window[name] = Object.freeze({
          transformCallback: () => next++,
          async invoke(command, args = {}) {
            if (command === "event_listen") return next++;
            host.calls.push({ command, args });
            if (command === "open_external") return null;
            throw `${command} isn't available here`;
          },
        });
      },
      [names.global, server.url],
    );
  };
  try {
    const alice = await signOn("Alice", "password1", fakeHost);
    const bobby = await signOn("Bobby", "password2");
    await row(alice, "Bobby").waitFor(WAIT);
    await alice.evaluate(async () => (await import("/app/desktop-windows")).giveUp?.());
    await personMenu(alice, "Bobby", "Challenge to a Game…");
    await modal(alice).locator(".game-pick", { hasText: "8-Ball Pool" }).click();
    await modal(bobby).getByRole("button", { name: "Accept" }).click();
    await hasLine(alice, "Bobby", "Your 8-Ball Pool table with Bobby is ready.");
    const opened = () =>
      alice.evaluate(() => window.host.calls.filter((c) => c.command === "open_external").map((c) => c.args.url));
    await until(alice, () => window.host.calls.some((c) => c.command === "open_external"), undefined, WAIT);
    const [link] = await opened();
    assert.match(link, new RegExp(`^${parlor.url.replace(/[.]/g, "\\.")}table/ch1#ticket=[A-Za-z0-9_-]{20,}$`));
    assert.equal(tickets(server).length, 1);

    // A ready table somewhere else: the link warning, and what leaves carries no ticket.
    server.push("Alice", { challenged: { id: "odd", from: "Bobby", app: "parlor", game: "chess", gameName: "Chess", expiresAt: Date.now() + 60000 } });
    await modal(alice).getByRole("button", { name: "Accept" }).click();
    server.push("Alice", { challengeUpdate: { id: "odd", state: "ready", url: "http://127.0.0.1:9/table/odd", app: "parlor" } });
    await modal(alice).locator(".link-address", { hasText: "http://127.0.0.1:9/table/odd" }).waitFor(WAIT);
    await modal(alice).getByRole("button", { name: "Open", exact: true }).click();
    await until(alice, () => window.host.calls.filter((c) => c.command === "open_external").length === 2, undefined, WAIT);
    assert.deepEqual((await opened())[1], "http://127.0.0.1:9/table/odd");
    assert.equal(tickets(server).length, 1);
  } finally {
    await close();
  }
});
