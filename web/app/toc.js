// The TOC session: one AIM account over TOC 2.0, AIM's text protocol, with the calls, outputs
// and events of the OSCAR session so the accounts code drives either alike. Like it, a state
// machine: bytes and calls in, outputs out; nothing here touches the network or holds a timer.
import {
  DEFAULT_TOC_PORT,
  FlapDecoder,
  NINA_HOST,
  Writer,
  decodeText,
  decodeTextAt,
  flap,
  htmlFromPlain,
  newBuddy,
  normalize,
  plainFromHTML,
  readScreenName,
} from "./oscar";
import { AimSession, MAX_REMEMBERED, blank, ev, keptIdleSince } from "./aim-session";

export const MAX_COMMAND = 2048;
const PAGE_LIMIT = 256 * 1024;
// The login host the published TOC 2.0 sign-on names first; servers take it as a label.
const TOC_LOGIN_HOST = "login.oscar.aol.com";
const ROAST = "Tic/Toc";
const CAPS = "0946134E-4C7F-11D1-8222-444553540000";
const NOT_SIGNED_ON = "You're not signed on to AIM.";
// TOC sends each IM at once and never says when the server takes IMs again; an IM class at its
// limit takes the next one after a few seconds. So "too fast" is taken back once the server has
// not said it for this long: long enough to be read, and over well before the person wonders.
export const TOO_FAST_QUIET = 10000;

const encoder = new TextEncoder();

export function roast(password) {
  let out = "0x";
  const bytes = encoder.encode(String(password ?? ""));
  for (let i = 0; i < bytes.length; i++) {
    out += (bytes[i] ^ ROAST.charCodeAt(i % 7)).toString(16).padStart(2, "0");
  }
  return out;
}

export function loginCode(screenName, password) {
  const n = encoder.encode(normalize(screenName ?? ""))[0] ?? 0;
  const p = encoder.encode(String(password ?? ""))[0] ?? 0;
  return String(7696 * n * p);
}

export function escapeTOC(text) {
  return String(text).replace(/[\\$"(){}[\]]/g, (c) => "\\" + c);
}

const quote = (text) => `"${escapeTOC(text)}"`;

// A line's name and the rest after the first colon.
export function splitLine(line) {
  const at = line.indexOf(":");
  return at < 0 ? [line, ""] : [line.slice(0, at), line.slice(at + 1)];
}

// Fields split at colons; with a count, the last keeps any further colons.
function fields(rest, count = Infinity) {
  if (count === Infinity) return rest.split(":");
  // Cut at the first count - 1 colons only: an IM's text may hold any number of them.
  const parts = [];
  let from = 0;
  while (parts.length < count - 1) {
    const at = rest.indexOf(":", from);
    if (at < 0) break;
    parts.push(rest.slice(from, at));
    from = at + 1;
  }
  parts.push(rest.slice(from));
  return parts;
}

export function tocError(code, detail = "") {
  switch (code) {
    case "980":
      return "That screen name or password isn't right.";
    case "981":
      return "The server isn't letting anyone sign on right now. Try again later.";
    case "982":
      return "That account has been warned too much to sign on right now.";
    case "983":
      return "You've connected too often. Wait ten minutes and try again.";
    case "989":
      if (detail === "7") return "That screen name or password isn't right.";
      if (detail === "17") return "That account is suspended.";
      if (detail === "0") return "You signed on too soon after signing off. Wait a moment and try again.";
      return `The server wouldn't let you sign on (error 989:${detail}).`;
    case "901":
      return `${detail} isn't signed on.`;
    case "903":
    case "960":
      return "You're sending messages too fast. Slow down for a moment.";
    case "961":
      return `You missed an IM from ${detail} because it was too big.`;
    case "962":
      return `You missed an IM from ${detail} because it was sent too fast.`;
    case "911":
    case "912":
    case "913":
    case "914":
      return `The server couldn't do that (error ${code}).`;
    default:
      return detail === "" ? `The server said error ${code}.` : `The server said error ${code} (${detail}).`;
  }
}

export function profileFromPage(html) {
  let text = String(html);
  const start = text.search(/<br><br>/i);
  if (start >= 0) text = text.slice(start + 8);
  const end = text.search(/<\/body>/i);
  if (end >= 0) text = text.slice(0, end);
  const plain = plainFromHTML(text).trim();
  return plain === "" ? null : plain;
}

function randomHex(n) {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The value of one query parameter of a page path, percent-decoded; undefined when absent.
function queryValue(path, name) {
  const q = path.indexOf("?");
  if (q < 0) return undefined;
  for (const pair of path.slice(q + 1).split("&")) {
    const eq = pair.indexOf("=");
    const key = eq < 0 ? pair : pair.slice(0, eq);
    if (key !== name) continue;
    try {
      return decodeURIComponent((eq < 0 ? "" : pair.slice(eq + 1)).replaceAll("+", " "));
    } catch {
      return undefined;
    }
  }
  return undefined;
}

const UPDATE_BUDDY2 = Uint8Array.from("UPDATE_BUDDY2:", (c) => c.charCodeAt(0));
const CLIENT_EVENT2 = Uint8Array.from("CLIENT_EVENT2:", (c) => c.charCodeAt(0));

function startsWith(b, start, end, prefix) {
  if (end - start < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) if (b[start + i] !== prefix[i]) return false;
  return true;
}

// The number written in decimal digits at start to end of b, as Number reads it; -1 for none or
// anything else (left to Number).
function digitsAt(b, start, end) {
  if (end <= start || end - start > 15) return -1;
  let v = 0;
  for (let i = start; i < end; i++) {
    const c = b[i] - 0x30;
    if (c < 0 || c > 9) return -1;
    v = v * 10 + c;
  }
  return v;
}

export class TOCSession extends AimSession {
  #fields = new Int32Array(14);
  #name = { text: "", key: "" };
  // Whom the person's last IM went to: where a "too fast" that names nobody is shown.
  #lastTo = null;
  // While a "too fast" notice stands, when it is taken back (unless the server says it again).
  #slowUntil = null;

  constructor(account = {}, client = {}) {
    super(account, { host: NINA_HOST, port: DEFAULT_TOC_PORT, canBeInvisible: false, canShowIcons: false });
    this.client = { name: client.name || "Kindrell" };
    this.infoAsked = new Map();
    this.pages = new Map();
    this.decoder = new FlapDecoder({ reuse: true });
    this.sequence = 0;
  }

  frame(channel, payload) {
    const out = { send: flap(channel, this.sequence, payload) };
    this.sequence = (this.sequence + 1) & 0xffff;
    return out;
  }

  // A command as a frame, or null when it does not fit (a longer one would end the connection).
  #command(text) {
    const bytes = encoder.encode(text);
    if (bytes.length + 1 > MAX_COMMAND) return null;
    const payload = new Uint8Array(bytes.length + 1);
    payload.set(bytes);
    return this.frame(2, payload);
  }

  #push(out, text) {
    const c = this.#command(text);
    if (c === null) return false;
    out.push(c);
    return true;
  }

  // ----- the driver's reports ------------------------------------------------------------------

  start() {
    if (!this.begin("connecting")) return [];
    this.decoder = new FlapDecoder({ reuse: true });
    this.sequence = 0;
    this.infoAsked = new Map();
    this.pages = new Map();
    this.#lastTo = null;
    this.#slowUntil = null;
    return this.connecting();
  }

  // A server that ends the connection after the sign-on request, before it has signed us on,
  // refused it: one that speaks only an older TOC does so. The driver tries again a few times.
  connectionClosed(error) {
    if (this.phase !== "signingOn") return super.connectionClosed(error);
    const out = [];
    this.fail(out, "The server refused the sign-on. It may speak only an older version of TOC.", { close: false });
    this.canRetry = true;
    this.refusedSignOn = true;
    return out;
  }

  connected() {
    if (this.phase !== "connecting") return [];
    return [{ send: encoder.encode("FLAPON\r\n\r\n") }];
  }

  closeLinks(out) {
    for (const id of this.pages.keys()) out.push({ closeLink: { id } });
    this.pages.clear();
  }

  // ----- frames and lines ----------------------------------------------------------------------

  // The frame at `at` of the receive buffer b.
  readFrame(b, at, out) {
    const channel = b[at + 1];
    if (channel === 1) {
      if (this.phase !== "connecting") return;
      this.phase = "signingOn";
      out.push(ev("progress", { text: "Signing on…" }));
      const name = encoder.encode(normalize(this.account.screenName));
      out.push(this.frame(1, new Writer().u32(1).u16(1).u16(Math.min(name.length, 0xffff)).raw(name).data));
      const c = this.client.name.length > 46 ? this.client.name.slice(0, 46) : this.client.name;
      const version = ("TIC:" + c).slice(0, 50);
      const login = [
        "toc2_login",
        TOC_LOGIN_HOST,
        "5190",
        normalize(this.account.screenName),
        roast(this.account.password),
        "english",
        quote(version),
        "160",
        "US",
        '""',
        '""',
        "3",
        "0",
        "30303",
        "-kentucky",
        "-utf8",
        loginCode(this.account.screenName, this.account.password),
      ].join(" ");
      this.#push(out, login);
      return;
    }
    if (channel === 4) return this.fail(out, "The server signed you off.");
    if (channel !== 2) return;
    const start = at + 6;
    let end = start + ((b[at + 4] << 8) | b[at + 5]);
    while (end > start && b[end - 1] === 0) end--;
    if (this.#readInPlace(b, start, end, out)) return;
    this.#line(decodeTextAt(b, start, end), out);
  }

  // The lines a busy session is made of, presence and typing notices, read from the bytes when
  // they are ASCII (and so read alike as text): the name from the table of names read before,
  // the numbers from their digits, no string for the line or its fields. False for any other
  // line, and for one of these that is not plainly formed, which is read as text.
  #readInPlace(b, start, end, out) {
    const presence = startsWith(b, start, end, UPDATE_BUDDY2);
    if (!presence && !startsWith(b, start, end, CLIENT_EVENT2)) return false;
    for (let i = start; i < end; i++) if (b[i] >= 0x80) return false;
    // The fields: from, to of each of the first seven (the last runs to the end).
    const f = this.#fields;
    let n = 0;
    let from = start + (presence ? UPDATE_BUDDY2.length : CLIENT_EVENT2.length);
    for (let i = from; i < end && n < 6; i++) {
      if (b[i] === 0x3a) {
        f[2 * n] = from;
        f[2 * n + 1] = i;
        n++;
        from = i + 1;
      }
    }
    f[2 * n] = from;
    f[2 * n + 1] = end;
    n++;
    const name = this.#name;
    if (!readScreenName(b, f[0], f[1], name)) return false;
    if (!presence) {
      if (n < 2) return false;
      const code = f[3] - f[2] === 1 ? b[f[2]] : 0;
      const state = code === 0x31 ? "typed" : code === 0x32 ? "typing" : "none";
      out.push({ event: { type: "typing", from: name.text, state } });
      return true;
    }
    if (n < 5) return false;
    const warning = digitsAt(b, f[4], f[5]);
    const signedOnAt = digitsAt(b, f[6], f[7]);
    const idleMinutes = digitsAt(b, f[8], f[9]);
    if (warning < 0 || signedOnAt < 0 || idleMinutes < 0) return false;
    const online = f[3] - f[2] === 1 && b[f[2]] === 0x54;
    // The class: its second letter "C" is mobile, its third "U" away.
    const cls = n > 5 ? f[10] : -1;
    const length = n > 5 ? f[11] - f[10] : 0;
    const mobile = length > 1 && b[cls + 1] === 0x43;
    const away = length > 2 && b[cls + 2] === 0x55;
    this.#buddyPresence(name.text, name.key, online, mobile, away, warning, signedOnAt, idleMinutes, out);
    return true;
  }

  #line(line, out) {
    const colon = line.indexOf(":");
    const name = colon < 0 ? line : line.slice(0, colon);
    const rest = colon < 0 ? "" : line.slice(colon + 1);
    switch (name) {
      case "NICK":
        if (rest !== "") this.screenName = rest;
        return;
      case "CONFIG2":
        return this.#config(rest, out);
      case "UPDATE_BUDDY2":
      case "UPDATE_BUDDY":
        return this.#presence(fields(rest, 7), out);
      case "IM_IN_ENC2":
        return this.#incomingIM(rest, 9, out);
      case "IM_IN2":
        return this.#incomingIM(rest, 4, out);
      case "IM_IN":
        return this.#incomingIM(rest, 3, out);
      case "CLIENT_EVENT2": {
        const f = fields(rest);
        if (f.length < 2) return;
        const state = f[1] === "1" ? "typed" : f[1] === "2" ? "typing" : "none";
        return out.push({ event: { type: "typing", from: f[0], state } });
      }
      case "INSERTED2":
      case "DELETED2":
        return this.#listChange(name === "INSERTED2", fields(rest), out);
      case "EVILED": {
        const level = Number(fields(rest)[0]);
        const shown = Number.isFinite(level) && fields(rest)[0] !== "" ? level : 0;
        return out.push(ev("problem", { text: `You've been warned. Your warning level is now ${shown}%.` }));
      }
      case "ERROR": {
        const [code, detail = ""] = fields(rest, 2);
        const text = tocError(code, detail);
        if (this.phase !== "online") return this.fail(out, text);
        // 960 names whom the IMs went to too fast.
        if (code === "903" || code === "960") return this.#tooFast(text, code === "960" && detail !== "" ? detail : this.#lastTo, out);
        return out.push(ev("problem", { text }));
      }
      case "GOTO_URL":
        return this.#gotoURL(fields(rest, 2), out);
      default:
    }
  }

  // Lines of "g:group" and "b:name[:alias]", read where they lie in the text.
  #readConfig(text) {
    const groups = [];
    for (let from = 0; from <= text.length; ) {
      let end = text.indexOf("\n", from);
      if (end < 0) end = text.length;
      const kind = text.charCodeAt(from);
      if (end - from >= 2 && text.charCodeAt(from + 1) === 0x3a) {
        if (kind === 0x67) {
          groups.push({ name: text.slice(from + 2, end), buddies: [] });
        } else if (kind === 0x62 && groups.length > 0) {
          const colon = text.indexOf(":", from + 2);
          const name = text.slice(from + 2, colon >= 0 && colon < end ? colon : end);
          if (name !== "") {
            groups[groups.length - 1].buddies.push(name);
            const key = normalize(name);
            if (!this.buddies.has(key)) this.buddies.set(key, newBuddy(name));
            this.listed(key);
          }
        }
      }
      from = end + 1;
    }
    this.groups = groups;
  }

  #config(rest, out) {
    this.#readConfig(rest);
    if (this.phase !== "signingOn") {
      out.push(ev("buddyList", { groups: this.groups }));
      return;
    }
    this.#push(out, "toc_init_done");
    this.#push(out, `toc_set_caps ${CAPS}`);
    this.phase = "online";
    if (this.awayMessage !== null) this.#push(out, `toc_set_away ${quote(htmlFromPlain(this.awayMessage))}`);
    if (this.profile !== null) this.#push(out, `toc_set_info ${quote(htmlFromPlain(this.profile))}`);
    out.push(ev("signedOn", { screenName: this.screenName }), ev("buddyList", { groups: this.groups }));
  }

  #presence(f, out) {
    if (f.length < 5) return;
    const cls = f[5] ?? "";
    this.#buddyPresence(f[0], normalize(f[0]), f[1] === "T", cls[1] === "C", cls[2] === "U", Number(f[2]), Number(f[3]), Number(f[4]), out);
  }

  // A presence notice's fields: mobile and away as its class says, the numbers as read.
  #buddyPresence(name, key, online, mobileClass, awayClass, warning, signedOnAt, idleMinutes, out) {
    const old = this.buddies.get(key);
    const idleSince = online && idleMinutes > 0 ? keptIdleSince(old, this.now() - idleMinutes * 60000) : null;
    const away = online && awayClass;
    // A buddy's record without the icon (TOC has none), written out field by field: a copied
    // record with a field deleted would be a slow dictionary, one per notice.
    const b = {
      name,
      online,
      away,
      mobile: online && mobileClass,
      idleSince,
      onlineSince: online && signedOnAt > 0 ? signedOnAt * 1000 : null,
      warning: online && Number.isFinite(warning) ? warning : 0,
      awayMessage: away && old !== undefined ? old.awayMessage : null,
    };
    this.buddies.set(key, b);
    this.reported(key, old !== undefined);
    if (old !== undefined && !old.online && !online) return;
    out.push(ev("buddy", { buddy: b }));
  }

  // rest: the line after its name, of count fields: the sender, the automatic-reply flag, ...,
  // the text (which may hold colons). Only these are cut from it.
  #incomingIM(rest, count, out) {
    const first = rest.indexOf(":");
    if (first < 0) return;
    let at = first;
    for (let n = 2; n < count && at >= 0; n++) at = rest.indexOf(":", at + 1);
    if (at < 0) return;
    const from = rest.slice(0, first);
    // The flag is the whole second field.
    const flagEnd = count === 3 ? at : rest.indexOf(":", first + 1);
    const autoResponse = flagEnd === first + 2 && rest.charCodeAt(first + 1) === 0x54;
    out.push({ event: { type: "message", from, text: plainFromHTML(rest.slice(at + 1)), autoResponse, sentAt: null } });
    if (!autoResponse) this.#autoRespond(from, out);
  }

  #autoRespond(from, out) {
    if (this.awayMessage === null) return;
    const key = normalize(from);
    if (!this.autoReplyDue(key)) return;
    const sent = this.#push(out, `toc2_send_im_enc ${key} "F" U en ${quote(htmlFromPlain(this.awayMessage))} auto`);
    if (sent) out.push(ev("autoResponseSent", { to: from, text: this.awayMessage }));
  }

  #listChange(inserted, f, out) {
    if (f[0] === "g") {
      const name = f.slice(1).join(":");
      if (name === "" && f.length < 2) return;
      if (inserted) {
        if (!this.groups.some((g) => g.name === name)) this.groups.push({ name, buddies: [] });
      } else {
        this.groups = this.groups.filter((g) => g.name !== name);
      }
    } else if (f[0] === "b") {
      // INSERTED2:b:alias:name:group and DELETED2:b:name:group
      const [buddy, groupName = ""] = inserted ? [f[2], f.slice(3).join(":")] : [f[1], f.slice(2).join(":")];
      if (buddy === undefined || buddy === "") return;
      const wanted = groupName === "" ? "Buddies" : groupName;
      let group = this.groups.find((g) => g.name === wanted);
      if (!group) {
        group = { name: wanted, buddies: [] };
        this.groups.push(group);
      }
      const key = normalize(buddy);
      group.buddies = group.buddies.filter((b) => normalize(b) !== key);
      if (inserted) {
        group.buddies.push(buddy);
        if (!this.buddies.has(key)) this.buddies.set(key, newBuddy(buddy));
        this.listed(key);
      } else if (!this.#listed(buddy)) {
        this.buddies.delete(key);
      }
    } else {
      return;
    }
    if (this.phase === "online") out.push(ev("buddyList", { groups: this.groups }));
  }

  #listed(name) {
    const key = normalize(name);
    return this.groups.some((g) => g.buddies.some((b) => normalize(b) === key));
  }

  // ----- IMs and status ------------------------------------------------------------------------

  #tooFast(text, to, out) {
    this.#slowUntil = this.now() + TOO_FAST_QUIET;
    out.push(ev("problem", { text, slow: true, to }), { wake: TOO_FAST_QUIET });
  }

  // The driver's wake-up, asked for by a { wake: ms } output.
  tick() {
    if (this.#slowUntil === null) return [];
    const left = this.#slowUntil - this.now();
    if (left > 0) return [{ wake: left }];
    this.#slowUntil = null;
    return [ev("caughtUp")];
  }

  sendIM(to, text) {
    const id = randomHex(8);
    if (this.phase !== "online") {
      return { id, outputs: [ev("notSent", { id, reason: NOT_SIGNED_ON })] };
    }
    const c = this.#command(`toc2_send_im_enc ${normalize(to)} "F" U en ${quote(htmlFromPlain(text))}`);
    if (c === null) {
      return { id, outputs: [ev("notSent", { id, reason: "That's too long for TOC. Try sending it in parts." })] };
    }
    this.#lastTo = to;
    // TOC never says whether an IM arrived: it is shown as sent, not as delivered.
    return { id, outputs: [c, ev("sent", { id, stored: false, unconfirmed: true })] };
  }

  setTyping(to, state) {
    if (this.phase !== "online") return [];
    const code = state === "typed" ? 1 : state === "typing" ? 2 : 0;
    const out = [];
    this.#push(out, `toc2_client_event ${normalize(to)} ${code}`);
    return out;
  }

  setAway(message) {
    if (!this.awayChanged(message)) return [];
    const value = this.awayMessage;
    const out = [];
    const sent = this.#push(out, value === null ? "toc_set_away" : `toc_set_away ${quote(htmlFromPlain(value))}`);
    if (!sent) out.push(ev("problem", { text: "That away message is too long for TOC; the server wasn't told." }));
    return out;
  }

  setProfile(text) {
    if (!this.profileChanged(text)) return [];
    const value = this.profile;
    const out = [];
    const sent = this.#push(out, `toc_set_info ${quote(value === null ? "" : htmlFromPlain(value))}`);
    if (!sent) out.push(ev("problem", { text: "That profile is too long for TOC; the server wasn't told." }));
    return out;
  }

  setIdle(since) {
    if (this.phase !== "online") return [];
    const seconds = this.idleSeconds(since);
    const out = [];
    this.#push(out, `toc_set_idle ${seconds}`);
    return out;
  }

  setInvisible() {
    return [];
  }

  fetchIcon() {
    return [];
  }

  setIcon() {
    return [];
  }

  // ----- Get Info over the profile page ---------------------------------------------------------

  fetchInfo(name) {
    const out = [];
    if (this.phase !== "online" || !this.#push(out, `toc_get_info ${normalize(name)}`)) {
      return [ev("infoUnavailable", { name, reason: NOT_SIGNED_ON })];
    }
    if (this.infoAsked.size >= MAX_REMEMBERED) this.infoAsked.delete(this.infoAsked.keys().next().value);
    this.infoAsked.set(normalize(name), name);
    return out;
  }

  #gotoURL([window, path = ""], out) {
    if (window !== "profile") return;
    // The path goes into a request line: control characters or spaces could add lines or
    // headers of the server's choosing, so such a path is refused.
    if (/[\x00-\x20\x7f]/.test(path)) return;
    const user = queryValue(path, "user");
    if (user === undefined) return;
    const key = normalize(user);
    const asked = this.infoAsked.get(key);
    if (asked === undefined) return;
    this.infoAsked.delete(key);
    this.lastLinkID += 1;
    const id = this.lastLinkID;
    this.pages.set(id, { name: asked, path, chunks: [], size: 0 });
    out.push({ openLink: { id, host: this.account.host, port: this.account.port } });
  }

  linkOpened(id) {
    const page = this.pages.get(id);
    if (page === undefined) return [];
    const path = page.path.startsWith("/") ? page.path.slice(1) : page.path;
    const host = this.account.host.includes(":") ? `[${this.account.host}]` : this.account.host;
    const request = `GET /${path} HTTP/1.0\r\nHost: ${host}:${this.account.port}\r\nConnection: close\r\n\r\n`;
    return [{ sendLink: { id, data: encoder.encode(request) } }];
  }

  linkReceived(id, bytes) {
    const page = this.pages.get(id);
    if (page === undefined) return [];
    const room = PAGE_LIMIT - page.size;
    const data = bytes.length > room ? bytes.subarray(0, room) : bytes;
    page.chunks.push(Uint8Array.from(data));
    page.size += data.length;
    // A page that reaches the limit is read as it stands and its connection closed, so a server
    // that never stops sending cannot keep it open.
    if (page.size >= PAGE_LIMIT) return [...this.linkClosed(id, null), { closeLink: { id } }];
    return [];
  }

  linkClosed(id, error) {
    const page = this.pages.get(id);
    if (page === undefined) return [];
    this.pages.delete(id);
    const all = new Uint8Array(page.size);
    let at = 0;
    for (const c of page.chunks) {
      all.set(c, at);
      at += c.length;
    }
    const response = decodeText(all);
    const firstLine = response.split("\r\n", 1)[0].split("\n", 1)[0];
    const status = firstLine.split(" ")[1];
    const blankLine = /\r?\n\r?\n/.exec(response);
    const name = page.name;
    if (status !== "200" || blankLine === null) {
      let reason = `Couldn't get ${name}'s profile.`;
      if (status === "404") reason = `${name} isn't signed on.`;
      else if (error != null && error !== "") reason = `Couldn't get ${name}'s profile: ${error}`;
      return [ev("infoUnavailable", { name, reason })];
    }
    const body = response.slice(blankLine.index + blankLine[0].length);
    const known = this.buddies.get(normalize(name));
    return [
      ev("info", {
        info: {
          name: known?.name ?? name,
          profile: profileFromPage(body),
          away: known?.away ?? false,
          awayMessage: null,
          onlineSince: known?.onlineSince ?? null,
          idleSince: known?.idleSince ?? null,
          mobile: known?.mobile ?? false,
          warning: known?.warning ?? 0,
        },
      }),
    ];
  }

  // ----- the buddy list ------------------------------------------------------------------------

  #findGroup(name) {
    if (name == null || String(name).trim() === "") return this.groups[0];
    const lower = String(name).toLowerCase();
    return this.groups.find((g) => g.name.toLowerCase() === lower);
  }

  #newBuddies(group, names) {
    return `toc2_new_buddies ${quote(`{g:${group}\n${names.map((n) => `b:${n}\n`).join("")}}`)}`;
  }

  addBuddy(name, groupName = null) {
    if (this.phase !== "online") return [];
    const trimmed = String(name ?? "").trim();
    if (trimmed === "" || this.#listed(trimmed)) return [];
    const found = this.#findGroup(groupName);
    const target = found?.name ?? (blank(groupName) === null ? "Buddies" : String(groupName));
    const out = [];
    if (!this.#push(out, this.#newBuddies(target, [trimmed]))) return [];
    if (found) found.buddies.push(trimmed);
    else this.groups.push({ name: target, buddies: [trimmed] });
    const key = normalize(trimmed);
    if (!this.buddies.has(key)) this.buddies.set(key, newBuddy(trimmed));
    this.listed(key);
    out.push(ev("buddyList", { groups: this.groups }), ev("buddy", { buddy: this.buddies.get(key) }));
    return out;
  }

  moveBuddy(name, groupName) {
    if (this.phase !== "online" || blank(groupName) === null || !this.#listed(name)) return [];
    const key = normalize(name);
    let entry;
    for (const g of this.groups) {
      entry = g.buddies.find((b) => normalize(b) === key);
      if (entry !== undefined) break;
    }
    const target = this.#findGroup(groupName);
    const others = this.groups.filter((g) => g !== target && g.buddies.some((b) => normalize(b) === key));
    if (others.length === 0) return [];
    const out = [];
    if (!this.#push(out, this.#newBuddies(target?.name ?? String(groupName), [entry]))) return [];
    for (const g of others) {
      this.#push(out, `toc2_remove_buddy ${quote(entry)} ${quote(g.name)}`);
      g.buddies = g.buddies.filter((b) => normalize(b) !== key);
    }
    if (target) {
      if (!target.buddies.includes(entry)) target.buddies.push(entry);
    } else {
      this.groups.push({ name: String(groupName), buddies: [entry] });
    }
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }

  renameGroup(name, newName) {
    if (this.phase !== "online") return [];
    const wanted = String(newName ?? "").trim();
    if (wanted === "" || blank(name) === null) return [];
    const group = this.#findGroup(name);
    if (!group || group.name === wanted) return [];
    if (this.groups.some((g) => g !== group && g.name.toLowerCase() === wanted.toLowerCase())) return [];
    const out = [];
    if (group.buddies.length > 0) {
      if (!this.#push(out, this.#newBuddies(wanted, group.buddies))) return [];
      this.#push(out, `toc2_remove_buddy ${group.buddies.map(quote).join(" ")} ${quote(group.name)}`);
    } else if (!this.#push(out, `toc2_new_group ${quote(wanted)}`)) {
      return [];
    }
    this.#push(out, `toc2_del_group ${quote(group.name)}`);
    group.name = wanted;
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }

  removeBuddy(name) {
    if (this.phase !== "online") return [];
    const key = normalize(name);
    const out = [];
    for (const g of this.groups) {
      for (const entry of g.buddies.filter((b) => normalize(b) === key)) {
        if (this.#push(out, `toc2_remove_buddy ${quote(entry)} ${quote(g.name)}`)) {
          g.buddies = g.buddies.filter((b) => b !== entry);
        }
      }
    }
    if (out.length === 0) return [];
    this.buddies.delete(key);
    out.push(ev("buddyList", { groups: this.groups }));
    return out;
  }
}
