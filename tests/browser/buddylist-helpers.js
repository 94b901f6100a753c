// What the buddy-list tests share: a server, signing on with stored items, reading the drawn
// sections, and the status menu and dialog steps.
import assert from "node:assert/strict";
import { newPage } from "./harness.js";
import { startKindrellServer } from "../peers/kindrell-server.js";
import { signOnIn } from "./people-helpers.js";

export function startServer() {
  return startKindrellServer({ port: 0 });
}

// Alice and Bobby, each on the other's list.
export function addMutualBuddies(server) {
  server.addAccount("Alice", "password1", { buddies: ["Bobby"] });
  server.addAccount("Bobby", "password2", { buddies: ["Alice"] });
}

export async function signOn(browser, server, name, password, { storage = {}, viewport } = {}) {
  const page = await newPage(browser, viewport ? { viewport } : {});
  if (Object.keys(storage).length) {
    await page.addInitScript((items) => {
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, storage);
  }
  await signOnIn(page, server, name, password);
  return page;
}

// Each drawn section of the buddy list as "Title: name, name".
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
  const deadline = Date.now() + 20000;
  for (;;) {
    const got = await sections(page);
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    if (Date.now() > deadline) assert.deepEqual(got, want);
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
}

// Polls a page until an async test holds (waitForFunction would take its promise for true).
export async function until(page, check, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(check))) {
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${check}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export const row = (page, name) => page.locator("#buddylist .buddy", { has: page.locator(".name", { hasText: name }) });
export const text = (page, selector) => page.locator(selector).textContent();
export const meStatus = (page) => text(page, "#me-status");

export async function pickStatus(page, label) {
  await page.click("#me-status");
  await page.locator("#menu [role^=menuitem]", { hasText: label }).first().click();
}

export async function answerDialog(page, value) {
  const input = page.locator("#modal-layer .modal input");
  await input.waitFor();
  if (value !== undefined) await input.fill(value);
  await page.locator("#modal-layer .modal button", { hasText: "OK" }).click();
}

export function noProblems(...pages) {
  for (const page of pages) assert.deepEqual(page.problems, []);
}
