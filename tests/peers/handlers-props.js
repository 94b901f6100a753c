// The local Kindrell server's pictures and props: uploads in parts, pictures waiting for an
// operator (tests approve them with `server.approveMedia(id)`), pictures served under "/media/",
// the wardrobe with gifts and the starter box, worn props, offers and room backdrops.
// name -> (client, body, id) -> reply or nothing, with the server as `this`.
import crypto from "node:crypto";
import zlib from "node:zlib";
import { Refusal } from "./kindrell-server.js";
import { changed } from "./handlers-rooms.js";

const CHUNK = 32768;
// The most an upload may weigh, by kind.
const LIMITS = Object.freeze({ backdrop: 1048576, prop: 262144, icon: 262144 });
const WORN_LIMIT = 3;
const NAME_LIMIT = 24;
const PROBLEMS_KEPT = 500;

const key = (name) => String(name ?? "").trim().toLowerCase();
const isText = (v) => typeof v === "string";

function media(server) {
  server.media ??= new Map(); // id -> record
  server.previews ??= new Map(); // preview token -> record
  server.offers ??= new Map(); // recipient key -> [{from, media}]
  server.approvedHooks ??= []; // (record) after an operator approves a picture
  if (!server.starter) server.starter = starterBox(server);
  return server.media;
}

// --- pictures ---

const TYPES = { png: "image/png", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp" };

// The picture type from the bytes themselves, or null.
function sniff(b) {
  const at = (i, text) => b.length >= i + text.length && [...text].every((c, k) => b[i + k] === c.charCodeAt(0));
  if (b[0] === 0x89 && at(1, "PNG")) return "png";
  if (b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return "jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  return null;
}

// Whether the picture moves: a GIF with more than one frame, or a WebP with its animation flag.
function animated(b, type) {
  if (type === "webp") return b.length > 20 && String.fromCharCode(...b.subarray(12, 16)) === "VP8X" && (b[20] & 0x02) !== 0;
  if (type !== "gif") return false;
  let frames = 0;
  for (let i = 0; i + 2 < b.length && frames < 2; i++) if (b[i] === 0x21 && b[i + 1] === 0xf9 && b[i + 2] === 0x04) frames++;
  return frames > 1;
}

export function mediaInfo(record) {
  const info = { id: record.id, status: record.status };
  if (record.status === "approved") info.url = record.url;
  info.previewURL = record.previewURL;
  return info;
}

function addMedia(server, { owner, kind, bytes, type, status = "waiting" }) {
  const id = crypto.randomBytes(8).toString("hex");
  const token = crypto.randomBytes(16).toString("hex");
  const record = {
    id,
    owner: owner?.name ?? null,
    kind,
    bytes,
    type,
    animated: animated(bytes, type),
    status,
    url: `/media/${id}.${type === "jpeg" ? "jpg" : type}`,
    previewURL: `/media/preview/${token}.${type === "jpeg" ? "jpg" : type}`,
  };
  media(server).set(id, record);
  server.previews.set(record.previewURL, record);
  return record;
}

// An operator approves a picture: its owner's wardrobe and the rooms showing it are told.
export function approveMedia(server, id) {
  const record = media(server).get(String(id));
  if (!record) throw new Error(`no picture ${id}`);
  record.status = "approved";
  const owner = record.owner && server.findAccount(record.owner);
  if (owner && record.kind === "prop") server.push(owner.name, { wardrobe: { items: wardrobe(server, owner) } });
  for (const room of server.rooms?.values() ?? []) if (room.backdropMedia === record) changed(server, room);
  for (const hook of server.approvedHooks) hook.call(server, record);
  return record;
}

// GET /media/<id>.<ext> for approved pictures, /media/preview/<token>.<ext> for any; the rest 404.
export function serveMedia(req, res) {
  let path;
  try {
    path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  } catch {
    return false;
  }
  if (!path.startsWith("/media/")) return false;
  media(this);
  const id = /^\/media\/([0-9a-f]+)\.[a-z]+$/.exec(path)?.[1];
  const byId = id && this.media.get(id);
  const record = byId && byId.status === "approved" && byId.url === path ? byId : this.previews.get(path);
  if (!record || (req.method !== "GET" && req.method !== "HEAD")) {
    res.writeHead(404, { "content-type": "text/plain; charset=utf-8" }).end("Not found.");
    return true;
  }
  // An approved picture is public: pages of other origins (the desktop program's own) may read
  // it, to draw it on a canvas (a buddy icon for AIM). Previews stay unreadable to them.
  const shared = record === byId ? { "access-control-allow-origin": "*" } : {};
  res.writeHead(200, { "content-type": TYPES[record.type], "cache-control": "no-store", "x-content-type-options": "nosniff", ...shared });
  res.end(req.method === "HEAD" ? undefined : record.bytes);
  return true;
}

// --- the starter box: small drawn PNGs everyone has ---

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// An RGBA PNG of `size` pixels, each from `paint(x, y)` -> [r, g, b, a].
export function encodePNG(size, paint) {
  const rows = Buffer.alloc(size * (1 + size * 4));
  for (let y = 0; y < size; y++) {
    const row = y * (1 + size * 4);
    for (let x = 0; x < size; x++) Buffer.from(paint(x, y)).copy(rows, row + 1 + x * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const STARTER = [
  { emoji: "🟣", name: "Purple Dot", colour: [150, 60, 220] },
  { emoji: "💠", name: "Blue Diamond", colour: [40, 140, 240] },
  { emoji: "🟢", name: "Green Ring", colour: [40, 190, 90], ring: true },
];

function starterBox(server) {
  return STARTER.map((s) => {
    const bytes = encodePNG(64, (x, y) => {
      const d = Math.hypot(x - 31.5, y - 31.5);
      const inside = s.ring ? d < 30 && d > 18 : d < 30;
      return inside ? [...s.colour, 255] : [0, 0, 0, 0];
    });
    const id = crypto.randomBytes(8).toString("hex");
    const record = { id, owner: null, kind: "prop", bytes, type: "png", animated: false, status: "approved", url: `/media/${id}.png` };
    record.previewURL = record.url;
    (server.media ??= new Map()).set(id, record);
    return { emoji: s.emoji, name: s.name, record };
  });
}

// --- the wardrobe ---

function ownItems(account) {
  account.wardrobe ??= []; // [{emoji, name, from?, media (record)}]
  return account.wardrobe;
}

export function wardrobe(server, account) {
  media(server);
  const item = (i, extra) => ({ emoji: i.emoji, ...(i.name ? { name: i.name } : {}), ...extra, media: mediaInfo(i.record) });
  return [
    ...ownItems(account).map((i) => item(i, i.from ? { from: i.from } : {})),
    ...server.starter.map((i) => item(i, { source: "starter" })),
  ];
}

// The picture of that id in the account's wardrobe (own, gift or starter), or null.
function inWardrobe(server, account, id) {
  media(server);
  return [...ownItems(account), ...server.starter].find((i) => i.record.id === id) ?? null;
}

// --- rooms the account is in ---

function roomsOf(server, account) {
  return [...(server.rooms?.values() ?? [])].filter((r) => r.occupants.has(key(account.name)));
}

function text(value, field, limit) {
  if (!isText(value)) throw new Refusal("badRequest", `"${field}" must be text.`);
  if ([...value].length > limit) throw new Refusal("tooLong", `"${field}" is at most ${limit} characters.`);
  return value;
}

// The first grapheme, from the head of the text only: one grapheme may be built of any number of
// joiners and marks, and this one is kept and relayed.
const emojiOf = (value) => {
  const first = isText(value) ? [...new Intl.Segmenter().segment(value.trim().slice(0, 64))][0]?.segment : null;
  return first || "⭐";
};

// One worn prop as the server keeps it: only known pictures, with their address and motion.
function wornProp(server, account, p) {
  if (!p || typeof p !== "object") throw new Refusal("badRequest", "Each prop needs an emoji.");
  const num = (v, lo, hi, fallback) => (typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback);
  const prop = { emoji: emojiOf(p.emoji), x: num(p.x, -2, 2, 0), y: num(p.y, -2, 2, 0) };
  const size = num(p.size, 0.5, 2, 1);
  if (size !== 1) prop.size = Math.round(size * 4) / 4;
  if (p.covers === true) prop.covers = true;
  if (p.media != null) {
    const item = isText(p.media) ? inWardrobe(server, account, p.media) : null;
    if (!item || item.record.status !== "approved") throw new Refusal("notApproved", "That picture can't be worn yet.");
    Object.assign(prop, { media: item.record.id, url: item.record.url });
    if (item.record.animated) prop.animated = true;
  }
  return prop;
}

function wear(server, account, props, exceptClient = null) {
  account.props = props;
  for (const room of roomsOf(server, account)) {
    const message = { propsChanged: { room: room.name, name: account.name, props } };
    for (const client of server.clients) {
      if (client !== exceptClient && client.account && room.occupants.has(key(client.account.name))) server.send(client, message);
    }
  }
}

export const PROP_HANDLERS = {
  uploadPart(client, body) {
    const upload = text(body.upload, "upload", 64);
    const kind = body.kind;
    if (!Object.hasOwn(LIMITS, kind)) throw new Refusal("badRequest", '"kind" must be backdrop, prop or icon.');
    const limit = LIMITS[kind];
    const count = body.count;
    const index = body.index;
    if (!Number.isInteger(count) || count < 1 || count > Math.ceil(limit / CHUNK)) throw new Refusal("tooLarge", "That picture is too large.");
    if (!Number.isInteger(index) || index < 0 || index >= count) throw new Refusal("badRequest", '"index" is out of range.');
    const data = Buffer.from(text(body.data, "data", Math.ceil(CHUNK / 3) * 4 + 4), "base64");
    if (data.length > CHUNK) throw new Refusal("badRequest", "A part is at most 32768 bytes.");
    // Uploads belong to the connection that started them: nobody else can add parts.
    client.uploads ??= new Map();
    let entry = client.uploads.get(upload);
    if (index === 0) {
      entry = { kind, count, parts: [] };
      client.uploads.set(upload, entry);
      // Uploads left unfinished don't pile up: the oldest goes past a handful.
      if (client.uploads.size > 8) client.uploads.delete(client.uploads.keys().next().value);
    }
    if (!entry || entry.kind !== kind || entry.count !== count || entry.parts.length !== index) {
      client.uploads.delete(upload);
      throw new Refusal("badRequest", "Parts must come in order.");
    }
    entry.parts.push(data);
    if (index < count - 1) return { ok: {} };
    client.uploads.delete(upload);
    const bytes = Buffer.concat(entry.parts);
    if (bytes.length > limit) throw new Refusal("tooLarge", "That picture is too large.");
    const type = sniff(bytes);
    if (!type) throw new Refusal("notAPicture", "That isn't a picture the server can use.");
    const script = this.mediaScript ?? {};
    const record = addMedia(this, { owner: client.account, kind, bytes, type, status: script.autoApprove ? "approved" : "waiting" });
    return { mediaUploaded: { media: mediaInfo(record) } };
  },

  // Kept for the operators: short texts, and only the newest few hundred.
  noteProblem(client, body) {
    if (!isText(body.kind) || !isText(body.text)) throw new Refusal("badRequest", '"kind" and "text" must be text.');
    this.problems ??= [];
    this.problems.push({ from: client.account.name, kind: body.kind.slice(0, 64), text: body.text.slice(0, 1000) });
    if (this.problems.length > PROBLEMS_KEPT) this.problems.splice(0, this.problems.length - PROBLEMS_KEPT);
  },

  getWardrobe(client) {
    this.send(client, { wardrobe: { items: wardrobe(this, client.account) } });
  },

  saveProp(client, body) {
    media(this);
    const record = this.media.get(String(body.media ?? ""));
    if (!record || record.kind !== "prop" || record.owner !== client.account.name) throw new Refusal("noSuchPicture", "That picture isn't yours.");
    const items = ownItems(client.account);
    if (!items.some((i) => i.record === record)) {
      items.push({ emoji: emojiOf(body.emoji), name: text(body.name ?? "", "name", NAME_LIMIT).trim(), record });
    }
    return { wardrobe: { items: wardrobe(this, client.account) } };
  },

  removeProp(client, body) {
    const id = String(body.media ?? "");
    const account = client.account;
    account.wardrobe = ownItems(account).filter((i) => i.record.id !== id);
    const props = (account.props ?? []).filter((p) => p.media !== id);
    if (props.length !== (account.props ?? []).length) wear(this, account, props);
    return { wardrobe: { items: wardrobe(this, account) } };
  },

  setProps(client, body) {
    if (!Array.isArray(body.props) || body.props.length > WORN_LIMIT) throw new Refusal("badRequest", `Wear up to ${WORN_LIMIT}.`);
    const props = body.props.map((p) => wornProp(this, client.account, p));
    let covering = false;
    for (const p of props) {
      if (p.covers && covering) delete p.covers;
      covering ||= !!p.covers;
    }
    wear(this, client.account, props, client);
  },

  offerProp(client, body) {
    const room = this.rooms?.get(key(body.room));
    const to = this.findAccount(body.to);
    const here = (account) => account && room?.occupants.has(key(account.name));
    if (!here(client.account) || !here(to)) throw new Refusal("notInRoom", "You can only offer props to someone in the same room.");
    const offer = { room: room.name, from: client.account.name, emoji: emojiOf(body.emoji) };
    if (body.media != null) {
      const item = inWardrobe(this, client.account, String(body.media));
      if (!item || item.record.status !== "approved") throw new Refusal("noSuchPicture", "That picture can't be offered.");
      offer.media = { emoji: item.emoji, name: item.name ?? "", media: mediaInfo(item.record) };
      media(this);
      const list = this.offers.get(key(to.name)) ?? [];
      list.push({ from: key(client.account.name), record: item.record, emoji: item.emoji, name: item.name ?? "" });
      this.offers.set(key(to.name), list.slice(-20));
    }
    this.push(to.name, { propOffered: offer });
  },

  acceptProp(client, body) {
    media(this);
    const account = client.account;
    const list = this.offers.get(key(account.name)) ?? [];
    const offer = list.find((o) => o.from === key(body.from) && o.record.id === String(body.media ?? ""));
    if (!offer) throw new Refusal("noSuchOffer", "That offer isn't there any more.");
    this.offers.set(key(account.name), list.filter((o) => o !== offer));
    const giver = this.findAccount(body.from);
    if (!inWardrobe(this, account, offer.record.id)) {
      ownItems(account).push({ emoji: offer.emoji, name: offer.name, from: giver?.name ?? String(body.from), record: offer.record });
    }
    return { wardrobe: { items: wardrobe(this, account) } };
  },

  setBackdrop(client, body) {
    const room = this.rooms?.get(key(body.room));
    if (!room) throw new Refusal("noSuchRoom", `There's no room called ${String(body.room ?? "")}.`);
    const account = client.account;
    const editor = !!room.ownerNumber && (room.ownerNumber === account.number || room.coOwners.has(key(account.name)));
    if (!editor) throw new Refusal("notAllowed", "Only the room's owners can change it.");
    if (body.media === null) {
      room.backdropMedia = null;
      room.backdrop = null;
      room.picture = null;
    } else {
      const record = media(this).get(String(body.media ?? ""));
      if (!record || record.kind !== "backdrop" || record.owner !== account.name) throw new Refusal("noSuchPicture", "That picture isn't yours.");
      room.backdropMedia = record;
      room.backdrop = null;
      room.picture = roomPicture(record);
    }
    changed(this, room);
    return { ok: {} };
  },
};

// How a room's uploaded backdrop shows to each viewer: until approved, only its uploader sees it,
// marked as waiting.
export function roomPicture(record) {
  return (viewer) => {
    if (record.status === "approved") return { backdrop: record.id, backdropURL: record.url };
    if (viewer?.name === record.owner) return { backdrop: record.id, backdropURL: record.previewURL, backdropPending: true };
    return {};
  };
}

// Where the server run by hand approves pictures itself, there being no operator.
export function autoApprove(server) {
  server.mediaScript = { ...(server.mediaScript ?? {}), autoApprove: true };
}
