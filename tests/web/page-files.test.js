// The start page, its manifest and icons, and the set of stored client files, read from web/ the
// way the host stores them.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const read = (served) => fs.readFileSync(path.join(web, served));
// Served path -> file, as the host stores it: modules under /app/ are served without ".js".
const fileOf = (served) => path.join(web, served.startsWith("/app/") && !path.extname(served) ? served + ".js" : served);

const STORED = [
  "/index.html", "/app/index.html", "/app/window.html", "/app/app.css", "/app/manifest.webmanifest",
  "/app/icon-192.png", "/app/icon-512.png", "/app/icon-maskable-512.png", "/app/apple-touch-icon.png",
  ...["app", "connection", "dom", "format", "fun", "messagebox", "sounds", "rooms", "scene", "groupchats",
    "window", "networks", "oscar", "toc", "desktop", "desktop-logic", "features", "safety", "push", "sw",
    "moved", "invites", "newcomers", "tour", "tour-steps", "countries", "apps", "challenges", "live",
    "activity", "recovery", "classic", "invisible", "warnings", "devices", "devices-logic", "icons",
    "icon-crop"].map((m) => `/app/${m}`),
];

const LOAD_ORDER = ["app", "rooms", "features", "safety", "push", "invites", "groupchats", "apps", "warnings",
  "icons", "newcomers", "challenges", "live", "tour", "recovery", "invisible", "devices", "classic"].map((m) => `/app/${m}`);

test("every stored client file is there, and the start page is stored twice byte for byte", () => {
  assert.equal(STORED.length, 47);
  const missing = STORED.filter((p) => !fs.existsSync(fileOf(p)));
  assert.deepEqual(missing, []);
  assert.ok(read("/index.html").equals(read("/app/index.html")), "/index.html and /app/index.html differ");
});

test("the start page loads the core, then the feature modules in their order, all as modules", () => {
  const html = read("/index.html").toString();
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => /\bsrc="([^"]*)"/.exec(m[1])?.[1]), LOAD_ORDER);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\btype="module"/);
    assert.equal(body.trim(), "", "no inline script: the page policy refuses it");
  }
  // The policy refuses inline styles and handlers too.
  assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=|<style/i);
});

test("the window page loads only the window module and carries its class", () => {
  const html = read("/app/window.html").toString();
  assert.deepEqual([...html.matchAll(/<script\b[^>]*src="([^"]*)"/g)].map((m) => m[1]), ["/app/window"]);
  assert.match(html, /<body class="conversation-window">/);
  // The style sheet is given by the opener with the pane: the page itself waits for nothing.
  assert.doesNotMatch(html, /rel="stylesheet"/);
});

function pngHeader(buffer) {
  assert.ok(buffer.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), "not a PNG");
  assert.equal(buffer.toString("latin1", 12, 16), "IHDR");
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20), depth: buffer[24], colour: buffer[25] };
}

test("the manifest names the app and its icons, and each icon is an RGBA PNG of its size", () => {
  const manifest = JSON.parse(read("/app/manifest.webmanifest"));
  assert.equal(manifest.name, "Kindrell");
  assert.equal(manifest.short_name, "Kindrell");
  assert.equal(manifest.id, "/app/");
  assert.equal(manifest.start_url, "/app/");
  assert.equal(manifest.scope, "/app/");
  assert.equal(manifest.display, "standalone");
  assert.equal(manifest.theme_color, "#5c2190");
  assert.equal(manifest.background_color, "#5c2190");
  const icons = [
    ...manifest.icons.map((i) => [i.src, i.sizes, i.purpose]),
    ["/app/apple-touch-icon.png", "180x180", "home screen"],
  ];
  assert.deepEqual(icons.slice(0, 3), [
    ["/app/icon-192.png", "192x192", "any"],
    ["/app/icon-512.png", "512x512", "any"],
    ["/app/icon-maskable-512.png", "512x512", "maskable"],
  ]);
  for (const [src, sizes] of icons) {
    const { width, height, depth, colour } = pngHeader(read(src));
    assert.equal(`${width}x${height}`, sizes, src);
    assert.deepEqual([depth, colour], [8, 6], `${src} is not 8-bit RGBA`);
  }
});
