// What the settings-area browser tests share: signing on and off, the drawn sections, the group
// menu, dialog answers and what a menu offers.
import assert from "node:assert/strict";
import { newPage } from "./harness.js";

export async function signOn(browser, server, name, password, { path = "/index.html", viewport } = {}) {
  const page = await newPage(browser, viewport ? { viewport } : {});
  await page.goto(`${server.url}${path}`);
  await page.fill("#f-name", name);
  await page.fill("#f-password", password);
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  return page;
}

export async function signOff(page) {
  await page.evaluate(async () => (await import("/app/app")).connection.signOff());
  await page.waitForFunction(() => !document.getElementById("signon").classList.contains("hidden"));
}

export const modal = (page) => page.locator("#modal-layer .modal");

export function sections(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#buddylist .group")].map((group) => {
      const title = group.querySelector(".group-header").textContent.replace(/^▾/, "");
      const names = [...group.querySelectorAll(".buddy .name")].map((el) => el.firstChild.textContent);
      return `${title}: ${names.join(", ")}`;
    }),
  );
}

export async function waitForSections(page, want) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const got = await sections(page);
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (Date.now() > deadline) assert.deepEqual(got, want);
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
}

export async function groupMenu(page, group, label) {
  await page.locator("#buddylist .group-header", { hasText: group }).click({ button: "right" });
  if (label) await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}

export async function answer(page, value) {
  const input = modal(page).locator("input");
  await input.fill(value);
  await modal(page).locator("button", { hasText: "OK" }).click();
}

export function menuState(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#menu > *")].map((el) =>
      el.matches("hr") ? "-" : `${el.textContent}${el.disabled ? " (off)" : ""}`,
    ),
  );
}
