// Profiles, Find People and Random Chat in Chromium against the local Kindrell server, with
// several people signed on at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, screenshot } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { modal, signOff, signOn as signOnWith } from "./settings-helpers.js";
import { until } from "./client-helpers.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const signOn = (...args) => signOnWith(browser, ...args);

test("B edits a profile, markup and all, and A sees it as text; a partial update keeps the rest", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2");
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    await bobby.click('#toolbar button[title="My Profile"]');
    await modal(bobby).locator("p.fine", { hasText: "Tell people a little about yourself." }).waitFor();
    await modal(bobby).locator("button", { hasText: "Edit My Profile…" }).click();
    const edit = modal(bobby);
    await edit.locator("label", { hasText: "About me" }).locator("textarea").fill("<b>bold</b> & <img src=x onerror=alert(1)>");
    await edit.locator("label", { hasText: "Location" }).locator("input").fill("<i>Leeds</i>");
    await edit.locator("label", { hasText: "Country" }).locator("select").selectOption("GB");
    await edit.locator("label", { hasText: "Interests" }).locator("input").fill(" chiptunes,, <script>, ");
    await edit.locator("label.check", { hasText: "last online" }).locator("input").uncheck();
    await edit.locator("button", { hasText: "Save" }).click();
    const saved = await server.waitFor((f) => f.name === "setProfile");
    assert.deepEqual(saved.body, {
      about: "<b>bold</b> & <img src=x onerror=alert(1)>",
      location: "<i>Leeds</i>",
      interests: ["chiptunes", "<script>"],
      hideLastSeen: true,
      searchable: true,
      randomChat: false,
      hideFormerNames: false,
      country: "GB",
    });
    // Saving opens your own Get Info.
    await modal(bobby).locator(".about").waitFor();

    // A location too long is refused and shown in the dialog, which stays.
    await modal(bobby).locator("button", { hasText: "Edit My Profile…" }).click();
    await modal(bobby).locator("label", { hasText: "Location" }).locator("input").evaluate((el) => {
      el.removeAttribute("maxlength");
      el.value = "y".repeat(65);
    });
    await modal(bobby).locator("button", { hasText: "Save" }).click();
    await modal(bobby).locator("p.error", { hasText: "at most 64 characters" }).waitFor();
    await modal(bobby).locator("button", { hasText: "Cancel" }).click();

    // Another part of the client changes two fields only: the rest stays.
    await bobby.evaluate(async () => {
      const { connection } = await import("/app/app");
      await connection.request({ setProfile: { messagesFrom: "everyone", requireAuthorization: true } });
    });

    const alice = await signOn(server, "Alice", "password1");
    await alice.locator("#buddylist .buddy", { hasText: "Bobby" }).click({ button: "right" });
    await alice.locator("#menu [role=menuitem]", { hasText: "Get Info" }).click();
    const info = modal(alice);
    await info.locator(".about").waitFor();
    assert.equal(await info.locator(".strip .title").textContent(), "Bobby: Info");
    assert.equal(await info.locator(".about").textContent(), "<b>bold</b> & <img src=x onerror=alert(1)>");
    assert.equal(await info.locator(".about img, .about b, .chips script").count(), 0);
    assert.equal(await info.locator("div", { hasText: /^📍 <i>Leeds<\/i>$/ }).count(), 1);
    assert.equal(await info.locator("div", { hasText: /^🇬🇧 United Kingdom$/ }).count(), 1);
    assert.deepEqual(await info.locator(".chip").allTextContents(), ["chiptunes", "<script>"]);
    assert.equal(await info.locator(".status-online").textContent(), "● Online now");
    assert.deepEqual(await info.locator(".buttons button").allTextContents(), ["Send Message", "⋯", "Close"]);
    await screenshot(alice, "profile-info");

    // A country code that does not exist is refused by the server and never shown.
    const reply = await bobby.evaluate(async () => {
      const { connection } = await import("/app/app");
      return (await connection.request({ setProfile: { country: "QQ" } })).name;
    });
    assert.equal(reply, "error");

    // An interest chip opens Find People searching for it.
    await info.locator(".chip", { hasText: "chiptunes" }).click();
    await modal(alice).locator(".strip .title", { hasText: "Find People" }).waitFor();
    assert.equal(await modal(alice).locator('input[type="search"]').inputValue(), "chiptunes");
    await modal(alice).locator(".result", { hasText: "Bobby" }).waitFor();

    // Offline without a last-seen time reads "○ Offline"; an unknown name shows the server's message.
    await signOff(bobby);
    // Bobby's sign-off and Alice's profile request go on separate sockets: his first.
    await server.waitFor((f) => f.name === "signOff" && f.account === "Bobby");
    await alice.evaluate(async () => (await import("/app/features")).openProfile("Bobby"));
    await modal(alice).locator("div", { hasText: /^○ Offline$/ }).waitFor();
    await alice.evaluate(async () => (await import("/app/features")).openProfile("Nobody Here"));
    await modal(alice).locator("p.error", { hasText: "There's nobody called Nobody Here." }).waitFor();
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

// Whether an element shows whole inside every box that scrolls it, and inside the window.
function wholeInView(el) {
  const box = el.getBoundingClientRect();
  if (box.height === 0 || box.top < 0 || box.bottom > innerHeight) return false;
  for (let up = el.parentElement; up; up = up.parentElement) {
    if (!/auto|scroll/.test(getComputedStyle(up).overflowY)) continue;
    const frame = up.getBoundingClientRect();
    if (box.top < frame.top || box.bottom > frame.bottom) return false;
  }
  return true;
}

test("a profile saved with the link down says so in view; the reason goes when the link is back, and Save then saves", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Bobby", "password2");
  try {
    // A short window, so the form scrolls.
    const bobby = await signOn(server, "Bobby", "password2", { viewport: { width: 420, height: 360 } });
    await bobby.click('#toolbar button[title="My Profile"]');
    await modal(bobby).locator("button", { hasText: "Edit My Profile…" }).click();
    const edit = modal(bobby);
    await edit.locator("label", { hasText: "Location" }).locator("input").fill("Leeds");
    const problem = edit.locator("p.error", { hasText: "Not connected." });

    // The link is kept down by a server that takes the retries' sockets but answers no sign-on (an
    // offline browser's failed retries would be on its console).
    server.silence("signOn");
    server.drop("Bobby");
    await until(bobby, async () => (await import("/app/app")).connection.state === "reconnecting");
    // Back at the top of the form, far from where the reason shows.
    await edit.evaluate((dialog) => {
      for (const el of dialog.querySelectorAll("*")) el.scrollTop = 0;
    });
    await edit.locator("button", { hasText: "Save" }).click();
    await problem.waitFor();
    assert.equal(await problem.evaluate(wholeInView), true, "the reason is in view");

    server.answer("signOn");
    server.drop("Bobby");
    await until(bobby, async () => (await import("/app/app")).connection.state === "signedOn", undefined, { timeout: 60000 });
    await problem.waitFor({ state: "hidden" });

    const since = server.received.length;
    await edit.locator("button", { hasText: "Save" }).click();
    const saved = await server.waitFor((f) => f.name === "setProfile", { since });
    assert.equal(saved.body.location, "Leeds");
    // Saving opens your own Get Info in the form's place.
    await bobby.locator('#modal-layer .modal[aria-label="Bobby: Info"]').waitFor();
    assert.deepEqual(bobby.problems, []);
  } finally {
    await server.close();
  }
});

test("A finds B by a search and opens an IM from the result; Random Chat matches and says so", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password1");
  const bobbyAccount = server.addAccount("Bobby", "password2");
  server.addAccount("Hidden", "password3");
  try {
    bobbyAccount.profile = {
      about: "",
      location: "Leeds",
      country: "GB",
      interests: ["chess", "tea", "jazz", "go", "sailing"],
      hideLastSeen: false,
      searchable: true,
      randomChat: true,
      hideFormerNames: false,
      messagesFrom: "everyone",
      requireAuthorization: false,
    };
    server.findAccount("Hidden").profile = { ...bobbyAccount.profile, searchable: false, randomChat: false };
    const bobby = await signOn(server, "Bobby", "password2");
    const alice = await signOn(server, "Alice", "password1", { viewport: { width: 1000, height: 760 } });
    await alice.click('#toolbar button[title="Find People"]');
    const find = modal(alice);
    // The first search goes out at once, with the empty text.
    const first = await server.waitFor((f) => f.name === "searchMembers");
    assert.deepEqual(first.body, { text: "", onlineOnly: false });
    await find.locator(".result").first().waitFor();
    assert.deepEqual(await find.locator(".result .name").allTextContents(), [` Bobby #${bobbyAccount.number} 🇬🇧`]);
    assert.equal(await find.locator(".result .dot").getAttribute("class"), "dot online");

    // Only spaces: searched as typed, the server reads it as no words.
    const spaces = server.received.length;
    await find.locator('input[type="search"]').fill("   ");
    await find.locator('input[type="search"]').press("Enter");
    const sent = await server.waitFor((f) => f.name === "searchMembers", { since: spaces });
    assert.equal(sent.body.text, "   ");

    await find.locator('input[type="search"]').fill("zzz");
    await find.locator("button", { hasText: "Search" }).click();
    await find.locator("p.fine", { hasText: "Nobody matches that yet." }).waitFor();

    await find.locator('input[type="search"]').fill("che");
    await find.locator("select").selectOption("GB");
    await find.locator(".result").first().waitFor();
    assert.equal(await find.locator(".result .note").textContent(), "Leeds · chess, tea, jazz, go");
    await screenshot(alice, "find-people");

    await find.locator(".result", { hasText: "Bobby" }).click({ button: "right" });
    await alice.locator("#menu [role=menuitem]", { hasText: "Send Message" }).click();
    await until(alice, async () => (await import("/app/app")).state.active === "im:bobby");
    assert.equal(await alice.locator("#modal-layer").getAttribute("class"), "hidden");

    // Random Chat: nobody for an interest nobody has, then Bobby.
    await alice.click('#toolbar button[title="Find People"]');
    await modal(alice).locator('input[placeholder="Any interest (optional)"]').fill("knitting");
    await modal(alice).locator("button", { hasText: "Find Someone" }).click();
    await modal(alice).locator("p", { hasText: "Nobody's up for Random Chat" }).waitFor();
    await modal(alice).locator('input[placeholder="Any interest (optional)"]').fill(" Tea ");
    await modal(alice).locator("button", { hasText: "Find Someone" }).click();
    await alice
      .locator(".line.system", { hasText: "Random Chat matched you with Bobby. Their interests: chess, tea, jazz, go, sailing. Say hi!" })
      .waitFor();
    const random = server.received.filter((f) => f.name === "randomPartner").map((f) => f.body);
    assert.deepEqual(random, [{ interest: "knitting" }, { interest: "Tea" }]);
    for (const page of [alice, bobby]) assert.deepEqual(page.problems, []);
  } finally {
    await server.close();
  }
});

test("Edit My Profile changes the screen name: the same name sends nothing, capitals alone are sent", async () => {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Bobby", "password2");
  server.addAccount("Taken", "password3");
  try {
    const bobby = await signOn(server, "Bobby", "password2");
    await bobby.evaluate(async () => (await import("/app/features")).editProfile({}));
    const field = modal(bobby).locator('input[aria-label="Screen name"]');
    const since = server.received.length;
    await field.fill(" Bobby ");
    await field.press("Enter");
    await field.fill("Taken");
    await modal(bobby).locator("button", { hasText: "Change Screen Name" }).click();
    await modal(bobby).locator("p.error", { hasText: "That screen name is taken." }).waitFor();
    await field.fill("BOBBY");
    await field.press("Enter");
    await modal(bobby).locator(".strip .title", { hasText: "BOBBY: Info" }).waitFor();
    assert.deepEqual(
      server.received.slice(since).filter((f) => f.name === "rename").map((f) => f.body.name),
      ["Taken", "BOBBY"],
    );
    await bobby.waitForFunction(() => document.getElementById("me-name").textContent.startsWith("BOBBY"));
    assert.deepEqual(bobby.problems, []);
  } finally {
    await server.close();
  }
});
