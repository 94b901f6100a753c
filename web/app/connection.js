// The one link between the client and a Kindrell server: JSON frames over a WebSocket at "/ws".
// Frames requests and matches replies, signs on or registers, keeps the link alive with a
// heartbeat, reconnects with backoff, and stops for good after errors where retrying is pointless.
// Of the rest of the client it imports only the table of names it shares with the desktop host.
import bridgeNames from "./bridge-names";

export const PROTOCOL_VERSION = 2;

// Announced at every sign-on and registration: always all of them, in this order.
export const CAPABILITIES = Object.freeze([
  "buddies", "im", "typing", "away", "rooms", "scenes", "stats", "offline", "groups", "profiles",
  "directory", "renames", "safety", "buzz", "worlds", "media", "richText", "richSpans",
  "customStatus", "push", "topicRooms", "invites", "activity", "groupChats", "apps", "warnings",
  "icons", "newcomers", "challenges", "liveAlerts", "appActivity", "recovery", "invisible",
  "devices", "imHistory", "classicPasswords", "admin",
]);

export const STOPS_RECONNECTING = Object.freeze([
  "signedOnElsewhere", "badCredentials", "banned", "suspended", "kicked",
]);

// Refusals of a reconnect that may pass with time (someone else guessing at the password, the
// server unable to save): the retry goes on, saying why, instead of signing off.
export const RETRY_AFTER = Object.freeze(["tooManyAttempts", "cantSave"]);

export const DEFAULT_SERVER = "https://kindrell.chat";

// The global that the desktop host injects into its own pages; its presence marks the desktop app.
export const BRIDGE_GLOBAL = bridgeNames.global;

export const desktopApp =
  typeof window !== "undefined" && window != null && window[BRIDGE_GLOBAL] != null;

// Host names that mean this computer, matched whole and regardless of case.
export const LOCAL_HOST = /^(?:localhost|127\.0\.0\.1|\[::1\]|[^/]+\.localhost)$/i;

const HEARTBEAT_MS = 30000;
const PING_TIMEOUT_MS = 10000;
// A deadline timer that runs this much later than it was due ran after the page itself was busy:
// frames that came meanwhile may still be waiting to be read, so the link is given its full time again.
const LATE_MS = 1000;
// A socket the heartbeat gave up stays open this long for frames already on their way (the server
// closes it itself once the next sign-on replaces it); then it is closed.
export const DRAIN_MS = 60000;
const SHUTDOWN_RETRY_MS = 2000;
const PEEK_TIMEOUT_MS = 4000;
const CLOSE_DELAY_MS = 50;
// A server that takes the socket but never answers the sign-on must not leave the form (or the
// reconnecting banner) waiting for ever: without an answer by then, the socket is given up.
export const SIGN_ON_TIMEOUT_MS = 15000;

const OPEN = 1; // WebSocket.OPEN

const DISCONNECTED = () => ({ code: "disconnected", reason: "Disconnected." });
const NOT_CONNECTED = () => ({ code: "disconnected", reason: "Not connected." });
const UNREACHABLE = () => ({ code: "unreachable", reason: "Couldn't reach the Kindrell server." });
// A sign-on given up by the person (Sign Off, or another sign-on) fails with this: no error to show.
export const STOPPED = Object.freeze({ code: "stopped", reason: "" });

// Frame text -> {re, name, body}. Throws on text that is not a JSON object.
export function parseFrame(text) {
  if (typeof text !== "string") throw new TypeError("A frame must be text.");
  const object = JSON.parse(text);
  if (object === null || typeof object !== "object" || Array.isArray(object)) {
    throw new TypeError("A frame must be a JSON object.");
  }
  const re = typeof object.re === "number" ? object.re : null;
  const name = Object.keys(object).find((key) => key !== "re");
  const body = (name !== undefined && object[name]) || {};
  return { re, name, body };
}

// Milliseconds to wait before retry number `attempt` (0 first): 1, 2, 4, 8, 16, then 30 s, each ±20%.
export function reconnectDelay(attempt, random = Math.random()) {
  const base = Math.min(30, 2 ** Math.min(attempt, 30));
  return Math.round(base * (0.8 + 0.4 * random) * 1000);
}

function defaultDeviceStore() {
  // The desktop app is one device; in a browser each tab is a device of its own.
  return desktopApp ? globalThis.localStorage : globalThis.sessionStorage;
}

// This device's id for sign-on, made and stored on first use; undefined when storage fails.
export function deviceID(store) {
  try {
    const s = store === undefined ? defaultDeviceStore() : store;
    let id = s.getItem("kindrell.device");
    if (!id) {
      id = crypto.randomUUID();
      s.setItem("kindrell.device", id);
    }
    return id;
  } catch {
    return undefined;
  }
}

const nav = () => (typeof navigator !== "undefined" ? navigator : {});

const HINTS = { Windows: "Windows", macOS: "macOS", Linux: "Linux", "Chrome OS": "ChromeOS", Android: "Android" };

// The operating-system family only, never a version (browsers freeze version numbers).
export function platformFamily(
  userAgent = nav().userAgent || "",
  hints = nav().userAgentData,
  touchPoints = nav().maxTouchPoints || 0,
) {
  const ua = String(userAgent || "");
  if (ua.includes("iPad") || (ua.includes("Macintosh") && touchPoints > 1)) return "iPadOS";
  if (ua.includes("iPhone") || ua.includes("iPod")) return "iOS";
  if (ua.includes("Android")) return "Android";
  const hinted = hints && Object.hasOwn(HINTS, hints.platform) ? HINTS[hints.platform] : undefined;
  if (hinted) return hinted;
  if (ua.includes("Windows")) return "Windows";
  if (ua.includes("CrOS")) return "ChromeOS";
  if (ua.includes("Mac OS X") || ua.includes("Macintosh")) return "macOS";
  if (ua.includes("Linux")) return "Linux";
  return undefined;
}

// What was typed in the Server field -> an origin, or null when it is not a server we may use.
export function normalizeServer(text) {
  const typed = String(text ?? "").trim();
  if (!typed) return null;
  let candidate = typed;
  if (!/^[a-z]+:\/\//i.test(typed)) {
    const host = typed.split(/[/?#]/)[0].replace(/:\d*$/, "");
    candidate = (LOCAL_HOST.test(host) ? "http://" : "https://") + typed;
  }
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (url.username || url.password) return null;
  if (url.protocol === "https:") return url.origin;
  // Passwords travel over this link: plain http only to this computer.
  if (url.protocol === "http:" && LOCAL_HOST.test(url.hostname)) return url.origin;
  return null;
}

export function serverLabel(origin) {
  return origin.startsWith("https://") ? origin.slice("https://".length) : origin;
}

export function storedServer() {
  try {
    return globalThis.localStorage.getItem("kindrell.server");
  } catch {
    return null;
  }
}

export function setServerOrigin(origin) {
  try {
    globalThis.localStorage.setItem("kindrell.server", origin);
  } catch {
    // Not saved: the choice holds for this page only.
  }
}

function pageOrigin() {
  return typeof location !== "undefined" ? location.origin : "";
}

export function serverOrigin(desktop = desktopApp, stored = storedServer(), here = pageOrigin()) {
  if (desktop) return normalizeServer(stored) ?? DEFAULT_SERVER;
  return here;
}

export function socketURL(origin) {
  return origin.replace(/^http/, "ws") + "/ws";
}

export function serverURL(path, origin = serverOrigin(), here = pageOrigin()) {
  return origin === here ? path : origin + path;
}

// The server's public numbers without signing on: one getStats on a socket of its own.
export function peekStats(url = Connection.defaultURL()) {
  return new Promise((resolve) => {
    let socket = null;
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try {
        socket?.close();
      } catch {
        // Already closed.
      }
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), PEEK_TIMEOUT_MS);
    try {
      socket = new WebSocket(url);
    } catch {
      finish(null);
      return;
    }
    socket.onopen = () => {
      try {
        socket.send(JSON.stringify({ id: 1, getStats: {} }));
      } catch {
        finish(null);
      }
    };
    socket.onmessage = (event) => {
      let frame;
      try {
        frame = parseFrame(event.data);
      } catch {
        return;
      }
      if (frame.name === "stats") finish(frame.body.current ?? null);
    };
    socket.onerror = () => finish(null);
    // Closed without the numbers: no answer is coming.
    socket.onclose = () => finish(null);
  });
}

function closeQuietly(socket) {
  try {
    socket.close();
  } catch {
    // Already closing.
  }
}

export class Connection extends EventTarget {
  static defaultURL() {
    return socketURL(serverOrigin());
  }

  constructor(url = Connection.defaultURL()) {
    super();
    this.url = url;
    this.state = "signedOff";
    this.nextId = 1;
    this.pending = new Map();
    this.credentials = null;
    this.attempt = 0;
    this.serverRestarting = false;
    this.nextRetryAt = null;
    this.reconnectReason = undefined;
    this.client = "Kindrell Web";
    this.platform = platformFamily();
    this.socket = null;
    this.retryTimer = null;
    this.heartbeat = null;
    // When a frame last came on the current socket (page clock).
    this.heardAt = 0;
    // Sockets given up by the heartbeat whose frames are still read: socket -> close timer.
    this.draining = new Map();
    // The first sign-on's rejection while it waits for its answer, so a stop can give the form back.
    this.waitingSignOn = null;

    if (typeof window !== "undefined" && typeof window.addEventListener === "function") {
      window.addEventListener("online", () => this.retryNow());
    }
    if (typeof document !== "undefined" && typeof document.addEventListener === "function") {
      document.addEventListener("visibilitychange", () => {
        if (document.visibilityState !== "visible") return;
        if (this.state === "signedOn") this.checkAlive();
        else this.retryNow();
      });
    }
  }

  get encrypted() {
    return this.url.startsWith("wss:");
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  setState(state) {
    this.state = state;
    this.emit("state", state);
  }

  signOn(credentials) {
    this.stop();
    this.credentials = { ...credentials };
    this.attempt = 0;
    this.setState("connecting");
    return this.open(credentials.register);
  }

  open(register) {
    return new Promise((resolve, reject) => {
      let settled = false;
      let signOnTimer = null;
      const settle = () => {
        settled = true;
        clearTimeout(signOnTimer);
        if (this.waitingSignOn === fail) this.waitingSignOn = null;
      };
      const fail = (failure) => {
        if (settled) return;
        settle();
        reject(failure);
      };

      // The socket is gone before an answer: the first sign-on fails, a retry waits for the next.
      const closed = () => {
        clearTimeout(signOnTimer);
        if (!settled && this.state === "connecting") {
          settle();
          const failure = UNREACHABLE();
          this.setState("signedOff");
          this.emit("signedOff", failure);
          reject(failure);
        } else {
          this.lost();
        }
      };

      let socket;
      try {
        socket = new WebSocket(this.url);
      } catch {
        this.socket = null;
        this.failPending();
        closed();
        return;
      }
      this.socket = socket;
      if (this.state === "connecting") this.waitingSignOn = fail;

      signOnTimer = setTimeout(() => {
        if (settled || socket !== this.socket) return;
        this.giveUp(socket);
        closed();
      }, SIGN_ON_TIMEOUT_MS);

      socket.onopen = () => {
        if (socket !== this.socket || !this.credentials) return;
        const name = register ? "register" : "signOn";
        this.exchange({ [name]: this.signOnFields(register) }).then(
          (reply) => {
            if (settled) return;
            settle();
            if (reply.name === "welcome") {
              const welcome = reply.body;
              if (this.credentials && typeof welcome.name === "string") this.credentials.name = welcome.name;
              const reconnected = this.state === "reconnecting";
              this.attempt = 0;
              this.setState("signedOn");
              this.startHeartbeat();
              this.emit("welcome", { ...welcome, reconnected });
              resolve(welcome);
            } else {
              const failure = { code: reply.body.code, reason: reply.body.reason ?? reply.body.message };
              if (this.state === "reconnecting" && RETRY_AFTER.includes(failure.code)) {
                this.giveUp(socket);
                if (failure.reason) this.reconnectReason = failure.reason;
                this.lost();
                reject(failure);
                return;
              }
              this.stop();
              this.emit("signedOff", failure);
              reject(failure);
            }
          },
          // The socket closed first: its close decides.
          () => {},
        );
      };
      socket.onmessage = (event) => {
        if (socket === this.socket) {
          this.heardAt = Date.now();
          this.receive(event.data);
        } else if (this.draining.has(socket)) {
          // Already received when the link was given up: an IM in it reached this device.
          this.receive(event.data, true);
        }
      };
      socket.onclose = () => {
        this.endDrain(socket);
        if (socket !== this.socket) return;
        this.socket = null;
        this.failPending();
        closed();
      };
    });
  }

  signOnFields(register) {
    const c = this.credentials;
    const fields = { name: c.name, password: c.password };
    if (c.avatar) fields.avatar = c.avatar;
    fields.version = PROTOCOL_VERSION;
    fields.client = this.client;
    fields.capabilities = [...CAPABILITIES];
    if (this.platform) fields.platform = this.platform;
    const device = deviceID();
    if (device) fields.device = device;
    if (register) {
      if (c.invite) fields.invite = c.invite;
      if (c.agreed === true) fields.agreed = true;
    }
    return fields;
  }

  // `drained`: the frame came on a socket already given up, whose errors no longer speak for the link.
  receive(text, drained = false) {
    let frame;
    try {
      frame = parseFrame(text);
    } catch {
      return;
    }
    if (frame.name === "error" && frame.re === null) {
      if (drained) return;
      const code = frame.body.code;
      if (code === "serverShuttingDown") {
        this.serverRestarting = true;
        return;
      }
      if (STOPS_RECONNECTING.includes(code)) {
        // A sign-on still waiting for its answer gets the same failure, so its form comes back.
        const failure = { code, reason: frame.body.message };
        this.stop(failure);
        this.emit("signedOff", failure);
        return;
      }
    }
    if (frame.re !== null && this.pending.has(frame.re)) {
      const waiter = this.pending.get(frame.re);
      this.pending.delete(frame.re);
      waiter.resolve(frame);
    }
    this.emit("message", frame);
  }

  // Until the welcome, an open socket is not signed on: what is sent then would be refused, so it
  // counts as not sent and the caller keeps it.
  request(message) {
    if (this.state !== "signedOn") return Promise.reject(NOT_CONNECTED());
    return this.exchange(message);
  }

  exchange(message) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      if (!this.sendRaw({ id, ...message })) {
        this.pending.delete(id);
        reject(NOT_CONNECTED());
      }
    });
  }

  send(message) {
    return this.state === "signedOn" && this.sendRaw(message);
  }

  sendRaw(object) {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return false;
    try {
      socket.send(JSON.stringify(object));
    } catch {
      return false;
    }
    return true;
  }

  failPending() {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const { reject } of waiting) reject(DISCONNECTED());
  }

  // Drop the current socket as dead: pending requests fail and its close event is ignored. With
  // `drain`, what it still brings is read until the server closes it or DRAIN_MS pass: closing it
  // here would throw away frames already received but not yet read.
  giveUp(socket, drain = false) {
    this.socket = null;
    this.failPending();
    if (drain) {
      this.draining.set(socket, setTimeout(() => this.endDrain(socket, true), DRAIN_MS));
      return;
    }
    closeQuietly(socket);
  }

  endDrain(socket, close = false) {
    if (!this.draining.has(socket)) return;
    clearTimeout(this.draining.get(socket));
    this.draining.delete(socket);
    if (close) closeQuietly(socket);
  }

  lost() {
    if (this.state !== "signedOn" && this.state !== "reconnecting") return;
    this.stopHeartbeat();
    let reason;
    let delay;
    if (this.serverRestarting) {
      reason = "The server is restarting.";
      delay = SHUTDOWN_RETRY_MS;
    } else {
      reason = "Lost the connection to the server.";
      delay = reconnectDelay(this.attempt);
    }
    this.serverRestarting = false;
    this.attempt += 1;
    this.nextRetryAt = Date.now() + delay;
    if (this.state !== "reconnecting") this.reconnectReason = reason;
    this.setState("reconnecting");
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.retryNow(), delay);
  }

  retryNow() {
    if (this.state !== "reconnecting" || this.socket) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.nextRetryAt = null;
    this.emit("state", this.state);
    this.open(false).catch(() => {});
  }

  startHeartbeat() {
    this.stopHeartbeat();
    this.heartbeat = setInterval(() => this.checkAlive(), HEARTBEAT_MS);
  }

  stopHeartbeat() {
    clearInterval(this.heartbeat);
    this.heartbeat = null;
  }

  checkAlive() {
    if (this.state !== "signedOn" || !this.socket) return;
    const socket = this.socket;
    let answered = false;
    let deadline = null;
    const sentAt = Date.now();
    // The deadline counts from when the page could last read: a timer that ran late means the page
    // was busy, and the answer may be among the frames not read yet.
    const arm = (due) => {
      deadline = setTimeout(() => {
        if (answered || socket !== this.socket) return;
        // Any frame since the ping shows the link alive, whatever became of the answer.
        if (this.heardAt >= sentAt) return;
        const now = Date.now();
        if (now - due > LATE_MS) {
          arm(now + PING_TIMEOUT_MS);
          return;
        }
        this.giveUp(socket, true);
        this.lost();
      }, Math.max(0, due - Date.now()));
    };
    arm(sentAt + PING_TIMEOUT_MS);
    // An answered ping cancels its deadline, so a quiet link wakes the page once per beat only.
    this.request({ ping: {} }).then(
      () => {
        answered = true;
        clearTimeout(deadline);
      },
      () => {},
    );
  }

  signOff() {
    if (this.state === "signedOn") this.send({ signOff: {} });
    this.stop();
    this.emit("signedOff", null);
  }

  // Ends the link. A first sign-on still waiting for its answer fails with `failure`, so whatever
  // waits on it (the sign-on form) never waits for ever.
  stop(failure = STOPPED) {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.nextRetryAt = null;
    this.stopHeartbeat();
    for (const drained of [...this.draining.keys()]) this.endDrain(drained, true);
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      // Later, so that a final signOff gets out first.
      setTimeout(() => {
        try {
          socket.close();
        } catch {
          // Already closed.
        }
      }, CLOSE_DELAY_MS);
    }
    // Dropped unsettled: every stop is followed by a "signedOff" event.
    this.pending.clear();
    this.credentials = null;
    const waiting = this.waitingSignOn;
    this.waitingSignOn = null;
    this.setState("signedOff");
    waiting?.({ ...failure });
  }
}
