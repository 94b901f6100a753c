// After signing up (the taller form) the window turns into the buddy list: the screen must show
// it drawn to its bottom, toolbar included, the same as after a resize by hand.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { access, mkdtemp, rename, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";

import { startProgram, waitFor } from "./driver.js";
import { geometry, startWindowManager, windowsTitled, xdotool } from "./x11.js";
import { programWindows } from "./windows.js";
import { DEFAULT_CAPABILITIES, startKindrellServer } from "../peers/kindrell-server.js";

const run = promisify(execFile);
const shots = new URL("./fakes/screen-shot.py", import.meta.url).pathname;

let stopWindowManager;
let server;
before(async () => {
  stopWindowManager = await startWindowManager();
  server = await startKindrellServer({ port: 0 });
});
after(async () => {
  await server?.close();
  stopWindowManager?.();
});

// Fills in the sign-up form of a freshly started program and sends it.
async function signUp(program, port, name) {
  await waitFor(
    () => program.execute(() => document.documentElement.classList.contains("desktop") && !!document.getElementById("mode-toggle")),
    "the sign-on form",
  );
  await waitFor(async () => {
    await program.execute(() => document.getElementById("signon").classList.contains("registering") || document.getElementById("mode-toggle").click());
    return program.execute(() => document.getElementById("signon").classList.contains("registering"));
  }, "the sign-up form");
  await program.execute(
    (port, name) => {
      const field = document.getElementById("f-server");
      field.value = `localhost:${port}`;
      field.dispatchEvent(new Event("change"));
      document.getElementById("f-name").value = name;
      document.getElementById("f-password").value = "password12";
      document.getElementById("f-confirm").value = "password12";
      document.getElementById("f-agree").checked = true;
      document.getElementById("signon-button").click();
    },
    port,
    name,
  );
}

test("signing up turns the window into a buddy list drawn to its bottom", async () => {
  const program = await startProgram();
  const folder = await mkdtemp(path.join(os.tmpdir(), "kindrell-shot-"));
  try {
    await signUp(program, server.port, "NewPerson");
    await waitFor(() => program.execute(() => !document.getElementById("app").classList.contains("hidden")), "the buddy list");
    const id = (await windowsTitled("Kindrell"))[0];
    await waitFor(async () => {
      const box = await geometry(id);
      const [width, height] = await program.execute(() => [innerWidth, innerHeight]);
      // The sign-up box (always 360 wide) matched the page as well: wait for the buddy list's size.
      return box.width !== 360 && box.width === width && box.height === height;
    }, "the window at the page's size");
    // What a resize by hand would show is what the window must show without one.
    const box = await geometry(id);
    const grab = (name) => run("/usr/bin/python3", [shots, "grab", box.x, box.y, box.width, box.height, path.join(folder, name)].map(String));
    const differs = async (a, b) => {
      const { stdout } = await run("/usr/bin/python3", [shots, "diff", path.join(folder, a), path.join(folder, b), "60"]);
      return stdout.trim();
    };
    // Painting follows the new size by a moment that load can stretch: the bottom is taken as it
    // stands once two grabs half a second apart agree.
    await grab("before.png");
    await waitFor(async () => {
      await new Promise((resolve) => setTimeout(resolve, 500));
      await grab("settled.png");
      const same = Number((await differs("before.png", "settled.png")).split(" ")[0]) < 0.02;
      await rename(path.join(folder, "settled.png"), path.join(folder, "before.png"));
      return same;
    }, "the window painted at its new size");
    await xdotool("windowsize", id, box.width + 1, box.height + 1);
    await waitFor(async () => (await geometry(id)).height === box.height + 1, "the window resized");
    await xdotool("windowsize", id, box.width, box.height);
    await waitFor(async () => (await geometry(id)).height === box.height, "the window resized back");
    let last;
    await waitFor(async () => {
      await grab("after.png");
      last = await differs("before.png", "after.png");
      const [differing, colours] = last.split(" ").map(Number);
      // The toolbar's buttons give the bottom band many colours; a blank band has one.
      return differing < 0.02 && colours > 8;
    }, "the bottom of the window drawn").catch((error) => {
      throw new Error(`${error.message}; last comparison (share differing, colours): ${last}`);
    });
  } finally {
    await program.end();
    await rm(folder, { recursive: true, force: true });
  }
});

test("at the first sign-up the recovery code shows on the buddy list before The Lobby's window, and the tour in front of it", async () => {
  const newcomers = await startKindrellServer({ port: 0, capabilities: [...DEFAULT_CAPABILITIES, "newcomers", "recovery"] });
  const program = await startProgram();
  const folder = await mkdtemp(path.join(os.tmpdir(), "kindrell-shot-"));
  try {
    await signUp(program, newcomers.port, "Newcomer");
    // Where the code is drawn, on the screen, once the buddy list is at its size.
    const id = (await windowsTitled("Kindrell"))[0];
    const code = await waitFor(async () => {
      const box = await geometry(id);
      const at = await program.execute(() => {
        const el = document.querySelector("#modal-layer .recovery-code");
        if (!el || document.getElementById("app").classList.contains("hidden")) return null;
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height, text: el.textContent, inner: [innerWidth, innerHeight] };
      });
      return at && box.width === at.inner[0] && box.height === at.inner[1] && { ...at, box };
    }, "the recovery code on the buddy list");
    assert.match(code.text, /^\w{4}-\w{4}-\w{4}-\w{4}$/);
    // Each group whole on one line: every group's box is one line high.
    const groups = await program.execute(() =>
      [...document.querySelectorAll("#modal-layer .recovery-code .code-group")].map((g) => g.getClientRects().length),
    );
    assert.deepEqual(groups, [1, 1, 1, 1]);
    // Seen: The Lobby has no window yet and the code's pixels are drawn on the screen.
    assert.deepEqual(await windowsTitled("The Lobby"), []);
    const grab = path.join(folder, "code.png");
    await waitFor(async () => {
      await run("/usr/bin/python3", [shots, "grab", code.box.x + Math.round(code.x), code.box.y + Math.round(code.y), Math.round(code.width), Math.round(code.height), grab].map(String));
      const { stdout } = await run("/usr/bin/python3", [shots, "diff", grab, grab, String(Math.round(code.height))]);
      return Number(stdout.trim().split(" ")[1]) > 4;
    }, "the code drawn");
    assert.deepEqual(await windowsTitled("The Lobby"), []);

    // "I've saved it" lets The Lobby open.
    await program.execute(() => [...document.querySelectorAll("#modal-layer .modal button")].find((b) => b.textContent === "I've saved it").click());
    await waitFor(async () => (await windowsTitled("The Lobby")).length === 1, "The Lobby's window", 60000);
    // "What are you into?" waved away, the tour starts on the buddy list, which comes in front of
    // The Lobby's window so that its card is seen.
    // (Its title holds a "?", which a title search would take for a pattern.)
    const interests = await waitFor(async () => {
      for (const window of await programWindows()) if ((await xdotool("getwindowname", window)) === "What are you into?") return window;
      return null;
    }, "What are you into?", 60000);
    // It comes after The Lobby's window, in front of it and with the keyboard.
    await waitFor(async () => (await xdotool("getactivewindow").catch(() => "")) === interests, "the question in front", 30000);
    // Its Skip, clicked as a person does.
    const main = await program.handle();
    let skip = null;
    await waitFor(async () => {
      for (const handle of await program.handles()) {
        await program.switchTo(handle);
        skip = await program.execute(() => {
          const button = [...document.querySelectorAll(".modal button")].find((b) => b.textContent === "Skip");
          const r = button?.getBoundingClientRect();
          return r && r.width > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
        });
        if (skip) break;
      }
      await program.switchTo(main);
      return skip;
    }, "the Skip button", 30000);
    const box = await geometry(interests);
    await xdotool("mousemove", String(Math.round(box.x + skip.x)), String(Math.round(box.y + skip.y)));
    await xdotool("click", "1");
    await waitFor(() => program.execute(() => !!document.querySelector(".tour-card")), "the tour card", 30000);
    await waitFor(async () => (await xdotool("getactivewindow").catch(() => "")) === id, "the buddy list in front", 30000);
    // Run from its build folder, the program is not turned on at login by the first sign-on.
    const info = await program.executeAsync(async () => {
      const { native } = await import("/app/desktop");
      return { info: await native.appInfo(), on: await native.startsAtLogin() };
    });
    assert.deepEqual([info.value.info.installed, info.value.on], [false, false]);
    await assert.rejects(access(path.join(process.env.XDG_CONFIG_HOME, "autostart", "org.larkmoor.Kindrell.desktop")));
  } finally {
    await program.end();
    await newcomers.close();
    await rm(folder, { recursive: true, force: true });
  }
});
