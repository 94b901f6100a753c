import { test } from "node:test";
import assert from "node:assert/strict";
import { serveWeb, launchBrowser, newPage, pagePolicy } from "./harness.js";

test("the test server serves web/ as the host does, under the page policy", async () => {
  const server = await serveWeb();
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser);
    const response = await page.goto(`${server.url}/index.html`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()["content-security-policy"], pagePolicy);
    const same = await page.evaluate(async () => {
      const [a, b] = await Promise.all(["/index.html", "/app/index.html"].map((p) => fetch(p).then((r) => r.text())));
      return a === b;
    });
    assert.ok(same);
    for (const p of ["/app/index.js", "/../package.json", "/nothing"]) {
      const r = await page.evaluate((u) => fetch(u).then((x) => x.status), p);
      assert.equal(r, 404, p);
    }
    // The 404 probes above log resource errors; nothing else may.
    assert.deepEqual(page.problems.filter((p) => !p.includes("status of 404")), []);
  } finally {
    await browser.close();
    await server.close();
  }
});
