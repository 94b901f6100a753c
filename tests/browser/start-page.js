// The start page for client tests against the local Kindrell server: web/index.html once it
// holds the sign-on form, else a fixture with the same element ids.
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pagePolicy } from "./harness.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const START_PAGE = "/index.html";

export async function startPage(req, res) {
  if (new URL(req.url, "http://x").pathname !== START_PAGE) return false;
  let body;
  try {
    body = await fs.readFile(path.join(here, "../../web/index.html"));
  } catch {
    body = null;
  }
  if (!body || !body.includes("signon-form")) body = await fs.readFile(path.join(here, "fixtures/start.html"));
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-security-policy": pagePolicy });
  res.end(body);
  return true;
}

// Waits until `fn(arg)` is truthy in the page. It polls from here, not from the page, so it also
// works while the page's clock is a fake one that only moves when a test moves it.
export async function until(page, fn, arg, { timeout = 10000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error(`Timed out waiting for ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
