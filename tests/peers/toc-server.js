// A fake TOC 2.0 server for tests, on 127.0.0.1 at a free port, sharing the accounts, buddy
// lists, presence and IM routing of a fake OSCAR service (tests/peers/oscar-server.js), so a TOC
// user and an OSCAR user can talk. Like real TOC servers it serves the profile pages over HTTP
// on the same port. It reads what the client sends on its own, not with the client's modules.
//
// Misbehaving on request: `misbehave` "silent", "drop" or "garbage" at accept, or "toc1" (the
// connection is closed on the TOC2 sign-on, as a server that speaks only TOC1); `stallAfter` a
// command name (answer nothing from it on); `page` "hang", "huge", "404", "no-blank" or
// "bad-path" for the profile pages; and at any time `sendBrokenFrame`, `sendMalformedIM`,
// `rateLimit`, `kick`, `dropAll`.
import net from "node:net";
import { randomBytes } from "node:crypto";
import { flap, normalize, u16 } from "./oscar-server.js";

const ROAST = "Tic/Toc";

export function roast(password) {
  const bytes = Buffer.from(password, "utf8");
  return "0x" + Buffer.from(bytes.map((b, i) => b ^ ROAST.charCodeAt(i % 7))).toString("hex");
}

// A command's words; quoted words lose their quotes and backslash escapes.
export function words(command) {
  const out = [];
  let i = 0;
  while (i < command.length) {
    if (command[i] === " ") {
      i++;
      continue;
    }
    let word = "";
    if (command[i] === '"') {
      i++;
      while (i < command.length && command[i] !== '"') {
        if (command[i] === "\\" && i + 1 < command.length) i++;
        word += command[i++];
      }
      i++;
    } else {
      while (i < command.length && command[i] !== " ") word += command[i++];
    }
    out.push(word);
  }
  return out;
}

class TocClient {
  constructor(server, socket) {
    this.server = server;
    this.socket = socket;
    this.sequence = Math.floor(Math.random() * 0x8000);
    this.buffer = Buffer.alloc(0);
    this.flapOn = false;
    this.name = null; // normalized, once signed on
    this.stalled = false;
    this.commands = [];
    socket.setNoDelay(true);
    socket.on("data", (chunk) => this.received(chunk));
    socket.on("error", () => {});
    socket.on("close", () => server.closed(this));
  }

  send(channel, payload) {
    if (this.socket.destroyed) return;
    this.socket.write(flap(channel, this.sequence, payload));
    this.sequence = (this.sequence + 1) & 0xffff;
  }

  line(text) {
    this.send(2, Buffer.concat([Buffer.from(text, "utf8"), Buffer.from([0])]));
  }

  received(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    try {
      if (!this.flapOn) {
        if (this.buffer.length < 10) {
          if (this.buffer.toString("latin1").startsWith("GET ")) return this.server.page(this);
          return;
        }
        const head = this.buffer.subarray(0, 10).toString("latin1");
        if (head.startsWith("GET ")) return this.server.page(this);
        if (head !== "FLAPON\r\n\r\n") throw new Error("no FLAPON");
        this.flapOn = true;
        this.buffer = this.buffer.subarray(10);
        this.send(1, Buffer.from([0, 0, 0, 1]));
      }
      while (this.buffer.length >= 6) {
        if (this.buffer[0] !== 0x2a) throw new Error("not a FLAP frame");
        const length = this.buffer.readUInt16BE(4);
        if (this.buffer.length < 6 + length) break;
        const channel = this.buffer[1];
        const payload = this.buffer.subarray(6, 6 + length);
        this.buffer = this.buffer.subarray(6 + length);
        this.server.frame(this, channel, payload);
      }
    } catch (error) {
      this.server.log.push({ error: error.message });
      this.socket.destroy();
    }
  }

  // What the shared world asks of a signed-on client.
  deliverIM({ from, text, auto = false }) {
    const sender = this.server.world.accounts.get(normalize(from))?.screenName ?? from;
    this.line(`IM_IN_ENC2:${sender}:${auto ? "T" : "F"}:F:T: O:F:L:en:${text}`);
  }

  typing(from, code) {
    const sender = this.server.world.accounts.get(normalize(from))?.screenName ?? from;
    this.line(`CLIENT_EVENT2:${sender}:${code}`);
  }

  presence(name) {
    const world = this.server.world;
    const key = normalize(name);
    const screenName = world.accounts.get(key)?.screenName ?? name;
    if (!world.isVisible(key)) return this.line(`UPDATE_BUDDY2:${screenName}:F:0:0:0: O :0`);
    const s = world.stateOf(key);
    const idle = s.idleSince === null ? 0 : Math.floor((Date.now() - s.idleSince) / 60000);
    this.line(`UPDATE_BUDDY2:${screenName}:T:0:${s.signedOnAt}:${idle}: O${s.away ? "U" : " "}:0`);
  }

  listChanged() {}

  kick() {
    this.send(4, Buffer.alloc(0));
    this.socket.end();
  }
}

export class TocServer {
  // world: a started OscarServer whose accounts and state this server shares.
  constructor({ world, misbehave = null, stallAfter = null, page = null } = {}) {
    this.world = world;
    this.misbehave = misbehave;
    this.stallAfter = stallAfter;
    this.pageMode = page;
    this.clients = new Set();
    this.pageCookies = new Map();
    this.log = []; // commands as received: {name, command} and errors
  }

  async start() {
    this.server = net.createServer((socket) => this.#accepted(socket));
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(0, "127.0.0.1", resolve);
    });
    return this;
  }

  get port() {
    return this.server.address().port;
  }

  dropAll() {
    for (const c of this.clients) c.socket.destroy();
  }

  async close() {
    this.dropAll();
    await new Promise((resolve) => this.server.close(resolve));
  }

  #client(name) {
    const c = this.world.online.get(normalize(name));
    if (!(c instanceof TocClient)) throw new Error(`${name} has no TOC session here`);
    return c;
  }

  sendBrokenFrame(name) {
    this.#client(name).socket.write(Buffer.from("HTTP/1.1 500 Oops\r\n\r\n"));
  }

  // Lines too short to be IMs, as a hostile sender or a broken relay might make them.
  sendMalformedIM(to, from) {
    const c = this.#client(to);
    c.line(`IM_IN_ENC2:${from}:F`);
    c.line("IM_IN2");
  }

  // "Too fast": 903 names nobody; 960 names whom the IMs went to.
  rateLimit(name, to = null) {
    this.#client(name).line(to === null ? "ERROR:903" : `ERROR:960:${to}`);
  }

  kick(name) {
    this.#client(name).kick();
  }

  #accepted(socket) {
    const client = new TocClient(this, socket);
    this.clients.add(client);
    if (this.misbehave === "drop") socket.destroy();
    else if (this.misbehave === "garbage") socket.write("SSH-2.0-nothing\r\n");
    else if (this.misbehave === "silent") client.stalled = true;
  }

  closed(client) {
    this.clients.delete(client);
    if (client.name && this.world.online.get(client.name) === client) this.world.signedOff(client.name);
  }

  frame(client, channel, payload) {
    if (client.stalled) return;
    if (channel === 1) {
      const name = payload.subarray(8, 8 + payload.readUInt16BE(6)).toString("utf8");
      client.signOnName = name;
      return;
    }
    if (channel === 4) return client.socket.end();
    if (channel !== 2) return;
    if (payload.at(-1) !== 0) throw new Error("a command without its NUL");
    const command = payload.subarray(0, payload.length - 1).toString("utf8");
    const w = words(command);
    this.log.push({ name: client.name ?? client.signOnName, command });
    if (this.stallAfter === w[0]) {
      client.stalled = true;
      return;
    }
    this.#command(client, w, command);
  }

  #command(client, w, command) {
    const world = this.world;
    const me = client.name;
    switch (w[0]) {
      case "toc2_login": {
        if (this.misbehave === "toc1") return client.socket.end();
        const [, , , name, roasted, , , , , , , , , , , , code] = w;
        const account = world.accounts.get(normalize(name));
        const expectedCode = String(7696 * Buffer.from(normalize(name))[0] * (Buffer.from(account?.password ?? "")[0] ?? 0));
        if (!account || roast(account.password) !== roasted || code !== expectedCode || normalize(client.signOnName ?? "") !== normalize(name)) {
          client.line("ERROR:980");
          return client.socket.end();
        }
        client.name = normalize(name);
        client.line("SIGN_ON:TOC2.0");
        client.line(`NICK:${account.screenName}`);
        return client.line(`CONFIG2:${this.#config(client.name)}`);
      }
      case "toc_init_done":
        return me && world.signedOn(me, client);
      case "toc_set_away":
        world.stateOf(me).away = w[1] ? w[1] : null;
        return world.announce(me);
      case "toc_set_info":
        world.stateOf(me).profile = w[1] ?? "";
        return;
      case "toc_set_idle": {
        const seconds = Number(w[1]);
        world.stateOf(me).idleSince = seconds > 0 ? Date.now() - seconds * 1000 : null;
        return world.announce(me);
      }
      case "toc2_send_im_enc": {
        const [, to, , , , html, auto] = w;
        const result = world.routeIM(world.accounts.get(me).screenName, to, html, { auto: auto === "auto" });
        if (result === "offline") client.line(`ERROR:901:${to}`);
        return;
      }
      case "toc2_client_event":
        return world.routeTyping(world.accounts.get(me).screenName, w[1], Number(w[2]));
      case "toc_get_info": {
        const cookie = randomBytes(6).toString("hex");
        this.pageCookies.set(cookie, w[1]);
        const path =
          this.pageMode === "bad-path"
            ? `info?cookie=${cookie}&user=${w[1]} HTTP/1.0\r\nX-Evil: 1\r\n`
            : `info?cookie=${cookie}&from=${me}&user=${encodeURIComponent(w[1])}`;
        return client.line(`GOTO_URL:profile:${path}`);
      }
      case "toc2_new_buddies":
        return this.#newBuddies(me, w[1]);
      case "toc2_remove_buddy": {
        const group = w.at(-1);
        for (const name of w.slice(1, -1)) this.#remove(me, name, group);
        return;
      }
      case "toc2_new_group":
        return this.#group(me, w[1]);
      case "toc2_del_group": {
        const items = world.feedbagOf(me);
        const g = items.find((i) => i.classID === 1 && i.groupID !== 0 && i.name === w[1]);
        if (g) items.splice(items.indexOf(g), 1);
        return;
      }
      default:
        void command;
    }
  }

  // The buddy list as TOC's CONFIG2 text.
  #config(name) {
    const items = this.world.feedbagOf(name);
    const lines = [];
    for (const g of items.filter((i) => i.classID === 1 && i.groupID !== 0)) {
      lines.push(`g:${g.name}`);
      for (const b of items.filter((i) => i.classID === 0 && i.groupID === g.groupID)) lines.push(`b:${b.name}`);
    }
    return lines.join("\n") + "\ndone:\n";
  }

  #freeID(items, field) {
    for (let id = 1; ; id++) if (!items.some((i) => i[field] === id)) return id;
  }

  #group(me, name) {
    const items = this.world.feedbagOf(me);
    let g = items.find((i) => i.classID === 1 && i.groupID !== 0 && i.name === name);
    if (!g) {
      g = { name, groupID: this.#freeID(items, "groupID"), itemID: 0, classID: 1, attributes: [] };
      items.push(g);
    }
    return g;
  }

  #newBuddies(me, text) {
    let group = null;
    for (const line of String(text).replace(/^\{|\}$/g, "").split("\n")) {
      if (line.startsWith("g:")) group = this.#group(me, line.slice(2));
      else if (line.startsWith("b:") && group) {
        const items = this.world.feedbagOf(me);
        const name = line.slice(2);
        if (!items.some((i) => i.classID === 0 && i.groupID === group.groupID && normalize(i.name) === normalize(name))) {
          items.push({ name, groupID: group.groupID, itemID: this.#freeID(items, "itemID"), classID: 0, attributes: [] });
        }
      }
    }
  }

  #remove(me, name, groupName) {
    const items = this.world.feedbagOf(me);
    const g = items.find((i) => i.classID === 1 && i.groupID !== 0 && i.name === groupName);
    if (!g) return;
    const at = items.findIndex((i) => i.classID === 0 && i.groupID === g.groupID && normalize(i.name) === normalize(name));
    if (at >= 0) items.splice(at, 1);
  }

  // A profile page over HTTP/1.0 on the TOC port.
  page(client) {
    const text = client.buffer.toString("latin1");
    if (!text.includes("\r\n\r\n")) return;
    client.flapOn = true;
    client.stalled = true;
    this.log.push({ request: text });
    const socket = client.socket;
    if (this.pageMode === "hang") return;
    const user = /[?&]user=([^& ]*)/.exec(text)?.[1] ?? "";
    const key = normalize(decodeURIComponent(user));
    const world = this.world;
    if (this.pageMode === "404" || !world.isVisible(key)) {
      return socket.end("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<HTML>Not here</HTML>");
    }
    const name = world.accounts.get(key)?.screenName ?? user;
    if (this.pageMode === "no-blank") return socket.end("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n");
    if (this.pageMode === "huge") {
      socket.write(`HTTP/1.0 200 OK\r\n\r\n<HTML><BODY>${name}<BR><BR>`);
      const chunk = Buffer.alloc(64 * 1024, "a");
      let sent = 0;
      const more = () => {
        while (!socket.destroyed && sent < 64) {
          sent++;
          if (!socket.write(chunk)) return socket.once("drain", more);
        }
        socket.end();
      };
      return more();
    }
    const profile = world.stateOf(key).profile ?? "";
    socket.end(`HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>${name}<BR><BR>${profile}</BODY></HTML>`);
  }
}

export { u16 };
