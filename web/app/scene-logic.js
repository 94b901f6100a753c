// The room scene's geometry and timing, without a canvas: where balloons go and how they wrap,
// which door a point hits, how avatars glide, the stars of the night sky, and which picture
// addresses may be loaded. Nothing here touches the page, so Node can test it.

export const BALLOON_LIFETIME = 8000;
export const BACKDROPS = Object.freeze(["lobby", "rooftop", "terminal", "lounge", "arcade"]);
export const GLIDE = 0.18;
export const WRAP_WIDTH = 184;
export const MAX_LINES = 4;
export const DOOR_MIN = 0.03;
export const PROP_UNIT = 26;
export const BALLOON_GAP = 34;
export const THINK_RAISE = 14;
export const EDGE = 4;

export const PADDING = Object.freeze({
  shout: [16, 12],
  think: [10, 7],
  say: [8, 5],
  sticky: [8, 5],
});

export const BALLOON_KINDS = Object.freeze(["say", "sticky", "shout", "think"]);

export const backdropName = (name) => (BACKDROPS.includes(name) ? name : "lobby");

// The first door in list order whose rectangle holds the point, edges included.
export function doorAt(doors, x, y) {
  for (const door of doors ?? []) {
    if (x >= door.x && x <= door.x + door.width && y >= door.y && y <= door.y + door.height) return door;
  }
  return null;
}

// The rectangle spanned by two points.
export function spanned(a, b) {
  return {
    x: Math.min(a.x, b.x),
    y: Math.min(a.y, b.y),
    width: Math.abs(b.x - a.x),
    height: Math.abs(b.y - a.y),
  };
}

// A dragged rectangle makes a door only when strictly larger than the threshold both ways.
export const bigEnough = (rect) => !!rect && rect.width > DOOR_MIN && rect.height > DOOR_MIN;

// One frame of gliding: 0.18 of the remaining way, never snapped.
export const glide = (shown, target) => shown + (target - shown) * GLIDE;

// The Park–Miller minimal standard generator from seed 7: the same `count` stars every frame.
export function stars(w, h, count = 80) {
  let seed = 7;
  const next = () => {
    seed = (seed * 16807) % 2147483647;
    return seed / 2147483647;
  };
  const points = [];
  for (let i = 0; i < count; i++) {
    const x = next() * w;
    const y = next() * 0.6 * h;
    points.push([x, y]);
  }
  return points;
}

// The x positions on the bottom edge where the arcade's floor lines end: 3x − w for x = 0, 40, …
// up to w (w itself included when it falls on the step).
export function arcadeLines(w) {
  const ends = [];
  for (let x = 0; x <= w; x += 40) ends.push(3 * x - w);
  return ends;
}

// Baselines of the terminal's prompt lines.
export function terminalLines(h) {
  const ys = [];
  for (let y = 14; y < h; y += 16) ys.push(y);
  return ys;
}

// The picture's rectangle when it covers the whole scene, centred, overflow cropped.
export function cover(w, h, iw, ih) {
  const s = Math.max(w / iw, h / ih);
  const dw = iw * s;
  const dh = ih * s;
  return { x: (w - dw) / 2, y: (h - dh) / 2, width: dw, height: dh };
}

// The picture fitted inside a square of `side` centred on (cx, cy), keeping its proportions.
export function fitInside(cx, cy, side, iw, ih) {
  const s = Math.min(side / iw, side / ih);
  const dw = iw * s;
  const dh = ih * s;
  return { x: cx - dw / 2, y: cy - dh / 2, width: dw, height: dh };
}

// Where a worn prop is drawn: the covering one in the avatar's place, others offset in avatar units.
export function propSquare(x, y, prop, covering) {
  const base = covering ? 48 : 30;
  const side = base * (typeof prop.size === "number" ? prop.size : 1);
  const cx = covering ? x : x + PROP_UNIT * (Number(prop.x) || 0);
  const cy = covering ? y : y + PROP_UNIT * (Number(prop.y) || 0);
  return { cx, cy, side };
}

export const emojiSize = (side) => Math.round(0.73 * side);

// Avatars by shown y, top first; equal y keep the given order.
export const byShownY = (avatars) => sortByShownY([...avatars]);

// The same order made in place: an insertion sort, stable, that allocates nothing (the scene sorts
// its crowd every frame).
export function sortByShownY(list) {
  for (let i = 1; i < list.length; i++) {
    const item = list[i];
    let j = i - 1;
    while (j >= 0 && list[j].shownY > item.shownY) {
      list[j + 1] = list[j];
      j--;
    }
    list[j + 1] = item;
  }
  return list;
}

// Greedy wrapping at runs of white space to `max` px: a word joins the line while the line stays
// within `max`; a word alone on its line stays whole. More than four lines: the fourth line's
// last character (a whole code point) becomes "…" and only four are kept.
export function wrap(text, measure, max = WRAP_WIDTH) {
  const words = String(text ?? "").split(/\s+/).filter((w) => w !== "");
  const lines = [];
  let line = "";
  for (const word of words) {
    const candidate = line ? `${line} ${word}` : word;
    if (!line || measure(candidate) <= max) line = candidate;
    else {
      lines.push(line);
      line = word;
    }
  }
  if (line) lines.push(line);
  if (lines.length > MAX_LINES) {
    const fourth = Array.from(lines[MAX_LINES - 1]);
    fourth[fourth.length - 1] = "…";
    lines.length = MAX_LINES;
    lines[MAX_LINES - 1] = fourth.join("");
  }
  return lines;
}

// A balloon's box: font size and line height from the style's size factor, padding by kind,
// left edge kept 4 px inside the scene (the right rule wins when wider than the scene), bottom
// edge `bottom`, a thought 14 px higher.
export function balloonBox({ lineWidths, kind, factor = 1, x, bottom, w }) {
  const size = Math.round(12 * factor);
  const lineHeight = Math.round(1.25 * size);
  const [padX, padY] = PADDING[kind] ?? PADDING.say;
  const widest = lineWidths.length ? Math.max(...lineWidths) : 0;
  const width = widest + 2 * padX;
  const height = lineWidths.length * lineHeight + 2 * padY;
  const left = balloonLeft(width, x, w);
  const top = balloonTop(height, kind, bottom);
  return { left, top, width, height, size, lineHeight, padX, padY };
}

// Where a balloon of a known size goes, without making a box (the scene places each balloon every
// frame): left kept 4 px inside the scene, the right rule winning; a thought 14 px higher.
// Where an avatar is drawn: at its spot, moved in just enough that all of it stays in the
// scene: the emoji (about EMOJI_ABOVE px over the centre), the name tag (to TAG_BELOW px under it)
// and its widest part (`half` px each side). A scene too narrow for it centres it.
export const EMOJI_ABOVE = 24;
export const TAG_BELOW = 39;
export const drawnX = (x, w, half) => (w < 2 * half ? w / 2 : Math.min(Math.max(x, half), w - half));
export const drawnY = (y, h) => Math.max(Math.min(y, h - TAG_BELOW), Math.min(EMOJI_ABOVE, h / 2));

export const balloonLeft = (width, x, w) => Math.min(Math.max(EDGE, x - width / 2), w - width - EDGE);
export const balloonTop = (height, kind, bottom) => bottom - height - (kind === "think" ? THINK_RAISE : 0);

// The shout's spiky outline: 2n points on the inscribed ellipse, from the right middle,
// alternately at full reach and at 0.82 of it.
export function spikes({ left, top, width, height }) {
  const n = Math.max(12, Math.round((width + height) / 14));
  const cx = left + width / 2;
  const cy = top + height / 2;
  const points = [];
  for (let i = 0; i < 2 * n; i++) {
    const angle = (i / (2 * n)) * 2 * Math.PI;
    const reach = i % 2 === 0 ? 1 : 0.82;
    points.push([cx + Math.cos(angle) * (width / 2) * reach, cy + Math.sin(angle) * (height / 2) * reach]);
  }
  return points;
}

export const thinkRadius = (height) => Math.min(14, height / 2 - 1);

// A balloon is kept while sticky or younger than its lifetime.
export const balloonAlive = (balloon, now) => balloon.kind === "sticky" || now - balloon.at <= BALLOON_LIFETIME;

// The server address of a picture under "/media/", or null for anything else. `page` is the
// address relative addresses are read against; `toServer(pathAndQuery)` gives the server's address.
export function mediaPathOf(url, page, toServer) {
  if (url == null || url === "") return null;
  let parsed;
  try {
    parsed = new URL(String(url), page);
  } catch {
    return null;
  }
  if (!parsed.pathname.startsWith("/media/")) return null;
  return toServer(parsed.pathname + parsed.search);
}

// A number in 0..1, or null.
export const unit = (value) => (typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 1 ? value : null);
