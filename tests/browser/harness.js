// Serves web/ exactly as the host does (same paths, content types and page policy) and drives
// Debian's Chromium through playwright-core. Nothing is downloaded.
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const webRoot = path.join(root, "web");
export const pagePolicy = (await fs.readFile(path.join(root, "src/page_policy.txt"), "utf8")).trim();
export const outputDir = process.env.KINDRELL_TEST_OUTPUT || path.join(root, "build/test-output");

const types = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".webmanifest": "application/manifest+json",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
};

// Served path -> file under web/, or null. Script modules under /app/ are served without ".js".
export function fileForPath(servedPath) {
  if (servedPath === "/") servedPath = "/index.html";
  if (servedPath === "/app/") servedPath = "/app/index.html";
  if (servedPath.includes("..") || servedPath.includes("\\")) return null;
  const ext = path.extname(servedPath);
  if (servedPath.startsWith("/app/") && !ext) return path.join(webRoot, servedPath + ".js");
  if (servedPath.startsWith("/app/") && ext === ".js") return null;
  return path.join(webRoot, servedPath);
}

export function contentType(servedPath) {
  // A folder's address is its start page.
  if (servedPath.endsWith("/")) return types[".html"];
  const ext = path.extname(servedPath);
  if (servedPath.startsWith("/app/") && !ext) return types[".js"];
  return types[ext] || "application/octet-stream";
}

// An empty page under the page policy, for tests that import client modules by themselves
// (`await import("/app/dom")` in page.evaluate). The host has no such path.
export const blankPath = "/__test/blank.html";
const blankPage = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>test</title>' +
  '<link rel="icon" href="/app/icon-192.png"><link rel="stylesheet" href="/app/app.css"></head><body></body></html>';

// Starts the static server on 127.0.0.1 and a free port. `extra(req, res)` may answer first
// (return true) for test-specific paths.
export async function serveWeb({ extra } = {}) {
  const server = http.createServer(async (req, res) => {
    if (extra && (await extra(req, res))) return;
    let servedPath;
    try {
      servedPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    } catch {
      res.writeHead(400, { "content-type": "text/plain" }).end("bad path");
      return;
    }
    if (servedPath === blankPath) {
      res.writeHead(200, { "content-type": types[".html"], "content-security-policy": pagePolicy }).end(blankPage);
      return;
    }
    const file = fileForPath(servedPath);
    let body;
    try {
      body = file && (await fs.readFile(file));
    } catch {
      body = null;
    }
    if (!body) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    res.writeHead(200, {
      "content-type": contentType(servedPath),
      "content-security-policy": pagePolicy,
      "cache-control": "no-store",
    });
    res.end(body);
  });
  // In a browser the page's own origin is its Kindrell server. This one takes the socket and never
  // says a word, like a server that is not answering yet; tests that need a real one use
  // tests/peers/kindrell-server.js, which serves web/ the same way.
  const sockets = new WebSocketServer({ server, path: "/ws" });
  sockets.on("connection", (ws) => ws.on("error", () => {}));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close: async () => {
      for (const ws of sockets.clients) ws.terminate();
      await new Promise((resolve) => sockets.close(resolve));
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Writes a screenshot of the page to the test output folder and answers its path.
export async function screenshot(page, name, options = {}) {
  await fs.mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file, ...options });
  return file;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A new page that records console errors, page errors and policy violations in `page.problems`.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    // Chromium's text for a failed load leaves out the address; add it.
    const where = msg.text().startsWith("Failed to load resource") ? ` (${msg.location().url})` : "";
    page.problems.push(`console: ${msg.text()}${where}`);
  });
  page.on("pageerror", (err) => page.problems.push(`pageerror: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  return page;
}
