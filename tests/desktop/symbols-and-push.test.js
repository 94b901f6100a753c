// The real program draws the client's own symbols (the Sign Off button's power sign, Get Info's
// circled i) from the font stored with the client, whatever fonts the machine has; and it keeps
// the browser-only web push idle: no service worker, no Settings entry.
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { startProgram, waitFor } from "./driver.js";
import { startKindrellServer } from "../peers/kindrell-server.js";

let program;
let server;
before(async () => {
  server = await startKindrellServer({ port: 0 });
  server.addAccount("Glyph Fan", "glyphpassword");
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

test("the toolbar's symbols come from the stored symbol font", async () => {
  await waitFor(
    () => program.execute(() => document.documentElement.classList.contains("desktop") && !!document.getElementById("f-server")),
    "the desktop sign-on form",
  );
  await program.execute((port) => {
    const field = document.getElementById("f-server");
    field.value = `localhost:${port}`;
    field.dispatchEvent(new Event("change"));
    document.getElementById("f-name").value = "Glyph Fan";
    document.getElementById("f-password").value = "glyphpassword";
    document.getElementById("signon-form").requestSubmit();
  }, server.port);
  await waitFor(() => program.execute(() => !!document.querySelector('#toolbar button[aria-label="Sign Off"]')), "the toolbar");
  const { value } = await program.executeAsync(async () => {
    const faces = {};
    for (const ch of ["⏻", "ⓘ", "⋯", "✕", "▾"]) faces[ch] = (await document.fonts.load('14px "Kindrell Symbols"', ch)).length;
    return { faces, button: document.querySelector('#toolbar button[aria-label="Sign Off"]').textContent };
  });
  assert.equal(value.button, "⏻");
  for (const [ch, count] of Object.entries(value.faces)) assert.ok(count > 0, `${ch} has no stored face`);

  // For a person to look at: the buddy list with its toolbar.
  const shot = await program.screenshot();
  const out = process.env.KINDRELL_TEST_OUTPUT || "build/test-output";
  await fs.mkdir(out, { recursive: true });
  await fs.writeFile(path.join(out, "desktop-symbols.png"), Buffer.from(shot, "base64"));
});

test("the program registers no service worker and offers no web push", async () => {
  const { value } = await program.executeAsync(async () => {
    const push = await import("/app/push");
    const { hooks } = await import("/app/app");
    const registrations = (await navigator.serviceWorker?.getRegistrations?.()) ?? [];
    const settings = hooks.settingsTop.flatMap((entry) => entry() ?? []).map((el) => el?.textContent ?? "");
    return { worker: push.facts.worker, registrations: registrations.length, settings, dialogs: document.querySelectorAll(".modal").length };
  });
  assert.equal(value.worker, false);
  assert.equal(value.registrations, 0);
  assert.ok(!value.settings.some((text) => text.includes("Notifications on this device")), value.settings.join(" | "));
  assert.equal(value.dialogs, 0);
});
