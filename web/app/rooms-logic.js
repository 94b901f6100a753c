// The rooms module's rules without the page: reading what the server says about rooms (each
// record checked on its own, so one bad field skips only itself), ordering the directory, new
// door ids, and the text-only list.
import { unit } from "./scene-logic";

export const MEMBER_ROOMS = "Member Rooms";
export const USER_ROOMS = "User Rooms";
export const NAME_LIMIT = 32;
export const TOPIC_LIMIT = 100;
export const LABEL_LIMIT = 32;
export const TEXT_ONLY_KEY = "kindrell.textOnlyRooms";

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isText = (v) => typeof v === "string";
export const lower = (name) => String(name ?? "").toLowerCase();

// A door whose rectangle lies within the scene, or null.
export function cleanDoor(door) {
  if (!isRecord(door) || !isText(door.id) || !door.id || !isText(door.target)) return null;
  const [x, y, width, height] = [door.x, door.y, door.width, door.height].map(unit);
  if (x === null || y === null || width === null || height === null) return null;
  if (x + width > 1 + 1e-9 || y + height > 1 + 1e-9) return null;
  const clean = { id: door.id, x, y, width, height, target: door.target };
  if (isText(door.label) && door.label) clean.label = door.label;
  return clean;
}

// A worn prop as far as drawing needs it, or null.
function cleanProp(prop) {
  if (!isRecord(prop) || !isText(prop.emoji)) return null;
  const clean = { emoji: prop.emoji, x: Number.isFinite(prop.x) ? prop.x : 0, y: Number.isFinite(prop.y) ? prop.y : 0 };
  if (isText(prop.url)) clean.url = prop.url;
  if (prop.media != null) clean.media = prop.media;
  if (Number.isFinite(prop.size) && prop.size >= 0.5 && prop.size <= 2) clean.size = prop.size;
  if (prop.covers === true) clean.covers = true;
  if (prop.animated === true) clean.animated = true;
  return clean;
}

export const cleanProps = (list) => (Array.isArray(list) ? list.map(cleanProp).filter(Boolean) : []);

// An occupant with a name and a place in the scene, or null. Presence tags pass through.
export function cleanOccupant(o) {
  if (!isRecord(o) || !isText(o.name) || !o.name) return null;
  const x = unit(o.x);
  const y = unit(o.y);
  if (x === null || y === null) return null;
  const clean = { ...o, x, y, avatar: isText(o.avatar) ? o.avatar : "🙂", props: cleanProps(o.props) };
  if (!isText(o.icon)) delete clean.icon;
  return clean;
}

// A RoomInfo with the fields the client reads; null without a name.
export function cleanInfo(room) {
  if (!isRecord(room) || !isText(room.name) || !room.name) return null;
  const info = {
    ...room,
    topic: isText(room.topic) ? room.topic : "",
    scene: isText(room.scene) ? room.scene : "lobby",
    category: isText(room.category) ? room.category : "",
    canEdit: room.canEdit === true,
    locked: room.locked === true,
    backdropPending: room.backdropPending === true,
    doors: Array.isArray(room.doors) ? room.doors.map(cleanDoor).filter(Boolean) : [],
  };
  for (const field of ["owner", "backdrop", "backdropURL", "overflowOf"]) if (!isText(room[field])) delete info[field];
  if (!Number.isInteger(room.ownerNumber)) delete info.ownerNumber;
  return info;
}

export function cleanEntry(e) {
  if (!isRecord(e) || !isText(e.name) || !e.name) return null;
  return {
    name: e.name,
    category: isText(e.category) ? e.category : "",
    topic: isText(e.topic) ? e.topic : "",
    ...(isText(e.owner) ? { owner: e.owner } : {}),
    count: Number.isInteger(e.count) && e.count >= 0 ? e.count : 0,
    pinned: e.pinned === true,
    locked: e.locked === true,
    hidden: e.hidden === true,
  };
}

const collator = typeof Intl !== "undefined" ? new Intl.Collator() : null;
const compare = (a, b) => (collator ? collator.compare(a, b) : a < b ? -1 : a > b ? 1 : 0);

// The directory as [category, rooms] groups: topic categories in the server's order, then
// Member Rooms, then any other category by name; pinned rooms first, then by name.
export function directoryGroups(entries, topics = []) {
  const rank = (category) => {
    const at = topics.indexOf(category);
    if (at >= 0) return at;
    return category === MEMBER_ROOMS ? topics.length : topics.length + 1;
  };
  const groups = new Map();
  for (const entry of entries) {
    if (!groups.has(entry.category)) groups.set(entry.category, []);
    groups.get(entry.category).push(entry);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => rank(a) - rank(b) || compare(a, b))
    .map(([category, rooms]) => [
      category,
      [...rooms].sort((a, b) => Number(b.pinned) - Number(a.pinned) || compare(a.name, b.name)),
    ]);
}

// "door" and the time in ms modulo 100000, moved on until no door of the room has that id.
export function newDoorId(doors, now = Date.now()) {
  const taken = new Set((doors ?? []).map((d) => d.id));
  let n = now % 100000;
  for (let i = 0; i < 100000 && taken.has(`door${n}`); i++) n = (n + 1) % 100000;
  return `door${n}`;
}

// The doors to send when saving one: the others, then this one; removing sends the others alone.
export function doorsAfter(doors, door, remove = false) {
  const others = (doors ?? []).filter((d) => d.id !== door.id);
  return remove ? others : [...others, door];
}

// The names shown text-only, from storage's text; unreadable is empty.
export function readTextOnly(text) {
  try {
    const list = JSON.parse(text ?? "[]");
    return Array.isArray(list) ? list.filter(isText) : [];
  } catch {
    return [];
  }
}

// The name a room's text-only choice is stored under: an overflow room's is its full room's.
export const textOnlyName = (info) => lower(info?.overflowOf || info?.name);

export const clamp01 = (v) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));

// A room's subtitle: the category (or "{owner}'s room", with 🔒 when locked) and the topic.
export function subtitle(info, first = false) {
  const lead = !first && info.owner ? `${info.owner}'s room${info.locked ? " 🔒" : ""}` : info.category;
  return [lead, info.topic].filter((t) => t).join(" · ");
}
