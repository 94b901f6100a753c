// A room's walkable scene on a canvas: the backdrop, the room's picture, doors, avatars that glide
// to where the server says their people are, worn props, names and speech balloons. Positions
// are 0..1 of the scene. The scene never talks to the server: the room pane feeds it and gets
// clicks and drawn door rectangles back.
import { serverURL } from "./connection";
import { FONT_CSS, plain, readable, rainbowAt, scale, showOthers } from "./format";
import {
  BALLOON_GAP,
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

// Pictures by path, shared by every scene and never dropped.
const pictures = new Map();

function picture(path) {
  let entry = pictures.get(path);
  if (!entry) {
    const image = new Image();
    entry = { image, loaded: false };
    image.addEventListener("load", () => (entry.loaded = true), { once: true });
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
  }

  enter(occupant) {
    this.avatars.set(lower(occupant.name), this.avatarFrom(occupant, null));
  }

  leave(name) {
    this.avatars.delete(lower(name));
    this.balloons.delete(lower(name));
  }

  setProps(name, props) {
    const avatar = this.avatars.get(lower(name));
    if (avatar) avatar.props = Array.isArray(props) ? props : [];
  }

  move(name, x, y) {
    const key = lower(name);
    const avatar = this.avatars.get(key);
    if (avatar) {
      avatar.x = x;
      avatar.y = y;
    }
    // Walking peels a sticky note off.
    if (this.balloons.get(key)?.kind === "sticky") this.balloons.delete(key);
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
  }

  setPicture(url, pending) {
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
    this.balloons.set(lower(name), { text: String(text ?? ""), style, kind, at: this.now() });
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
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.shadowBlur = 0;
    ctx.shadowColor = "rgba(0,0,0,0)";
    ctx.setLineDash([]);
    this.drawBackdrop(ctx, w, h);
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
    for (const avatar of this.avatars.values()) {
      avatar.shownX = glide(avatar.shownX, avatar.x);
      avatar.shownY = glide(avatar.shownY, avatar.y);
    }
    const order = byShownY(this.avatars.values());
    const animated = [];
    const mine = lower(this.me());
    for (const avatar of order) this.drawAvatar(ctx, avatar, avatar.shownX * w, avatar.shownY * h, mine, animated);
    this.syncOverlay(animated);
    const now = this.now();
    const styled = showOthers();
    for (const avatar of order) {
      const key = lower(avatar.name);
      const balloon = this.balloons.get(key);
      if (!balloon) continue;
      if (!balloonAlive(balloon, now)) {
        this.balloons.delete(key);
        continue;
      }
      this.drawBalloon(ctx, balloon, styled ? balloon.style : null, avatar.shownX * w, avatar.shownY * h - BALLOON_GAP, w);
    }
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
    pill(ctx, String(name), x + dw / 2, y - 8, 15, "rgba(0,0,0,.5)");
  }

  drawProp(ctx, prop, x, y, covering, animated) {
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
        ctx.drawImage(entry.image, r.x, r.y, r.width, r.height);
        return;
      }
    }
    ctx.font = `${emojiSize(side)}px ${EMOJI_FONT}`;
    ctx.fillStyle = "#000";
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(String(prop.emoji ?? ""), cx, cy);
  }

  drawAvatar(ctx, avatar, x, y, mine, animated) {
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    if (lower(avatar.name) === mine && mine) {
      ctx.shadowColor = "#ffcc33";
      ctx.shadowBlur = 12;
    } else {
      ctx.shadowColor = "rgba(0,0,0,.4)";
      ctx.shadowBlur = 4;
    }
    const props = Array.isArray(avatar.props) ? avatar.props : [];
    const covering = props.find((p) => p?.covers);
    if (covering) this.drawProp(ctx, covering, x, y, true, animated);
    else {
      ctx.font = `40px ${EMOJI_FONT}`;
      ctx.fillStyle = "#000";
      ctx.fillText(String(avatar.avatar || "🙂"), x, y);
    }
    ctx.shadowBlur = 0;
    ctx.shadowColor = "rgba(0,0,0,0)";
    for (const prop of props) if (prop && prop !== covering) this.drawProp(ctx, prop, x, y, false, animated);
    pill(ctx, String(avatar.name ?? ""), x, y + 22, 15, "rgba(0,0,0,.55)");
  }

  drawBalloon(ctx, balloon, style, x, bottom, w) {
    const factor = style ? scale(style) : 1;
    const size = Math.round(12 * factor);
    const family = (style?.font && FONT_CSS[style.font]) || FONT_CSS.sans;
    ctx.font = `${balloon.kind === "shout" ? "800 " : ""}${size}px ${family}`;
    const lines = wrap(plain(balloon.text), (t) => ctx.measureText(t).width);
    if (!lines.length) return;
    const box = balloonBox({
      lineWidths: lines.map((l) => ctx.measureText(l).width),
      kind: balloon.kind,
      factor,
      x,
      bottom,
      w,
    });
    ctx.lineWidth = 1;
    ctx.strokeStyle = "#000";
    ctx.fillStyle = balloon.kind === "sticky" ? "#fff3a0" : "#fff";
    if (balloon.kind === "shout") {
      ctx.beginPath();
      spikes(box).forEach(([px, py], i) => (i ? ctx.lineTo(px, py) : ctx.moveTo(px, py)));
      ctx.closePath();
    } else {
      const radius = balloon.kind === "sticky" ? 2 : balloon.kind === "think" ? thinkRadius(box.height) : 10;
      roundRect(ctx, box.left, box.top, box.width, box.height, radius);
    }
    ctx.fill();
    ctx.stroke();
    if (balloon.kind === "think") {
      const under = box.top + box.height;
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
    ctx.textAlign = "left";
    ctx.textBaseline = "top";
    const color = style?.color;
    const rainbow = color === "rainbow";
    ctx.fillStyle = color && !rainbow ? readable(color, "#ffffff") : "#000";
    let index = 0;
    lines.forEach((line, i) => {
      const lx = box.left + box.padX;
      const ly = box.top + box.padY + i * box.lineHeight;
      if (!rainbow) {
        ctx.fillText(line, lx, ly);
        return;
      }
      let at = lx;
      for (const ch of line) {
        ctx.fillStyle = /\s/.test(ch) ? "#000" : rainbowAt(index++, "#ffffff");
        ctx.fillText(ch, at, ly);
        at += ctx.measureText(ch).width;
      }
    });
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
