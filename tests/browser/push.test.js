// Web push and the offline copy in Chromium against the local server: the service worker
// registers and controls the app, answers offline, passes errors through and shows pushes
// delivered through the DevTools protocol. Subscribing runs against a PushManager stubbed in an
// init script: Chromium here reaches no push service, so a real subscribe always fails.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { until } from "./client-helpers.js";
import { launchBrowser, newPage } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

let browser;
let server;

before(async () => {
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "push"] });
  server.addAccount("Alice", "password", { buddies: ["Bob"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function appPage(path = "/app/", { stub = null } = {}) {
  const page = await newPage(browser, { viewport: { width: 900, height: 650 } });
  await page.context().grantPermissions(["notifications"], { origin: server.url });
  if (stub) await page.addInitScript(stub.script, stub.arg);
  await page.goto(server.url + path);
  await until(page, async () => !!(await navigator.serviceWorker.ready).active && !!navigator.serviceWorker.controller);
  return page;
}

async function signOn(page, name = "Alice") {
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
}

test("the worker controls the app, opens it offline after one controlled load and passes a 500 through", async () => {
  const page = await appPage();
  assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.ready).scope), server.url + "/app/");
  await page.reload();
  await page.waitForSelector("#signon-form");

  server.extra = async (req, res) => {
    if (req.url.startsWith("/app/app.css?broken")) {
      res.writeHead(500, { "content-type": "text/plain" }).end("broken on purpose");
      return true;
    }
    return false;
  };
  const broken = await page.evaluate(async () => {
    const response = await fetch("/app/app.css?broken");
    return [response.status, await response.text()];
  });
  assert.deepEqual(broken, [500, "broken on purpose"]);

  // The server drops every connection: the network fails, the cached copy answers.
  server.extra = async (req) => {
    req.socket.destroy();
    return true;
  };
  try {
    await page.goto(server.url + "/app/?im=Bob&v=2");
    await page.waitForSelector("#signon-form");
    const css = await page.evaluate(async () => (await fetch("/app/app.css?other-query")).status);
    assert.equal(css, 200);
    await assert.rejects(page.evaluate(() => fetch("/app/never-cached.txt").then((r) => r.status)));
  } finally {
    server.extra = null;
  }
  await page.context().close();
});

// Delivers a push to the app's worker through the DevTools protocol, from any page of the origin.
async function pushTo(page, data) {
  const cdp = await page.context().newCDPSession(page);
  const registered = new Promise((resolve) => cdp.on("ServiceWorker.workerRegistrationUpdated", ({ registrations }) => {
    const found = registrations.find((r) => r.scopeURL === server.url + "/app/" && !r.isDeleted);
    if (found) resolve(found.registrationId);
  }));
  await cdp.send("ServiceWorker.enable");
  const registrationId = await registered;
  await cdp.send("ServiceWorker.deliverPushMessage", { origin: server.url, registrationId, data });
  await cdp.detach();
}

// The notifications of the app's worker, read from any page of the origin: at once, or once one
// with the tag `t` is among them (null if none comes within `ms`). Headless Chromium closes them
// again soon after, so the page itself looks again and again, and gives the list as it was when
// the tag appeared.
const listed = async ({ t, ms = 0 } = {}) => {
  for (const end = Date.now() + ms; ; await new Promise((r) => setTimeout(r, 5))) {
    const registration = await navigator.serviceWorker.getRegistration("/app/");
    const list = (await registration.getNotifications()).map((n) => ({ title: n.title, body: n.body, tag: n.tag, icon: n.icon, data: n.data }));
    if (t === undefined || list.some((n) => n.tag === t)) return list;
    if (Date.now() > end) return null;
  }
};
const notifications = (page) => page.evaluate(listed);
// The worker learns that the app's window lost the focus a little after the page does: on a busy
// machine a push just after counts it as focused and shows nothing. It is pushed again until one
// shows.
const pushShown = async (page, data, tag) => {
  for (let tries = 0; tries < 10; tries++) {
    await pushTo(page, data);
    const list = await page.evaluate(listed, { t: tag, ms: 3000 });
    if (list) return list;
  }
  return null;
};

test("a push shows nothing while the app is focused, a notification once it loses the focus; a non-JSON payload gets the defaults", async () => {
  const page = await appPage();
  await pushTo(page, JSON.stringify({ title: "Focused", tag: "t-focused" }));
  // Nothing tells when the worker is done with a push that shows nothing: a generous pause, in
  // which a wrongly shown notification would appear.
  await page.waitForTimeout(2000);
  assert.deepEqual(await notifications(page), []);

  // The app's page loses the focus to a blank page (Playwright makes every page act focused: this
  // one goes back to the real focus first).
  const focus = await page.context().newCDPSession(page);
  await focus.send("Emulation.setFocusEmulationEnabled", { enabled: false });
  const blank = await page.context().newPage();
  await blank.bringToFront();
  await page.waitForFunction(() => !document.hasFocus());
  const other = page;
  assert.deepEqual(await pushShown(other, JSON.stringify({ title: "Bob", body: "hi there", tag: "im:bob", conversation: "chat:42" }), "im:bob"), [
    { title: "Bob", body: "hi there", tag: "im:bob", icon: server.url + "/app/icon-192.png", data: { conversation: "chat:42" } },
  ]);
  const plain = (await pushShown(other, "not json at all", "kindrell")).find((n) => n.tag === "kindrell");
  assert.deepEqual([plain.title, plain.body, plain.data], ["Kindrell", "New message", { conversation: null }]);
  await other.context().close();
});

// A PushManager that keeps one subscription in session storage, for a key of its choosing.
const stubPushManager = {
  script: (initial) => {
    const read = () => JSON.parse(sessionStorage.getItem("stub.sub") ?? "null");
    const write = (value) => sessionStorage.setItem("stub.sub", JSON.stringify(value));
    if (initial && sessionStorage.getItem("stub.sub") === null) write(initial);
    window.stubCalls = [];
    const subscription = (record) => ({
      endpoint: record.endpoint,
      options: { applicationServerKey: new Uint8Array(record.key).buffer, userVisibleOnly: true },
      toJSON: () => ({ endpoint: record.endpoint, keys: { p256dh: "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQtUbVlUls0VJXg7A8u-Ts1XbjhazAkj7I99e8QcYP7DkM", auth: "tBHItJI5svbpez7KI4CCXg" } }),
      unsubscribe: async () => {
        window.stubCalls.push(["unsubscribe", record.endpoint]);
        write(null);
        return true;
      },
    });
    PushManager.prototype.getSubscription = async function () {
      const record = read();
      return record && subscription(record);
    };
    PushManager.prototype.subscribe = async function (options) {
      window.stubCalls.push(["subscribe", options.userVisibleOnly]);
      const record = { endpoint: `https://push.test/send/${Date.now()}`, key: [...new Uint8Array(options.applicationServerKey)] };
      write(record);
      return subscription(record);
    };
  },
  arg: { endpoint: "https://push.test/send/old", key: [4, 1, 2, 3] },
};

test("turning on subscribes with the server's key, replacing a subscription for another key; IMs are acknowledged", async () => {
  const page = await appPage("/app/", { stub: stubPushManager });
  await signOn(page);
  const since = server.received.length;
  // The Settings entry as the Settings dialog draws it.
  await page.evaluate(async () => {
    const { hooks } = await import("/app/app");
    const holder = document.createElement("div");
    holder.id = "push-settings";
    for (const entry of hooks.settingsTop) holder.append(...entry());
    document.body.append(holder);
  });
  await page.locator("#push-settings input[type=checkbox]").check();
  const added = await server.waitFor((f) => f.name === "addPushSubscription", { since });
  assert.match(added.body.endpoint, /^https:\/\/push\.test\/send\/\d+$/);
  assert.deepEqual(await page.evaluate(() => window.stubCalls), [["unsubscribe", "https://push.test/send/old"], ["subscribe", true]]);
  await page.waitForFunction(() => localStorage.getItem("kindrell.push") === "on");
  const background = await server.waitFor((f) => f.name === "setBackground" && f.account === "Alice", { since });
  assert.equal(background.body.background, false);
  assert.equal([...server.findAccount("Alice").push.values()][0].endpoint, added.body.endpoint);
  assert.equal(await page.isDisabled("#push-settings input[type=checkbox]"), false);

  // A live IM is acknowledged, so it does not come again as an offline message.
  const ackSince = server.received.length;
  server.push("Alice", { im: { id: 777, from: "Bob", text: "ping", at: Date.now() } });
  const ack = await server.waitFor((f) => f.name === "ackOffline" && f.account === "Alice", { since: ackSince });
  assert.deepEqual(ack.body.ids, [777]);

  // The next sign-on subscribes again: the same key reuses the subscription and registers it again.
  await page.evaluate(() => (window.stubCalls = []));
  const again = server.received.length;
  await page.evaluate(async () => (await import("/app/app")).connection.signOff());
  await signOn(page);
  const readded = await server.waitFor((f) => f.name === "addPushSubscription", { since: again });
  assert.equal(readded.body.endpoint, added.body.endpoint);
  assert.deepEqual(await page.evaluate(() => window.stubCalls), []);
  await page.context().close();
});

test("a page opened from a notification opens that IM at every welcome", async () => {
  const page = await appPage("/app/?im=Bob");
  assert.equal(new URL(page.url()).search, "");
  await signOn(page);
  await until(page, async () => (await import("/app/app")).state.active === "im:bob");
  await page.evaluate(async () => (await import("/app/app")).closeConversation("im:bob"));
  server.drop("Alice");
  await until(page, async () => (await import("/app/app")).state.active === "im:bob", null, { timeout: 15000 });
  await page.context().close();
});
