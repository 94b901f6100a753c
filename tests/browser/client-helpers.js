// Helpers for client tests against the local Kindrell server, which serves web/ as the host does.
export const START_PAGE = "/index.html";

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

// Resolves once the server has answered a ping sent now. The link keeps its order both ways, so
// by then the server has handled what the page sent before, and the page has handled what the
// server sent before: a test that checks something did NOT come waits for this, not for a time.
export function roundTrip(page) {
  return page.evaluate(async () => {
    await (await import("/app/app")).connection.request({ ping: {} });
  });
}

// Whether web/app/<file>.js already exports `name`: the core's other parts are built separately,
// and tests of the core's calls into a part that is not there yet are skipped until it is.
import fs from "node:fs";
export function built(file, name) {
  const url = new URL(`../../web/app/${file}.js`, import.meta.url);
  const source = fs.existsSync(url) ? fs.readFileSync(url, "utf8") : "";
  return new RegExp(`export (async )?function ${name}\\b`).test(source);
}
