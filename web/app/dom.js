// The small page helpers every module builds its elements with. Everything that goes in as a
// child becomes a text node unless it already is a node: nothing here ever parses markup, so what
// people type shows exactly as typed.

// Properties that would parse their value as markup: set as (inert) attributes instead.
const MARKUP_PROPERTIES = new Set(["innerHTML", "outerHTML"]);

// h("button.tab.back#x", {onclick, title}, "text", child, [more children])
export function h(spec = "", props, ...children) {
  if (props !== undefined && props !== null && (typeof props !== "object" || Array.isArray(props) || isNode(props))) {
    // Children given without a props object: they are children all the same, never attributes.
    children.unshift(props);
    props = null;
  }
  const tag = /^[A-Za-z0-9]*/.exec(spec)[0];
  const el = document.createElement(tag || "div");
  for (const piece of spec.slice(tag.length).match(/[.#][^.#]*/g) || []) {
    if (piece[0] === "#") el.id = piece.slice(1);
    else if (piece.length > 1) el.classList.add(piece.slice(1));
  }
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on")) {
      // A listener, never an attribute: an "on…" attribute would be script from text.
      el.addEventListener(key.slice(2), value);
    } else if (key === "dataset") {
      Object.assign(el.dataset, value);
    } else if (key in el && typeof value !== "string" && !MARKUP_PROPERTIES.has(key)) {
      el[key] = value;
    } else {
      el.setAttribute(key, value === true ? "" : String(value));
    }
  }
  return append(el, children);
}

function isNode(value) {
  // Not `instanceof Node`: a node made by a conversation window's document belongs to that
  // window's realm and would fail the test.
  return typeof value === "object" && typeof value.nodeType === "number";
}

function add(el, child) {
  if (child === undefined || child === null || child === false) return;
  if (Array.isArray(child)) {
    for (const item of child) add(el, item);
  } else {
    el.append(isNode(child) ? child : String(child));
  }
}

// append(el, [a, [b]], "text", 0): lists flatten to any depth; null, undefined and false are
// skipped; anything that is not a node is added as its text.
export function append(el, ...children) {
  add(el, children);
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

// A field hidden while it has the focus loses the focus but keeps its caret, which goes on
// blinking unseen: the engine redraws for it twice a second and keeps its frame clock running in
// between, so a window left alone never goes still. Once the focus has gone nowhere and what had
// it is no longer drawn, the caret goes too; text someone selected stays selected.
export function dropHiddenCarets(doc) {
  const later = doc.defaultView?.setTimeout ?? setTimeout;
  doc.addEventListener("focusout", (event) => {
    const from = event.target;
    if (event.relatedTarget || typeof from?.getClientRects !== "function") return;
    later(() => {
      const active = doc.activeElement;
      if (active && active !== doc.body) return;
      const drawn =
        typeof from.checkVisibility === "function"
          ? from.checkVisibility({ visibilityProperty: true })
          : from.getClientRects().length > 0;
      if (from.isConnected && drawn) return;
      const selection = doc.getSelection?.();
      if (selection?.type === "Caret") selection.removeAllRanges();
    }, 0);
  });
}

// Runs `then` once, in the next frame `view` draws, or after `ms` where it draws none (a hidden
// page draws no frames); at once where there are no frames at all.
export function inNextFrame(then, ms, view = globalThis) {
  if (typeof view.requestAnimationFrame !== "function") return then();
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    view.clearTimeout(timer);
    then();
  };
  const timer = view.setTimeout(once, ms);
  view.requestAnimationFrame(once);
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

const UNITS = [
  ["year", 31536000],
  ["month", 2592000],
  ["week", 604800],
  ["day", 86400],
  ["hour", 3600],
  ["minute", 60],
];

const formatters = new Map();
function formatter(kind, locale, make) {
  const key = `${kind}\u0000${locale ?? ""}`;
  let f = formatters.get(key);
  if (!f) formatters.set(key, (f = make(locale)));
  return f;
}

// Relative time in the user's language ("3 minutes ago", "yesterday", "in 2 minutes"); under a
// minute either way, "just now". `now` and `locale` are for callers that need them fixed.
export function ago(ms, now = Date.now(), locale = undefined) {
  const seconds = (ms - now) / 1000;
  for (const [unit, size] of UNITS) {
    if (Math.abs(seconds) >= size) {
      const f = formatter("ago", locale, (l) => new Intl.RelativeTimeFormat(l, { numeric: "auto" }));
      return f.format(Math.round(seconds / size), unit);
    }
  }
  return "just now";
}

// The local clock time: hour and two-digit minute, and two-digit second when asked.
export function time(ms, withSeconds = false, locale = undefined) {
  const kind = withSeconds ? "time:s" : "time";
  const f = formatter(kind, locale, (l) =>
    Intl.DateTimeFormat(l, { hour: "numeric", minute: "2-digit", ...(withSeconds && { second: "2-digit" }) }),
  );
  return f.format(ms);
}

// The date and time as `Date.prototype.toLocaleString` gives them, from a kept formatter: that
// call makes a formatter of its own every time, nearly a millisecond each, at every line drawn.
export function fullDate(ms, locale = undefined) {
  const date = new Date(ms);
  if (!Number.isFinite(date.getTime())) return date.toLocaleString(locale);
  const f = formatter("full", locale, (l) =>
    Intl.DateTimeFormat(l, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" }),
  );
  return f.format(date);
}

// The long month name and the year, in the user's language.
export function monthYear(ms, locale = undefined) {
  return formatter("month", locale, (l) => Intl.DateTimeFormat(l, { month: "long", year: "numeric" })).format(ms);
}
