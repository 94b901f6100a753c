// With no web browser set up, a link that leaves the program says so where it was used, at once:
// under the sign-on form, and in a conversation's own window (which has no banner).
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { startProgram, waitFor } from "./driver.js";
import { signOnProgram } from "./sign-on.js";
import { startKindrellServer } from "../peers/kindrell-server.js";

const CANNOT_OPEN = "Nothing on this computer could open that link: no web browser is set up for it.";

let program;
let server;
before(async () => {
  // This machine's own browsers are taken off the web schemes, as on a computer without one.
  await mkdir(process.env.XDG_CONFIG_HOME, { recursive: true });
  await writeFile(
    join(process.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Removed Associations]\nx-scheme-handler/http=chromium.desktop\nx-scheme-handler/https=chromium.desktop\n",
  );
  server = await startKindrellServer({ port: 0 });
  server.addAccount("Alice", "password", { buddies: ["Bob"] });
  server.addAccount("Bob", "password");
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

test("Forgot your password? says on the sign-on screen that nothing could open it", async () => {
  await waitFor(() => program.execute(() => !!document.getElementById("forgot-link")), "the sign-on form");
  const asked = await program.executeAsync(async () => {
    const { native } = await import("/app/desktop");
    return native.openExternal("https://nowhere.example/").then(() => "opened", (error) => String(error?.message ?? error));
  });
  assert.notEqual(asked.value, "opened", "a browser is set up on this machine after all");
  await program.execute(() => document.getElementById("forgot-link").click());
  await waitFor(
    () => program.execute(() => !document.getElementById("signon-error").classList.contains("hidden")),
    "the sign-on screen to say so",
    3000,
  );
  assert.equal(await program.execute(() => document.getElementById("signon-error").textContent), CANNOT_OPEN);
});

test("a link in a conversation's own window says so in that window", async () => {
  await signOnProgram(program, server.port, "Alice", "password");
  await program.executeAsync(async () => {
    const app = await import("/app/app");
    window.kindrellTestPane = app.openIM("Bob", true).pane;
  });
  await waitFor(() => program.execute(() => window.kindrellTestPane.ownerDocument !== document), "Bob's IM in a window of its own");
  await program.execute(() => {
    const doc = window.kindrellTestPane.ownerDocument;
    const link = doc.createElement("a");
    link.href = "https://nowhere.example/page";
    link.textContent = "a page";
    window.kindrellTestPane.querySelector(".log").append(link);
    link.click();
  });
  await waitFor(
    () => program.execute(() => window.kindrellTestPane.ownerDocument.querySelector("#modal-layer .modal")?.textContent ?? ""),
    "the window to say so",
    3000,
  );
  const said = await program.execute(() => {
    const doc = window.kindrellTestPane.ownerDocument;
    return [doc.querySelector("#modal-layer .modal .title").textContent, doc.querySelector("#modal-layer .modal .body").textContent];
  });
  assert.deepEqual(said, ["Couldn't Open the Link", CANNOT_OPEN]);
  // Not in the buddy list's banner, which nobody looking at this window sees.
  assert.equal(await program.execute((text) => document.getElementById("banners").textContent.includes(text), CANNOT_OPEN), false);
});
