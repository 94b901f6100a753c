// The client in Chromium against the local Kindrell server: sign-on, sign-up, reconnecting,
// signing off for good, and frames the client must skip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, newPage, pagePolicy } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { START_PAGE, built, until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function setUp(options = {}) {
  const server = await startKindrellServer({ port: 0, ...options });
  const page = await newPage(browser);
  if (options.clock) {
    // Installed, the fake clock still follows real time; paused, it moves only when a test moves
    // it, so a retry can't fire by itself while the test reads the wait before it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  await page.goto(server.url + START_PAGE);
  return { server, page };
}

const shows = (page, id) => page.locator(`#${id}`).evaluate((el) => !el.classList.contains("hidden"));
const text = (page, id) => page.locator(`#${id}`).textContent();
const connectionState = (page) => page.evaluate(async () => (await import("/app/app")).connection.state);

async function waitForScreen(page, id) {
  await until(
    page,
    (which) => {
      const el = document.getElementById(which);
      return el && !el.classList.contains("hidden");
    },
    id,
  );
}

async function signOnThroughForm(page, name, password) {
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await waitForScreen(page, "app");
}

test("register, sign off, and sign on again", async () => {
  const { server, page } = await setUp({ motd: "Hello from the test server." });
  try {
    await until(page, () => document.getElementById("signon-stats").textContent !== "");
    assert.equal(await text(page, "signon-stats"), "0 online · 0 members");
    assert.equal(await page.locator("#avatar-picker [role=radio]").count(), 10);
    // The screen starts in the name; Tab goes on to the password, and back once reaches the
    // chosen icon, whose neighbours the arrow keys pick.
    const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.title || "");
    assert.equal(await focused(), "f-name");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "f-password");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "😎");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(), "👾");
    assert.equal(await page.locator('#avatar-picker [aria-checked="true"]').getAttribute("title"), "👾");
    await page.keyboard.press("Shift+Tab");
    assert.doesNotMatch(await focused(), /^\p{Extended_Pictographic}/u);

    await page.click("#mode-toggle");
    assert.equal(await text(page, "signon-button"), "Sign Up");
    assert.equal(await text(page, "signon-subtitle"), "get a screen name");
    // Switching to sign-up leaves the focus where the new name is typed.
    assert.equal(await focused(), "f-name");
    await page.fill("#f-name", "  Ada Lovelace ");
    await page.fill("#f-password", "analytical");
    await page.fill("#f-confirm", "different");
    await page.check("#f-agree");
    await page.click("#signon-button");
    assert.equal(await text(page, "signon-error"), "Those passwords don't match.");
    assert.equal(server.accounts.size, 0);

    await page.click('#avatar-picker [title="🦊"]');
    await page.fill("#f-confirm", "analytical");
    await page.click("#signon-button");
    await waitForScreen(page, "app");
    assert.equal(await shows(page, "signon"), false);
    assert.equal(await text(page, "motd"), "Hello from the test server.");
    const registered = await server.waitFor((f) => f.name === "register");
    assert.equal(registered.body.name, "Ada Lovelace");
    assert.equal(registered.body.avatar, "🦊");
    assert.equal(registered.body.agreed, true);
    assert.equal(registered.body.version, 2);
    assert.equal(registered.body.platform, "Linux");
    assert.match(registered.body.device, /^[0-9a-f-]{36}$/);
    assert.ok(!("invite" in registered.body));
    // The session asks for the numbers at once.
    await server.waitFor((f) => f.name === "getStats" && f.id === null);
    assert.deepEqual(
      await page.evaluate(async () => {
        const { state } = await import("/app/app");
        return [state.me.name, state.me.number, state.me.avatar, state.me.status];
      }),
      ["Ada Lovelace", 1001, "🦊", "online"],
    );
    // A successful Sign Up leaves the screen in Sign On mode, the fields empty.
    assert.equal(await text(page, "signon-button"), "Sign On");
    assert.equal(await page.inputValue("#f-password"), "");
    assert.equal(await page.inputValue("#f-confirm"), "");

    await page.evaluate(async () => (await import("/app/app")).connection.signOff());
    await waitForScreen(page, "signon");
    await server.waitFor((f) => f.name === "signOff");
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.name")), "Ada Lovelace");
    // Back on the sign-on screen with the name in, the password has the focus.
    assert.notEqual(await page.inputValue("#f-name"), "");
    assert.equal(await focused(), "f-password");
    assert.equal(await page.locator("#signon-error").isHidden(), true);

    const since = server.received.length;
    await page.fill("#f-password", "wrong");
    await page.click("#signon-button");
    await until(page, () => document.getElementById("signon-error").textContent !== "");
    assert.equal(await text(page, "signon-error"), "Incorrect screen name or password.");
    assert.equal(await text(page, "signon-button"), "Sign On");

    await signOnThroughForm(page, "#1001", "analytical");
    const signOn = await server.waitFor((f) => f.name === "signOn" && f.body.password === "analytical", { since });
    // Signing on without touching the picker keeps the account's own emoji.
    assert.ok(!("avatar" in signOn.body));
    assert.equal(await text(page, "avatar-preview"), "🦊");
    assert.equal(await page.evaluate(async () => (await import("/app/app")).state.me.name), "Ada Lovelace");
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test("an invite link opens Sign Up with its code; an invite-only server requires one", async () => {
  const server = await startKindrellServer({ port: 0, inviteOnly: true, invites: ["KINA-1234-5678"], minimumAge: 16 });
  const page = await newPage(browser);
  try {
    await page.goto(`${server.url}${START_PAGE}?code=KINA-1234-5678`);
    assert.equal(await text(page, "signon-button"), "Sign Up");
    assert.equal(await page.inputValue("#f-invite"), "KINA-1234-5678");
    await until(page, () => document.getElementById("signon-stats").textContent !== "");
    assert.equal(await text(page, "f-age"), "16");
    assert.equal(await page.locator('label[for="f-invite"]').textContent(), "Invite code (required)");
    assert.equal(await page.locator("#f-invite").evaluate((el) => el.required), true);
    assert.equal(await page.locator("#f-confirm").evaluate((el) => el.required), true);
    // Back in Sign On mode nothing hidden is required.
    await page.click("#mode-toggle");
    assert.deepEqual(
      await page.evaluate(() => ["f-invite", "f-confirm", "f-agree"].map((id) => document.getElementById(id).required)),
      [false, false, false],
    );
    await page.click("#mode-toggle");
    await page.fill("#f-name", "Invited");
    await page.fill("#f-password", "welcome!");
    await page.fill("#f-confirm", "welcome!");
    await page.check("#f-agree");
    await page.click("#signon-button");
    await waitForScreen(page, "app");
    assert.equal((await server.waitFor((f) => f.name === "register")).body.invite, "KINA-1234-5678");
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test("a dropped socket reconnects and keeps the session; a kick signs off for good", async () => {
  const { server, page } = await setUp({ clock: true });
  try {
    server.addAccount("Grace", "cobol1959");
    await signOnThroughForm(page, "grace", "cobol1959");
    const signOns = () => server.received.filter((f) => f.name === "signOn").length;
    assert.equal(signOns(), 1);

    server.drop("Grace");
    await until(page, async () => (await import("/app/app")).connection.state === "reconnecting");
    const wait = await page.evaluate(async () => {
      const { connection } = await import("/app/app");
      return [connection.reconnectReason, connection.nextRetryAt - Date.now()];
    });
    assert.equal(wait[0], "Lost the connection to the server.");
    assert.ok(wait[1] > 0 && wait[1] <= 1200, String(wait[1]));
    assert.equal(await shows(page, "app"), true);

    await page.clock.runFor(1200);
    await server.waitFor((f) => f.name === "signOn" && f.body.name === "Grace");
    await until(page, async () => (await import("/app/app")).connection.state === "signedOn");
    assert.equal(await shows(page, "app"), true);
    assert.equal(signOns(), 2);

    server.kick("Grace", "kicked", "An operator signed you off.");
    await waitForScreen(page, "signon");
    assert.equal(await text(page, "signon-error"), "An operator signed you off.");
    await page.clock.runFor(120000);
    assert.equal(await connectionState(page), "signedOff");
    assert.equal(signOns(), 2);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test(
  "while reconnecting, the banner counts down over a dimmed buddy list",
  { skip: !built("app-identity", "renderBanners") && "the banners are not built yet" },
  async () => {
    const { server, page } = await setUp({ clock: true });
    try {
      server.addAccount("Grace", "cobol1959");
      await signOnThroughForm(page, "grace", "cobol1959");
      const since = server.received.length;
      server.drop("Grace");
      await until(page, () => document.getElementById("banners").textContent.includes("Trying again"));
      const banner = await text(page, "banners");
      assert.match(banner, /Lost the connection to the server\./);
      // The first retry comes 0.8 to 1.2 s after the loss; a part of a second counts as a whole.
      assert.match(banner, /Trying again in [12]s/);
      assert.equal(await page.locator("#buddylist").evaluate((el) => el.classList.contains("dimmed")), true);
      await page.clock.runFor(1200);
      await server.waitFor((f) => f.name === "signOn", { since });
      await until(page, () => !document.getElementById("banners").textContent.includes("Trying again"));
      // The list stays dimmed until the server has checked the password and welcomed us back.
      await until(page, () => !document.getElementById("buddylist").classList.contains("dimmed"));
      assert.equal(await connectionState(page), "signedOn");
      assert.deepEqual(page.problems, []);
    } finally {
      await page.context().close();
      await server.close();
    }
  },
);

test("frames that are not JSON, null, binary or unknown are skipped", async () => {
  const { server, page } = await setUp();
  try {
    server.addAccount("Linus", "penguins");
    await signOnThroughForm(page, "Linus", "penguins");
    server.sendRaw("Linus", "this is not json");
    server.sendRaw("Linus", "null");
    server.sendRaw("Linus", "[1,2,3]");
    server.sendRaw("Linus", "{}");
    server.sendRaw("Linus", Buffer.from('{"stats":{"current":{"online":99}}}'), { binary: true });
    server.push("Linus", { brandNewThing: { x: 1 } });
    server.push("Linus", { stats: { current: { online: 7, chatting: 2, accounts: 3 } } });
    await until(page, async () => (await import("/app/app")).state.stats?.online === 7);
    assert.equal(await connectionState(page), "signedOn");
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test("inside the desktop app the Server field picks the server, and bad addresses are refused", async () => {
  // The desktop module is the host's; here it is an empty module, which must do no harm.
  const extra = async (req, res) => {
    if (new URL(req.url, "http://x").pathname === "/app/desktop") {
      res.writeHead(200, { "content-type": "text/javascript", "content-security-policy": pagePolicy });
      res.end("export {};\nwindow.desktopLoaded = true;\n");
      return true;
    }
    return false;
  };
  const server = await startKindrellServer({ port: 0, extra });
  const page = await newPage(browser);
  try {
    const { BRIDGE_GLOBAL } = await import("/app/connection");
    await page.addInitScript(
      ([name, origin]) => {
        window[name] = {};
        localStorage.setItem("kindrell.server", origin);
      },
      [BRIDGE_GLOBAL, server.url],
    );
    server.addAccount("Hedy", "frequency");
    await page.goto(server.url + START_PAGE);
    await until(page, () => window.desktopLoaded === true);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("desktop")), true);
    assert.equal(await page.inputValue("#f-server"), server.url);
    await until(page, () => document.getElementById("signon-stats").textContent !== "");

    await page.fill("#f-server", "http://example.com");
    await page.dispatchEvent("#f-server", "change");
    await page.fill("#f-name", "Hedy");
    await page.fill("#f-password", "frequency");
    await page.click("#signon-button");
    assert.equal(await text(page, "signon-error"), "That server's address doesn't look right. Try kindrell.chat.");
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.server")), server.url);

    await page.fill("#f-server", `localhost:${server.port}`);
    await page.click("#signon-button");
    await waitForScreen(page, "app");
    assert.equal(await page.evaluate(() => localStorage.getItem("kindrell.server")), `http://localhost:${server.port}`);
    // The desktop app is one device: its id lives in local storage.
    const signOn = await server.waitFor((f) => f.name === "signOn");
    assert.equal(signOn.body.device, await page.evaluate(() => localStorage.getItem("kindrell.device")));
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test("a server that never answers the sign-on, or stops it, gives the form back", async () => {
  const { server, page } = await setUp({ clock: true });
  try {
    server.addAccount("Quiet", "shhhh");
    server.silence("signOn");
    await page.fill("#f-name", "Quiet");
    await page.fill("#f-password", "shhhh");
    await page.click("#signon-button");
    await server.waitFor((f) => f.name === "signOn");
    assert.equal(await text(page, "signon-button"), "Connecting…");
    assert.equal(await page.locator("#signon-button").isDisabled(), true);
    await page.clock.runFor(15000);
    await until(page, () => !document.getElementById("signon-button").disabled);
    assert.equal(await text(page, "signon-error"), "Couldn't reach the Kindrell server.");
    assert.equal(await text(page, "signon-button"), "Sign On");

    // A stop code while the sign-on waits: the form comes back with its message.
    const since = server.received.length;
    await page.click("#signon-button");
    await server.waitFor((f) => f.name === "signOn", { since });
    for (const client of server.clients) server.send(client, { error: { code: "banned", message: "This account is banned." } });
    await until(page, () => !document.getElementById("signon-button").disabled);
    assert.equal(await text(page, "signon-error"), "This account is banned.");
    assert.equal(await connectionState(page), "signedOff");
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});

test("the numbers with two members: on the sign-on screen, in the footer as people come and join a room, and after signing off", async () => {
  const { server, page } = await setUp({ capabilities: ["buddies", "im", "stats", "rooms", "scenes"] });
  // Bea is another member's client, here the client's own connection module in Node.
  globalThis.WebSocket ??= (await import("ws")).default;
  const bea = new (await import("../../web/app/connection.js")).Connection(server.socketURL);
  try {
    server.addAccount("Ada", "secret1");
    server.addAccount("Bea", "secret2");
    await page.reload();
    await until(page, () => document.getElementById("signon-stats").textContent !== "");
    assert.equal(await text(page, "signon-stats"), "0 online · 2 members");

    await signOnThroughForm(page, "Ada", "secret1");
    await until(page, () => document.getElementById("stats-footer").textContent === "1 online · 0 chatting");
    // Bea comes on: Ada's footer says so at once, not at the next minute's ask.
    await bea.signOn({ name: "Bea", password: "secret2" });
    await until(page, () => document.getElementById("stats-footer").textContent === "2 online · 0 chatting");
    await page.evaluate(async () => (await import("/app/rooms")).join("Tea Room"));
    await until(page, () => document.getElementById("stats-footer").textContent === "2 online · 1 chatting");

    // Back on the sign-on screen, the numbers are today's, not the page's first ones.
    await page.click("#toolbar button[aria-label='Sign Off']");
    await waitForScreen(page, "signon");
    await until(page, () => document.getElementById("signon-stats").textContent === "1 online · 2 members");
    assert.deepEqual(page.problems, []);
  } finally {
    bea.stop();
    await page.context().close();
    await server.close();
  }
});

test("the sign-on screen's numbers stay fresh while it shows: asked a minute after the last, not while out of view, at once back in view", async () => {
  const { server, page } = await setUp({ clock: true });
  try {
    await until(page, () => document.getElementById("signon-stats").textContent !== "");
    assert.equal(await text(page, "signon-stats"), "0 online · 0 members");
    // Counts the sockets the page opens from here (each ask is one); `setHidden` stands for the
    // page going out of view and back.
    await page.evaluate(() => {
      window.opened = 0;
      const Real = window.WebSocket;
      window.WebSocket = class extends Real {
        constructor(...args) {
          super(...args);
          window.opened += 1;
        }
      };
      let hidden = false;
      Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
      window.setHidden = (value) => {
        hidden = value;
        document.dispatchEvent(new Event("visibilitychange"));
      };
    });
    const opened = () => page.evaluate(() => window.opened);
    server.addAccount("Ada", "secret1");
    await page.clock.runFor(59000);
    assert.equal(await opened(), 0);
    await page.clock.runFor(1000);
    await until(page, () => document.getElementById("signon-stats").textContent === "0 online · 1 member");
    assert.equal(await opened(), 1);

    server.addAccount("Bea", "secret2");
    await page.evaluate(() => window.setHidden(true));
    await page.clock.runFor(120000);
    assert.equal(await opened(), 1);
    await page.evaluate(() => window.setHidden(false));
    await until(page, () => document.getElementById("signon-stats").textContent === "0 online · 2 members");
    assert.equal(await opened(), 2);
    assert.deepEqual(page.problems, []);
  } finally {
    await page.context().close();
    await server.close();
  }
});
