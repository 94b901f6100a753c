// A focused field always shows its caret, however long the keyboard has been left alone: the
// caret is looked for on the screen, as the X server shows it, in a field of the real program
// under a window manager, 15 s after the last key.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { startProgram, waitFor } from "./driver.js";
import { geometry, startWindowManager, windowsTitled, xdotool } from "./x11.js";

const run = promisify(execFile);
const shots = new URL("./fakes/screen-shot.py", import.meta.url).pathname;

let program;
let stopWindowManager;
before(async () => {
  stopWindowManager = await startWindowManager();
  program = await startProgram();
});
after(async () => {
  await program?.end();
  stopWindowManager?.();
});

test("the focused field shows its caret 15 s after the last key, try after try", async () => {
  await waitFor(() => program.execute(() => document.activeElement?.id === "f-name"), "the caret in the name field");
  const title = await program.execute(() => document.title);
  const [id] = await waitFor(() => windowsTitled(title).then((ids) => ids.length && ids), "the window on the screen");
  await xdotool("windowactivate", "--sync", id);
  // The field's inside, on the screen: the letters typed are shorter than the caret.
  const field = async () => {
    const [x, y, width, height] = await program.execute(() => {
      const r = document.getElementById("f-name").getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    });
    const g = await geometry(id);
    return [g.x + x + 3, g.y + y + 3, width - 6, height - 6].map((v) => String(Math.round(v)));
  };
  const tallest = async (area) => Number((await run("/usr/bin/python3", [shots, "caret", ...area])).stdout.trim());
  // On a busy machine the window manager may still be placing or focusing the window: the place
  // is read again and the window activated again until the caret shows.
  const area = await waitFor(
    async () => {
      await xdotool("windowactivate", "--sync", id);
      const at = await field();
      return (await tallest(at)) >= 12 ? at : null;
    },
    "the caret drawn at all",
    45000,
  );
  const caret = await tallest(area);

  // Each try at another moment of the caret's blink, as a person stops typing whenever they do.
  const missing = [];
  for (let i = 0; i < 5; i++) {
    await xdotool("type", "a");
    // The person's pause.
    await sleep(15000 + i * 230);
    // A blinking caret is off half the time: looked for over several blinks, many times a blink.
    const seen = (await run("/usr/bin/python3", [shots, "caret-seen", ...area, String(caret), "5"])).stdout.trim() === "1";
    if (!seen) missing.push(i);
  }
  assert.equal(await program.execute(() => document.getElementById("f-name").value), "aaaaa");
  assert.deepEqual(missing, [], "tries where the focused field showed no caret");
});
