// Pictures from others are read before they are decoded: one whose header claims more than the
// page may decode (a tiny file of 16000 × 16000 pixels) is refused as a room picture, as a buddy
// icon and from the AIM icon cache kept across runs, and the page's memory stays low.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPage, screenshot } from "./harness.js";
import { START_PAGE, until } from "./client-helpers.js";
import { signOnIn } from "./people-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";
import { addRoom } from "../peers/handlers-rooms.js";

let browser;
let server;
let fixtures;
const served = [];

before(async () => {
  const script = fileURLToPath(new URL("./picture-fixtures.py", import.meta.url));
  fixtures = JSON.parse(execFileSync("/usr/bin/python3", [script, "png-16000", "prop-green"], { maxBuffer: 64 << 20 }).toString());
  browser = await launchBrowser();
  server = await startKindrellServer({
    port: 0,
    capabilities: [...DEFAULT_CAPABILITIES, "media", "icons"],
    extra: async (req) => {
      served.push(req.url);
      return false;
    },
  });
  server.addAccount("Alice", "password", { buddies: ["Bob"] });
  server.addAccount("Bob", "password", { buddies: ["Alice"] });
  server.media ??= new Map();
  const huge = Buffer.from(fixtures["png-16000"], "base64");
  server.media.set("0badf00d", { id: "0badf00d", owner: "Bob", kind: "backdrop", bytes: huge, type: "png", animated: false, status: "approved", url: "/media/0badf00d.png" });
  server.media.set("0badf00e", { id: "0badf00e", owner: "Bob", kind: "icon", bytes: huge, type: "png", animated: false, status: "approved", url: "/media/0badf00e.png" });
  server.findAccount("Bob").icon = "0badf00e";
  addRoom(server, { name: "Den", owner: "Bob", backdrop: "0badf00d.png" });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The resident memory of the largest page process of this test's browser, in MB.
async function largestPageMB() {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  await cdp.detach();
  let largest = 0;
  for (const { type, id } of processInfo) {
    if (type !== "renderer") continue;
    try {
      const status = fs.readFileSync(`/proc/${id}/status`, "utf8");
      largest = Math.max(largest, Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return Math.round(largest);
}

async function signOn(name) {
  const page = await newPage(browser, { viewport: { width: 1100, height: 760 } });
  await signOnIn(page, server, name, "password");
  return page;
}

test("a 16000 × 16000 PNG as a room picture and as a buddy icon is refused, and the page stays small", async () => {
  // Bob is on, so Alice's list shows his icon.
  const bob = await signOn("Bob");
  const page = await signOn("Alice");
  await page.evaluate((name) => import("/app/rooms").then((m) => m.join(name)), "Den");
  await page.locator('canvas[aria-label="Den: click to walk around"]').waitFor({ state: "visible" });
  // Both pictures were fetched and read; neither reached the engine's decoder.
  const end = Date.now() + 15000;
  while (!["/media/0badf00d.png", "/media/0badf00e.png"].every((p) => served.includes(p)) && Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(served.includes("/media/0badf00d.png") && served.includes("/media/0badf00e.png"), served.join(" "));
  // The buddy's icon gave its place back to the emoji.
  await until(page, () => {
    const row = [...document.querySelectorAll("#buddylist .buddy")].find((r) => r.textContent.includes("Bob"));
    return row && !row.querySelector("img");
  });
  // The room's picture: the scene shows only what its check answers, and each address is checked
  // once, so this is the scene's own answer; with it refused, nothing is left to decode.
  assert.equal(
    await page.evaluate(async () => {
      const [{ checkedPicture }, { mediaPath }] = await Promise.all([import("/app/picture-check"), import("/app/scene")]);
      return checkedPicture(mediaPath("/media/0badf00d.png"));
    }),
    null,
  );
  await screenshot(page, "outside-pictures-refused");
  const mb = await largestPageMB();
  assert.ok(mb > 0 && mb < 500, `the page takes ${mb} MB`);
  assert.deepEqual(page.problems, []);
  await page.context().close();
  await bob.context().close();
});

test("AIM icons kept from an earlier run are read again before they are drawn", async () => {
  const page = await newPage(browser);
  await page.goto(server.url + START_PAGE);
  const kept = await page.evaluate(async ([huge, small]) => {
    localStorage.setItem("kindrell.networks.icons", JSON.stringify([
      ["aa", `data:image/png;base64,${huge}`],
      ["bb", `data:image/png;base64,${small}`],
      ["cc", "data:image/png;base64,AAAA"],
    ]));
    const networks = await import("/app/networks");
    await networks.startNetworks({ listen() {}, call: async () => null, send() {} });
    return [...networks.iconCache.keys()];
  }, [fixtures["png-16000"], fixtures["prop-green"]]);
  assert.deepEqual(kept, ["bb"]);
  await page.context().close();
});
