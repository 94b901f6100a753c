// Incoming frames through the client's connection (parse, match, dispatch to listeners), and
// sign-on round trips against the local Kindrell server over a real socket on 127.0.0.1.
import { setMaxListeners } from "node:events";
import { performance } from "node:perf_hooks";
import WebSocket from "ws";
import { Connection } from "/app/connection";
import { startKindrellServer } from "../tests/peers/kindrell-server.js";

globalThis.WebSocket ??= WebSocket;

function receiveRate(frames, listeners) {
  const connection = new Connection("ws://bench.invalid/ws");
  setMaxListeners(listeners + 1, connection);
  let seen = 0;
  for (let i = 0; i < listeners; i++) connection.addEventListener("message", () => seen++);
  const text = JSON.stringify({
    im: { id: 123456, from: "Somebody", fromNumber: 4242, text: "hello there, how are you doing today?", at: Date.now() },
  });
  for (let i = 0; i < 2000; i++) connection.receive(text);
  const start = performance.now();
  for (let i = 0; i < frames; i++) connection.receive(text);
  const ms = performance.now() - start;
  return { frames, listeners, perFrameMicros: (ms * 1000) / frames, seen };
}

async function signOnRoundTrips(count) {
  const server = await startKindrellServer({ port: 0 });
  server.addAccount("Bench", "benchmark");
  const times = [];
  for (let i = 0; i < count; i++) {
    const connection = new Connection(server.socketURL);
    const start = performance.now();
    await connection.signOn({ name: "Bench", password: "benchmark" });
    times.push(performance.now() - start);
    connection.signOff();
  }
  await server.close();
  times.sort((a, b) => a - b);
  return { count, medianMs: times[Math.floor(count / 2)], worstMs: times.at(-1) };
}

for (const listeners of [1, 15]) console.log("receive", receiveRate(200000, listeners));
console.log("sign-on", await signOnRoundTrips(Number(process.env.RUNS || 50)));
