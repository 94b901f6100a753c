// The start page in Chromium, served as the host serves it: both colour schemes without console
// errors or policy violations, its structure, and the layout's variants. Screenshots of each
// scheme go to the test output folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveWeb, launchBrowser, newPage, screenshot } from "./harness.js";

let server;
let browser;
before(async () => {
  server = await serveWeb();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const COLOURS = {
  light: { "--purple": "#5c2190", "--purple2": "#8c40bf", "--gold": "#ffcc33", "--ink": "#1d1b22",
    "--paper": "#f4f1f8", "--card": "#ffffff", "--line": "#ddd6e6", "--muted": "#6b6475", "--mine": "#c41a1a",
    "--theirs": "#1a33c4", "--online": "#2fa84f", "--away": "#e08a00" },
  dark: { "--purple": "#5c2190", "--purple2": "#8c40bf", "--gold": "#ffcc33", "--ink": "#eee9f5",
    "--paper": "#17141c", "--card": "#221e29", "--line": "#36303f", "--muted": "#a79fb3", "--mine": "#ff6b6b",
    "--theirs": "#7d95ff", "--online": "#2fa84f", "--away": "#e08a00" },
};

const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

async function openStartPage({ colorScheme = "light", width = 900, height = 640, path = "/index.html" } = {}) {
  const page = await newPage(browser, { colorScheme, viewport: { width, height } });
  await page.goto(server.url + path);
  await page.waitForLoadState("load");
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Fills the main layout with a little of everything the modules draw, using the page helpers, so
// that the screenshot shows the style sheet at work. Not the modules' own code: a sample.
async function showSampleLayout(page) {
  await page.evaluate(async () => {
    const { h, append, $ } = await import("/app/dom");
    $("#signon").classList.add("hidden");
    $("#app").classList.remove("hidden");
    $("#me-avatar").textContent = "😎";
    $("#me-name").textContent = "SkaterGrrl99  #1042";
    $("#me-status").textContent = "Available ▾";
    append($("#banners"), h("div.banner.info", {}, h("span.text", {}, "Welcome back! 3 buddies are on."), h("button.link", { type: "button" }, "OK")));
    const buddy = (name, status, note, icon = "🙂") =>
      h(`div.buddy.${status}`, { tabindex: 0, role: "button" }, h("span.icon", {}, icon),
        h("div.text", {}, h("div.name", {}, name), note && h("div.note", {}, note)));
    append($("#buddylist"),
      h("div.group", { dataset: { group: "Buddies" } }, h("div.group-header", { role: "button" }, h("span.chevron", {}, "▾"), "Buddies (3/4)"),
        buddy("dreamer", "online", null, "🦄"),
        buddy("MoonPie", "away", "brb, pizza 🍕", "🌙"),
        buddy("zed", "idle", "Idle 12m", "🐢")),
      h("div.group.collapsed", {}, h("div.group-header", { role: "button" }, h("span.chevron", {}, "▾"), "Family (0/2)")),
      h("div.group", {}, h("div.group-header", { role: "button" }, h("span.chevron", {}, "▾"), "Offline (1)"),
        buddy("oldfriend", "offline", null, "💤")));
    $("#stats-footer").textContent = "1,204 online · 311 chatting";
    append($("#toolbar"), ...["💬", "🏠", "👥", "🔎", "⚙️"].map((e) => h("button", { type: "button" }, e)), h("span.spacer"), h("span", { title: "Encrypted connection" }, "🔒"));
    append($("#tabs"), h("button.tab.back", { type: "button" }, "‹ Buddies"),
      h("div.tab.active", { role: "tab" }, "dreamer", h("button.close", { type: "button" }, "✕")),
      h("div.tab", { role: "tab" }, "💬 Lobby", h("span.badge", {}, 2), h("button.close", { type: "button" }, "✕")));
    $("#welcome-pane").classList.add("hidden");
    const line = (who, side, text, ...more) =>
      h("div.line", {}, h("span.stamp", {}, "9:41"), h(`span.who.${side}`, {}, `${who}: `), text, ...more);
    append($("#panes"), h("section.pane", { role: "tabpanel" },
      h("header.strip", {}, h("div.title", {}, "dreamer ", h("span.number", {}, "#2001")), h("div.subtitle", {}, "Online"),
        h("div.actions", {}, h("button", { type: "button", title: "Get Info" }, "ⓘ"), h("button", { type: "button" }, "⋯"))),
      h("div.log", { role: "log" },
        h("div.line.from-log.log-first.log-last", {}, h("span.who.theirs", {}, "dreamer: "), "see you tomorrow!"),
        line("dreamer", "theirs", "hey!! did you see the new room?"),
        line("SkaterGrrl99", "mine", "yes <b>omg</b> it has a pool 🏊"),
        h("div.line.emote", {}, "* dreamer does a cannonball"),
        h("div.line.buzz", {}, "dreamer: BUZZ!!!"),
        h("div.line.system", {}, "dreamer is away: brb"),
        h("div.line.sending", {}, h("span.who.mine", {}, "SkaterGrrl99: "), "sending…"),
        line("SkaterGrrl99", "mine", "are you there?", h("span.status.failed", {}, "⚠️ Not delivered: They signed off.")),
        h("div.line.warning", { role: "alert" }, "⚠️ This isn't the dreamer you talked to before.")),
      h("div.typing", {}, "dreamer is typing…"),
      h("div.format-bar", {}, h("input.swatch", { type: "color", "aria-label": "Text color" }),
        h("button.link.fmt", { type: "button", "aria-pressed": "false" }, "🌈"), h("span.sep"),
        h("button.link.fmt", { type: "button" }, "B"), h("button.link.fmt", { type: "button" }, "I")),
      h("form.compose", {}, h("div.messagebox", { role: "textbox", dataset: { placeholder: "Type a message…" } }),
        h("button", { type: "button", title: "Buzz!" }, "🔔"), h("button.button.primary", { type: "submit" }, "Send"))));
  });
}

for (const scheme of ["light", "dark"]) {
  test(`the start page renders in the ${scheme} scheme without errors or policy violations`, async () => {
    const page = await openStartPage({ colorScheme: scheme });
    const seen = await page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement);
      return {
        colours: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()])),
        background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        signOnShown: document.getElementById("signon").checkVisibility(),
        appShown: document.getElementById("app").checkVisibility(),
        stylesheetApplied: getComputedStyle(document.getElementById("signon")).maxWidth,
      };
    }, Object.keys(COLOURS[scheme]));
    assert.deepEqual(seen.colours, COLOURS[scheme]);
    assert.equal(seen.background, rgb(COLOURS[scheme]["--paper"]));
    assert.equal(seen.text, rgb(COLOURS[scheme]["--ink"]));
    assert.equal(seen.stylesheetApplied, "340px");
    assert.ok(seen.signOnShown && !seen.appShown, "the sign-on card shows, the main layout does not");
    await screenshot(page, `start-page-${scheme}`);

    await showSampleLayout(page);
    await screenshot(page, `main-layout-${scheme}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}

test("the start page holds the sign-on card, the main layout, the menu and the dialog layer, in order", async () => {
  const page = await openStartPage();
  const shape = await page.evaluate(() => {
    const ids = (el) => [...el.children].filter((c) => c.id).map((c) => c.id);
    const $ = (s) => document.querySelector(s);
    const attrs = (s, ...names) => Object.fromEntries(names.map((n) => [n, $(s).getAttribute(n)]));
    return {
      head: {
        title: document.title,
        viewport: $("meta[name=viewport]").content,
        theme: $("meta[name=theme-color]").content,
        manifest: $("link[rel=manifest]").getAttribute("href"),
        icon: $("link[rel=icon]").getAttribute("href"),
        touchIcon: $("link[rel=apple-touch-icon]").getAttribute("href"),
        lang: document.documentElement.lang,
      },
      body: ids(document.body),
      form: ids($("#signon-form")).concat(),
      fields: [...document.querySelectorAll("#signon-form input")].map((i) => [i.id, i.type, i.labels[0]?.textContent.trim()]),
      sidebar: [...$("#sidebar").children].map((c) => c.id || c.className),
      workspace: ids($("#workspace")),
      name: attrs("#f-name", "name", "autocomplete", "maxlength", "required"),
      invite: attrs("#f-invite", "placeholder", "autocomplete", "autocapitalize"),
      server: attrs("#f-server", "autocomplete", "autocapitalize", "spellcheck"),
      links: ["#forgot-link", "#rules-link"].map((s) => [$(s).getAttribute("href"), $(s).target]),
      texts: ["#signon-subtitle", "#signon-button", "#mode-toggle", "#forgot-link", "#avatar-preview", "#f-age"].map((s) => $(s).textContent),
      welcome: $("#welcome-pane").textContent.replace(/\s+/g, " ").trim(),
      roles: ["#avatar-picker", "#signon-error", "#tabs", "#menu"].map((s) => $(s).getAttribute("role")),
      hidden: ["#signon-error", "#app", "#menu", "#modal-layer"].map((s) => !$(s).checkVisibility()),
    };
  });
  assert.deepEqual(shape.head, {
    title: "Kindrell",
    viewport: "width=device-width, initial-scale=1, viewport-fit=cover",
    theme: "#5c2190",
    manifest: "/app/manifest.webmanifest",
    icon: "/app/icon-192.png",
    touchIcon: "/app/apple-touch-icon.png",
    lang: "en",
  });
  assert.deepEqual(shape.body, ["signon", "app", "menu", "modal-layer"]);
  assert.deepEqual(shape.form, ["avatar-preview", "avatar-picker", "signon-error", "signon-button", "mode-toggle", "forgot-link", "signon-stats"]);
  assert.deepEqual(shape.fields, [
    ["f-name", "text", "Screen name or #"],
    ["f-password", "password", "Password"],
    ["f-confirm", "password", "Confirm password"],
    ["f-invite", "text", "Invite code"],
    ["f-agree", "checkbox", "I'm 13 or older, and I agree to the house rules"],
    ["f-server", "text", "Server"],
  ]);
  assert.deepEqual(shape.sidebar, ["strip me", "banners", "buddylist", "stats-footer", "toolbar"]);
  assert.deepEqual(shape.workspace, ["tabs", "panes"]);
  assert.deepEqual(shape.name, { name: "username", autocomplete: "username", maxlength: "16", required: "" });
  assert.deepEqual(shape.invite, { placeholder: "KINA-XXXX-XXXX", autocomplete: "off", autocapitalize: "characters" });
  assert.deepEqual(shape.server, { autocomplete: "off", autocapitalize: "off", spellcheck: "false" });
  assert.deepEqual(shape.links, [["/recover", "_blank"], ["/rules", "_blank"]]);
  assert.deepEqual(shape.texts, ["sign on", "Sign On", "Get a Screen Name", "Forgot your password?", "😎", "13"]);
  assert.equal(shape.welcome, "💬 Double-click a buddy to send a message, or open Chat Rooms.");
  assert.deepEqual(shape.roles, ["radiogroup", "alert", "tablist", "menu"]);
  assert.deepEqual(shape.hidden, [true, true, true, true]);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("the classes switch the sign-up fields, the desktop-only field and the windowed layout", async () => {
  const page = await openStartPage({ width: 1000 });
  const shown = () =>
    page.evaluate(() =>
      Object.fromEntries(["#f-confirm", "#f-invite", "#f-agree", "#forgot-link", "#f-server", "#workspace"].map((s) => [s, document.querySelector(s).checkVisibility()])),
    );
  const set = (selector, cls, on) => page.evaluate(([s, c, o]) => document.querySelector(s).classList.toggle(c, o), [selector, cls, on]);
  assert.deepEqual(await shown(), { "#f-confirm": false, "#f-invite": false, "#f-agree": false, "#forgot-link": true, "#f-server": false, "#workspace": false });
  await set("#signon", "registering", true);
  await set("html", "desktop", true);
  await set("#app", "hidden", false);
  assert.deepEqual(await shown(), { "#f-confirm": true, "#f-invite": true, "#f-agree": true, "#forgot-link": false, "#f-server": true, "#workspace": true });
  await set("html", "windowed", true);
  const windowed = await page.evaluate(() => ({
    workspace: document.querySelector("#workspace").checkVisibility(),
    sidebar: document.querySelector("#sidebar").getBoundingClientRect().width,
  }));
  assert.deepEqual(windowed, { workspace: false, sidebar: 1000 });
  // `hidden` wins over every other display rule.
  await set("html", "windowed", false);
  await set("#workspace", "hidden", true);
  assert.equal((await shown())["#workspace"], false);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test("a window 700 px wide gets the phone layout, 701 px the side-by-side one", async () => {
  const measure = async (width, conversation) => {
    const page = await openStartPage({ width });
    const result = await page.evaluate(async (conv) => {
      const { h, $ } = await import("/app/dom");
      $("#signon").classList.add("hidden");
      $("#app").classList.remove("hidden");
      $("#app").classList.toggle("conversation", conv);
      $("#tabs").append(h("button.tab.back", { type: "button" }, "‹ Buddies"));
      const box = (s) => ($(s).checkVisibility() ? Math.round($(s).getBoundingClientRect().width) : 0);
      return { sidebar: box("#sidebar"), workspace: box("#workspace"), back: box(".tab.back") > 0 };
    }, conversation);
    assert.deepEqual(page.problems, []);
    await page.context().close();
    return result;
  };
  assert.deepEqual(await measure(701, false), { sidebar: 260, workspace: 441, back: false });
  assert.deepEqual(await measure(701, true), { sidebar: 260, workspace: 441, back: false });
  assert.deepEqual(await measure(700, false), { sidebar: 700, workspace: 0, back: false });
  const phoneConversation = await measure(700, true);
  assert.equal(phoneConversation.sidebar, 0);
  assert.equal(phoneConversation.workspace, 700);
  assert.equal(phoneConversation.back, true);
});

test("the sign-on card: 340 px at most, 5 % down on a wide window; the whole window on a phone", async () => {
  const card = async (width, height) => {
    const page = await openStartPage({ width, height });
    const box = await page.evaluate(() => {
      const r = document.getElementById("signon").getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), radius: getComputedStyle(document.getElementById("signon")).borderRadius };
    });
    await page.context().close();
    return box;
  };
  assert.deepEqual(await card(1000, 800), { x: 330, y: 40, width: 340, radius: "12px" });
  assert.deepEqual(await card(360, 560), { x: 0, y: 0, width: 360, radius: "0px" });
});

test("the window page loads with its empty menu and dialog layer", async () => {
  const page = await openStartPage({ path: "/app/window.html" });
  const seen = await page.evaluate(() => ({
    body: document.body.className,
    children: [...document.body.children].map((c) => `${c.id}:${c.className}:${c.childElementCount}`),
    title: document.title,
  }));
  assert.deepEqual(seen, { body: "conversation-window", children: ["menu:menu hidden:0", "modal-layer:hidden:0"], title: "Kindrell" });
  assert.deepEqual(page.problems, []);
  await page.context().close();
});
