// What the local server relays, limited as a real server limits it: a message's text to the
// message box's 4000 units, its style to the known fonts, sizes and colours with at most 100
// spans, and an emoji to one grapheme. What a client sends beyond that never reaches another.
export const TEXT_LIMIT = 4000;
export const SPAN_LIMIT = 100;
const FONTS = new Set(["sans", "serif", "comic", "mono", "script"]);
const SIZES = new Set(["small", "normal", "large", "larger", "huge"]);
const HEX = /^#[0-9a-fA-F]{6}$/;

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const color = (value, rainbow) =>
  typeof value === "string" && (HEX.test(value) || (rainbow && value === "rainbow")) ? value.toLowerCase() : undefined;
const offset = (value) => (Number.isInteger(value) && value >= 0 && value <= TEXT_LIMIT ? value : undefined);

// A style a client sent, as relayed: undefined when absent or when nothing of it is left; a
// style that is not a record is a bad frame. `refuse(text)` throws the refusal.
export function sentStyle(value, refuse) {
  if (value === undefined) return undefined;
  if (!isRecord(value)) refuse('"style" must be a record of font, size, colour and spans.');
  return relayStyle(value);
}

// The style as relayed, or undefined when nothing of it is left.
export function relayStyle(style) {
  if (!isRecord(style)) return undefined;
  const out = {};
  if (FONTS.has(style.font)) out.font = style.font;
  if (SIZES.has(style.size)) out.size = style.size;
  const main = color(style.color, true);
  if (main) out.color = main;
  if (Array.isArray(style.spans)) {
    const spans = [];
    for (const span of style.spans.slice(0, SPAN_LIMIT)) {
      if (!isRecord(span)) continue;
      const from = offset(span.from);
      const to = offset(span.to);
      if (from === undefined || to === undefined || from >= to) continue;
      const kept = { from, to };
      const c = color(span.color, true);
      const back = color(span.back, false);
      if (c) kept.color = c;
      if (back) kept.back = back;
      if (SIZES.has(span.size)) kept.size = span.size;
      if (kept.color || kept.back || kept.size) spans.push(kept);
    }
    if (spans.length) out.spans = spans;
  }
  return Object.keys(out).length ? out : undefined;
}

// One grapheme of the text, or null when it holds none.
export function relayEmoji(value) {
  if (typeof value !== "string" || value === "") return null;
  const head = value.slice(0, 64);
  for (const { segment } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(head)) {
    return segment.trim() ? segment : null;
  }
  return null;
}
