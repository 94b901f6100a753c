// The message box: where people type. It behaves like a one-line text input to the panes (value,
// selection offsets, input events, Return submits its form), but draws the words picked out in
// their own colour, size or highlight exactly as they will be sent. Its content is only ever text
// and one level of <span data-color|data-size|data-back> directly inside it.
// The styled-text module is read through its namespace, so this module loads even while parts of
// the client are still being put in place.
import * as format from "./format";

export const MAX_LENGTH = 4000;
const LOOK_KEYS = ["color", "size", "back"];
const LINE_BREAKS = /[\r\n]/g;
const HAS_BREAK = /[\r\n]/;

// ---- Pure logic (no DOM) ----

// The text cut to the cap, with its spans normalised and cut to match. The units cut are always
// the last ones, wherever the typing happened.
export function capContent(text, spans, max = MAX_LENGTH) {
  if (text.length <= max) return { text, spans, cut: false };
  const kept = format.cutUnits(text, max);
  return { text: kept, spans: format.paintSpans(kept.length, spans, 0, 0, {}), cut: true };
}

// What a message box sends: trimmed at both ends, spans moved back by the trimmed lead and cut to
// the trimmed length.
export function trimMessage(text, spans) {
  const lead = text.length - text.trimStart().length;
  const trimmed = text.trim();
  const moved = lead ? spans.map((s) => ({ ...s, from: s.from - lead, to: s.to - lead })) : spans;
  return { text: trimmed, spans: format.paintSpans(trimmed.length, moved, 0, 0, {}) };
}

// Takes out the m characters at x; spans close over the gap and empty ones go.
function cutAt(text, spans, x, m) {
  const move = (p) => (p >= x + m ? p - m : p > x ? x : p);
  return {
    text: text.slice(0, x) + text.slice(x + m),
    spans: spans.map((s) => ({ ...s, from: move(s.from), to: move(s.to) })).filter((s) => s.to > s.from),
  };
}

// Whether `run` stands exactly at x, not as part of a longer run of its character ("_" in "__").
function markerAt(text, x, run) {
  return x >= 0 && text.startsWith(run, x) && text[x - 1] !== run[0] && text[x + run.length] !== run[0];
}

// Whether the caret at x sits inside an opened pair: an odd number of markers before it.
function insidePair(text, x, marker) {
  return (text.slice(0, x).split(marker).length - 1) % 2 === 1;
}

// The B, I, U and S buttons and keys toggle as in any editor. With markers just around [a, b)
// (an empty pair at the caret, or words just wrapped) they are taken out again; with the caret
// before the closing marker of an open pair it steps out past it; otherwise markers go around
// [a, b). Every span keeps its look on the same characters. Returns the new text, spans and
// selection.
export function wrapEdit(text, spans, a, b, marker) {
  const m = marker.length;
  const around = a === b ? markerAt(text, a - m, marker + marker) : markerAt(text, a - m, marker) && markerAt(text, b, marker);
  if (around) {
    const inner = cutAt(text, spans, b, m);
    const outer = cutAt(inner.text, inner.spans, a - m, m);
    return { ...outer, start: a - m, end: b - m };
  }
  if (a === b && markerAt(text, a, marker) && insidePair(text, a, marker)) {
    return { text, spans, start: a + m, end: a + m };
  }
  const moveFrom = (x) => (x >= b ? x + 2 * m : x >= a ? x + m : x);
  const moveTo = (x) => (x > b ? x + 2 * m : x > a ? x + m : x);
  return {
    text: text.slice(0, a) + marker + text.slice(a, b) + marker + text.slice(b),
    spans: spans.map((s) => ({ ...s, from: moveFrom(s.from), to: moveTo(s.to) })),
    start: a + m,
    end: b + m,
  };
}

// The marker a key press writes, or null. Ctrl or ⌘ without Alt: B "*", I "_", U "__" (Shift or
// not), Shift+X "~"; X alone stays the cut command.
export function shortcutMarker({ key, ctrlKey, metaKey, altKey, shiftKey }) {
  if (!(ctrlKey || metaKey) || altKey || typeof key !== "string") return null;
  switch (key.toLowerCase()) {
    case "b":
      return "*";
    case "i":
      return "_";
    case "u":
      return "__";
    case "x":
      return shiftKey ? "~" : null;
    default:
      return null;
  }
}

const APPLE = new Set(["macOS", "iOS", "iPadOS"]);

// How a shortcut reads on this platform family: ⌘⇧X on Apple systems, Ctrl+Shift+X elsewhere.
export function shortcutLabel(letter, shift, family) {
  return APPLE.has(family) ? `⌘${shift ? "⇧" : ""}${letter}` : `Ctrl+${shift ? "Shift+" : ""}${letter}`;
}

// The spans' looks as data attributes, and back.
function lookOf(source) {
  const look = {};
  for (const k of LOOK_KEYS) if (source[k]) look[k] = source[k];
  return look;
}

// The span under a given offset, or null.
export function spanAt(spans, offset) {
  return spans.find((s) => s.from <= offset && offset < s.to) || null;
}

// ---- The box ----

function supportsPlainText() {
  if (typeof document === "undefined") return false;
  const probe = document.createElement("div");
  try {
    probe.contentEditable = "plaintext-only";
  } catch {
    return false;
  }
  return probe.contentEditable === "plaintext-only";
}

export const plainTextMode = supportsPlainText();

function fontFamily(font) {
  const css = format.FONT_CSS?.[font];
  if (!css) return "";
  if (Array.isArray(css)) return css.map((f) => (/\s/.test(f) && !/^["']/.test(f) ? `"${f}"` : f)).join(", ");
  return String(css);
}

// Reads the box: its text and spans, line breaks turned into blanks (offsets stay valid).
function readContent(box) {
  let text = "";
  const spans = [];
  for (const node of box.childNodes) {
    if (node.nodeType === 3) {
      text += node.data;
    } else if (node.nodeType === 1 && node.nodeName !== "BR") {
      const part = node.textContent;
      const look = node.dataset ? lookOf(node.dataset) : {};
      if (part && Object.keys(look).length) spans.push({ from: text.length, to: text.length + part.length, ...look });
      text += part;
    }
  }
  return { text: text.replace(LINE_BREAKS, " "), spans };
}

// Tidy content is what drawing produces.
function isTidy(box) {
  for (const node of box.childNodes) {
    if (node.nodeType === 3) {
      if (HAS_BREAK.test(node.data)) return false;
      continue;
    }
    if (node.nodeName !== "SPAN" || !node.textContent) return false;
    if (![...node.childNodes].every((c) => c.nodeType === 3)) return false;
    if (!LOOK_KEYS.some((k) => node.dataset[k])) return false;
    if (HAS_BREAK.test(node.textContent)) return false;
  }
  return true;
}

export function messageBox({ placeholder = "", label = "", maxlength = MAX_LENGTH } = {}) {
  const box = document.createElement("div");
  // The document the box lives in now: a pane may move into a window of its own and back, and its
  // selection, ranges and commands are that document's.
  const here = () => box.ownerDocument || document;
  box.className = "messagebox";
  box.contentEditable = plainTextMode ? "plaintext-only" : "true";
  box.setAttribute("role", "textbox");
  box.setAttribute("aria-label", label);
  box.setAttribute("aria-multiline", "false");
  box.dataset.placeholder = placeholder;
  box.spellcheck = true;

  let base = null;
  let remembered = null;
  let composing = false;
  let shown = false;

  const remember = (sel) => {
    const before = remembered;
    remembered = sel ? { start: sel.start, end: sel.end } : null;
    if (before?.start !== remembered?.start || before?.end !== remembered?.end) {
      box.dispatchEvent(new Event("lookchange"));
    }
  };

  const fireInput = () => box.dispatchEvent(new Event("input", { bubbles: true }));

  // Offsets: the length of the text from the box's start to a point; 0 when it cannot be measured.
  const offsetOf = (node, offset) => {
    try {
      const range = here().createRange();
      range.setStart(box, 0);
      range.setEnd(node, offset);
      return range.toString().length;
    } catch {
      return 0;
    }
  };

  const place = (offset) => {
    const walker = here().createTreeWalker(box, NodeFilter.SHOW_TEXT);
    let seen = 0;
    let last = null;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (offset <= seen + node.data.length) return [node, Math.max(0, offset - seen)];
      seen += node.data.length;
      last = node;
    }
    return last ? [last, last.data.length] : [box, 0];
  };

  const liveSelection = () => {
    const sel = here().getSelection?.();
    if (!sel || !sel.rangeCount || !sel.anchorNode || !sel.focusNode) return null;
    if (!box.contains(sel.anchorNode) || !box.contains(sel.focusNode)) return null;
    const a = offsetOf(sel.anchorNode, sel.anchorOffset);
    const f = offsetOf(sel.focusNode, sel.focusOffset);
    return { start: Math.min(a, f), end: Math.max(a, f) };
  };

  const select = (start, end) => {
    const [sn, so] = place(start);
    const [en, eo] = place(end);
    const sel = here().getSelection?.();
    if (sel) {
      const range = here().createRange();
      range.setStart(sn, so);
      range.setEnd(en, eo);
      sel.removeAllRanges();
      sel.addRange(range);
    }
    remember({ start, end });
  };

  const setLooks = () => {
    const bg = format.logBackground();
    const mine = base || {};
    box.style.fontFamily = mine.font ? fontFamily(mine.font) : "";
    box.style.fontSize = mine.size ? `${format.sizeScale(mine.size)}em` : "";
    box.style.color =
      mine.color === "rainbow" ? format.rainbowAt(0, bg) : mine.color ? format.readable(mine.color, bg) : "";
    const myScale = format.scale(base);
    for (const node of box.children) {
      if (node.nodeName !== "SPAN") continue;
      const { color: own, size, back } = node.dataset;
      const color = own || mine.color;
      const on = back || bg;
      node.style.fontSize = size ? `${format.sizeScale(size) / myScale}em` : "";
      node.style.backgroundColor = back || "";
      node.style.color =
        color === "rainbow"
          ? format.rainbowAt(0, on)
          : color
            ? format.readable(color, on)
            : back
              ? format.textOn(format.logForeground(), back)
              : "";
    }
  };

  const draw = (text, spans, selection) => {
    const parts = [];
    let at = 0;
    for (const s of spans) {
      if (s.from > at) parts.push(here().createTextNode(text.slice(at, s.from)));
      const el = here().createElement("span");
      for (const k of LOOK_KEYS) if (s[k]) el.dataset[k] = s[k];
      el.textContent = text.slice(s.from, s.to);
      parts.push(el);
      at = s.to;
    }
    if (at < text.length) parts.push(here().createTextNode(text.slice(at)));
    box.replaceChildren(...parts);
    setLooks();
    if (selection) select(selection.start, selection.end);
  };

  const tidy = () => {
    const content = readContent(box);
    const capped = capContent(content.text, content.spans, maxlength);
    if (capped.cut) {
      draw(capped.text, capped.spans, { start: capped.text.length, end: capped.text.length });
    } else if (!content.text) {
      if (box.firstChild) box.replaceChildren();
    } else if (!isTidy(box)) {
      const selection = liveSelection();
      draw(content.text, format.paintSpans(content.text.length, content.spans, 0, 0, {}), selection);
    } else {
      setLooks();
    }
  };

  const listening = new Set();
  const onSelectionChange = () => {
    if (box.isConnected) shown = true;
    else if (shown) {
      for (const d of listening) d.removeEventListener("selectionchange", onSelectionChange);
      listening.clear();
      return;
    }
    const active = here().activeElement;
    if (active === box || box.contains(active)) remember(liveSelection());
  };
  const listenHere = () => {
    const d = here();
    if (listening.has(d)) return;
    listening.add(d);
    d.addEventListener("selectionchange", onSelectionChange);
  };
  listenHere();
  box.addEventListener("focus", listenHere);

  box.addEventListener("compositionstart", () => {
    composing = true;
  });
  box.addEventListener("compositionend", () => {
    composing = false;
    tidy();
  });
  box.addEventListener("input", (event) => {
    // Our own "input" events (after styling or wrapping) follow a fresh draw already.
    if (!(event instanceof InputEvent) || composing || event.isComposing) return;
    tidy();
  });

  box.addEventListener("keydown", (event) => {
    if (event.isComposing || composing || event.keyCode === 229) return;
    if (event.key === "Enter") {
      event.preventDefault();
      box.closest("form")?.requestSubmit();
      return;
    }
    const marker = shortcutMarker(event);
    if (marker) {
      event.preventDefault();
      box.wrap(marker);
    }
  });

  if (!plainTextMode) {
    box.addEventListener("paste", (event) => {
      event.preventDefault();
      const text = (event.clipboardData?.getData("text/plain") || "").replace(/[\r\n]+/g, " ");
      if (text) here().execCommand("insertText", false, text);
    });
    box.addEventListener("dragover", (event) => event.preventDefault());
    box.addEventListener("drop", (event) => event.preventDefault());
  }

  Object.defineProperties(box, {
    value: {
      get: () => readContent(box).text,
      set: (text) => {
        const plain = String(text ?? "").replace(LINE_BREAKS, " ");
        box.replaceChildren(...(plain ? [here().createTextNode(plain)] : []));
        setLooks();
        remember(null);
      },
    },
    selectionStart: {
      get: () => (liveSelection() || remembered || { start: box.value.length }).start,
    },
    selectionEnd: {
      get: () => (liveSelection() || remembered || { end: box.value.length }).end,
    },
  });

  Object.assign(box, {
    setSelectionRange(start, end) {
      const length = box.value.length;
      const s = Math.max(0, Math.min(start, length));
      select(s, Math.max(s, Math.min(end, length)));
    },
    message() {
      const { text, spans } = readContent(box);
      return trimMessage(text, spans);
    },
    restyle(style) {
      base = style || null;
      setLooks();
    },
    hasSelection() {
      return !!remembered && remembered.start < remembered.end;
    },
    forgetSelection() {
      remember(null);
    },
    selectionLook() {
      if (!remembered) return {};
      const span = spanAt(readContent(box).spans, remembered.start);
      return span ? lookOf(span) : {};
    },
    selectionIsStyled() {
      if (!remembered) return false;
      const { start, end } = remembered;
      return readContent(box).spans.some((s) => s.from < Math.max(end, start + 1) && s.to > start);
    },
    styleSelection(patch) {
      if (!box.hasSelection()) return false;
      const { start, end } = remembered;
      const { text, spans } = readContent(box);
      draw(text, format.paintSpans(text.length, spans, start, end, patch), { start, end });
      fireInput();
      return true;
    },
    wrap(marker) {
      const content = readContent(box);
      const sel = liveSelection() || remembered || { start: content.text.length, end: content.text.length };
      const edit = wrapEdit(content.text, content.spans, sel.start, sel.end, marker);
      box.focus();
      draw(edit.text, edit.spans, { start: edit.start, end: edit.end });
      // Wrapping may push the text past the cap; cut it like typing would.
      if (edit.text.length > maxlength) tidy();
      fireInput();
    },
  });

  return box;
}
