// The room scene skips frames that would draw what its canvas already shows. These check, on the
// canvas's pixels, that a canvas kept from an earlier frame equals a fresh drawing, and that every
// change the drawing reads is drawn, also changes made straight on the scene's fields.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { serveWeb, launchBrowser, newPage, blankPath } from "./harness.js";

let server;
let browser;
let page;
before(async () => {
  server = await serveWeb();
  browser = await launchBrowser();
  page = await newPage(browser, { viewport: { width: 800, height: 600 } });
  await page.goto(server.url + blankPath);
  await page.evaluate(async () => {
    const { Scene } = await import("/app/scene");
    const canvas = document.createElement("canvas");
    canvas.style.cssText = "display:block;width:640px;height:400px";
    document.body.append(canvas);
    // The scene's clock is the test's, so balloons run out of time when the test says.
    window.clock = { now: 1000 };
    const scene = new Scene(canvas, { me: () => "Me", now: () => window.clock.now });
    scene.backdrop = "rooftop";
    scene.set([
      { name: "Me", x: 0.5, y: 0.6, avatar: "😎", props: [] },
      { name: "Hatter", x: 0.2, y: 0.5, avatar: "🦊", props: [{ emoji: "🎩", x: 0, y: -0.85 }] },
      { name: "Walker", x: 0.8, y: 0.7, avatar: "🐸", props: [] },
    ]);
    scene.say("Walker", "hello there, how is everyone doing tonight");
    scene.say("Me", "thinking about it", null, "think");
    scene.doors = [{ id: "d1", x: 0.05, y: 0.05, width: 0.1, height: 0.3, target: "Arcade" }];
    // Counts the frames that draw, as opposed to frames the scene is asked for.
    const draw = scene.ctx.drawImage;
    window.drawn = 0;
    scene.ctx.drawImage = function (...args) {
      window.drawn += 1;
      return draw.apply(this, args);
    };
    window.scene = scene;
    window.pixels = () => {
      const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let hash = 0;
      for (let i = 0; i < data.length; i += 1) hash = (hash * 31 + data[i]) | 0;
      return hash;
    };
    window.frames = (n) =>
      new Promise((resolve) => {
        const start = scene.frames;
        const check = () => (scene.frames >= start + n ? resolve() : requestAnimationFrame(check));
        requestAnimationFrame(check);
      });
    // Frames until the scene draws nothing more (everyone arrived, every piece made), then the
    // canvas's pixels; `window.settleDrew` tells whether any frame drew meanwhile.
    window.settled = async () => {
      window.settleDrew = false;
      for (let i = 0; i < 200; i += 1) {
        window.drawn = 0;
        await window.frames(5);
        if (window.drawn === 0) return window.pixels();
        window.settleDrew = true;
      }
      throw new Error("the scene never settled");
    };
    scene.start();
  });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test("a settled scene draws nothing, and what it kept equals a fresh drawing", async () => {
  const result = await page.evaluate(async () => {
    const kept = await window.settled();
    window.drawn = 0;
    await window.frames(30);
    const idle = window.drawn;
    // A fresh drawing of the same scene, once it has drawn all it would.
    window.scene.shown = null;
    const fresh = await window.settled();
    return { idle, redrawn: window.settleDrew, same: fresh === kept };
  });
  assert.deepEqual(result, { idle: 0, redrawn: true, same: true });
});

test("every change the drawing reads is drawn, also those made on the scene's fields directly", async () => {
  const seen = await page.evaluate(async () => {
    const changes = {
      "a walk": (s) => s.move("Walker", 0.3, 0.8),
      "an emoji changed in place": (s) => (s.avatars.get("me").avatar = "🤖"),
      "a prop added in place": (s) => s.avatars.get("walker").props.push({ emoji: "🎩", x: 0, y: -0.85 }),
      "props set": (s) => s.setProps("Hatter", []),
      "new doors": (s) => (s.doors = [{ id: "d2", x: 0.7, y: 0.05, width: 0.2, height: 0.2, target: "Lounge" }]),
      "a hovered door": (s) => (s.hoverDoor = "d2"),
      "door editing": (s) => (s.editingDoors = true),
      "a dragged rectangle": (s) => (s.drawing = { x: 0.3, y: 0.2, width: 0.2, height: 0.2 }),
      "another backdrop": (s) => (s.backdrop = "arcade"),
      "a balloon": (s) => s.say("Hatter", "nice hat"),
      "a balloon running out": () => (window.clock.now += 9000),
      "someone leaving": (s) => s.leave("Hatter"),
    };
    const differs = {};
    for (const [what, change] of Object.entries(changes)) {
      const before = await window.settled();
      change(window.scene);
      differs[what] = (await window.settled()) !== before;
    }
    return differs;
  });
  for (const [what, differs] of Object.entries(seen)) assert.equal(differs, true, what);
});
