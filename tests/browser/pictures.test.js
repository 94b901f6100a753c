// Picture handling in Chromium against the local server: real pictures (made by the page's canvas
// and by PIL) at each limit and one over, files that can't be used, the "too detailed" failures
// through a stub encoder, and uploads that wait for an operator before they are served.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchBrowser, newPage } from "./harness.js";
import { START_PAGE } from "./client-helpers.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";

let browser;
let server;
let fixtures;

before(async () => {
  const script = fileURLToPath(new URL("./picture-fixtures.py", import.meta.url));
  fixtures = JSON.parse(execFileSync("/usr/bin/python3", [script], { maxBuffer: 64 << 20 }).toString());
  browser = await launchBrowser();
  server = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "media"] });
  server.addAccount("Alice", "password");
});

after(async () => {
  await shared?.context().close();
  await browser?.close();
  await server?.close();
});

// One signed-on page serves every test here; each starts with no problems recorded.
let shared = null;
async function signOn(name) {
  if (shared) {
    shared.problems.length = 0;
    return shared;
  }
  const page = await newPage(browser, { viewport: { width: 1000, height: 700 } });
  await page.goto(server.url + START_PAGE);
  await page.fill("#f-name", name);
  await page.fill("#f-password", "password");
  await page.click("#signon-button");
  await page.waitForFunction(() => !document.getElementById("app").classList.contains("hidden"));
  // Helpers the cases share: files from base64 or drawn on a canvas, and what a result decodes to.
  await page.evaluate(() => {
    const t = (globalThis.pictureTest = {});
    t.fromBase64 = (b64, name, type) => new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type });
    t.drawn = async (width, height, type, { quality, transparent = false } = {}) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext("2d");
      const gradient = ctx.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, "#e33");
      gradient.addColorStop(1, "#33e");
      ctx.fillStyle = gradient;
      ctx.fillRect(0, 0, transparent ? width / 2 : width, height);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, type, quality));
      return new File([blob], `drawn.${type.split("/")[1]}`, { type });
    };
    t.look = async (bytes) => {
      const bitmap = await createImageBitmap(new Blob([bytes]));
      const canvas = document.createElement("canvas");
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(bitmap, 0, 0);
      const corner = [...ctx.getImageData(bitmap.width - 1, bitmap.height - 1, 1, 1).data];
      const head = [...bytes.subarray(0, 4)];
      const type = head[0] === 0x89 ? "png" : head[0] === 0xff ? "jpeg" : head[0] === 0x47 ? "gif" : "other";
      return { width: bitmap.width, height: bitmap.height, type, size: bytes.length, corner };
    };
  });
  shared = page;
  return page;
}

test("prop and icon pictures: kept unchanged up to 256 KiB and 128 px as GIF, PNG or WebP; otherwise a PNG of at most 128 px", async () => {
  const page = await signOn("Alice");
  try {
    const results = await page.evaluate(async (fx) => {
      const { preparePropImage } = await import("/app/rooms");
      const t = globalThis.pictureTest;
      const cases = {
        "gif 100x100 of 200 KiB": t.fromBase64(fx["gif-kept"], "party.gif", "image/gif"),
        "gif at 262144 bytes": t.fromBase64(fx["gif-limit"], "limit.gif", "image/gif"),
        "gif at 262145 bytes": t.fromBase64(fx["gif-over"], "over.gif", "image/gif"),
        "gif of 300 KiB": t.fromBase64(fx["gif-300k"], "big.gif", "image/gif"),
        "gif 200x200": t.fromBase64(fx["gif-200"], "wide.gif", "image/gif"),
        "png at 262144 bytes": t.fromBase64(fx["png-limit"], "limit.png", "image/png"),
        "png at 262145 bytes": t.fromBase64(fx["png-over"], "over.png", "image/png"),
        "png 128x128": await t.drawn(128, 128, "image/png"),
        "png 129x128": await t.drawn(129, 128, "image/png", { transparent: true }),
        "webp 128x128": await t.drawn(128, 128, "image/webp", { quality: 0.8 }),
        "jpeg 100x100": await t.drawn(100, 100, "image/jpeg", { quality: 0.9 }),
        "jpeg 4000x3000": await t.drawn(4000, 3000, "image/jpeg", { quality: 0.9 }),
        "png as icon 300x150": await t.drawn(300, 150, "image/png"),
        "jpeg with orientation 6": t.fromBase64(fx["jpeg-rotated"], "turned.jpg", "image/jpeg"),
        "gif of 500 frames": t.fromBase64(fx["gif-500-frames"], "long.gif", "image/gif"),
      };
      const out = {};
      for (const [name, file] of Object.entries(cases)) {
        const original = new Uint8Array(await file.arrayBuffer());
        const { bytes, preview } = await preparePropImage(file, name.includes("icon") ? "icon" : "prop");
        const look = await t.look(bytes);
        const kept = bytes.length === original.length && bytes.every((b, i) => b === original[i]);
        out[name] = { ...look, kept, preview: preview.slice(0, preview.indexOf(",")) };
      }
      return out;
    }, fixtures);
    const expect = {
      "gif 100x100 of 200 KiB": [true, "gif", 100, 100],
      "gif at 262144 bytes": [true, "gif", 100, 100],
      "gif at 262145 bytes": [false, "png", 100, 100],
      "gif of 300 KiB": [false, "png", 100, 100],
      "gif 200x200": [false, "png", 128, 128],
      "png at 262144 bytes": [true, "png", 100, 100],
      "png at 262145 bytes": [false, "png", 100, 100],
      "png 128x128": [true, "png", 128, 128],
      "png 129x128": [false, "png", 128, 127],
      "webp 128x128": [true, "other", 128, 128],
      "jpeg 100x100": [false, "png", 100, 100],
      "jpeg 4000x3000": [false, "png", 128, 96],
      "png as icon 300x150": [false, "png", 128, 64],
      "jpeg with orientation 6": [false, "png", 20, 40],
      "gif of 500 frames": [true, "gif", 16, 16],
    };
    for (const [name, [kept, type, width, height]] of Object.entries(expect)) {
      const r = results[name];
      assert.deepEqual([r.kept, r.type, r.width, r.height], [kept, type, width, height], name);
      assert.ok(r.size <= (kept ? 262144 : 131072), name);
      assert.equal(r.preview, kept ? `data:${{ gif: "image/gif", png: "image/png", other: "image/webp" }[type]};base64` : "data:image/png;base64", name);
    }
    // Transparency is kept in a redrawn prop.
    assert.equal(results["png 129x128"].corner[3], 0);
    assert.deepEqual(page.problems, []);
  } finally {
    page.problems.length = 0;
  }
});

test("room pictures: fit within 1600 x 1000 exactly, on black, as JPEG", async () => {
  const page = await signOn("Alice");
  try {
    const results = await page.evaluate(async () => {
      const { prepareBackdrop } = await import("/app/rooms");
      const t = globalThis.pictureTest;
      const out = {};
      for (const [w, h, type] of [
        [4000, 3000, "image/jpeg"],
        [1600, 1000, "image/jpeg"],
        [1601, 1000, "image/jpeg"],
        [1600, 1001, "image/png"],
        [1062, 1062, "image/webp"],
        [3201, 2001, "image/png"],
        [300, 200, "image/png"],
      ]) {
        const file = await t.drawn(w, h, type, { quality: 0.9, transparent: true });
        out[`${w}x${h}`] = await t.look(await prepareBackdrop(file));
      }
      return out;
    });
    const expect = {
      "4000x3000": [1333, 1000],
      "1600x1000": [1600, 1000],
      "1601x1000": [1600, 999],
      "1600x1001": [1598, 1000],
      "1062x1062": [1000, 1000],
      "3201x2001": [1599, 1000],
      "300x200": [300, 200],
    };
    for (const [name, [width, height]] of Object.entries(expect)) {
      const r = results[name];
      assert.deepEqual([r.type, r.width, r.height], ["jpeg", width, height], name);
      // The transparent half comes out black.
      assert.ok(r.corner.slice(0, 3).every((c) => c < 24), `${name}: ${r.corner}`);
    }
  } finally {
    page.problems.length = 0;
  }
});

test("files that can't be used get their message and are noted for the operators; nothing hangs or throws", async () => {
  const page = await signOn("Alice");
  const since = server.received.length;
  try {
    const results = await page.evaluate(async (fx) => {
      const { preparePropImage, prepareBackdrop } = await import("/app/rooms");
      const t = globalThis.pictureTest;
      // The first two thirds of a file the page's encoder made.
      const cut = async (file, name) => {
        const bytes = new Uint8Array(await file.arrayBuffer());
        return new File([bytes.subarray(0, Math.floor((bytes.length * 2) / 3))], name, { type: file.type });
      };
      const cases = [
        ["prop", new File(["just some words\n"], "notes.txt", { type: "text/plain" })],
        ["icon", t.fromBase64(fx["png-truncated"], "cut.png", "image/png")],
        ["prop", t.fromBase64(fx["png-huge"], "huge.png", "image/png")],
        ["backdrop", t.fromBase64(fx["png-huge"], "huge.png", "image/png")],
        ["prop", new File([], "empty.png", { type: "image/png" })],
        ["backdrop", new File([], "", { type: "" })],
        ["prop", new File(["ftypheic"], "IMG_0001.HEIC", { type: "" })],
        ["prop", await cut(await t.drawn(300, 200, "image/jpeg", { quality: 0.9 }), "cut.jpg")],
        ["backdrop", await cut(await t.drawn(300, 200, "image/webp", { quality: 0.9 }), "cut.webp")],
      ];
      const out = [];
      for (const [kind, file] of cases) {
        try {
          if (kind === "backdrop") await prepareBackdrop(file);
          else await preparePropImage(file, kind);
          out.push("taken");
        } catch (error) {
          out.push(error.message);
        }
      }
      return out;
    }, fixtures);
    const general = (name) => `${name} isn't a picture this browser can open. Kindrell takes PNG, JPEG, GIF, or WebP pictures.`;
    assert.deepEqual(results, [
      general("“notes.txt”"),
      general("“cut.png”"),
      general("“huge.png”"),
      general("“huge.png”"),
      general("“empty.png”"),
      general("That file"),
      "“IMG_0001.HEIC” is a HEIC photo (the iPhone's usual format), which this browser can't open. Save it as a JPEG or PNG first, or take a screenshot of it and use that.",
      general("“cut.jpg”"),
      general("“cut.webp”"),
    ]);
    const noted = async (count) => {
      for (let i = 0; i < 200; i++) {
        const notes = server.received.slice(since).filter((r) => r.name === "noteProblem");
        if (notes.length >= count) return notes.map((r) => r.body.text);
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      throw new Error("the problems were not noted");
    };
    const notes = await noted(9);
    assert.deepEqual(
      notes.map((n) => n.slice(0, n.indexOf(":"))),
      ["Prop", "Icon", "Prop", "Backdrop", "Prop", "Backdrop", "Prop", "Prop", "Backdrop"],
    );
    assert.equal(notes[0], `Prop: ${general("“notes.txt”")}`);
    assert.deepEqual(page.problems, []);
  } finally {
    page.problems.length = 0;
  }
});

test("an encoder that can't fit the limits: too detailed for a prop, an icon, or 1 MB; only props and icons are noted", async () => {
  const page = await signOn("Alice");
  const since = server.received.length;
  try {
    const results = await page.evaluate(async () => {
      const { preparePropImage, prepareBackdrop } = await import("/app/rooms");
      const t = globalThis.pictureTest;
      const jpeg = await t.drawn(300, 300, "image/jpeg", { quality: 0.9 });
      const real = HTMLCanvasElement.prototype.toBlob;
      const qualities = [];
      const out = [];
      const attempt = async (fn) => {
        try {
          await fn();
          out.push("taken");
        } catch (error) {
          out.push(error.message);
        }
      };
      try {
        // Every result one byte over its limit, then no result at all.
        HTMLCanvasElement.prototype.toBlob = function (callback, type, quality) {
          qualities.push(quality);
          callback(new Blob([new Uint8Array(type === "image/png" ? 131073 : 1048577)], { type }));
        };
        await attempt(() => preparePropImage(jpeg, "prop"));
        await attempt(() => preparePropImage(jpeg, "icon"));
        await attempt(() => prepareBackdrop(jpeg));
        HTMLCanvasElement.prototype.toBlob = (callback) => callback(null);
        await attempt(() => preparePropImage(jpeg));
        // Exactly at each limit is taken.
        HTMLCanvasElement.prototype.toBlob = function (callback, type) {
          callback(new Blob([new Uint8Array(type === "image/png" ? 131072 : 1048576)], { type }));
        };
        await attempt(() => preparePropImage(jpeg));
        await attempt(() => prepareBackdrop(jpeg));
      } finally {
        HTMLCanvasElement.prototype.toBlob = real;
      }
      return { out, qualities };
    });
    assert.deepEqual(results.out, [
      "That picture is too detailed for a prop. Try a simpler one.",
      "That picture is too detailed for an icon. Try a simpler one.",
      "That image is too detailed to fit in 1 MB, even shrunk. Try a simpler one.",
      "That picture is too detailed for a prop. Try a simpler one.",
      "taken",
      "taken",
    ]);
    assert.deepEqual(results.qualities, [undefined, undefined, 0.85, 0.75, 0.6, 0.45]);
    // All three notes were sent before the page answered, in order on one socket: wait for the last.
    const icon = await server.waitFor((r) => r.name === "noteProblem" && r.body.text.startsWith("Icon: "), { since });
    const afterIcon = server.received.indexOf(icon) + 1;
    await server.waitFor((r) => r.name === "noteProblem" && r.body.text.startsWith("Prop: "), { since: afterIcon });
    const notes = server.received.slice(since).filter((r) => r.name === "noteProblem").map((r) => r.body.text);
    assert.deepEqual(notes, [
      "Prop: That picture is too detailed for a prop. Try a simpler one.",
      "Icon: That picture is too detailed for an icon. Try a simpler one.",
      "Prop: That picture is too detailed for a prop. Try a simpler one.",
    ]);
  } finally {
    page.problems.length = 0;
  }
});

test("an upload goes up in parts, waits for an operator, and is served under /media/ once approved", async () => {
  const page = await signOn("Alice");
  try {
    const uploaded = await page.evaluate(async (b64) => {
      const { uploadImage } = await import("/app/rooms");
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const progress = [];
      const media = await uploadImage(bytes, (p) => progress.push(p), "prop");
      const preview = await fetch(media.previewURL);
      const early = await fetch(media.previewURL.replace(/preview\/[0-9a-f]+/, media.id));
      return { media, progress, preview: preview.status, type: preview.headers.get("content-type"), size: (await preview.arrayBuffer()).byteLength, early: early.status };
    }, fixtures["gif-kept"]);
    assert.deepEqual(uploaded.progress, [1 / 7, 2 / 7, 3 / 7, 4 / 7, 5 / 7, 6 / 7, 1]);
    assert.equal(uploaded.media.status, "waiting");
    assert.equal(uploaded.media.url, undefined);
    assert.deepEqual([uploaded.preview, uploaded.type, uploaded.size, uploaded.early], [200, "image/gif", 204800, 404]);

    server.approveMedia(uploaded.media.id);
    const served = await page.evaluate(async (id) => {
      const response = await fetch(`/media/${id}.gif`);
      return { status: response.status, size: (await response.arrayBuffer()).byteLength };
    }, uploaded.media.id);
    assert.deepEqual(served, { status: 200, size: 204800 });

    // The server refuses what isn't a picture, and the refusal is the upload's failure.
    const refused = await page.evaluate(async () => {
      const { uploadImage } = await import("/app/rooms");
      try {
        await uploadImage(new TextEncoder().encode("not a picture at all"), null, "backdrop");
        return "taken";
      } catch (error) {
        return error.message;
      }
    });
    assert.equal(refused, "That isn't a picture the server can use.");
    // Only the address asked for before approval failed to load.
    assert.deepEqual(page.problems.filter((p) => !p.includes(`/media/${uploaded.media.id}.gif`)), []);
  } finally {
    page.problems.length = 0;
  }
});
