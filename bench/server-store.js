// What a change costs the local server run by hand as its kept history grows, and whether an IM
// whose recipient is cut off while its save is pending is lost or misreported.
//
// Save cost: for each size in HISTORY_MB ("1 10 100"), a state file holding that much IM and
// group-chat history; 4 clients each set a custom status over and over for SECONDS (5), each
// answered only once it is on disk.
// Delivery race: with RACE_MB (10) of history, TRIES (30) IMs from Ada to Bea, Bea's link cut
// 0-63 ms after each is sent; every IM must reach Bea live or on her next sign-on, and the
// sender's answer must say which.
//
// Fold stall: for each size in FOLD_MB ("375"), a store in this process holding that much history
// folds its journal into the state file while a change is saved every turn of the event loop; the
// longest stall of the loop meanwhile and how long the fold took, beside the longest stall of the
// same loop as long without a fold.
//
// KINDRELL_SERVER_OTHER=<path of another kindrell-server.js> runs the same on it, side by side.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { monitorEventLoopDelay, performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { connect } from "../tests/web/bare-client.js";
import { KindrellServer } from "../tests/peers/kindrell-server.js";
import { addGroupChat } from "../tests/peers/handlers-groupchats.js";
import { ServerStore, snapshot } from "../tests/peers/server-store.js";

const THIS = fileURLToPath(new URL("../tests/peers/kindrell-server.js", import.meta.url));
const servers = [["this", THIS], ...(process.env.KINDRELL_SERVER_OTHER ? [["other", path.resolve(process.env.KINDRELL_SERVER_OTHER)]] : [])];
const SIZES = (process.env.HISTORY_MB || "1 10 100").split(/\s+/).filter(Boolean).map(Number);
const SECONDS = Number(process.env.SECONDS || 5);
const FOLD_MB = (process.env.FOLD_MB || "375").split(/\s+/).filter(Boolean).map(Number);
const RACE_MB = Number(process.env.RACE_MB || 10);
const TRIES = Number(process.env.TRIES || 30);
const PASSWORD = "benchmark";
const NAMES = ["Ada", "Bea", "Cy", "Dot", "Eve", "Fay"];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const summary = (times) => {
  if (!times.length) return { count: 0 };
  times.sort((a, b) => a - b);
  const at = (q) => Number(times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1));
  return { count: times.length, medianMs: at(0.5), p95Ms: at(0.95), worstMs: at(1) };
};

// A data folder whose state file holds the accounts and about `mb` megabytes of history, half
// IMs, half one group chat's messages. The hashes are made once and shared.
let accounts = null;
function stateFolder(mb) {
  if (!accounts) {
    const made = new KindrellServer({});
    for (const name of NAMES) made.addAccount(name, PASSWORD, { buddies: NAMES.filter((n) => n !== name) });
    accounts = made;
  }
  const server = new KindrellServer({});
  server.accounts = accounts.accounts;
  server.nextNumber = accounts.nextNumber;
  const chat = addGroupChat(server, { name: "Crew", members: NAMES });
  server.imHistory = [];
  const text = "x".repeat(360);
  let bytes = 0;
  for (let n = 0; bytes < mb * (1 << 20); n++) {
    const from = server.findAccount(NAMES[n % 6]);
    const to = server.findAccount(NAMES[(n + 1) % 6]);
    if (n % 2) {
      server.imHistory.push({ id: n, from: from.name, fromNumber: from.number, text, at: n, to: to.name, toNumber: to.number });
    } else {
      chat.messages.push({ chat: chat.id, id: n, seq: chat.nextSeq++, kind: "message", from: from.name, fromNumber: from.number, text, at: n });
    }
    bytes += 460;
  }
  server.nextMessageId = 1e9;
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "kindrell-bench-store-"));
  fs.writeFileSync(path.join(data, "state.json"), snapshot(server));
  return data;
}

// Every server started goes with the benchmark, however it ends.
const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

function start(script, data) {
  const child = spawn(process.execPath, [script, "--port", "0", "--data", data], { stdio: ["ignore", "pipe", "inherit"] });
  children.add(child);
  child.once("exit", () => children.delete(child));
  return new Promise((resolve) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = /Kindrell server on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (found && !child.port) resolve(Object.assign(child, { port: Number(found[1]) }));
    });
  });
}

async function stop(child, data) {
  child.kill("SIGKILL");
  await new Promise((resolve) => child.once("exit", resolve));
  fs.rmSync(data, { recursive: true, force: true });
}

async function signOn(port, name) {
  const c = await connect(port);
  const reply = await c.request({ signOn: { name, password: PASSWORD } });
  if (!reply?.welcome) throw new Error(`${name}: ${JSON.stringify(reply)}`);
  return c;
}

// 4 clients setting their custom status, each answered once on disk.
async function saveCost(script, mb) {
  const data = stateFolder(mb);
  const size = fs.statSync(path.join(data, "state.json")).size;
  const child = await start(script, data);
  const clients = await Promise.all(NAMES.slice(0, 4).map((name) => signOn(child.port, name)));
  // The first changes after a start may write the state file whole: not what is measured.
  for (const c of clients) await c.request({ setCustomStatus: { status: { text: "warming up" } } });
  await sleep(500);
  const times = [];
  const end = performance.now() + SECONDS * 1000;
  await Promise.all(
    clients.map(async (c, k) => {
      for (let n = 0; performance.now() < end; n++) {
        const begun = performance.now();
        const reply = await c.request({ setCustomStatus: { status: { text: `status ${k}.${n}` } } });
        if (!reply?.customStatus) throw new Error(JSON.stringify(reply));
        times.push(performance.now() - begun);
      }
    }),
  );
  for (const c of clients) c.close();
  await stop(child, data);
  return { stateMB: Number((size / (1 << 20)).toFixed(1)), ...summary(times) };
}

// Ada's IMs to Bea, Bea cut 0-63 ms after each is sent.
async function deliveryRace(script, cut) {
  const data = stateFolder(RACE_MB);
  const child = await start(script, data);
  const ada = await signOn(child.port, "Ada");
  const result = { tries: TRIES, delivered: 0, stored: 0, lost: 0, misreported: 0, twice: 0 };
  for (let n = 0; n < TRIES; n++) {
    const bea = await signOn(child.port, "Bea");
    const text = `race ${n}`;
    const answer = ada.request({ im: { to: "Bea", text } });
    await sleep(Math.floor(Math.random() * 64));
    const closed = new Promise((resolve) => bea.ws.once("close", resolve));
    // "end": her side of the link ends (for the server, as a dropped link); what was already sent
    // to her is still read, so an IM counts as lost only where the server dropped it. "reset": her
    // program ends at once, and what reached her socket unread goes with it, which no server sees.
    if (cut === "end") bea.ws._socket.end();
    else bea.ws.terminate();
    await closed;
    const reply = await answer;
    const live = bea.frames.some((f) => f.im?.text === text);
    // Bea signs on again: what was kept for her comes first, then she takes it.
    const again = await connect(child.port);
    const offline = again.next("offlineMessages");
    await again.request({ signOn: { name: "Bea", password: PASSWORD } });
    const waiting = await Promise.race([offline, sleep(300).then(() => null)]);
    const kept = (waiting?.offlineMessages.list ?? []).filter((m) => m.text === text).length > 0;
    if (waiting) await again.request({ ackOffline: { ids: waiting.offlineMessages.list.map((m) => m.id) } });
    again.close();
    const stored = reply?.sent?.stored === true;
    result[stored ? "stored" : "delivered"] += 1;
    if (!live && !kept) result.lost += 1;
    if (live && kept) result.twice += 1;
    // Delivered must have gone out live; stored must be waiting for her.
    if ((stored && !kept) || (!stored && !live)) result.misreported += 1;
  }
  ada.close();
  await stop(child, data);
  return result;
}

// The longest the event loop waits while the journal is folded into a state file of `mb` MB,
// with a status change saved at every turn meanwhile; and, as the floor, the same loop as long
// without a fold.
async function foldStall(mb) {
  const data = stateFolder(mb);
  const size = fs.statSync(path.join(data, "state.json")).size;
  const server = new KindrellServer({});
  const store = new ServerStore(server, data, { log: (line) => console.error(line) });
  store.load();
  const ada = server.findAccount("Ada");
  // The loop saving a change every turn until `until` resolves: its longest stall and saves.
  const busy = async (until) => {
    let saves = 0;
    let over = false;
    until.then(() => (over = true));
    const delay = monitorEventLoopDelay({ resolution: 1 });
    delay.enable();
    // The monitor counts from its first sample on.
    await sleep(20);
    while (!over) {
      ada.statusMessage = `save ${saves++}`;
      store.touch();
      await new Promise((resolve) => setImmediate(resolve));
    }
    // ...and takes its last once the loop turns again.
    await sleep(20);
    delay.disable();
    return { longestStallMs: Number((delay.max / 1e6).toFixed(1)), saves };
  };
  let took = 0;
  const folded = busy(
    sleep(20).then(async () => {
      const begun = performance.now();
      await store.fold();
      took = performance.now() - begun;
    }),
  );
  const during = await folded;
  const floor = await busy(sleep(took));
  store.flush();
  fs.rmSync(data, { recursive: true, force: true });
  return { stateMB: Number((size / (1 << 20)).toFixed(1)), foldMs: Math.round(took), ...during, withoutFold: floor };
}

for (const mb of FOLD_MB) console.log(`journal folded into ${mb} MB of history: ${JSON.stringify(await foldStall(mb))}`);
for (const mb of SIZES) {
  for (const [side, script] of servers) console.log(`status change at ${mb} MB of history, ${side}: ${JSON.stringify(await saveCost(script, mb))}`);
}
for (const cut of ["end", "reset"]) {
  for (const [side, script] of servers) {
    const result = await deliveryRace(script, cut);
    console.log(`recipient's link ${cut === "end" ? "ended" : "reset"} 0-63 ms after an IM, ${RACE_MB} MB of history, ${side}: ${JSON.stringify(result)}`);
  }
}
process.exit(0);
