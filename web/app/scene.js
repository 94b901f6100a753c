// A room's walkable scene on a canvas: the backdrop, the room's picture, doors, avatars that glide
// to where the server says their people are, worn props, names and speech balloons. Positions
// are 0..1 of the scene. The scene never talks to the server: the room pane feeds it and gets
// clicks and drawn door rectangles back.
import { serverURL } from "./connection";
import { FONT_CSS, plain, readable, rainbowAt, scale, showOthers } from "./format";
import {
  BALLOON_GAP,
  BALLOON_LIFETIME,
  arcadeLines,
  backdropName,
  balloonAlive,
  balloonBox,
  bigEnough,
  byShownY,
  cover,
  doorAt,
  emojiSize,
  fitInside,
  glide,
  mediaPathOf,
  propSquare,
  spanned,
  spikes,
  stars,
  terminalLines,
  thinkRadius,
  wrap,
} from "./scene-logic";

export { BALLOON_LIFETIME } from "./scene-logic";

const EMOJI_FONT = "'Apple Color Emoji', 'Segoe UI Emoji', 'Noto Color Emoji', sans-serif";
const TAG_FONT = "bold 10px -apple-system, 'Segoe UI', sans-serif";
const PENDING_NOTE = "⏳ Only you see this until an operator approves it";

const lower = (name) => String(name ?? "").toLowerCase();
const monotonic = () => (globalThis.performance ? performance.now() : Date.now());

export function mediaPath(url) {
  const page = typeof location !== "undefined" ? location.href : "http://localhost/";
  return mediaPathOf(url, page, (path) => serverURL(path));
}

// Pictures by path, shared by every scene and never dropped. `loads` counts the pictures that
// have come in, so a scene that skipped frames draws again once one arrives.
const pictures = new Map();
let loads = 0;

function picture(path) {
  let entry = pictures.get(path);
  if (!entry) {
    const image = new Image();
    entry = { image, loaded: false };
    image.addEventListener(
      "load",
      () => {
        entry.loaded = true;
        loads += 1;
      },
      { once: true },
    );
    image.src = path;
    pictures.set(path, entry);
  }
  return entry;
}

function roundRect(ctx, x, y, w, h, r) {
  const radius = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + radius, y);
  ctx.arc(x + w - radius, y + radius, radius, -Math.PI / 2, 0);
  ctx.arc(x + w - radius, y + h - radius, radius, 0, Math.PI / 2);
  ctx.arc(x + radius, y + h - radius, radius, Math.PI / 2, Math.PI);
  ctx.arc(x + radius, y + radius, radius, Math.PI, (3 * Math.PI) / 2);
  ctx.closePath();
}

function pill(ctx, text, cx, top, height, fill) {
  ctx.font = TAG_FONT;
  const width = ctx.measureText(text).width + 10;
  ctx.fillStyle = fill;
  roundRect(ctx, cx - width / 2, top, width, height, height / 2);
  ctx.fill();
  ctx.fillStyle = "#fff";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(text, cx, top + height / 2);
}

// Drawn pieces that look the same from frame to frame (a name tag, an emoji with its shadow, a
// balloon, the built-in backdrop) are drawn once into a small canvas of their own and copied in
// every frame: text and shadows are the costly part of a frame, and a crowded room has hundreds.
const SPRITE_LIMIT = 1000;
const sprites = new Map();

function sprite(doc, key, make) {
  let entry = sprites.get(key);
  if (entry) return entry;
  if (sprites.size >= SPRITE_LIMIT) sprites.clear();
  entry = make(doc);
  sprites.set(key, entry);
  return entry;
}

const pixelsOf = (entry) => entry.canvas;

// A copied piece lands on a whole device pixel: copied at a fraction of a pixel, every piece is
// resampled, which costs WebKit several times the copy itself (and blurs it a little).
const snap = (value, ratio) => Math.round(value * ratio) / ratio;

// A canvas of `width` × `height` CSS pixels at `ratio`, with its context set to CSS pixels.
function surface(doc, width, height, ratio) {
  const canvas = doc.createElement("canvas");
  canvas.width = Math.max(1, Math.ceil(width * ratio));
  canvas.height = Math.max(1, Math.ceil(height * ratio));
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { canvas, ctx };
}

// Someone without props: the emoji with its shadow and the name tag under it, drawn once
// together, so a crowded room costs one copy per person.
function drawPerson(ctx, doc, ratio, emoji, shadow, name, x, y) {
  const entry = sprite(doc, `person|${ratio}|${shadow}|${emoji}|${name}`, () => {
    const glow = SHADOWS[shadow];
    const pad = glow ? glow.blur * 2 : 2;
    ctx.font = `40px ${EMOJI_FONT}`;
    const emojiWidth = Math.max(ctx.measureText(emoji).width, 40) + 2 * pad;
    const half = 28 + pad; // above and below the centre, for the emoji and its shadow
    ctx.font = TAG_FONT;
    const tagWidth = Math.ceil(ctx.measureText(name).width + 10);
    const width = Math.ceil(Math.max(emojiWidth, tagWidth));
    const height = Math.ceil(half + Math.max(half, 37));
    const s = surface(doc, width, height, ratio);
    const c = s.ctx;
    c.font = `40px ${EMOJI_FONT}`;
    c.fillStyle = "#000";
    c.textAlign = "center";
    c.textBaseline = "middle";
    if (glow) {
      c.shadowColor = glow.color;
      c.shadowBlur = glow.blur * ratio;
    }
    c.fillText(emoji, width / 2, half);
    c.shadowBlur = 0;
    c.shadowColor = "rgba(0,0,0,0)";
    pill(c, name, width / 2, half + 22, 15, "rgba(0,0,0,.55)");
    return { canvas: s.canvas, width, height, half };
  });
  ctx.drawImage(pixelsOf(entry), snap(x - entry.width / 2, ratio), snap(y - entry.half, ratio), entry.width, entry.height);
}

// Balloon bodies are drawn into canvases taken from a pool and given back when the balloon
// goes: a busy room says something every frame, and making a canvas costs more than drawing one.
const POOL_WIDTH = 240;
const POOL_HEIGHT = 160;
const pool = [];

function takeSurface(doc, width, height, ratio) {
  if (width > POOL_WIDTH || height > POOL_HEIGHT) return { ...surface(doc, width, height, ratio), pooled: false };
  const at = pool.findIndex((p) => p.ratio === ratio);
  const entry = at >= 0 ? pool.splice(at, 1)[0] : { ratio, ...surface(doc, POOL_WIDTH, POOL_HEIGHT, ratio) };
  entry.ctx.setTransform(1, 0, 0, 1, 0, 0);
  entry.ctx.clearRect(0, 0, entry.canvas.width, entry.canvas.height);
  entry.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { canvas: entry.canvas, ctx: entry.ctx, ratio, pooled: true };
}

function giveBack(balloon) {
  const drawn = balloon?.drawn;
  if (!drawn?.pooled) return;
  drawn.pooled = false;
  if (pool.length < 300) pool.push({ ratio: drawn.ratio, canvas: drawn.canvas, ctx: drawn.ctx });
  balloon.drawn = null;
}

// A name tag's pill: centred on cx, its top at `top`.
function drawTag(ctx, doc, ratio, text, cx, top, fill) {
  const entry = sprite(doc, `tag|${ratio}|${fill}|${text}`, () => {
    ctx.font = TAG_FONT;
    const width = Math.ceil(ctx.measureText(text).width + 10);
    const s = surface(doc, width, 15, ratio);
    pill(s.ctx, text, width / 2, 0, 15, fill);
    return { canvas: s.canvas, width, height: 15 };
  });
  ctx.drawImage(pixelsOf(entry), snap(cx - entry.width / 2, ratio), snap(top, ratio), entry.width, entry.height);
}

const SHADOWS = {
  none: null,
  mine: { color: "#ffcc33", blur: 12 },
  other: { color: "rgba(0,0,0,.4)", blur: 4 },
};

// An emoji of `px` pixels centred on (x, y), with one of the shadows above.
function drawEmoji(ctx, doc, ratio, emoji, px, x, y, shadow = "none") {
  const entry = sprite(doc, `emoji|${ratio}|${px}|${shadow}|${emoji}`, () => {
    const glow = SHADOWS[shadow];
    const pad = glow ? glow.blur * 2 : 2;
    ctx.font = `${px}px ${EMOJI_FONT}`;
    const width = Math.ceil(Math.max(ctx.measureText(emoji).width, px) + 2 * pad);
    const height = Math.ceil(px * 1.4 + 2 * pad);
    const s = surface(doc, width, height, ratio);
    s.ctx.font = `${px}px ${EMOJI_FONT}`;
    s.ctx.fillStyle = "#000";
    s.ctx.textAlign = "center";
    s.ctx.textBaseline = "middle";
    if (glow) {
      s.ctx.shadowColor = glow.color;
      s.ctx.shadowBlur = glow.blur * ratio;
    }
    s.ctx.fillText(emoji, width / 2, height / 2);
    return { canvas: s.canvas, width, height };
  });
  ctx.drawImage(pixelsOf(entry), snap(x - entry.width / 2, ratio), snap(y - entry.height / 2, ratio), entry.width, entry.height);
}

export class Scene {
  constructor(canvas, { me, onMove, onDoor = () => {}, onDraw = () => {}, now = monotonic } = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.me = typeof me === "function" ? me : () => "";
    this.onMove = onMove ?? (() => {});
    this.onDoor = onDoor;
    this.onDraw = onDraw;
    this.now = now;
    this.backdrop = "lobby";
    this.picture = null;
    this.picturePending = false;
    this.avatars = new Map();
    this.balloons = new Map();
    this.doors = [];
    this.editingDoors = false;
    this.hoverDoor = null;
    this.drawing = null;
    this.running = false;
    this.overlay = null;
    this.frames = 0;
    this.lastFrameAt = 0;
    this.size = { width: 0, height: 0, ratio: 0 };
    this.pending = null; // {view, id} of the next frame asked for
    this.start_ = null;
    this.swallow = false;
    // What the canvas shows now, to skip frames that would draw it again (see `unchanged`).
    this.changes = 0;
    this.shown = null;
    this.shownLooks = new WeakMap();
    this.animated = [];
    // A canvas whose pixels the browser dropped (a lost graphics context) is drawn again.
    canvas.addEventListener("contextrestored", () => (this.changes += 1));
    this.installPointer();
    this.watchSize();
  }

  // The window that holds the canvas now: the main page's, or a conversation window's.
  get view() {
    return this.canvas.ownerDocument?.defaultView ?? globalThis;
  }

  point(event) {
    const box = this.canvas.getBoundingClientRect();
    return {
      x: box.width ? (event.clientX - box.left) / box.width : 0,
      y: box.height ? (event.clientY - box.top) / box.height : 0,
    };
  }

  installPointer() {
    const c = this.canvas;
    c.addEventListener("pointerdown", (event) => {
      if (this.editingDoors) this.start_ = this.point(event);
    });
    c.addEventListener("pointermove", (event) => {
      const p = this.point(event);
      const door = doorAt(this.doors, p.x, p.y);
      this.hoverDoor = door ? door.id : null;
      c.style.cursor = door ? "pointer" : this.editingDoors ? "crosshair" : "";
      if (this.start_) this.drawing = spanned(this.start_, p);
    });
    c.addEventListener("pointerup", () => {
      const rect = this.drawing;
      this.start_ = null;
      this.drawing = null;
      if (rect && bigEnough(rect)) {
        this.swallow = true;
        this.onDraw(rect);
      }
    });
    c.addEventListener("pointerleave", () => {
      this.hoverDoor = null;
    });
    c.addEventListener("click", (event) => {
      if (this.swallow) {
        this.swallow = false;
        return;
      }
      const p = this.point(event);
      const door = doorAt(this.doors, p.x, p.y);
      if (door) this.onDoor(door);
      else if (!this.editingDoors) this.onMove(p.x, p.y);
    });
  }

  // The canvas's size is compared every frame as well: an observer made in one window may not
  // follow the canvas once its pane is adopted into another.
  watchSize() {
    const Observer = this.view.ResizeObserver ?? globalThis.ResizeObserver;
    if (typeof Observer !== "function") return;
    this.observer = new Observer(() => this.resize());
    this.observer.observe(this.canvas);
  }

  resize() {
    const ratio = this.view.devicePixelRatio || 1;
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    this.size = { width, height, ratio };
    const bw = Math.max(1, Math.round(width * ratio));
    const bh = Math.max(1, Math.round(height * ratio));
    if (this.canvas.width !== bw) this.canvas.width = bw;
    if (this.canvas.height !== bh) this.canvas.height = bh;
    this.changes += 1;
  }

  // --- what the room pane feeds in ---

  avatarFrom(occupant, shown) {
    return {
      ...occupant,
      shownX: shown ? shown.shownX : occupant.x,
      shownY: shown ? shown.shownY : occupant.y,
    };
  }

  set(occupants) {
    const next = new Map();
    for (const o of occupants ?? []) {
      const key = lower(o.name);
      next.set(key, this.avatarFrom(o, this.avatars.get(key)));
    }
    this.avatars = next;
    this.changes += 1;
  }

  enter(occupant) {
    this.avatars.set(lower(occupant.name), this.avatarFrom(occupant, null));
    this.changes += 1;
  }

  leave(name) {
    this.avatars.delete(lower(name));
    this.dropBalloon(lower(name));
  }

  dropBalloon(key) {
    giveBack(this.balloons.get(key));
    this.balloons.delete(key);
    this.changes += 1;
  }

  setProps(name, props) {
    const avatar = this.avatars.get(lower(name));
    if (avatar) avatar.props = Array.isArray(props) ? props : [];
    this.changes += 1;
  }

  move(name, x, y) {
    const key = lower(name);
    const avatar = this.avatars.get(key);
    if (avatar) {
      avatar.x = x;
      avatar.y = y;
    }
    this.changes += 1;
    // Walking peels a sticky note off.
    if (this.balloons.get(key)?.kind === "sticky") this.dropBalloon(key);
  }

  rename(from, to) {
    const oldKey = lower(from);
    const newKey = lower(to);
    const avatar = this.avatars.get(oldKey);
    if (avatar) {
      this.avatars.delete(oldKey);
      this.avatars.set(newKey, { ...avatar, name: to });
    }
    const balloon = this.balloons.get(oldKey);
    if (balloon) {
      this.balloons.delete(oldKey);
      this.balloons.set(newKey, balloon);
    }
    this.changes += 1;
  }

  setPicture(url, pending) {
    this.changes += 1;
    this.picturePending = !!url && !!pending;
    if (!url) {
      this.picture = null;
      return;
    }
    if (this.picture?.url === url) return;
    const entry = { url, image: new Image(), loaded: false };
    entry.image.addEventListener("load", () => (entry.loaded = true), { once: true });
    entry.image.src = url;
    this.picture = entry;
  }

  say(name, text, style = null, kind = "say") {
    this.dropBalloon(lower(name));
    this.balloons.set(lower(name), { text: String(text ?? ""), style, kind, at: this.now() });
    this.changes += 1;
  }

  // --- the loop ---

  start() {
    if (this.running) return;
    this.running = true;
    this.resize();
    this.schedule();
    this.startWatchdog();
  }

  stop() {
    this.running = false;
    this.cancelPending();
    clearInterval(this.watchdog);
    this.watchdog = null;
  }

  destroy() {
    this.stop();
    this.observer?.disconnect();
    this.observer = null;
    this.overlay?.remove();
    this.overlay = null;
    this.backdropCache = null;
    for (const balloon of this.balloons.values()) giveBack(balloon);
  }

  cancelPending() {
    if (!this.pending) return;
    try {
      this.pending.view.cancelAnimationFrame(this.pending.id);
    } catch {
      // The old window may be gone.
    }
    this.pending = null;
  }

  // Asks the canvas's current window for the next frame.
  schedule() {
    if (!this.running || this.pending) return;
    const view = this.view;
    const request = view.requestAnimationFrame?.bind(view) ?? ((fn) => setTimeout(() => fn(monotonic()), 16));
    const token = {};
    const id = request(() => {
      if (this.pending?.token !== token) return;
      this.pending = null;
      this.frame();
    });
    this.pending = { view, id, token };
  }

  // Moves the next frame to the window the canvas lives in now: a pane adopted into another
  // window (or back), or a frame asked of a window that stopped giving frames while hidden.
  rehome() {
    this.changes += 1;
    if (!this.running) return;
    this.cancelPending();
    this.schedule();
  }

  // A window that is hidden, or being closed, may never call back; a timer notices that the
  // canvas moved, or that frames stopped while its page shows, and asks again.
  startWatchdog() {
    clearInterval(this.watchdog);
    this.watchdog = setInterval(() => {
      if (!this.running) return;
      const moved = this.pending && this.pending.view !== this.view;
      const visible = this.canvas.ownerDocument?.visibilityState !== "hidden";
      const stalled = visible && monotonic() - this.lastFrameAt > 1000;
      if (moved || stalled || !this.pending) this.rehome();
    }, 1000);
  }

  frame() {
    if (!this.running) return;
    this.lastFrameAt = monotonic();
    try {
      this.draw();
    } finally {
      this.frames += 1;
      this.schedule();
    }
  }

  // --- drawing ---

  draw() {
    const ratio = this.view.devicePixelRatio || 1;
    if (
      this.canvas.clientWidth !== this.size.width ||
      this.canvas.clientHeight !== this.size.height ||
      ratio !== this.size.ratio
    ) {
      this.resize();
    }
    const ctx = this.ctx;
    const w = this.size.width;
    const h = this.size.height;
    const now = this.now();
    const styled = showOthers();
    const mine = lower(this.me());
    if (this.unchanged(w, h, ratio, now, styled, mine)) {
      // The pane around the canvas may still have moved: the animated pictures follow it.
      this.syncOverlay(this.animated);
      return;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.shadowBlur = 0;
    ctx.shadowColor = "rgba(0,0,0,0)";
    ctx.setLineDash([]);
    const doc = this.canvas.ownerDocument;
    // The backdrop is kept for the scene's current size only: a window being resized must not
    // leave a trail of full-size copies behind.
    const backdropKey = `${ratio}|${w}|${h}|${backdropName(this.backdrop)}`;
    if (this.backdropCache?.key !== backdropKey) {
      const s = surface(doc, w, h, ratio);
      this.drawBackdrop(s.ctx, w, h);
      this.backdropCache = { key: backdropKey, canvas: s.canvas };
    }
    const backdrop = this.backdropCache;
    ctx.drawImage(pixelsOf(backdrop), 0, 0, w, h);
    if (this.picture?.loaded && this.picture.image.naturalWidth) {
      const img = this.picture.image;
      const r = cover(w, h, img.naturalWidth, img.naturalHeight);
      ctx.drawImage(img, r.x, r.y, r.width, r.height);
    }
    if (this.picturePending) this.drawPendingNote(ctx, w, h);
    for (const door of this.doors) this.drawDoor(ctx, door, w, h);
    if (this.drawing) {
      ctx.setLineDash([5, 3]);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#ffcc33";
      const d = this.drawing;
      ctx.strokeRect(d.x * w, d.y * h, d.width * w, d.height * h);
      ctx.setLineDash([]);
    }
    const order = byShownY(this.avatars.values());
    const animated = [];
    for (const avatar of order) this.drawAvatar(ctx, avatar, avatar.shownX * w, avatar.shownY * h, mine, animated);
    this.animated = animated;
    this.syncOverlay(animated);
    for (const avatar of order) {
      const key = lower(avatar.name);
      const balloon = this.balloons.get(key);
      if (!balloon) continue;
      if (!balloonAlive(balloon, now)) {
        this.dropBalloon(key);
        continue;
      }
      this.drawBalloon(ctx, balloon, styled ? balloon.style : null, avatar.shownX * w, avatar.shownY * h - BALLOON_GAP, w);
    }
  }

  // Glides every avatar one frame on, then tells whether this frame would draw exactly what the
  // canvas shows already: nobody moved by a thousandth of a pixel, no balloon came or went, and
  // nothing else the drawing reads changed. An idle room then costs no drawing at all.
  unchanged(w, h, ratio, now, styled, mine) {
    let moved = false;
    const least = 0.001 / ratio;
    for (const avatar of this.avatars.values()) {
      const x = glide(avatar.shownX, avatar.x);
      const y = glide(avatar.shownY, avatar.y);
      if (Math.abs(x - avatar.shownX) * w >= least || Math.abs(y - avatar.shownY) * h >= least) moved = true;
      avatar.shownX = x;
      avatar.shownY = y;
      const look = this.shownLooks.get(avatar);
      if (!look || look.avatar !== avatar.avatar || look.props !== avatar.props || look.name !== avatar.name) moved = true;
      else if (look.count !== avatar.props?.length) moved = true;
    }
    const current = {
      w,
      h,
      ratio,
      styled,
      mine,
      loads,
      changes: this.changes,
      avatars: this.avatars,
      count: this.avatars.size,
      backdrop: this.backdrop,
      picture: this.picture,
      loaded: !!this.picture?.loaded,
      pending: this.picturePending,
      doors: this.doors,
      doorCount: this.doors?.length,
      hover: this.hoverDoor,
      drawing: this.drawing,
      editing: this.editingDoors,
    };
    const last = this.shown;
    const expired = last && now >= last.expires;
    const same = !moved && !expired && last && Object.keys(current).every((k) => last[k] === current[k]);
    if (same) return true;
    // The next balloon to run out of time: the frame after it must draw again.
    let expires = Infinity;
    for (const [key, balloon] of this.balloons) {
      if (balloon.kind !== "sticky" && this.avatars.has(key)) expires = Math.min(expires, balloon.at + BALLOON_LIFETIME);
    }
    this.shown = { ...current, expires };
    for (const avatar of this.avatars.values()) {
      let look = this.shownLooks.get(avatar);
      if (!look) this.shownLooks.set(avatar, (look = {}));
      look.avatar = avatar.avatar;
      look.props = avatar.props;
      look.count = avatar.props?.length;
      look.name = avatar.name;
    }
    return false;
  }

  drawBackdrop(ctx, w, h) {
    const gradient = (from, to) => {
      const g = ctx.createLinearGradient(0, 0, 0, h);
      g.addColorStop(0, from);
      g.addColorStop(1, to);
      return g;
    };
    switch (backdropName(this.backdrop)) {
      case "rooftop":
        ctx.fillStyle = gradient("#000", "#1a1a59");
        ctx.fillRect(0, 0, w, h);
        ctx.fillStyle = "rgba(255,255,255,.8)";
        for (const [x, y] of stars(w, h)) ctx.fillRect(x, y, 2, 2);
        ctx.fillStyle = "#333";
        ctx.fillRect(0, h - 90, w, 90);
        break;
      case "terminal":
        ctx.fillStyle = "#000";
        ctx.fillRect(0, 0, w, h);
        ctx.fillStyle = "rgba(0,255,0,.18)";
        ctx.font = "11px ui-monospace, Menlo, monospace";
        ctx.textAlign = "left";
        ctx.textBaseline = "alphabetic";
        for (const y of terminalLines(h)) ctx.fillText("> _", 24, y);
        break;
      case "lounge":
        ctx.fillStyle = gradient("#660d4d", "#1a0033");
        ctx.fillRect(0, 0, w, h);
        break;
      case "arcade":
        ctx.fillStyle = "#0d0026";
        ctx.fillRect(0, 0, w, h);
        ctx.strokeStyle = "rgba(255,105,180,.5)";
        ctx.lineWidth = 1;
        ctx.beginPath();
        for (const end of arcadeLines(w)) {
          ctx.moveTo(w / 2, 0.45 * h);
          ctx.lineTo(end, h);
        }
        ctx.stroke();
        break;
      default:
        ctx.fillStyle = gradient("#8cbff2", "#d9ebff");
        ctx.fillRect(0, 0, w, h);
        ctx.fillStyle = "#8c664d";
        ctx.fillRect(0, h - 110, w, 110);
    }
  }

  drawPendingNote(ctx, w, h) {
    ctx.font = "11px system-ui, sans-serif";
    const width = ctx.measureText(PENDING_NOTE).width + 14;
    const left = w - 8 - width;
    const top = h - 8 - 20;
    ctx.fillStyle = "rgba(0,0,0,0.55)";
    roundRect(ctx, left, top, width, 20, 10);
    ctx.fill();
    ctx.fillStyle = "#fff";
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    ctx.fillText(PENDING_NOTE, left + 7, top + 10);
  }

  drawDoor(ctx, door, w, h) {
    const x = door.x * w;
    const y = door.y * h;
    const dw = door.width * w;
    const dh = door.height * h;
    const hover = this.hoverDoor === door.id;
    roundRect(ctx, x, y, dw, dh, 6);
    ctx.fillStyle = `rgba(255,255,255,${hover ? 0.22 : 0.08})`;
    ctx.fill();
    if (this.editingDoors) {
      ctx.setLineDash([5, 3]);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#ffcc33";
    } else {
      ctx.lineWidth = hover ? 2 : 1;
      ctx.strokeStyle = `rgba(255,255,255,${hover ? 0.9 : 0.45})`;
    }
    ctx.stroke();
    ctx.setLineDash([]);
    const name = door.label || door.target || "";
    drawTag(ctx, this.canvas.ownerDocument, this.size.ratio, String(name), x + dw / 2, y - 8, "rgba(0,0,0,.5)");
  }

  drawProp(ctx, prop, x, y, covering, animated, shadow = "none") {
    const { cx, cy, side } = propSquare(x, y, prop, covering);
    const path = mediaPath(prop.url);
    if (path && prop.animated) {
      animated.push({ src: path, x: cx - side / 2, y: cy - side / 2, side });
      return;
    }
    if (path) {
      const entry = picture(path);
      if (entry.loaded && entry.image.naturalWidth) {
        const r = fitInside(cx, cy, side, entry.image.naturalWidth, entry.image.naturalHeight);
        const glow = SHADOWS[shadow];
        if (glow) {
          ctx.shadowColor = glow.color;
          ctx.shadowBlur = glow.blur;
        }
        ctx.drawImage(entry.image, r.x, r.y, r.width, r.height);
        ctx.shadowBlur = 0;
        ctx.shadowColor = "rgba(0,0,0,0)";
        return;
      }
    }
    drawEmoji(ctx, this.canvas.ownerDocument, this.size.ratio, String(prop.emoji ?? ""), emojiSize(side), cx, cy, shadow);
  }

  drawAvatar(ctx, avatar, x, y, mine, animated) {
    const doc = this.canvas.ownerDocument;
    const ratio = this.size.ratio;
    // Your own avatar glows gold; everyone else's has a soft shadow.
    const shadow = mine && lower(avatar.name) === mine ? "mine" : "other";
    const props = Array.isArray(avatar.props) ? avatar.props : [];
    if (!props.length) {
      drawPerson(ctx, doc, ratio, String(avatar.avatar || "🙂"), shadow, String(avatar.name ?? ""), x, y);
      return;
    }
    const covering = props.find((p) => p?.covers);
    if (covering) this.drawProp(ctx, covering, x, y, true, animated, shadow);
    else drawEmoji(ctx, doc, ratio, String(avatar.avatar || "🙂"), 40, x, y, shadow);
    for (const prop of props) if (prop && prop !== covering) this.drawProp(ctx, prop, x, y, false, animated);
    drawTag(ctx, doc, ratio, String(avatar.name ?? ""), x, y + 22, "rgba(0,0,0,.55)");
  }

  drawBalloon(ctx, balloon, style, x, bottom, w) {
    const ratio = this.size.ratio;
    const key = `${style ? JSON.stringify(style) : ""}|${ratio}`;
    // Wrapped, measured and drawn once per balloon and look; each frame only places it.
    if (balloon.drawn?.key !== key) {
      giveBack(balloon);
      balloon.drawn = this.balloonSprite(ctx, balloon, style, ratio, key);
    }
    const { lineWidths, factor, canvas, width, height } = balloon.drawn;
    if (!canvas) return;
    const box = balloonBox({ lineWidths, kind: balloon.kind, factor, x, bottom, w });
    ctx.drawImage(canvas, 0, 0, width * ratio, height * ratio, snap(box.left - 1, ratio), snap(box.top - 1, ratio), width, height);
    if (balloon.kind === "think") {
      const under = box.top + box.height;
      ctx.lineWidth = 1;
      ctx.strokeStyle = "#000";
      for (const [dy, r] of [
        [6, 4],
        [12, 2.5],
      ]) {
        ctx.beginPath();
        ctx.arc(x, under + dy, r, 0, 2 * Math.PI);
        ctx.fillStyle = "#fff";
        ctx.fill();
        ctx.stroke();
      }
    }
  }

  // The balloon's body (shape and text) in a canvas of its own, 1 px of room around the outline.
  balloonSprite(ctx, balloon, style, ratio, key) {
    const factor = style ? scale(style) : 1;
    const size = Math.round(12 * factor);
    const family = (style?.font && FONT_CSS[style.font]) || FONT_CSS.sans;
    const font = `${balloon.kind === "shout" ? "800 " : ""}${size}px ${family}`;
    ctx.font = font;
    const lines = wrap(plain(balloon.text), (t) => ctx.measureText(t).width);
    if (!lines.length) return { key, lineWidths: [], factor, canvas: null };
    const lineWidths = lines.map((l) => ctx.measureText(l).width);
    const box = balloonBox({ lineWidths, kind: balloon.kind, factor, x: 0, bottom: 0, w: Infinity });
    const s = takeSurface(this.canvas.ownerDocument, Math.ceil(box.width + 2), Math.ceil(box.height + 2), ratio);
    const c = s.ctx;
    const frame = { ...box, left: 1, top: 1 };
    c.lineWidth = 1;
    c.strokeStyle = "#000";
    c.fillStyle = balloon.kind === "sticky" ? "#fff3a0" : "#fff";
    if (balloon.kind === "shout") {
      c.beginPath();
      spikes(frame).forEach(([px, py], i) => (i ? c.lineTo(px, py) : c.moveTo(px, py)));
      c.closePath();
    } else {
      const radius = balloon.kind === "sticky" ? 2 : balloon.kind === "think" ? thinkRadius(box.height) : 10;
      roundRect(c, frame.left, frame.top, frame.width, frame.height, radius);
    }
    c.fill();
    c.stroke();
    c.font = font;
    c.textAlign = "left";
    c.textBaseline = "top";
    const color = style?.color;
    const rainbow = color === "rainbow";
    c.fillStyle = color && !rainbow ? readable(color, "#ffffff") : "#000";
    let index = 0;
    lines.forEach((line, i) => {
      const lx = frame.left + box.padX;
      const ly = frame.top + box.padY + i * box.lineHeight;
      if (!rainbow) {
        c.fillText(line, lx, ly);
        return;
      }
      let at = lx;
      for (const ch of line) {
        c.fillStyle = /\s/.test(ch) ? "#000" : rainbowAt(index++, "#ffffff");
        c.fillText(ch, at, ly);
        at += c.measureText(ch).width;
      }
    });
    return {
      key,
      lineWidths,
      factor,
      canvas: s.canvas,
      ctx: s.ctx,
      ratio,
      pooled: s.pooled,
      width: Math.ceil(box.width + 2),
      height: Math.ceil(box.height + 2),
    };
  }

  // Animated picture props as images over the canvas, reused by position so they keep playing.
  syncOverlay(items) {
    if (!items.length && !this.overlay) return;
    const doc = this.canvas.ownerDocument;
    if (!this.overlay || this.overlay.ownerDocument !== doc) {
      this.overlay?.remove();
      this.overlay = doc.createElement("div");
      this.overlay.className = "scene-overlay";
    }
    const overlay = this.overlay;
    if (overlay.previousElementSibling !== this.canvas) this.canvas.after(overlay);
    const place = (el, left, top, width, height) => {
      el.style.left = `${left}px`;
      el.style.top = `${top}px`;
      el.style.width = `${width}px`;
      el.style.height = `${height}px`;
    };
    place(overlay, this.canvas.offsetLeft, this.canvas.offsetTop, this.canvas.offsetWidth, this.canvas.offsetHeight);
    items.forEach((item, i) => {
      let img = overlay.children[i];
      if (!img) {
        img = doc.createElement("img");
        img.alt = "";
        overlay.append(img);
      }
      if (img.getAttribute("src") !== item.src) img.src = item.src;
      place(img, item.x, item.y, item.side, item.side);
    });
    while (overlay.children.length > items.length) overlay.lastElementChild.remove();
  }
}
