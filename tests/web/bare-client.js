// A bare WebSocket client for the local Kindrell server: requests with their replies, pushes
// by name, and null for every wait once the socket has closed.
import WebSocket from "ws";

// A bare socket that sends requests and waits for their replies or for pushes by name; `from`
// is the loopback address it comes from.
export async function connect(port, { from } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, from ? { localAddress: from } : {});
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const frames = [];
  const waiting = new Set();
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    frames.push(frame);
    for (const w of [...waiting]) if (w.test(frame)) (waiting.delete(w), w.resolve(frame));
  });
  ws.on("error", () => {});
  // A closed socket answers every wait with null.
  let closed = false;
  ws.on("close", () => {
    closed = true;
    for (const w of waiting) w.resolve(null);
    waiting.clear();
  });
  let nextId = 1;
  const wait = (test, since = 0) =>
    new Promise((resolve) => {
      const found = frames.slice(since).find(test);
      if (found || closed) return resolve(found ?? null);
      waiting.add({ test, resolve });
    });
  return {
    ws,
    send: (message) => ws.send(JSON.stringify(message)),
    request(message) {
      const id = nextId++;
      ws.send(JSON.stringify({ id, ...message }));
      return wait((f) => f.re === id);
    },
    // The first push of that name (from frame `since` on, already come or to come) whose body
    // `where` accepts.
    next: (name, where = () => true, since = 0) => wait((f) => Object.hasOwn(f, name) && f.re === undefined && where(f[name]), since),
    frames,
    close: () => ws.terminate(),
  };
}
