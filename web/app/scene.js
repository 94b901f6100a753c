// A room's walkable scene on a canvas: the backdrop, the room's picture, doors, avatars that glide
// to where the server says their people are, worn props, names and speech balloons. Positions
// are 0..1 of the scene. The scene never talks to the server: the room pane feeds it and gets
// clicks and drawn door rectangles back.
import { serverURL } from "./connection";
import { checkedPicture } from "./picture-check";
import { FONT_CSS, MESSAGE_UNITS, cutUnits, plain, readable, rainbowAt, scale, showOthers } from "./format";
import {
  BALLOON_GAP,
  BALLOON_LIFETIME,
  arcadeLines,
  backdropName,
  balloonAlive,
  balloonBox,
  balloonLeft,
  balloonTop,
  bigEnough,
  cover,
  doorAt,
  emojiSize,
  fitInside,
  glide,
  mediaPathOf,
  propSquare,
  sortByShownY,
  spanned,
  spikes,
  stars,
  terminalLines,
  thinkRadius,
  wrap,
  drawnX,
  drawnY,
  EMOJI_ABOVE,
} from "./scene-logic";

export { BALLOON_LIFETIME } from "./scene-logic";

const EMOJI_FONT = "'Apple Color Emoji', 'Segoe UI Emoji', 'Noto Color Emoji', sans-serif";
const TAG_FONT = "bold 10px -apple-system, 'Segoe UI', sans-serif";
const PENDING_NOTE = "⏳ Only you see this until an operator approves it";
const PENDING_FONT = "11px system-ui, sans-serif";
let pendingWidth = null;
const NO_DASH = [];
const DASH = [5, 3];
// A thought's two bubbles under its balloon: distance below it and radius of each.
const THOUGHT_BUBBLES = [6, 4, 12, 2.5];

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

// Each is shown from its checked bytes (`src`); one refused never loads, and its emoji stays.
function picture(path) {
  let entry = pictures.get(path);
  if (!entry) {
    const image = new Image();
    entry = { image, loaded: false, src: null };
    image.addEventListener(
      "load",
      () => {
        entry.loaded = true;
        loads += 1;
      },
      { once: true },
    );
    checkedPicture(path).then((src) => {
      if (!src) return;
      entry.src = src;
      image.src = src;
    });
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

// Making a piece costs text shaping, measuring and shadows. A burst of new pieces (a crowd coming
// in, several people talking at once) would make one long frame and the display would miss it, so
// each frame makes at least one piece and then only while SPRITE_BUDGET ms last; the rest is made
// in the next frames, and what waits for its piece is drawn once it has one.
const SPRITE_BUDGET = 2;
const budget = { until: 0, made: 0 };

function openBudget() {
  budget.until = monotonic() + SPRITE_BUDGET;
  budget.made = 0;
}

// Whether one more piece may be made in this frame; counts it when it may.
function mayMake() {
  if (budget.made > 0 && monotonic() >= budget.until) return false;
  budget.made += 1;
  return true;
}

// The piece under `key`, made by `make` when new; null when this frame has no time left for it.
function sprite(doc, key, make) {
  let entry = sprites.get(key);
  if (entry) return entry;
  if (!mayMake()) return null;
  if (sprites.size >= SPRITE_LIMIT) sprites.clear();
  entry = make(doc);
  sprites.set(key, entry);
  return entry;
}

const pixelsOf = (entry) => entry.canvas;

// Copies a piece with its top left corner at (left, top).
function put(ctx, entry, left, top, ratio) {
  ctx.drawImage(entry.canvas, snap(left, ratio), snap(top, ratio), entry.width, entry.height);
}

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
// together, so a crowded room costs one copy per person. `half` is the emoji's centre from the top.
function personSprite(ctx, doc, ratio, emoji, shadow, name) {
  return sprite(doc, `person|${ratio}|${shadow}|${emoji}|${name}`, () => {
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

// A name tag's pill, to be centred under its owner.
function tagSprite(ctx, doc, ratio, text, fill) {
  return sprite(doc, `tag|${ratio}|${fill}|${text}`, () => {
    ctx.font = TAG_FONT;
    const width = Math.ceil(ctx.measureText(text).width + 10);
    const s = surface(doc, width, 15, ratio);
    pill(s.ctx, text, width / 2, 0, 15, fill);
    return { canvas: s.canvas, width, height: 15 };
  });
}

const SHADOWS = {
  none: null,
  mine: { color: "#ffcc33", blur: 12 },
  other: { color: "rgba(0,0,0,.4)", blur: 4 },
};

// An emoji of `px` pixels, to be centred on its place, with one of the shadows above.
function emojiSprite(ctx, doc, ratio, emoji, px, shadow = "none") {
  return sprite(doc, `emoji|${ratio}|${px}|${shadow}|${emoji}`, () => {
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
    // Kept from frame to frame so a frame allocates nothing: the avatars in drawing order, what
    // each person's drawing is made of, the door tags, and the frame asker (see `schedule`).
    this.order = [];
    this.collect = (avatar) => this.order.push(avatar);
    this.plans = new WeakMap();
    this.doorTags = new WeakMap();
    this.ask = null;
    // Something wanted drawing but waited for its piece (see `sprite`): the next frame draws.
    this.owed = false;
    this.expiry = Infinity;
    this.noteExpiry = (balloon, key) => {
      if (balloon.kind !== "sticky" && this.avatars.has(key)) this.expiry = Math.min(this.expiry, balloon.at + BALLOON_LIFETIME);
    };
    // The first drawing in a font, and the first balloon of a kind, cost WebKit 10 to 20 ms (the
    // font is loaded, the drawing set up). They are drawn out of sight when the scene starts, one
    // per frame, so neither the first frames nor the first shout later on pay for them all at once.
    this.warming = [`40px ${EMOJI_FONT}|🙂`, `${TAG_FONT}|Hi`, "say", "shout"];
    this.meName = undefined;
    this.mine = "";
    this.styled = true;
    this.styledAt = -Infinity;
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
    checkedPicture(url).then((src) => {
      if (src && this.picture === entry) entry.image.src = src;
    });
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
    // A callback of the cancelled request that comes all the same finds itself outdated.
    this.ask = null;
  }

  // Asks the canvas's current window for the next frame. The asker (the window, its callback and
  // the request's id) is made once per window and reused, so the loop allocates nothing per frame.
  schedule() {
    if (!this.running || this.pending) return;
    const view = this.view;
    if (this.ask?.view !== view) this.ask = this.asker(view);
    const ask = this.ask;
    ask.id = ask.request(ask.callback);
    this.pending = ask;
  }

  asker(view) {
    const ask = { view, id: 0, request: null, callback: null };
    ask.request =
      typeof view.requestAnimationFrame === "function"
        ? (fn) => view.requestAnimationFrame(fn)
        : (fn) => setTimeout(() => fn(monotonic()), 16);
    ask.callback = () => {
      if (this.pending !== ask) return;
      this.pending = null;
      this.frame();
    };
    return ask;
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
    const styled = this.showStyles();
    const mine = this.mineKey();
    if (this.unchanged(w, h, ratio, now, styled, mine)) {
      // The pane around the canvas may still have moved: the animated pictures follow it.
      this.syncOverlay(this.animated);
      return;
    }
    openBudget();
    this.owed = false;
    if (this.warming.length && mayMake()) this.warm(this.warming.shift());
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.shadowBlur = 0;
    ctx.shadowColor = "rgba(0,0,0,0)";
    ctx.setLineDash(NO_DASH);
    const doc = this.canvas.ownerDocument;
    // The backdrop is kept for the scene's current size only: a window being resized must not
    // leave a trail of full-size copies behind.
    const name = backdropName(this.backdrop);
    let backdrop = this.backdropCache;
    if (!backdrop || backdrop.ratio !== ratio || backdrop.w !== w || backdrop.h !== h || backdrop.name !== name) {
      const s = surface(doc, w, h, ratio);
      this.drawBackdrop(s.ctx, w, h);
      backdrop = this.backdropCache = { ratio, w, h, name, canvas: s.canvas };
    }
    ctx.drawImage(pixelsOf(backdrop), 0, 0, w, h);
    const picture = this.picture;
    if (picture?.loaded && picture.image.naturalWidth) {
      const img = picture.image;
      const fit = picture.fit;
      if (!fit || fit.w !== w || fit.h !== h || fit.iw !== img.naturalWidth || fit.ih !== img.naturalHeight) {
        picture.fit = { w, h, iw: img.naturalWidth, ih: img.naturalHeight, r: cover(w, h, img.naturalWidth, img.naturalHeight) };
      }
      const r = picture.fit.r;
      ctx.drawImage(img, r.x, r.y, r.width, r.height);
    }
    if (this.picturePending) this.drawPendingNote(ctx, w, h);
    const doors = this.doors;
    if (doors) for (let i = 0; i < doors.length; i++) this.drawDoor(ctx, doors[i], w, h);
    if (this.drawing) {
      ctx.setLineDash(DASH);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#ffcc33";
      const d = this.drawing;
      ctx.strokeRect(d.x * w, d.y * h, d.width * w, d.height * h);
      ctx.setLineDash(NO_DASH);
    }
    // `unchanged` filled the order with this frame's avatars; it only needs sorting.
    const order = sortByShownY(this.order);
    const animated = this.animated;
    animated.length = 0;
    for (let i = 0; i < order.length; i++) {
      const avatar = order[i];
      this.drawAvatar(ctx, avatar, w, h, mine, animated);
    }
    this.syncOverlay(animated);
    for (let i = 0; i < order.length; i++) {
      const avatar = order[i];
      const key = this.plans.get(avatar)?.key ?? lower(avatar.name);
      const balloon = this.balloons.get(key);
      if (!balloon) continue;
      if (!balloonAlive(balloon, now)) {
        this.dropBalloon(key);
        continue;
      }
      const x = avatar.drawnX ?? avatar.shownX * w;
      const y = avatar.drawnY ?? avatar.shownY * h;
      this.drawBalloon(ctx, balloon, styled ? balloon.style : null, x, y - BALLOON_GAP, w);
    }
  }

  warm(step) {
    const split = step.indexOf("|");
    if (split >= 0) {
      const scratch = surface(this.canvas.ownerDocument, 1, 1, 1).ctx;
      scratch.font = step.slice(0, split);
      scratch.fillText(step.slice(split + 1), 0, 0);
    } else {
      const balloon = { text: "Hi", kind: step, style: null, at: 0 };
      balloon.drawn = this.balloonSprite(this.ctx, balloon, null, this.size.ratio, "");
      giveBack(balloon);
    }
    // The next frame draws as well, for the next step, even in a room where nothing moves.
    this.owed = true;
  }

  // Whether others' text styles are shown: a stored setting, read a few times a second rather
  // than every frame.
  showStyles() {
    const at = monotonic();
    if (at - this.styledAt >= 250 || at < this.styledAt) {
      this.styled = showOthers();
      this.styledAt = at;
    }
    return this.styled;
  }

  // Your own name in lower case, worked out again only when it changes.
  mineKey() {
    const me = this.me();
    if (me !== this.meName) {
      this.meName = me;
      this.mine = lower(me);
    }
    return this.mine;
  }

  // Glides every avatar one frame on, then tells whether this frame would draw exactly what the
  // canvas shows already: nobody moved by a thousandth of a pixel, no balloon came or went, and
  // nothing else the drawing reads changed. An idle room then costs no drawing at all. Leaves the
  // avatars in `order`, in the map's order.
  unchanged(w, h, ratio, now, styled, mine) {
    const order = this.order;
    order.length = 0;
    this.avatars.forEach(this.collect);
    let moved = this.owed;
    const least = 0.001 / ratio;
    for (let i = 0; i < order.length; i++) {
      const avatar = order[i];
      const x = glide(avatar.shownX, avatar.x);
      const y = glide(avatar.shownY, avatar.y);
      if (Math.abs(x - avatar.shownX) * w >= least || Math.abs(y - avatar.shownY) * h >= least) moved = true;
      avatar.shownX = x;
      avatar.shownY = y;
      const look = this.shownLooks.get(avatar);
      if (!look || look.avatar !== avatar.avatar || look.props !== avatar.props || look.name !== avatar.name) moved = true;
      else if (look.count !== avatar.props?.length) moved = true;
    }
    let last = this.shown;
    const same =
      !moved &&
      last &&
      now < last.expires &&
      last.w === w &&
      last.h === h &&
      last.ratio === ratio &&
      last.styled === styled &&
      last.mine === mine &&
      last.loads === loads &&
      last.changes === this.changes &&
      last.avatars === this.avatars &&
      last.count === this.avatars.size &&
      last.backdrop === this.backdrop &&
      last.picture === this.picture &&
      last.loaded === !!this.picture?.loaded &&
      last.pending === this.picturePending &&
      last.doors === this.doors &&
      last.doorCount === this.doors?.length &&
      last.hover === this.hoverDoor &&
      last.drawing === this.drawing &&
      last.editing === this.editingDoors;
    if (same) return true;
    // The next balloon to run out of time: the frame after it must draw again.
    this.expiry = Infinity;
    this.balloons.forEach(this.noteExpiry);
    if (!last) this.shown = last = {};
    last.w = w;
    last.h = h;
    last.ratio = ratio;
    last.styled = styled;
    last.mine = mine;
    last.loads = loads;
    last.changes = this.changes;
    last.avatars = this.avatars;
    last.count = this.avatars.size;
    last.backdrop = this.backdrop;
    last.picture = this.picture;
    last.loaded = !!this.picture?.loaded;
    last.pending = this.picturePending;
    last.doors = this.doors;
    last.doorCount = this.doors?.length;
    last.hover = this.hoverDoor;
    last.drawing = this.drawing;
    last.editing = this.editingDoors;
    last.expires = this.expiry;
    for (let i = 0; i < order.length; i++) {
      const avatar = order[i];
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
    ctx.font = PENDING_FONT;
    // The note's text never changes: measured once.
    if (pendingWidth === null) pendingWidth = ctx.measureText(PENDING_NOTE).width;
    const width = pendingWidth + 14;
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
    ctx.fillStyle = hover ? "rgba(255,255,255,0.22)" : "rgba(255,255,255,0.08)";
    ctx.fill();
    if (this.editingDoors) {
      ctx.setLineDash(DASH);
      ctx.lineWidth = 2;
      ctx.strokeStyle = "#ffcc33";
    } else {
      ctx.lineWidth = hover ? 2 : 1;
      ctx.strokeStyle = hover ? "rgba(255,255,255,0.9)" : "rgba(255,255,255,0.45)";
    }
    ctx.stroke();
    ctx.setLineDash(NO_DASH);
    // The door's tag, looked up again only when its label or the pixel ratio changes.
    const name = String(door.label || door.target || "");
    const ratio = this.size.ratio;
    let tag = this.doorTags.get(door);
    if (!tag || tag.name !== name || tag.ratio !== ratio) {
      const entry = tagSprite(ctx, this.canvas.ownerDocument, ratio, name, "rgba(0,0,0,.5)");
      if (!entry) {
        this.owed = true;
        return;
      }
      tag = { name, ratio, entry };
      this.doorTags.set(door, tag);
    }
    put(ctx, tag.entry, x + dw / 2 - tag.entry.width / 2, y - 8, ratio);
  }

  // What one person's drawing is made of, worked out when their emoji, props, name, the pixel
  // ratio or your own name changes, and kept: a frame of a crowded room then only copies pieces.
  // When a piece has to wait for a later frame, the person keeps the drawing they had (or is left
  // out for that frame when they had none).
  planFor(ctx, avatar, mine) {
    const ratio = this.size.ratio;
    const props = avatar.props;
    const count = Array.isArray(props) ? props.length : -1;
    const plan = this.plans.get(avatar);
    if (
      plan &&
      plan.emoji === avatar.avatar &&
      plan.name === avatar.name &&
      plan.props === props &&
      plan.count === count &&
      plan.ratio === ratio &&
      plan.mine === mine
    ) {
      return plan;
    }
    const next = this.makePlan(ctx, avatar, ratio, mine, count);
    if (!next) {
      this.owed = true;
      return plan ?? null;
    }
    this.plans.set(avatar, next);
    return next;
  }

  makePlan(ctx, avatar, ratio, mine, count) {
    const doc = this.canvas.ownerDocument;
    const key = lower(avatar.name);
    const name = String(avatar.name ?? "");
    const emoji = String(avatar.avatar || "🙂");
    // Your own avatar glows gold; everyone else's has a soft shadow.
    const shadow = mine && key === mine ? "mine" : "other";
    const plan = { emoji: avatar.avatar, name: avatar.name, props: avatar.props, count, ratio, mine, key, person: null, pieces: null, tag: null };
    const props = Array.isArray(avatar.props) ? avatar.props : [];
    if (!props.length) {
      plan.person = personSprite(ctx, doc, ratio, emoji, shadow, name);
      return plan.person ? plan : null;
    }
    const pieces = [];
    const covering = props.find((p) => p?.covers);
    if (covering) pieces.push(this.propPiece(covering, true, shadow));
    else {
      const entry = emojiSprite(ctx, doc, ratio, emoji, 40, shadow);
      if (!entry) return null;
      pieces.push({ dx: 0, dy: 0, entry });
    }
    for (const prop of props) if (prop && prop !== covering) pieces.push(this.propPiece(prop, false, "none"));
    plan.pieces = pieces;
    plan.tag = tagSprite(ctx, doc, ratio, name, "rgba(0,0,0,.55)");
    return plan.tag ? plan : null;
  }

  // A worn prop's piece: where it sits from the avatar's centre, and what it shows (a picture, an
  // animated picture over the canvas, or its emoji, also while its picture loads).
  propPiece(prop, covering, shadow) {
    const { cx, cy, side } = propSquare(0, 0, prop, covering);
    const path = mediaPath(prop.url);
    const piece = { dx: cx, dy: cy, side, shadow, entry: null, picture: null, fit: null, overlay: null, emoji: String(prop.emoji ?? "") };
    if (path && prop.animated) piece.overlay = { entry: picture(path), src: null, x: 0, y: 0, side };
    else if (path) piece.picture = picture(path);
    return piece;
  }

  drawPiece(ctx, piece, x, y, animated) {
    const cx = x + piece.dx;
    const cy = y + piece.dy;
    const ratio = this.size.ratio;
    // An animated picture goes over the canvas once its checked bytes are in; its emoji till then.
    if (piece.overlay?.entry.loaded) {
      piece.overlay.src = piece.overlay.entry.src;
      piece.overlay.x = cx - piece.side / 2;
      piece.overlay.y = cy - piece.side / 2;
      animated.push(piece.overlay);
      return;
    }
    const image = piece.picture?.loaded && piece.picture.image.naturalWidth ? piece.picture.image : null;
    if (image) {
      if (!piece.fit) piece.fit = fitInside(0, 0, piece.side, image.naturalWidth, image.naturalHeight);
      const r = piece.fit;
      const glow = SHADOWS[piece.shadow];
      if (glow) {
        ctx.shadowColor = glow.color;
        ctx.shadowBlur = glow.blur;
      }
      ctx.drawImage(image, cx + r.x, cy + r.y, r.width, r.height);
      ctx.shadowBlur = 0;
      ctx.shadowColor = "rgba(0,0,0,0)";
      return;
    }
    if (!piece.entry) {
      piece.entry = emojiSprite(ctx, this.canvas.ownerDocument, ratio, piece.emoji, emojiSize(piece.side), piece.shadow);
      if (!piece.entry) {
        this.owed = true;
        return;
      }
    }
    put(ctx, piece.entry, cx - piece.entry.width / 2, cy - piece.entry.height / 2, ratio);
  }

  // Draws the avatar at its shown spot in a scene of w by h, kept whole inside it, and remembers
  // where (its balloon goes there).
  drawAvatar(ctx, avatar, w, h, mine, animated) {
    const plan = this.planFor(ctx, avatar, mine);
    if (!plan) return;
    const ratio = this.size.ratio;
    const half = plan.person ? plan.person.width / 2 : Math.max(EMOJI_ABOVE, plan.tag.width / 2);
    const x = drawnX(avatar.shownX * w, w, half);
    const y = drawnY(avatar.shownY * h, h);
    avatar.drawnX = x;
    avatar.drawnY = y;
    if (plan.person) {
      put(ctx, plan.person, x - plan.person.width / 2, y - plan.person.half, ratio);
      return;
    }
    const pieces = plan.pieces;
    for (let i = 0; i < pieces.length; i++) this.drawPiece(ctx, pieces[i], x, y, animated);
    put(ctx, plan.tag, x - plan.tag.width / 2, y + 22, ratio);
  }

  drawBalloon(ctx, balloon, style, x, bottom, w) {
    const ratio = this.size.ratio;
    // Wrapped, measured and drawn once per balloon and look; each frame only places it.
    let drawn = balloon.drawn;
    if (!drawn || drawn.style !== style || drawn.ratio !== ratio) {
      const key = `${style ? JSON.stringify(style) : ""}|${ratio}`;
      if (drawn?.key === key) drawn.style = style;
      else {
        if (!mayMake()) {
          this.owed = true;
          return;
        }
        giveBack(balloon);
        drawn = balloon.drawn = this.balloonSprite(ctx, balloon, style, ratio, key);
        drawn.style = style;
      }
    }
    const { canvas, width, height } = drawn;
    if (!canvas) return;
    const left = balloonLeft(drawn.boxWidth, x, w);
    const top = balloonTop(drawn.boxHeight, balloon.kind, bottom);
    ctx.drawImage(canvas, 0, 0, width * ratio, height * ratio, snap(left - 1, ratio), snap(top - 1, ratio), width, height);
    if (balloon.kind === "think") {
      const under = top + drawn.boxHeight;
      ctx.lineWidth = 1;
      ctx.strokeStyle = "#000";
      for (let i = 0; i < THOUGHT_BUBBLES.length; i += 2) {
        ctx.beginPath();
        ctx.arc(x, under + THOUGHT_BUBBLES[i], THOUGHT_BUBBLES[i + 1], 0, 2 * Math.PI);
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
    // A balloon shows four lines at most: no more of the text than a message may hold is measured.
    const lines = wrap(plain(cutUnits(String(balloon.text ?? ""), MESSAGE_UNITS)), (t) => ctx.measureText(t).width);
    if (!lines.length) return { key, ratio, lineWidths: [], factor, canvas: null };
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
      boxWidth: box.width,
      boxHeight: box.height,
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
