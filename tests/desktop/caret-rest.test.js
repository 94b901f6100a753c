// A caret left alone stops blinking after the toolkit's blink timeout, as in a GTK field, so a
// screen nobody touches draws nothing; a key makes it blink again.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { logPath, startProgram, waitFor } from "./driver.js";
import { windowsTitled, xdotool } from "./x11.js";

let program;
before(async () => {
  // A short timeout, read by the toolkit from the (test's own) settings folder.
  const gtk = join(process.env.XDG_CONFIG_HOME, "gtk-3.0");
  mkdirSync(gtk, { recursive: true });
  writeFileSync(join(gtk, "settings.ini"), "[Settings]\ngtk-cursor-blink-timeout=2\n");
  process.env.KINDRELL_BENCH = "1"; // the program says each frame of its main view
  program = await startProgram();
});
after(async () => {
  await program?.end();
});

const paints = () => readFileSync(logPath(), "utf8").split("kindrell-bench: paint\n").length - 1;
const paintsOver = async (ms) => {
  const before = paints();
  await sleep(ms);
  return paints() - before;
};

test("the sign-on screen left alone stops drawing, and blinks again after a key", async () => {
  await waitFor(() => program.execute(() => document.activeElement?.id === "f-name"), "the caret in the name field");
  // Blinking, about one frame in 0.6 s, until the timeout; a loaded machine may draw late.
  await waitFor(async () => (await paintsOver(2500)) === 0, "the caret to rest", 60000);
  const [id] = await windowsTitled(await program.execute(() => document.title));
  await xdotool("windowfocus", "--sync", id);
  await xdotool("type", "--window", id, "a");
  await waitFor(() => program.execute(() => document.getElementById("f-name").value === "a"), "the key in the field");
  await sleep(300);
  assert.ok((await paintsOver(1800)) >= 2, "the caret blinks again");
});
