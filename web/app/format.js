// Styled text: the look of a message (font, size, colour and spans over UTF-16 offsets), the
// emphasis written into the text, web links, readable colours and drawing a message as elements.
// What is sent and saved is always the text as typed; only drawing changes how it looks.
// Nothing here touches the page when the module loads, so Node can import it.

export const FONTS = [
  { id: "sans", label: "Classic" },
  { id: "serif", label: "Serif" },
  { id: "comic", label: "Comic" },
  { id: "mono", label: "Typewriter" },
  { id: "script", label: "Handwriting" },
];

export const FONT_CSS = {
  sans: 'system-ui, -apple-system, "Segoe UI", Helvetica, Arial, sans-serif',
  serif: 'Georgia, "Times New Roman", serif',
  comic: '"Comic Sans MS", "Comic Neue", "Chalkboard SE", cursive',
  mono: '"Courier New", ui-monospace, Menlo, Consolas, monospace',
  script: '"Bradley Hand", "Segoe Print", "Brush Script MT", cursive',
};

export const SIZES = [
  { id: "small", label: "Small" },
  { id: "normal", label: "Normal" },
  { id: "large", label: "Large" },
  { id: "larger", label: "Larger" },
  { id: "huge", label: "Huge" },
];

export const SCALE = { small: 0.85, normal: 1, large: 1.2, larger: 1.45, huge: 1.8 };

export const RAINBOW = "rainbow";
export const SPAN_LIMIT = 100;
// The most of a message's text that is drawn, in UTF-16 units: every message box holds at most this
// many and servers relay no more. A longer text (from a modified server) is cut where it enters the
// drawing, so one message can never cost more than a frame's work (rainbow text makes one element
// per character, and every link is an element of its own).
export const MESSAGE_UNITS = 4000;
// Put after a text that was cut.
export const CUT_MARK = "…";
export const MIN_CONTRAST = 3.5;
export const LINK_SHOWN = 200;
export const LOG_COLORS = {
  dark: { background: "#221e29", foreground: "#eee9f5" },
  light: { background: "#ffffff", foreground: "#1d1b22" },
};

// Emphasis marks, longest first, and the flag each one switches.
export const MARKS = ["__", "*", "_", "~"];
export const FLAG = { __: "u", "*": "b", _: "i", "~": "s" };

const FONT_IDS = new Set(FONTS.map((f) => f.id));
const SIZE_IDS = new Set(SIZES.map((s) => s.id));
const HEX = /^#[0-9a-f]{6}$/;
const WHITE = /^\s$/; // JavaScript's \s is exactly the white-space set messages use
const BOUNDARY = /^[\s\p{P}\p{S}]$/u;
// "http://", "https://" or "www." at a word boundary, then anything up to white space.
// Web addresses, and the program's own "kindrell://" links, which act inside the client.
const LINK_PATTERN = /(?<![A-Za-z0-9_])(?:https?:\/\/|www\.|kindrell:\/\/)\S+/gi;

const has = (record, key) => Object.prototype.hasOwnProperty.call(record, key);
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// ---- Cleaning ----

export function cleanColor(value, rainbowAllowed = true) {
  if (typeof value !== "string") return undefined;
  const color = value.toLowerCase();
  if (color === RAINBOW) return rainbowAllowed ? RAINBOW : undefined;
  return HEX.test(color) ? color : undefined;
}

function snap(offset, text) {
  let at = Number.isInteger(offset) ? offset : 0;
  at = Math.min(Math.max(at, 0), text.length);
  if (at > 0 && at < text.length) {
    const unit = text.charCodeAt(at);
    if (unit >= 0xdc00 && unit <= 0xdfff) at -= 1;
  }
  return at;
}

const sameLook = (a, b) => a.color === b.color && a.size === b.size && a.back === b.back;

function withLook(record, look) {
  if (look.color !== undefined) record.color = look.color;
  if (look.size !== undefined) record.size = look.size;
  if (look.back !== undefined) record.back = look.back;
  return record;
}

function cleanSpans(list, text, own) {
  const raw = [];
  for (const entry of list.slice(0, SPAN_LIMIT)) {
    if (!isRecord(entry)) continue;
    const from = snap(entry.from, text);
    const to = snap(entry.to, text);
    const look = {
      color: cleanColor(entry.color, true),
      size: typeof entry.size === "string" && SIZE_IDS.has(entry.size) ? entry.size : undefined,
      back: cleanColor(entry.back, false),
    };
    if (from < to && (look.color || look.size || look.back)) raw.push({ from, to, ...look });
  }
  const cuts = [...new Set(raw.flatMap((s) => [s.from, s.to]))].sort((a, b) => a - b);
  const kept = [];
  for (let k = 0; k + 1 < cuts.length; k++) {
    const start = cuts[k];
    const end = cuts[k + 1];
    const look = {};
    for (const span of raw) {
      if (span.from > start || span.to < end) continue;
      if (span.color) look.color = span.color;
      if (span.size) look.size = span.size;
      if (span.back) look.back = span.back;
    }
    if (look.color === own.color) delete look.color;
    if (look.size === (own.size ?? "normal")) delete look.size;
    if (!look.color && !look.size && !look.back) continue;
    const last = kept[kept.length - 1];
    if (last && last.to === start && sameLook(last, look)) last.to = end;
    else kept.push(withLook({ from: start, to: end }, look));
  }
  return kept;
}

// A clean MessageStyle, or null for the default look. Spans are kept only against a text.
export function cleanStyle(style, text) {
  if (!isRecord(style)) return null;
  const clean = {};
  if (typeof style.font === "string" && FONT_IDS.has(style.font) && style.font !== "sans") clean.font = style.font;
  if (typeof style.size === "string" && SIZE_IDS.has(style.size) && style.size !== "normal") clean.size = style.size;
  const color = cleanColor(style.color, true);
  if (color) clean.color = color;
  if (typeof text === "string" && Array.isArray(style.spans)) {
    const spans = cleanSpans(style.spans, text, clean);
    if (spans.length) clean.spans = spans;
  }
  return Object.keys(clean).length ? clean : null;
}

export function sizeScale(size) {
  return typeof size === "string" && has(SCALE, size) ? SCALE[size] : 1;
}

export function scale(style) {
  return sizeScale(style?.size);
}

// ---- Your style and showing other people's ----

export function myStyle() {
  try {
    const stored = storage()?.getItem("kindrell.format");
    return stored ? cleanStyle(JSON.parse(stored)) : null;
  } catch {
    return null;
  }
}

export function setMyStyle(style) {
  const clean = cleanStyle(style);
  try {
    if (clean) storage()?.setItem("kindrell.format", JSON.stringify(clean));
    else storage()?.removeItem("kindrell.format");
  } catch {
    // A failing storage keeps the look for this page only.
  }
}

// The style to send with a text: your style plus these spans, cleaned against the text.
export function myStyleWith(spans, text) {
  return cleanStyle({ ...(myStyle() || {}), spans }, text);
}

export function showOthers() {
  try {
    return storage()?.getItem("kindrell.showStyles") !== "off";
  } catch {
    return true;
  }
}

export function setShowOthers(on) {
  try {
    storage()?.setItem("kindrell.showStyles", on ? "on" : "off");
  } catch {
    // ignored: the setting holds for this page only
  }
}

// ---- Spans ----

export function moveStyle(style, delta) {
  if (!style || !Array.isArray(style.spans) || !delta) return style;
  const spans = style.spans.filter(isRecord).map((s) => ({ ...s, from: s.from + delta, to: s.to + delta }));
  return { ...style, spans };
}

// The spans with `patch` applied to units [from, to): a value sets that attribute, null (or an
// empty text) removes it, an attribute the patch leaves out stays. Also normalises: in order, no
// overlaps, touching spans of one look joined, nothing beyond `length`.
export function paintSpans(length, spans, from, to, patch = {}) {
  const n = Math.max(0, Math.floor(Number(length) || 0));
  const looks = Array.from({ length: n }, () => ({}));
  for (const span of spans || []) {
    if (!isRecord(span)) continue;
    const end = Math.min(Number(span.to), n);
    for (let u = Math.max(Number(span.from), 0); u < end; u++) {
      if (span.color) looks[u].color = span.color;
      if (span.size) looks[u].size = span.size;
      if (span.back) looks[u].back = span.back;
    }
  }
  const entries = Object.entries(patch || {}).filter(([key, value]) => ["color", "size", "back"].includes(key) && value !== undefined);
  const end = Math.min(Number(to), n);
  for (let u = Math.max(Number(from), 0); u < end; u++) {
    for (const [key, value] of entries) {
      if (value === null || value === "") delete looks[u][key];
      else looks[u][key] = value;
    }
  }
  const result = [];
  for (let u = 0; u < n; u++) {
    const look = looks[u];
    if (!look.color && !look.size && !look.back) continue;
    const last = result[result.length - 1];
    if (last && last.to === u && sameLook(last, look)) last.to = u + 1;
    else result.push(withLook({ from: u, to: u + 1 }, look));
  }
  return result;
}

// ---- Emphasis ----

// Marks every character (by index into `starts`) that a link match covers.
function linkMask(text, starts, n) {
  const inLink = new Uint8Array(n);
  let k = 0;
  for (const m of text.matchAll(LINK_PATTERN)) {
    const from = m.index;
    const to = m.index + m[0].length;
    while (k < n && starts[k] < from) k++;
    while (k < n && starts[k] < to) inLink[k++] = 1;
  }
  return inLink;
}

// The UTF-16 offset of each character (a code point; a lone surrogate counts as one), with the
// text's length after the last one.
function characterStarts(text) {
  const starts = new Int32Array(text.length + 1);
  let n = 0;
  for (let at = 0; at < text.length; ) {
    starts[n++] = at;
    const unit = text.charCodeAt(at);
    const next = text.charCodeAt(at + 1);
    at += unit >= 0xd800 && unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
  }
  starts[n] = text.length;
  return { starts: starts.subarray(0, n + 1), n };
}

// Emphasis runs with, for each character, its UTF-16 offset in the marked-up text (`starts`).
// Characters are never made into objects one by one: a megabyte of text stays a few passes.
function runsOf(text) {
  const source = String(text ?? "");
  const { starts, n } = characterStarts(source);
  const charAt = (i) => source.slice(starts[i], starts[i + 1]);
  const inLink = linkMask(source, starts, n);
  const marks = new Array(n).fill(null);
  for (let i = 0; i < n; i++) {
    if (inLink[i]) continue;
    const unit = source.charCodeAt(starts[i]);
    // "_" 0x5f, "*" 0x2a, "~" 0x7e: every mark is one of these.
    if (unit !== 0x5f && unit !== 0x2a && unit !== 0x7e) continue;
    const ch = source[starts[i]];
    marks[i] = ch === "_" && i + 1 < n && source[starts[i + 1]] === "_" ? "__" : ch;
  }
  const isWhite = (i) => WHITE.test(charAt(i));
  const isBoundary = (i) => BOUNDARY.test(charAt(i));
  const used = new Uint8Array(n + 1);

  // Where each mark could close a pair, in order; a pointer forest skips the closers already
  // used, so a long message of openers without closers stays linear.
  const closing = new Map(MARKS.map((m) => [m, { at: [], next: null }]));
  for (let j = 1; j < n; j++) {
    const m = marks[j];
    if (!m || isWhite(j - 1)) continue;
    const after = j + m.length;
    if (after < n && !isBoundary(after)) continue;
    closing.get(m).at.push(j);
  }
  for (const list of closing.values()) list.next = Int32Array.from({ length: list.at.length + 1 }, (_, k) => k);
  const nextFree = (list, k) => {
    let root = k;
    while (list.next[root] !== root) root = list.next[root];
    while (list.next[k] !== root) [list.next[k], k] = [root, list.next[k]];
    return root;
  };
  const lowerBound = (list, position) => {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid] < position) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const free = (i, m) => !used[i] && (m.length === 1 || !used[i + 1]);
  const use = (p) => {
    used[p] = 1;
    // Any closer that covers p ("__" covers two characters) can no longer close.
    for (const [m, list] of closing) {
      for (const start of m.length === 2 ? [p - 1, p] : [p]) {
        const k = lowerBound(list.at, start);
        if (list.at[k] === start) list.next[k] = k + 1;
      }
    }
  };

  const openers = new Map(); // position -> mark
  const closers = new Map(); // position -> mark
  let i = 0;
  while (i < n) {
    const m = marks[i];
    if (!m || !free(i, m) || (i > 0 && !isBoundary(i - 1))) {
      i += 1;
      continue;
    }
    const first = i + m.length;
    let close = -1;
    if (first < n && !isWhite(first)) {
      const list = closing.get(m);
      const k = nextFree(list, lowerBound(list.at, first + 1));
      if (k < list.at.length) close = list.at[k];
    }
    if (close < 0) {
      i += 1;
      continue;
    }
    openers.set(i, m);
    closers.set(close, m);
    for (let k = 0; k < m.length; k++) {
      use(i + k);
      use(close + k);
    }
    i = first;
  }

  const runs = [];
  const flags = { b: false, i: false, u: false, s: false };
  let first = -1; // the current run's first character, or -1
  const end = (k) => {
    if (first >= 0 && k > first) {
      runs.push({ text: source.slice(starts[first], starts[k]), ...flags, starts: starts.subarray(first, k) });
    }
    first = -1;
  };
  for (let k = 0; k < n; ) {
    const mark = marks[k] && (openers.get(k) ?? closers.get(k));
    if (mark) {
      end(k);
      flags[FLAG[mark]] = openers.has(k);
      k += mark.length;
      continue;
    }
    if (first < 0) first = k;
    k += 1;
  }
  end(n);
  return runs;
}

// The whole text as one run, its marks left in: a message drawn exactly as it was sent.
function literalRuns(text) {
  const source = String(text ?? "");
  const { starts, n } = characterStarts(source);
  return n === 0 ? [] : [{ text: source, b: false, i: false, u: false, s: false, starts: starts.subarray(0, n) }];
}

export function parse(text) {
  return runsOf(text).map(({ text: t, b, i, u, s }) => ({ text: t, b, i, u, s }));
}

export function plain(text) {
  return runsOf(text)
    .map((r) => r.text)
    .join("");
}

// ---- Links ----

const TRAILING = new Set([".", ",", "!", "?", ";", ":", "'", '"', "*", "_", "~"]);

// Links in a text, in order and never overlapping. Linear in the text's length: the end is walked
// back over trailing marks once, with the brackets counted once, however long the address is.
export function webLinks(text) {
  const links = [];
  for (const match of String(text ?? "").matchAll(LINK_PATTERN)) {
    const found = match[0];
    let opens = 0;
    let closes = 0;
    for (let k = 0; k < found.length; k++) {
      const code = found.charCodeAt(k);
      if (code === 0x28) opens++;
      else if (code === 0x29) closes++;
    }
    let end = found.length;
    for (;;) {
      const last = found[end - 1];
      if (TRAILING.has(last)) end--;
      else if (last === ")" && closes > opens) {
        closes--;
        end--;
      } else break;
    }
    const address = found.slice(0, end);
    const lower = address.slice(0, 11).toLowerCase();
    const prefix = lower.startsWith("https://")
      ? 8
      : lower.startsWith("http://")
        ? 7
        : lower.startsWith("www.")
          ? 4
          : lower.startsWith("kindrell://")
            ? 11
            : 0;
    if (!prefix || address.length <= prefix) continue;
    let href;
    try {
      href = new URL(prefix === 4 ? `https://${address}` : address).href;
    } catch {
      continue;
    }
    links.push({ start: match.index, end: match.index + address.length, text: address, href });
  }
  return links;
}

// The first `max` UTF-16 units of a text, one fewer when the cut would split a surrogate pair.
export function cutUnits(text, max) {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

// The warning shown before a link is opened, or null when none is needed (an https link to the
// server in use). Throws when the address does not parse.
export function linkWarning(href, serverHost) {
  const url = new URL(href);
  if (url.protocol === "https:" && serverHost && url.host.toLowerCase() === String(serverHost).toLowerCase()) return null;
  const address = href.length > LINK_SHOWN ? `${cutUnits(href, LINK_SHOWN)}…` : href;
  const insecure = url.protocol === "http:" ? " It isn't a secure (https) page." : "";
  return {
    title: `Open ${url.hostname}?`,
    address,
    message:
      `This link leaves Kindrell.${insecure} Only open links from people you trust, ` +
      "and don't sign in or give your password on a page a link took you to.",
  };
}

// Opens a link from a message. The core replaces `open` with its warning dialog when it loads.
export const links = {
  open(href) {
    globalThis.open?.(href, "_blank", "noopener");
  },
};

// ---- Readable colours ----

function channels(color) {
  if (typeof color !== "string" || !/^#[0-9a-f]{6}$/i.test(color)) return null;
  return [1, 3, 5].map((k) => parseInt(color.slice(k, k + 2), 16) / 255);
}

function luminance([r, g, b]) {
  const lin = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrastOf(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

function toHex(rgb) {
  return `#${rgb
    .map((c) => Math.floor(Math.min(1, Math.max(0, c)) * 255 + 0.5).toString(16).padStart(2, "0"))
    .join("")}`;
}

export function contrast(a, b) {
  const ca = channels(a);
  const cb = channels(b);
  return ca && cb ? contrastOf(ca, cb) : null;
}

// The colour, mixed toward white on a dark background or black on a light one in steps of 0.05
// until it contrasts with the background by at least `minimum`.
export function readable(color, background, minimum = MIN_CONTRAST) {
  const c = channels(color);
  const bg = channels(background);
  if (!c || !bg || contrastOf(c, bg) >= minimum) return color;
  const target = luminance(bg) < 0.5 ? 1 : 0;
  let mixed = c;
  for (let step = 1; step <= 20 && contrastOf(mixed, bg) < minimum; step++) {
    const fraction = step / 20;
    mixed = c.map((v) => v + (target - v) * fraction);
  }
  return toHex(mixed);
}

export function textOn(foreground, highlight, minimum = MIN_CONTRAST) {
  const fg = channels(foreground);
  const hl = channels(highlight);
  if (!fg || !hl || contrastOf(fg, hl) >= minimum) return foreground;
  return contrastOf([0, 0, 0], hl) >= contrastOf([1, 1, 1], hl) ? "#000000" : "#ffffff";
}

// CSS Color 4's HSL to RGB; hue in degrees, saturation and lightness in 0..1.
function hslToRgb(hue, saturation, lightness) {
  const a = saturation * Math.min(lightness, 1 - lightness);
  const f = (n) => {
    const k = (n + hue / 30) % 12;
    return lightness - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [f(0), f(8), f(4)];
}

export function rainbowAt(index, background) {
  const bg = channels(background);
  const dark = bg !== null && luminance(bg) < 0.5;
  const hue = ((((Math.floor(index) || 0) % 12) + 12) % 12) * 30;
  return readable(toHex(hslToRgb(hue, 0.85, dark ? 0.62 : 0.42)), background);
}

export function rainbow(countOf, background) {
  const list = [];
  for (let k = 0; k < countOf; k++) list.push(rainbowAt(k, background));
  return list;
}

function darkScheme() {
  try {
    return typeof globalThis.matchMedia === "function" && globalThis.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return false;
  }
}

export function logBackground() {
  return LOG_COLORS[darkScheme() ? "dark" : "light"].background;
}

export function logForeground() {
  return LOG_COLORS[darkScheme() ? "dark" : "light"].foreground;
}

// ---- Layout and drawing ----

// The pieces to draw: runs of emphasis cut where the colour, size or highlight changes.
export function layout(text, style, background, foreground, emphasis = true) {
  const clean = cleanStyle(style, String(text ?? ""));
  const spans = clean?.spans ?? [];
  const pieces = [];
  // Colours repeat from character to character; work each one out once.
  const shades = new Map();
  const shade = (color, on) => {
    const key = `${color} ${on}`;
    if (!shades.has(key)) shades.set(key, color ? readable(color, on) : textOn(foreground, on));
    return shades.get(key);
  };
  let cursor = 0;
  for (const run of emphasis ? runsOf(text) : literalRuns(text)) {
    if (!spans.length) {
      // One look for the whole message: each run is one piece, without a walk over its characters.
      let color = clean?.color;
      if (color && color !== RAINBOW) color = shade(color, background);
      const size = clean?.size === "normal" ? undefined : clean?.size;
      pieces.push(withLook({ text: run.text, b: run.b, i: run.i, u: run.u, s: run.s }, { color, size, back: undefined }));
      continue;
    }
    let piece = null;
    let k = 0;
    for (const ch of run.text) {
      const at = run.starts[k++];
      while (cursor < spans.length && spans[cursor].to <= at) cursor++;
      const span = cursor < spans.length && spans[cursor].from <= at ? spans[cursor] : null;
      const back = span?.back;
      let color = span?.color ?? clean?.color;
      if (color && color !== RAINBOW) color = shade(color, back ?? background);
      else if (!color && back) color = shade(null, back);
      let size = span?.size ?? clean?.size;
      if (size === "normal") size = undefined;
      const look = { color, size, back };
      if (piece && sameLook(piece, look)) {
        piece.text += ch;
      } else {
        piece = withLook({ text: ch, b: run.b, i: run.i, u: run.u, s: run.s }, look);
        pieces.push(piece);
      }
    }
  }
  return pieces;
}

// Characters as people see them, so an emoji with its modifiers stays one.
function graphemes(text) {
  if (typeof Intl !== "undefined" && Intl.Segmenter) {
    return Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

// One element holding the drawn message. Text only ever goes in as text.
export function renderText(text, style, options = {}) {
  const {
    showStyle = true,
    background = logBackground(),
    foreground = logForeground(),
    decorate = (t) => t,
    linked = false,
    emphasis = true,
  } = options;
  const doc = globalThis.document;
  const whole = String(text ?? "");
  const source = cutUnits(whole, MESSAGE_UNITS);
  const clean = showStyle ? cleanStyle(style, source) : null;
  const root = doc.createElement("span");
  root.className = "styled";
  if (clean?.font) root.style.fontFamily = FONT_CSS[clean.font];
  const pieces = layout(source, clean, background, foreground, emphasis);
  const found = linked ? webLinks(pieces.map((p) => p.text).join("")) : [];
  let rainbowIndex = 0;

  const fill = (parent, part, back) => {
    if (parent.rainbow) {
      for (const g of graphemes(part)) {
        const cell = doc.createElement("span");
        cell.textContent = g;
        if (/\S/.test(g)) cell.style.color = rainbowAt(rainbowIndex++, back ?? background);
        parent.el.append(cell);
      }
    } else {
      parent.el.append(doc.createTextNode(part));
    }
  };

  let offset = 0;
  let nextLink = 0;
  for (const piece of pieces) {
    const el = doc.createElement(piece.b ? "strong" : "span");
    if (piece.i) el.style.fontStyle = "italic";
    const lines = [piece.u && "underline", piece.s && "line-through"].filter(Boolean);
    if (lines.length) el.style.textDecoration = lines.join(" ");
    if (piece.size) el.style.fontSize = `${sizeScale(piece.size)}em`;
    if (piece.back) {
      el.style.backgroundColor = piece.back;
      el.classList.add("highlight");
    }
    const isRainbow = piece.color === RAINBOW;
    if (piece.color && !isRainbow) el.style.color = piece.color;

    const start = offset;
    const end = offset + piece.text.length;
    let at = start;
    while (at < end) {
      // Links are in order: one pointer walks them along with the pieces.
      while (nextLink < found.length && found[nextLink].end <= at) nextLink++;
      const ahead = found[nextLink];
      const link = ahead && ahead.start <= at ? ahead : null;
      const next = link ? Math.min(link.end, end) : Math.min(end, ahead ? ahead.start : end);
      const part = piece.text.slice(at - start, next - start);
      if (link) {
        const a = doc.createElement("a");
        a.className = "msg-link";
        a.href = link.href;
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        const href = link.href;
        a.addEventListener("click", (event) => {
          event.preventDefault();
          links.open(href, event);
        });
        // A middle click would open the address past the warning.
        a.addEventListener("auxclick", (event) => {
          if (event.button !== 1) return;
          event.preventDefault();
          links.open(href, event);
        });
        fill({ el: a, rainbow: isRainbow }, part, piece.back);
        el.append(a);
      } else {
        fill({ el, rainbow: isRainbow }, decorate(part), piece.back);
      }
      at = next;
    }
    offset = end;
    root.append(el);
  }
  if (source.length < whole.length) root.append(doc.createTextNode(CUT_MARK));
  return root;
}
