// The local Kindrell server run by hand against a hostile member: every field it keeps or relays
// sent nested deep, long or of the wrong type. The server answers with an error (or keeps only
// what fits), stays up, and goes on saving.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { connect } from "./bare-client.js";
import { startServer } from "./run-server.js";

// JSON text nested `n` levels deep: built as text, since the client's own JSON.stringify would
// give up long before the server is made to.
const deep = (n) => `${"[".repeat(n)}${"]".repeat(n)}`;
const deepStyle = (n) => `{"spans":[{"from":0,"to":1,"color":${deep(n)}}]}`;
const long = (n) => JSON.stringify("x".repeat(n));
// One grapheme of 100,000 marks on an "e".
const hugeGrapheme = JSON.stringify(`e${"\u0301".repeat(100000)}`);

// [message, its body as JSON text, what must come back: "error", or a check of the reply].
const CASES = [
  ["sendToGroupChat", `{"chat":"CHAT","text":"hi","style":${deepStyle(5000)}}`, "error"],
  ["sendToGroupChat", `{"chat":"CHAT","text":"hi","style":${deepStyle(100000)}}`, "error"],
  ["sendToGroupChat", `{"chat":"CHAT","text":"hi","style":"bold"}`, "error"],
  ["sendToGroupChat", `{"chat":"CHAT","text":"hi","style":[1,2]}`, "error"],
  ["sendToGroupChat", `{"chat":"CHAT","text":${long(4001)}}`, "error"],
  ["sendToGroupChat", `{"chat":"CHAT","text":7}`, "error"],
  ["sendToGroupChat", `{"chat":${deep(100)},"text":"hi"}`, "error"],
  ["say", `{"room":"Den","text":"hi","style":${deepStyle(5000)}}`, "error"],
  ["say", `{"room":"Den","text":"hi","style":true}`, "error"],
  ["say", `{"room":"Den","text":${long(4001)}}`, "error"],
  ["im", `{"to":"Bea","text":"hi","style":${deepStyle(5000)}}`, "error"],
  ["im", `{"to":"Bea","text":"hi","style":"x"}`, "error"],
  ["im", `{"to":"Bea","text":${long(4001)}}`, "error"],
  ["im", `{"to":${deep(3000)},"text":"hi"}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","room":${deep(100000)}}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","room":{"name":"Den"}}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","room":${long(1000)}}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","evidence":"all of it"}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","evidence":[{"from":"Bea","text":"x","at":${deep(5000)}}]}`, "error"],
  ["report", `{"name":"Bea","reason":"spam","note":{"a":1}}`, "error"],
  ["createGroupChat", `{"name":${long(49)},"members":["Bea"]}`, "error"],
  ["createGroupChat", `{"members":${deep(5000)}}`, "error"],
  ["renameGroupChat", `{"chat":"CHAT","name":${long(49)}}`, "error"],
  ["setDoors", `{"room":"Den","doors":${deep(5000)}}`, "error"],
  ["setDoors", `{"room":"Den","doors":[${Array(51).fill('{"id":"d","x":0,"y":0,"width":0.1,"height":0.1,"target":"Den"}').join(",")}]}`, "error"],
  ["setDoors", `{"room":"Den","doors":[{"id":${long(65)},"x":0,"y":0,"width":0.1,"height":0.1,"target":"Den"}]}`, "error"],
  ["updateRoom", `{"room":"Den","topic":${long(101)}}`, "error"],
  ["setCustomStatus", `{"status":{"text":"hi","emoji":${deep(5000)}}}`, "error"],
  ["setCustomStatus", `{"status":{"text":${long(61)}}}`, "error"],
  ["setProfile", `{"about":${long(1025)}}`, "error"],
  ["setProfile", `{"interests":${deep(5000)}}`, "error"],
  ["setActivity", `{"activity":{"kind":"music","title":${deep(5000)}}}`, "error"],
  ["setAvatar", `{"avatar":${hugeGrapheme}}`, "error"],
  ["setProps", `{"props":[{"emoji":"🎩","media":${deep(100)}}]}`, "error"],
  ["setProps", `{"props":[{"emoji":"🎩","media":{"id":"x"}}]}`, "error"],
  ["noteProblem", `{"kind":${deep(5000)},"text":"x"}`, "error"],
  ["noteProblem", `{"kind":"upload","text":["x"]}`, "error"],
  ["addPushSubscription", `{"endpoint":${deep(5000)},"p256dh":"a","auth":"b"}`, "error"],
  ["rename", `{"name":${deep(5000)}}`, "error"],
  ["addGroup", `{"name":${long(31)}}`, "error"],
  ["markRead", `{"with":${deep(5000)},"through":1}`, "error"],
  ["setStatus", `{"status":"away","message":${deep(5000)}}`, "error"],
  // What fits is kept, cut to size.
  ["setProps", `{"props":[{"emoji":${hugeGrapheme}}]}`, (reply, kept) => assert.ok(kept.length < 100_000)],
  ["setStatus", `{"status":"away","message":${long(500000)}}`, (reply, kept) => assert.ok(kept.length < 100_000)],
  ["noteProblem", `{"kind":"upload","text":${long(500000)}}`, (reply, kept) => assert.ok(kept.length < 100_000)],
  ["sendToGroupChat", `{"chat":"CHAT","text":"hi","style":{"spans":[${Array(5000).fill('{"from":0,"to":1,"color":"#ff0000","junk":[1]}').join(",")}]}}`,
    (reply) => assert.equal(reply.groupChatSent !== undefined, true, JSON.stringify(reply))],
];

// Sign-on fields kept for the session and shown on the account's other devices, of the wrong type.
const SIGN_ONS = [
  `{"name":"Ada","password":"engines1","device":${deep(5000)}}`,
  `{"name":"Ada","password":"engines1","platform":{"os":"x"}}`,
  `{"name":"Ada","password":"engines1","capabilities":"im"}`,
  `{"name":${deep(100000)},"password":"engines1"}`,
];

test("frames with deep, long or wrongly typed fields are answered with an error; the server stays up and goes on saving", async () => {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-hostile-"));
  // What is kept: the state file and the journal of changes after it.
  const state = () => ["state.json", "state.journal"].map((f) => fs.readFileSync(path.join(data, f), "utf8")).join("");
  let server = await startServer(data);
  const ada = await connect(server.port);
  assert.ok((await ada.request({ register: { name: "Ada", password: "engines1", agreed: true } })).welcome);
  const bea = await connect(server.port);
  assert.ok((await bea.request({ register: { name: "Bea", password: "engines2", agreed: true } })).welcome);
  const chat = (await ada.request({ createGroupChat: { members: ["Bea"] } })).groupChat.chat.id;
  assert.ok((await bea.request({ answerGroupChatInvite: { chat, accept: true } })).groupChat);
  assert.ok((await ada.request({ createRoom: { name: "Den", topic: "" } })).ok);
  assert.ok((await ada.request({ join: { room: "Den" } })).roomState);
  assert.ok((await bea.request({ join: { room: "Den" } })).roomState);

  let id = 1000;
  const raw = (c, name, body) => {
    const n = ++id;
    c.ws.send(`{"id":${n},"${name}":${body.replace('"CHAT"', JSON.stringify(chat))}}`);
    return c.frames.length;
  };
  const replyTo = (c, n) => new Promise((resolve) => {
    const look = () => c.frames.find((f) => f.re === n);
    const found = look();
    if (found) return resolve(found);
    c.ws.on("message", function seen() {
      if (look()) (c.ws.off("message", seen), resolve(look()));
    });
  });

  for (const [name, body, expect] of CASES) {
    const what = `${name} ${body.slice(0, 80)}`;
    raw(ada, name, body);
    // Sends that are kept have no answer: a ping after them shows they were handled.
    const answered = expect === "error" || name === "sendToGroupChat";
    const reply = answered ? await replyTo(ada, id) : null;
    if (expect === "error") {
      assert.equal(typeof reply?.error?.code, "string", `${what}: ${JSON.stringify(reply)?.slice(0, 200)}`);
      assert.notEqual(reply.error.code, "internal", what);
    } else {
      // Whatever it answered, what the server keeps of it stays small.
      assert.ok((await ada.request({ ping: {} })).pong, what);
      expect(reply ?? {}, state());
    }
    // Still up, still answering.
    assert.ok((await bea.request({ ping: {} }))?.pong, `${what}: the server still answers`);
  }
  // Bea heard nothing of it: every message she was sent is small.
  const big = bea.frames.find((f) => JSON.stringify(f).length >= 50_000);
  assert.equal(big, undefined, JSON.stringify(big)?.slice(0, 300));

  for (const body of SIGN_ONS) {
    const c = await connect(server.port);
    raw(c, "signOn", body);
    const reply = await replyTo(c, id);
    assert.equal(reply.error?.code, "badRequest", body.slice(0, 80));
    c.close();
  }

  // Sign-on texts past their length are cut, not refused: a system's full name can run long.
  const longOne = await connect(server.port);
  const platform = `Debian GNU/Linux 12 (bookworm) ${"with a very long name ".repeat(20)}`;
  const device = "d".repeat(1000);
  const cutSignOn = await longOne.request({ signOn: { name: "Ada", password: "engines1", device, platform, client: "c".repeat(500) } });
  assert.ok(cutSignOn?.welcome, JSON.stringify(cutSignOn)?.slice(0, 200));
  const shown = (await longOne.next("devices")).devices.list.find((d) => d.current);
  assert.deepEqual(shown, { ...shown, id: device.slice(0, 128), platform: platform.slice(0, 128), client: "c".repeat(128) });
  longOne.close();

  // Still saving: a sign-up answered now is there after a kill.
  const cy = await connect(server.port);
  const signedUp = await cy.request({ register: { name: "Cyd", password: "engines3", agreed: true } });
  assert.ok(signedUp.welcome, JSON.stringify(signedUp));
  server.kill("SIGKILL");
  await server.exited;
  assert.equal(server.stderrText, "", "nothing failed on the way");
  assert.ok(state().length < 100_000, `the server keeps nothing big (${state().length} bytes)`);
  server = await startServer(data);
  const again = await connect(server.port);
  assert.ok((await again.request({ signOn: { name: "Cyd", password: "engines3" } })).welcome);
  again.close();
  server.kill("SIGKILL");
  await server.exited;
});
