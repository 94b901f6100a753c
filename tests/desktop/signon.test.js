// The real program under Xvfb signs on to the local Kindrell server.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startProgram, waitFor } from "./driver.js";
import { startKindrellServer } from "../peers/kindrell-server.js";

let program;
let server;
before(async () => {
  server = await startKindrellServer({ port: 0 });
  program = await startProgram();
});
after(async () => {
  await program?.end();
  await server?.close();
});

const showing = (id) => program.execute((which) => !document.getElementById(which)?.classList.contains("hidden"), id);

test("the program signs on to the local server named in the Server field", async () => {
  server.addAccount("Desk Top", "toppassword");
  await waitFor(
    () => program.execute(() => document.documentElement.classList.contains("desktop") && !!document.getElementById("f-server")),
    "the desktop sign-on form",
  );
  // The form starts with its caret in a field; hidden with the form, that caret would go on
  // blinking unseen and keep the idle window drawing.
  const caret = () => program.execute(() => getSelection().type);
  await waitFor(async () => (await caret()) === "Caret", "the caret in the sign-on form");
  await program.execute((port) => {
    const field = document.getElementById("f-server");
    field.value = `localhost:${port}`;
    field.dispatchEvent(new Event("change"));
    document.getElementById("f-name").value = "desk top";
    document.getElementById("f-password").value = "toppassword";
    document.getElementById("signon-form").requestSubmit();
  }, server.port);
  const signOn = await server.waitFor((f) => f.name === "signOn", { timeout: 15000 });
  assert.equal(signOn.body.name, "desk top");
  assert.equal(signOn.body.version, 2);
  await waitFor(() => showing("app"), "the app screen");
  assert.equal(await showing("signon"), false);
  await waitFor(async () => (await caret()) === "None", "the hidden form's caret to go");
  assert.deepEqual(
    await program.execute(() => [localStorage.getItem("kindrell.server"), localStorage.getItem("kindrell.name")]),
    [`http://localhost:${server.port}`, "desk top"],
  );
  // The desktop app is one device, kept in local storage.
  assert.equal(signOn.body.device, await program.execute(() => localStorage.getItem("kindrell.device")));
});
