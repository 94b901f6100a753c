// What the settings-area browser tests share: signing on and off, the drawn sections, the group
// menu, dialog answers and what a menu offers.
import { newPage } from "./harness.js";

// The list's sections and dialog answers are read as the buddy-list tests read them.
export { answerDialog as answer, sections, waitForSections } from "./buddylist-helpers.js";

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

export async function groupMenu(page, group, label) {
  await page.locator("#buddylist .group-header", { hasText: group }).click({ button: "right" });
  if (label) await page.locator("#menu [role=menuitem]", { hasText: label }).click();
}

export function menuState(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#menu > *")].map((el) =>
      el.matches("hr") ? "-" : `${el.textContent}${el.disabled ? " (off)" : ""}`,
    ),
  );
}
