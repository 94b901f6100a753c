// Helpers for client tests in which several people use the local Kindrell server at once: sign
// each on in a page of the test file's browser, send IMs, read conversations, open a person's
// menu.
import { newPage } from "./harness.js";
import { startKindrellServer, DEFAULT_CAPABILITIES } from "../peers/kindrell-server.js";

export const CAPABILITIES = [...DEFAULT_CAPABILITIES, "warnings", "invisible", "devices", "imHistory"];

export function startServer() {
  return startKindrellServer({ port: 0, capabilities: CAPABILITIES });
}

// Signs `name` on in a new page of `browser` (or of `context`, for a second device that shares
// its storage) and waits for the buddy list.
export async function signOn(browser, server, name, password, { context } = {}) {
  const page = context ? await context.newPage() : await newPage(browser);
  page.problems ??= [];
  await signOnIn(page, server, name, password);
  return page;
}

// Signs `name` on in `page` from the start page and waits for the buddy list.
export async function signOnIn(page, server, name, password) {
  await page.goto(`${server.url}/index.html`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
}

// A server with Alice and Bobby, each on the other's list, both signed on in pages of `browser`.
// The server is closed if a sign-on fails; after that, closing it is the caller's.
export async function aliceAndBobby(browser) {
  const server = await startServer();
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
  try {
    const alice = await signOn(browser, server, "Alice", "password1");
    const bobby = await signOn(browser, server, "Bobby", "password2");
    return { server, alice, bobby };
  } catch (error) {
    await server.close();
    throw error;
  }
}

export const modal = (page) => page.locator("#modal-layer .modal");
export const row = (page, name) => page.locator("#buddylist .buddy", { has: page.locator(".name", { hasText: name }) });

export async function sendIM(page, to, text) {
  await page.evaluate(
    async ([to, text]) => {
      const app = await import("/app/app");
      const convo = app.openIM(to, true);
      await app.sendIM(convo, to, text, []);
    },
    [to, text],
  );
}

// The lines of the IM conversation with `name` as "from: text" (exposeState first).
export function lines(page, name) {
  return page.evaluate((key) => {
    const convo = window.kindrellState?.conversations.get(key);
    return convo ? convo.lines.map((l) => `${l.from}: ${l.text}`) : [];
  }, `im:${name.toLowerCase()}`);
}

export async function exposeState(page) {
  await page.evaluate(async () => {
    window.kindrellState = (await import("/app/app")).state;
  });
}

export async function personMenu(page, name, label) {
  await row(page, name).click({ button: "right" });
  await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}
