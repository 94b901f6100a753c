// The desktop module's links, system information, start at login, sharing what is playing and
// live alerts in Chromium, against a stand-in of the host's bridge that records every command.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { START_PAGE, roundTrip, until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The bridge the host injects, played by the page: `host.answers[command]` is a value or a
// function of the arguments (a rejected promise fails the call); `host.calls` lists the calls.
function fakeHost([name, storage]) {
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  const host = { calls: [], answers: {} };
  window.host = host;
  let next = 1;
  window[name] = Object.freeze({
    transformCallback: () => next++,
    async invoke(command, args = {}) {
      if (command === "event_listen") return next++;
      host.calls.push({ command, args });
      const answer = host.answers[command];
      if (answer === undefined) throw `${command} isn't available yet`;
      return typeof answer === "function" ? answer(args) : answer;
    },
  });
}

async function setUp({ storage = {}, answers = {}, clock = false } = {}) {
  const server = await startKindrellServer({ port: 0 });
  const page = await newPage(browser, { viewport: { width: 420, height: 640 } });
  if (clock) await page.clock.install();
  const { default: names } = await import("../../web/app/bridge-names.js");
  await page.addInitScript(fakeHost, [names.global, { "kindrell.server": server.url, "kindrell.updates.check": "off", ...storage }]);
  await page.addInitScript((a) => {
    window.hostAnswers = a;
  }, answers);
  await page.addInitScript(() => {
    const set = () => Object.assign(window.host.answers, window.hostAnswers);
    set();
  });
  await page.goto(server.url + START_PAGE);
  await until(page, () => window.host.calls.some((c) => c.command === "app_info"));
  const signOn = async (name = "Alice") => {
    server.addAccount(name, "password1", { buddies: ["Bobby"] });
    server.addAccount("Bobby", "password2", { buddies: [name] });
    await page.fill("#f-name", name);
    await page.fill("#f-password", "password1");
    await page.click("#signon-button");
    await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  };
  const close = async () => {
    await page.context().close();
    await server.close();
  };
  return { server, page, signOn, close };
}

const callsOf = (page, command) =>
  page.evaluate((c) => window.host.calls.filter((x) => x.command === c).map((x) => x.args), command);

test("links leave for the browser only as http or https pages of another origin", async () => {
  const { page, close } = await setUp({ answers: { open_external: null, app_info: { client: "Kindrell for Linux 0.56.0", platform: "Debian GNU/Linux 12 (bookworm)" } } });
  try {
    const r = await page.evaluate(async () => {
      const { connection } = await import("/app/app");
      const given = window.open("https://elsewhere.example/a b");
      const tab = window.open("");
      tab.location.href = "javascript:alert(1)";
      tab.location.href = "https://later.example/";
      window.open("/app/window.html?label=im-bob");
      window.open("mailto:a@example.com");
      const link = (href, own) => {
        const a = document.createElement("a");
        a.href = href;
        a.textContent = "x";
        if (own) a.addEventListener("click", (e) => e.preventDefault());
        document.body.append(a);
        a.click();
        a.remove();
      };
      link("https://clicked.example/p");
      link("/index.html#same");
      link("https://handled.example/", true);
      return { given, tab: { opener: tab.opener, close: typeof tab.close }, client: connection.client, platform: connection.platform, at: location.href };
    });
    assert.equal(r.given, null);
    assert.deepEqual(r.tab, { opener: null, close: "function" });
    assert.equal(r.client, "Kindrell for Linux 0.56.0");
    assert.equal(r.platform, "Debian GNU/Linux 12 (bookworm)");
    assert.match(r.at, /\/index\.html#same$/);
    assert.deepEqual(
      (await callsOf(page, "open_external")).map((a) => a.url),
      ["https://elsewhere.example/a%20b", "https://later.example/", "https://clicked.example/p"],
    );

    // The link warning's Open is the one way a link from people leaves: through the host.
    await page.evaluate(async () => {
      const { openLink } = await import("/app/app");
      openLink("https://warned.example/x");
    });
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await until(page, () => window.host.calls.some((c) => c.command === "open_external" && c.args.url === "https://warned.example/x"));

    // With no browser set up the host says so, and so does the page where the link was used (here
    // the sign-on screen, whose banner nobody sees until signed on), without the address (a paired
    // app's carries its ticket).
    await page.evaluate(() => {
      window.host.answers.open_external = () => Promise.reject("Operation not supported");
      window.open("https://parlor.example/?ticket=secret");
    });
    await until(page, () => document.querySelector("#signon-error:not(.hidden)")?.textContent.includes("Nothing on this computer could open that link"));
    assert.ok(!(await page.evaluate(() => document.querySelector("#signon-error").textContent.includes("secret"))));
  } finally {
    await close();
  }
});

test("start at login: on at the first welcome only, the switch follows the host and flips back on failure", async () => {
  const installed = { client: "Kindrell for Linux 0.56.0", platform: null, installed: true };
  const { page, signOn, close } = await setUp({
    answers: { app_info: installed, autostart_enable: null, autostart_disable: () => Promise.reject("couldn't write it"), autostart_is_enabled: true },
  });
  try {
    await signOn();
    await until(page, () => window.host.calls.some((c) => c.command === "autostart_enable"));
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.startsAtLogin")), "on");
    const r = await page.evaluate(async () => {
      const { hooks } = await import("/app/app");
      const holder = document.createElement("div");
      holder.append(...hooks.settingsTop.flatMap((entry) => entry()));
      document.body.append(holder);
      const box = holder.querySelector("input");
      const before = box.disabled;
      // The switch is usable once the host has said whether it is on.
      for (const end = performance.now() + 20000; box.disabled; await new Promise((resolve) => setTimeout(resolve, 10))) {
        if (performance.now() > end) throw new Error("the switch never became usable");
      }
      const label = holder.querySelector("label").textContent;
      window.host.answers.autostart_disable = () => Promise.reject("Kindrell can't open when you sign in: the path to the program has a % sign");
      box.click(); // off: the host fails, and says why
      const why = holder.querySelector("p[role=status]");
      for (const end = performance.now() + 20000; why.hidden; await new Promise((resolve) => setTimeout(resolve, 10))) {
        if (performance.now() > end) throw new Error("the failure was never told");
      }
      return { before, label, after: box.checked, enabled: !box.disabled, stored: localStorage.getItem("kindrell.startsAtLogin"), why: why.hidden ? null : why.textContent };
    });
    assert.deepEqual(r, { before: true, label: " Open Kindrell when you sign in to your computer", after: true, enabled: true, stored: "off", why: "Kindrell can't open when you sign in: the path to the program has a % sign" });
  } finally {
    await close();
  }
  // Once the person chose, later welcomes leave it alone; a program run from its build folder is
  // not turned on, and nothing is decided for it.
  // `asks`: the host is asked what it is at the start, and at the welcome unless the person chose;
  // the welcome decides in the same task as the answer, so once it is asked it has decided.
  for (const { storage, info, asks } of [
    { storage: { "kindrell.startsAtLogin": "off" }, info: installed, asks: 1 },
    { storage: {}, info: { ...installed, installed: false }, asks: 2 },
  ]) {
    const again = await setUp({ storage, answers: { app_info: info, autostart_enable: null } });
    try {
      await again.signOn();
      await until(again.page, (n) => window.host.calls.filter((c) => c.command === "app_info").length >= n, asks);
      assert.equal((await callsOf(again.page, "app_info")).length, asks);
      assert.deepEqual(await callsOf(again.page, "autostart_enable"), []);
      assert.equal(await again.page.evaluate(() => localStorage.getItem("kindrell.startsAtLogin")), storage["kindrell.startsAtLogin"] ?? null);
    } finally {
      await again.close();
    }
  }
});

test("sharing what is playing: the host is asked every 15 s only while signed on with a switch on", async () => {
  const { page, signOn, close } = await setUp({ clock: true, answers: { now_playing: { music: null, game: null } } });
  try {
    const asked = () => page.evaluate(() => window.host.calls.filter((c) => c.command === "now_playing").length);
    await signOn();
    // The fake clock jumps past a ping's deadline before the server's answer can arrive, so the
    // link would drop and sign on again in the middle (a new welcome asks the host once more).
    await page.evaluate(async () => (await import("/app/app-state")).connection.stopHeartbeat());
    await page.clock.runFor(60000);
    assert.equal(await asked(), 0, "asked with both switches off");

    const flip = () =>
      page.evaluate(async () => {
        const { setting } = await import("/app/desktop-system");
        const label = setting("kindrell.nowPlaying.music", "Music");
        document.body.append(label);
        label.querySelector("input").click();
        label.remove();
      });
    await flip(); // on
    await until(page, () => window.host.calls.some((c) => c.command === "now_playing"));
    await page.clock.runFor(45000);
    await until(page, () => window.host.calls.filter((c) => c.command === "now_playing").length >= 4);
    assert.equal(await asked(), 4);

    await flip(); // off
    await page.clock.runFor(60000);
    assert.equal(await asked(), 4, "asked after the switch went off");
  } finally {
    await close();
  }
});

test("sharing what is playing: sent on change, null once when turned off, never after by a slow run", async () => {
  const { page, server, signOn, close } = await setUp({ storage: { "kindrell.nowPlaying.music": "on", "kindrell.nowPlaying.games": "on" } });
  try {
    await page.evaluate(() => {
      window.playing = { music: { title: "Song A", artist: "Band", app: "Rhythmbox" }, game: null };
      window.host.answers.now_playing = () => (window.slow ? window.slow : window.playing);
    });
    const shared = () => server.received.filter((r) => r.name === "setActivity").map((r) => r.body.activity);
    await signOn();
    // One frame at sign-on; a repeat would show in the whole list checked at the end.
    await server.waitFor((r) => r.name === "setActivity", { timeout: 30000 });
    assert.deepEqual(shared(), [{ kind: "music", title: "Song A", detail: "Band", source: "Rhythmbox" }]);

    const share = () => page.evaluate(async () => (await import("/app/desktop-system")).shareNowPlaying());
    await share(); // the same: nothing sent
    await page.evaluate(() => {
      window.playing = { music: { title: "Song B", artist: null, app: "Rhythmbox" }, game: "Hades" };
    });
    await share();
    await page.evaluate(() => {
      window.playing = { music: { title: "Song B", artist: null, app: "Rhythmbox" }, game: null };
    });
    await share();

    // A run that waits for the host, then sharing turned off: the off run sends null, and the
    // slow run's answer, arriving after, sends nothing.
    await page.evaluate(() => {
      window.slow = new Promise((resolve) => {
        window.finishSlow = () => resolve({ music: { title: "Old", artist: null, app: "X" }, game: null });
      });
    });
    const slowRun = page.evaluate(async () => (await import("/app/desktop-system")).shareNowPlaying());
    await until(page, () => typeof window.finishSlow === "function");
    await page.evaluate(async () => {
      localStorage.setItem("kindrell.nowPlaying.music", "off");
      localStorage.setItem("kindrell.nowPlaying.games", "off");
      await (await import("/app/desktop-system")).shareNowPlaying();
      window.finishSlow();
    });
    await slowRun;
    await share();
    await server.waitFor((r) => r.name === "setActivity" && r.body.activity === null, { timeout: 30000 });
    // The slow run has ended; whatever it sent has reached the server by the ping's answer.
    await roundTrip(page);
    assert.deepEqual(shared(), [
      { kind: "music", title: "Song A", detail: "Band", source: "Rhythmbox" },
      { kind: "game", title: "Hades" },
      { kind: "music", title: "Song B", source: "Rhythmbox" },
      null,
    ]);
  } finally {
    await close();
  }
});

test("a buddy going live shows an alert with Watch, raises a toast when not in front, and four keep three", async () => {
  const { page, server, signOn, close } = await setUp();
  try {
    await signOn();
    await page.evaluate(async () => {
      const { hooks } = await import("/app/app");
      window.toasts = [];
      hooks.notify = (...args) => window.toasts.push(args);
      Object.defineProperty(document, "hasFocus", { value: () => false });
    });
    const live = (name, title) =>
      server.push("Alice", { buddyLive: { name, activity: { kind: "live", title, source: "Twitch", url: "https://watch.example/" + name } } });
    live("Bob", "Speedrun");
    await until(page, () => document.querySelectorAll(".live-alert").length === 1);
    const first = await page.evaluate(() => ({
      text: document.querySelector(".live-alert .text").textContent,
      watch: document.querySelector(".live-alert .button")?.textContent,
      toasts: window.toasts,
    }));
    assert.deepEqual(first, {
      text: "Bob is live on TwitchSpeedrun",
      watch: "Watch",
      toasts: [["🔴 Bob is live on Twitch", "Speedrun", "Bob"]],
    });
    await screenshot(page, "desktop-live-alert");
    live("bob", "Again");
    live("Carol", "c");
    live("Dave", "d");
    live("Erin", "e");
    await until(page, () => document.querySelector(".live-alert:last-of-type .text")?.textContent.startsWith("Erin"));
    const names = await page.evaluate(() => [...document.querySelectorAll(".live-alert b")].map((b) => b.textContent));
    assert.deepEqual(names, ["Carol is live on Twitch", "Dave is live on Twitch", "Erin is live on Twitch"]);

    // Watch goes through the link warning to the host.
    await page.evaluate(() => {
      window.host.answers.open_external = null;
    });
    await page.locator(".live-alert").first().getByRole("button", { name: "Watch" }).click();
    await page.getByRole("button", { name: "Open", exact: true }).click();
    await until(page, () => window.host.calls.some((c) => c.command === "open_external" && c.args.url === "https://watch.example/Carol"));
    assert.equal(await page.locator(".live-alert").count(), 2);
  } finally {
    await close();
  }
});
