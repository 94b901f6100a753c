// The pure side of props: where worn props sit, adding and moving slots, wearing an offered prop,
// and the words the Props dialog and the occupant menu show for wardrobe pictures.

// Where a worn prop sits, as an offset from the avatar's centre in avatar units.
export const SPOTS = Object.freeze([
  Object.freeze({ label: "On head", x: 0, y: -0.85 }),
  Object.freeze({ label: "On face", x: 0, y: -0.05 }),
  Object.freeze({ label: "Left hand", x: -0.75, y: 0.35 }),
  Object.freeze({ label: "Right hand", x: 0.75, y: 0.35 }),
  Object.freeze({ label: "Floating", x: 0.8, y: -0.9 }),
]);

export const INSTEAD = "Instead of me";

export const PROP_IDEAS = Object.freeze([
  "🎩", "👑", "🧢", "🎧", "🕶️", "🥸", "🌸", "🎸", "🍕", "☕️", "🦜", "🐸", "⭐️", "🔥", "💾", "🎮", "📟", "🛹", "🎈", "🪄",
]);

export const WORN_LIMIT = 3;
export const PROP_NAME_LIMIT = 24;
export const SIZES = Object.freeze({ min: 0.5, max: 2, step: 0.25 });

const FACE = SPOTS[1];

// The choice a slot shows: INSTEAD when it covers, a spot's label when it lies within 0.01 of it,
// else "" (a place set elsewhere).
export function whereOf(slot) {
  if (slot?.covers) return INSTEAD;
  const spot = SPOTS.find((s) => Math.abs(s.x - slot.x) <= 0.01 && Math.abs(s.y - slot.y) <= 0.01);
  return spot ? spot.label : "";
}

// The first spot no slot occupies exactly.
export function freeSpot(slots) {
  return SPOTS.find((s) => !slots.some((p) => !p.covers && p.x === s.x && p.y === s.y)) ?? SPOTS[0];
}

// Adds a prop ({emoji, media?, url?}) as a new slot at the first free spot; nothing at the limit.
export function addSlot(slots, prop) {
  if (slots.length >= WORN_LIMIT) return slots;
  const spot = freeSpot(slots);
  return [...slots, { ...prop, x: spot.x, y: spot.y }];
}

// Moves slot `index` to a spot (by label) or INSTEAD: at most one slot covers, and a slot that
// stops covering because another took its place goes to "On face".
export function chooseWhere(slots, index, choice) {
  if (choice === INSTEAD) {
    return slots.map((slot, i) => {
      if (i === index) return { ...slot, covers: true, x: 0, y: 0 };
      if (!slot.covers) return slot;
      const { covers, ...rest } = slot;
      return { ...rest, x: FACE.x, y: FACE.y };
    });
  }
  const spot = SPOTS.find((s) => s.label === choice);
  if (!spot) return slots;
  return slots.map((slot, i) => {
    if (i !== index) return slot;
    const { covers, ...rest } = slot;
    return { ...rest, x: spot.x, y: spot.y };
  });
}

// A size from the slider: a quarter step from 0.5 to 2; 1 is stored as absent.
export function withSize(slot, size) {
  const { size: _, ...rest } = slot;
  const value = Math.min(SIZES.max, Math.max(SIZES.min, Math.round(Number(size) * 4) / 4));
  return Number.isFinite(value) && value !== 1 ? { ...rest, size: value } : rest;
}

// Wearing an offered prop keeps your first two and puts the new one at the first spot they leave.
export function wearOffered(props, prop) {
  const kept = props.slice(0, WORN_LIMIT - 1);
  const spot = freeSpot(kept);
  return [...kept, { ...prop, x: spot.x, y: spot.y }];
}

// Slots that don't wear that picture any more.
export const takeOffPicture = (slots, id) => slots.filter((slot) => slot.media == null || String(slot.media) !== String(id));

export const approved = (item) => item?.media?.status === "approved";

// A wardrobe item's picture address (the approved one, else its preview), or null.
export function itemPicture(item) {
  const m = item?.media;
  if (!m) return null;
  return typeof m.url === "string" && m.url ? m.url : typeof m.previewURL === "string" && m.previewURL ? m.previewURL : null;
}

export function itemTitle(item) {
  if (!approved(item)) return "Waiting for an operator's approval";
  if (item.source === "starter") return "Everyone has this one";
  if (typeof item.from === "string" && item.from) return `From ${item.from}`;
  return "Yours";
}

export const itemLabel = (item) => (typeof item?.name === "string" && item.name ? item.name : String(item?.emoji ?? ""));

// What the occupant menu offers: your worn emoji props, then your approved wardrobe pictures.
export function offers(myProps, wardrobe) {
  const out = [];
  for (const prop of myProps) {
    if (prop.media == null && typeof prop.emoji === "string") out.push({ label: `Offer ${prop.emoji}`, emoji: prop.emoji });
  }
  for (const item of wardrobe) {
    if (!approved(item) || item.media.id == null) continue;
    const name = typeof item.name === "string" && item.name ? item.name : "picture";
    out.push({ label: `Offer ${item.emoji} ${name}`, emoji: item.emoji, media: item.media.id });
  }
  return out;
}

// A picked file's name without its last extension, cut to 24 characters.
export function nameFromFile(fileName) {
  const text = String(fileName ?? "");
  const dot = text.lastIndexOf(".");
  return [...(dot > 0 ? text.slice(0, dot) : text)].slice(0, PROP_NAME_LIMIT).join("");
}

// The first character as people see it (an emoji with its modifiers, or a flag, stays whole).
export function firstGrapheme(text) {
  const value = String(text ?? "");
  if (!value) return "";
  if (typeof Intl?.Segmenter === "function") {
    for (const { segment } of new Intl.Segmenter().segment(value)) return segment;
  }
  return [...value][0];
}

// What an offer is, for its dialog: {emoji} or {picture (address), name}.
export function offerWhat(body) {
  const m = body?.media;
  if (m && typeof m === "object" && m.media && typeof m.media === "object") {
    return { picture: itemPicture(m), name: typeof m.name === "string" ? m.name : "", emoji: String(m.emoji ?? body.emoji ?? ""), media: m.media };
  }
  return { emoji: String(body?.emoji ?? "") };
}

// The list to send and store: only the fields a worn prop has.
export function wornList(slots) {
  return slots.slice(0, WORN_LIMIT).map((s) => {
    const prop = { emoji: s.emoji, x: s.x, y: s.y };
    if (s.media != null) prop.media = s.media;
    if (typeof s.url === "string") prop.url = s.url;
    if (s.size != null && s.size !== 1) prop.size = s.size;
    if (s.covers) prop.covers = true;
    if (s.animated) prop.animated = true;
    return prop;
  });
}
