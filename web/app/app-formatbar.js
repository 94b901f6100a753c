// The formatting bar above a message box: your font, size and colour for every message, or the
// size, colour, rainbow and highlight of just the selected words; B, I, U and S write emphasis
// markers around the selection.
import { h } from "./dom";
// Read through their namespaces, so the bar loads even while those parts are being put in place.
import * as format from "./format";
import * as connection from "./connection";
import { shortcutLabel } from "./messagebox";

const HIGHLIGHT_KEY = "kindrell.highlight";
const DEFAULT_HIGHLIGHT = "#ffff00";
const HEX = /^#[0-9a-f]{6}$/;

// The refresh operation of every formatting bar shown, so a change to your style shows in all.
export const bars = new Set();

// [id, label] pairs of a table given as a list of ids/pairs/records, or as a record by id.
function choices(table) {
  const pairs = Array.isArray(table) ? table : Object.entries(table || {});
  return pairs.map((entry) => {
    if (Array.isArray(entry)) {
      const [id, label] = entry;
      return [id, typeof label === "object" && label ? label.label : String(label ?? id)];
    }
    if (entry && typeof entry === "object") return [entry.id, entry.label ?? entry.id];
    return [entry, entry];
  });
}

function fontCSS(id) {
  const css = format.FONT_CSS?.[id];
  if (Array.isArray(css)) return css.map((f) => (/\s/.test(f) && !/^["']/.test(f) ? `"${f}"` : f)).join(", ");
  return css ? String(css) : "";
}

export function lastHighlight() {
  try {
    const value = localStorage.getItem(HIGHLIGHT_KEY);
    return value && HEX.test(value) ? value : DEFAULT_HIGHLIGHT;
  } catch {
    return DEFAULT_HIGHLIGHT;
  }
}

function storeHighlight(value) {
  if (!HEX.test(value)) return;
  try {
    localStorage.setItem(HIGHLIGHT_KEY, value);
  } catch {
    // The last highlight colour stays as it was.
  }
}

// Your style changed: store it and show it in every open bar and box.
function changeMyStyle(patch) {
  const next = { ...(format.myStyle() || {}), ...patch };
  for (const k of Object.keys(patch)) if (patch[k] == null) delete next[k];
  format.setMyStyle(next);
  for (const refresh of [...bars]) refresh();
}

function family() {
  if (typeof navigator === "undefined") return undefined;
  return connection.platformFamily?.(navigator.userAgent, navigator.userAgentData, navigator.maxTouchPoints);
}

const EMPHASIS = [
  { tag: "b", letter: "B", shift: false, marker: "*", name: "Bold (*like this*) " },
  { tag: "i", letter: "I", shift: false, marker: "_", name: "Italic (_like this_) " },
  { tag: "u", letter: "U", shift: false, marker: "__", name: "Underline (__like this__) " },
  { tag: "s", letter: "X", shift: true, marker: "~", name: "Strikethrough (~like this~) ", text: "S" },
];

export function formatBar(box) {
  const doc = box.ownerDocument || document;
  // Buttons that must not take the focus or the selection from the box.
  const keepFocus = { onmousedown: (e) => e.preventDefault() };

  const font = h(
    "select",
    { title: "Your font, for everything you send", "aria-label": "Font" },
    choices(format.FONTS).map(([id, label]) => {
      const option = h("option", { value: id }, label);
      option.style.fontFamily = fontCSS(id);
      return option;
    }),
  );
  const size = h(
    "select",
    { "aria-label": "Size" },
    choices(format.SIZES).map(([id, label]) => h("option", { value: id }, label)),
  );
  const well = h("input.swatch", { type: "color", "aria-label": "Text color" });
  const rainbowButton = h("button.link.fmt", { type: "button", title: "Rainbow text", "aria-pressed": "false", ...keepFocus }, "🌈");
  const highlightButton = h("button.link.fmt", { type: "button", ...keepFocus }, "🖍");
  const highlightWell = h("input.swatch", { type: "color", "aria-label": "Highlight color" });
  const reset = h("button.link.fmt", { type: "button", ...keepFocus }, "✕");
  const keys = family();
  const emphasis = EMPHASIS.map((e) => {
    const title = e.name + shortcutLabel(e.letter, e.shift, keys);
    return h(
      "button.link.fmt",
      { type: "button", title, "aria-label": title, ...keepFocus, onclick: () => box.wrap(e.marker) },
      h(e.tag, {}, e.text || e.letter),
    );
  });
  const bar = h("div.format-bar", {}, [
    font,
    size,
    well,
    rainbowButton,
    h("span.highlighter", {}, highlightButton, highlightWell),
    reset,
    h("span.sep"),
    emphasis,
  ]);

  const words = () => box.hasSelection();
  // A change to the selected words.
  const styleWords = (patch) => {
    box.styleSelection(patch);
    refresh();
  };

  font.addEventListener("change", () => changeMyStyle({ font: font.value }));
  size.addEventListener("change", () => {
    if (words()) styleWords({ size: size.value });
    else changeMyStyle({ size: size.value });
  });
  well.addEventListener("input", () => {
    if (words()) styleWords({ color: well.value });
    else changeMyStyle({ color: well.value });
  });
  rainbowButton.addEventListener("click", () => {
    if (words()) styleWords({ color: box.selectionLook().color === "rainbow" ? null : "rainbow" });
    else changeMyStyle({ color: format.myStyle()?.color === "rainbow" ? null : "rainbow" });
  });
  highlightButton.addEventListener("click", () => {
    if (!words()) return;
    styleWords({ back: box.selectionLook().back ? null : lastHighlight() });
  });
  highlightWell.addEventListener("input", () => {
    if (!words()) return;
    storeHighlight(highlightWell.value);
    styleWords({ back: highlightWell.value });
  });
  reset.addEventListener("click", () => {
    if (words()) styleWords({ color: null, size: null, back: null });
    else changeMyStyle({ color: null });
  });

  let seen = false;
  const gone = () => {
    if (bar.isConnected) seen = true;
    return seen && !bar.isConnected;
  };

  function refresh() {
    if (gone()) {
      bars.delete(refresh);
      return;
    }
    const mine = format.myStyle();
    const selected = words();
    const look = selected ? box.selectionLook() : {};
    font.value = mine?.font || "sans";
    size.value = look.size || mine?.size || "normal";
    const color = selected ? look.color || mine?.color : mine?.color;
    well.value = color && color !== "rainbow" ? color : "#000000";
    rainbowButton.setAttribute("aria-pressed", String(color === "rainbow"));
    highlightWell.value = look.back || lastHighlight();
    highlightButton.setAttribute("aria-pressed", String(!!look.back));
    highlightButton.disabled = !selected;
    highlightWell.disabled = !selected;
    size.title = selected ? "The size of the selected words" : "Your text size (select words to size just them)";
    well.title = selected ? "The color of the selected words" : "Your text color (select words to color just them)";
    rainbowButton.title = selected ? "Rainbow text for the selected words" : "Rainbow text";
    const highlightTitle = selected ? "Highlight the selected words" : "Select some words to highlight them";
    highlightButton.title = highlightTitle;
    highlightWell.title = highlightTitle;
    reset.title = selected ? "Back to your usual look for the selected words" : "Back to the standard color";
    reset.classList.toggle("hidden", !(selected ? box.selectionIsStyled() : !!mine?.color));
    box.restyle(format.cleanStyle(mine));
  }

  bars.add(refresh);
  box.addEventListener("lookchange", refresh);
  box.addEventListener("input", () => {
    if (words()) refresh();
  });

  // A press elsewhere in the document the box lives in means the selection is no longer what
  // the bar is for. The box moves between documents with its pane (a conversation's own
  // window and back), so every document it has been in is listened to and only its current
  // one counts.
  const pressedIn = new Set();
  const onPointerDown = (event) => {
    if (gone()) {
      for (const d of pressedIn) d.removeEventListener("pointerdown", onPointerDown, true);
      pressedIn.clear();
      return;
    }
    if (event.currentTarget !== (box.ownerDocument || doc)) return;
    if (!bar.contains(event.target) && !box.contains(event.target)) box.forgetSelection();
  };
  const listenWhereItLives = () => {
    const d = box.ownerDocument || doc;
    if (pressedIn.has(d)) return;
    pressedIn.add(d);
    d.addEventListener("pointerdown", onPointerDown, true);
  };
  listenWhereItLives();
  box.addEventListener("focus", listenWhereItLives);
  box.addEventListener("lookchange", listenWhereItLives);

  refresh();
  return bar;
}
