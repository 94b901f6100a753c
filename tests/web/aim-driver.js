// Test helpers for the AIM sessions: hex fixtures, a reader of a session's outputs, and a small
// driver that carries a session's outputs out over real sockets on 127.0.0.1 (what the accounts
// code does through the host in the program).
import net from "node:net";
import { FlapDecoder, decodeSNAC } from "/app/oscar";

export function hex(text) {
  const clean = text.replace(/\s+/g, "");
  return Uint8Array.from(clean.match(/../g) ?? [], (b) => parseInt(b, 16));
}

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");
}

// A server frame from hex: channel and payload (the sequence number does not matter to clients).
export function frame(channel, payloadHex) {
  const p = hex(payloadHex);
  return Uint8Array.from([0x2a, channel, 0, 0, p.length >> 8, p.length & 0xff, ...p]);
}

export function snacFrame(group, sub, bodyHex, { flags = 0, requestID = 0 } = {}) {
  const h = (v, n) => v.toString(16).padStart(n, "0");
  return frame(2, h(group, 4) + h(sub, 4) + h(flags, 4) + h(requestID, 8) + bodyHex);
}

// Each output in short: sends as {channel, snac: "g/s", body hex} or the payload's hex; events
// as {event: type, ...}; the rest as they are.
export function readable(outputs) {
  return outputs.map((o) => {
    if (o.send || o.sendLink) {
      const bytes = o.send ?? o.sendLink.data;
      const d = new FlapDecoder();
      d.append(bytes);
      const f = d.next();
      const link = o.sendLink ? { link: o.sendLink.id } : {};
      if (f.channel !== 2) return { ...link, channel: f.channel, payload: toHex(f.payload) };
      try {
        const s = decodeSNAC(f.payload);
        return { ...link, snac: `${s.group.toString(16)}/${s.sub.toString(16)}`, body: toHex(s.body), requestID: s.requestID };
      } catch {
        return { ...link, channel: 2, payload: toHex(f.payload) };
      }
    }
    if (o.event) return { event: o.event.type, ...o.event };
    return o;
  });
}

export const snacs = (outputs) => readable(outputs).filter((o) => o.snac).map((o) => o.snac);
export const events = (outputs) => outputs.filter((o) => o.event).map((o) => o.event);

// Carries out a session's outputs over real sockets and collects its events.
export class SocketDriver {
  constructor(session) {
    this.session = session;
    this.events = [];
    this.main = null;
    this.links = new Map();
    this.wakers = new Set();
  }

  start() {
    this.run(this.session.start());
    return this;
  }

  call(name, ...args) {
    const result = this.session[name](...args);
    if (Array.isArray(result)) this.run(result);
    else {
      this.run(result.outputs);
      return result.id;
    }
  }

  run(outputs) {
    for (const o of outputs) {
      if (o.connect) this.#connect(o.connect);
      else if (o.send) this.main?.write(o.send);
      else if (o.close) this.#drop(this.main) && (this.main = null);
      else if (o.openLink) this.#openLink(o.openLink);
      else if (o.sendLink) this.links.get(o.sendLink.id)?.write(o.sendLink.data);
      else if (o.closeLink) {
        this.#drop(this.links.get(o.closeLink.id));
        this.links.delete(o.closeLink.id);
      } else if (o.event) this.events.push(o.event);
      else if (o.wake != null) {
        clearTimeout(this.wakeTimer);
        this.wakeTimer = setTimeout(() => this.run(this.session.tick()), o.wake);
      }
    }
    for (const wake of this.wakers) wake();
  }

  #drop(socket) {
    if (socket) {
      socket.ours = true;
      socket.destroy();
    }
    return true;
  }

  #connect({ host, port }) {
    this.#drop(this.main);
    const socket = net.connect(port, host);
    this.main = socket;
    socket.setNoDelay(true);
    socket.on("connect", () => this.run(this.session.connected()));
    socket.on("data", (data) => !socket.ours && this.run(this.session.received(data)));
    socket.on("error", (error) => (socket.failure = error.message));
    socket.on("close", () => {
      if (socket.ours) return;
      this.run(this.session.connectionClosed(socket.failure ?? null));
    });
  }

  #openLink({ id, host, port }) {
    const socket = net.connect(port, host);
    this.links.set(id, socket);
    socket.on("connect", () => this.run(this.session.linkOpened(id)));
    socket.on("data", (data) => !socket.ours && this.run(this.session.linkReceived(id, data)));
    socket.on("error", (error) => (socket.failure = error.message));
    socket.on("close", () => {
      if (socket.ours) return;
      this.links.delete(id);
      this.run(this.session.linkClosed(id, socket.failure ?? null));
    });
  }

  // Waits until an event matches, returns it; fails after the timeout with what came.
  async until(match, timeout = 5000) {
    const test = typeof match === "function" ? match : (e) => Object.entries(match).every(([k, v]) => e[k] === v);
    const end = Date.now() + timeout;
    for (;;) {
      const found = this.events.find(test);
      if (found) return found;
      if (Date.now() > end) throw new Error(`no such event; had: ${JSON.stringify(this.events.map((e) => e.type))}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, 50);
        this.wakers.add(() => {
          clearTimeout(t);
          resolve();
        });
      });
      this.wakers.clear();
    }
  }

  stop() {
    clearTimeout(this.wakeTimer);
    this.#drop(this.main);
    for (const s of this.links.values()) this.#drop(s);
  }
}
