// The local Kindrell server's chat rooms: the directory with its categories, joining and leaving,
// talking and walking, doors between rooms, members' rooms with their settings and access lists.
// name -> (client, body, id) -> reply or nothing, with the server as `this`. Refusals become
// `error` replies. Tests add rooms with `addRoom` and make the server misbehave with
// `server.roomScript` (see below) or the server's own `drop`.
import { Refusal, badRequest } from "./kindrell-server.js";
import { sentStyle } from "./relay-limits.js";
import { iconURL } from "./handlers-icons.js";
import { isNewMember } from "./handlers-features.js";

export const TOPIC_CATEGORIES = Object.freeze(["Hangouts", "Games", "Music"]);
export const MEMBER_ROOMS = "Member Rooms";
export const USER_ROOMS = "User Rooms";
const SCENES = ["lobby", "rooftop", "terminal", "lounge", "arcade"];
const OWNED_LIMIT = 3;
const DOOR_LIMIT = 50;

const key = (name) => String(name ?? "").trim().toLowerCase();
const isText = (v) => typeof v === "string";

function rooms(server) {
  server.rooms ??= new Map();
  // What the rooms should get wrong on purpose: {malformedRoomState: true} sends the next
  // roomState with broken fields; {dropOn: "say"} drops the sender's socket instead of answering.
  server.roomScript ??= {};
  return server.rooms;
}

// Adds a room: {name, topic, scene, category, owner (account name), locked, pinned, hidden, doors}.
export function addRoom(server, spec) {
  const owner = spec.owner ? server.findAccount(spec.owner) : null;
  const room = {
    name: spec.name,
    topic: spec.topic ?? "",
    scene: spec.scene ?? "lobby",
    category: spec.category ?? (owner ? MEMBER_ROOMS : TOPIC_CATEGORIES[0]),
    owner: owner?.name ?? null,
    ownerNumber: owner?.number ?? null,
    locked: spec.locked === true,
    pinned: spec.pinned === true,
    hidden: spec.hidden === true,
    passing: spec.passing === true,
    doors: [...(spec.doors ?? [])],
    backdrop: spec.backdrop ?? null,
    occupants: new Map(), // lowercased name -> {account, x, y}
    coOwners: new Set(),
    allowed: new Set((spec.allowed ?? []).map(key)),
    removed: new Set(),
  };
  rooms(server).set(key(room.name), room);
  return room;
}

function find(server, name) {
  const room = rooms(server).get(key(name));
  if (!room) throw new Refusal("noSuchRoom", `There's no room called ${String(name ?? "")}.`);
  return room;
}

const canEdit = (room, account) =>
  !!room.ownerNumber && (room.ownerNumber === account.number || room.coOwners.has(key(account.name)));

function info(room, account) {
  const out = {
    name: room.name,
    topic: room.topic,
    scene: room.scene,
    doors: room.doors,
    category: room.category,
    canEdit: canEdit(room, account),
    locked: room.locked,
  };
  if (room.owner) Object.assign(out, { owner: room.owner, ownerNumber: room.ownerNumber });
  if (room.backdrop) Object.assign(out, { backdrop: room.backdrop, backdropURL: `/media/${room.backdrop}` });
  // An uploaded picture says itself how it shows to each viewer.
  if (room.picture) Object.assign(out, room.picture(account));
  return out;
}

function occupant(server, entry) {
  const a = entry.account;
  const icon = iconURL(server, a);
  return {
    name: a.name,
    x: entry.x,
    y: entry.y,
    avatar: a.avatar,
    ...(icon ? { icon } : {}),
    ...(isNewMember(a) ? { newMember: true } : {}),
    props: a.props ?? [],
  };
}

// A member's emoji or icon changed: everyone in each room they are in is told, but the client
// that made the change (it has drawn it already).
export function avatarInRooms(server, account, except = null) {
  for (const room of rooms(server).values()) {
    const entry = room.occupants.get(key(account.name));
    if (!entry) continue;
    const { avatar, icon } = occupant(server, entry);
    const message = { avatarChanged: { room: room.name, name: account.name, avatar, ...(icon ? { icon } : {}) } };
    for (const client of audience(server, room)) if (client !== except) server.send(client, message);
  }
}

// Every client of every account in the room.
function audience(server, room, except = null) {
  return [...server.clients].filter((c) => c.account && c.account !== except && room.occupants.has(key(c.account.name)));
}

function tell(server, room, message, except = null) {
  for (const client of audience(server, room, except)) server.send(client, message);
}

function stateFor(server, room, account) {
  const script = server.roomScript;
  if (script.malformedRoomState) {
    script.malformedRoomState = false;
    return {
      roomState: {
        room: { name: room.name, topic: 42, scene: ["x"], doors: [{ id: "bad", x: 2, y: 0, width: 1, height: 1, target: "x" }, "junk"] },
        occupants: [{ name: account.name, x: "left", y: 0.5 }, null, { name: 7 }, { name: "Ghost", x: 1.5, y: 0 }],
      },
    };
  }
  return {
    roomState: {
      room: info(room, account),
      occupants: [...room.occupants.values()].map((e) => occupant(server, e)),
    },
  };
}

function mayEnter(room, account) {
  if (room.ownerNumber === account.number || room.coOwners.has(key(account.name))) return;
  if (room.removed.has(key(account.name))) throw new Refusal("removed", `You can't go into ${room.name} right now.`);
  if (room.locked && !room.allowed.has(key(account.name))) {
    throw new Refusal("roomLocked", `${room.name} is locked: only people on its list can come in.`);
  }
}

function enter(server, room, account) {
  mayEnter(room, account);
  const already = room.occupants.get(key(account.name));
  if (!already) {
    const entry = { account, x: 0.2 + 0.6 * Math.random(), y: 0.55 + 0.3 * Math.random() };
    room.occupants.set(key(account.name), entry);
    tell(server, room, { entered: { room: room.name, occupant: occupant(server, entry) } }, account);
  }
}

function leave(server, room, account) {
  if (!room.occupants.delete(key(account.name))) return;
  tell(server, room, { left: { room: room.name, name: account.name } });
  if (room.passing && room.occupants.size === 0) rooms(server).delete(key(room.name));
}

function directory(server, account) {
  return [...rooms(server).values()]
    .filter((r) => !r.hidden || account?.operator)
    .map((r) => ({
      name: r.name,
      category: r.category,
      topic: r.topic,
      ...(r.owner ? { owner: r.owner } : {}),
      count: r.occupants.size,
      pinned: r.pinned,
      locked: r.locked,
      hidden: r.hidden,
    }));
}

function text(value, field, limit) {
  if (!isText(value)) throw new Refusal("badRequest", `"${field}" must be text.`);
  if (limit && [...value].length > limit) throw new Refusal("tooLong", `"${field}" is at most ${limit} characters.`);
  return value;
}

function unit(value, field) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0 || value > 1) {
    throw new Refusal("badRequest", `"${field}" must be a number from 0 to 1.`);
  }
  return value;
}

function editable(server, client, name) {
  const room = find(server, name);
  if (!canEdit(room, client.account)) throw new Refusal("notAllowed", "Only the room's owners can change it.");
  return room;
}

export function changed(server, room) {
  for (const client of audience(server, room)) server.send(client, { roomChanged: { room: info(room, client.account) } });
}

export const ROOM_HANDLERS = {
  listRooms(client) {
    return { rooms: { list: directory(this, client.account), categories: [...TOPIC_CATEGORIES] } };
  },

  join(client, body) {
    const name = text(body.room, "room", 32).trim();
    if (!name) throw new Refusal("badRequest", "A room needs a name.");
    let room = rooms(this).get(key(name));
    if (!room) room = addRoom(this, { name, category: USER_ROOMS, passing: true });
    enter(this, room, client.account);
    return stateFor(this, room, client.account);
  },

  leave(client, body) {
    const room = rooms(this).get(key(body.room));
    if (room) leave(this, room, client.account);
  },

  say(client, body) {
    const room = find(this, body.room);
    if (!room.occupants.has(key(client.account.name))) throw new Refusal("notInRoom", "You're not in that room.");
    if (this.roomScript.dropOn === "say") {
      this.roomScript.dropOn = null;
      client.ws.terminate();
      return undefined;
    }
    const saidText = text(body.text, "text", 4000);
    const style = sentStyle(body.style, badRequest);
    const said = {
      room: room.name,
      id: this.nextMessageId++,
      from: client.account.name,
      text: saidText,
      at: Date.now(),
      ...(style ? { style } : {}),
    };
    tell(this, room, { said });
    return undefined;
  },

  move(client, body) {
    const room = find(this, body.room);
    const entry = room.occupants.get(key(client.account.name));
    if (!entry) throw new Refusal("notInRoom", "You're not in that room.");
    entry.x = unit(body.x, "x");
    entry.y = unit(body.y, "y");
    tell(this, room, { moved: { room: room.name, name: client.account.name, x: entry.x, y: entry.y } });
    return undefined;
  },

  walk(client, body) {
    const room = find(this, body.room);
    if (!room.occupants.has(key(client.account.name))) throw new Refusal("notInRoom", "You're not in that room.");
    const door = room.doors.find((d) => d.id === body.door);
    if (!door) throw new Refusal("noSuchDoor", "That door isn't there any more.");
    const target = rooms(this).get(key(door.target));
    if (!target) throw new Refusal("noSuchRoom", `${door.target} isn't there any more.`);
    if (target === room) return stateFor(this, room, client.account);
    mayEnter(target, client.account);
    leave(this, room, client.account);
    enter(this, target, client.account);
    return stateFor(this, target, client.account);
  },

  createRoom(client, body) {
    const name = text(body.name, "name", 32).trim();
    if (!name) throw new Refusal("badRequest", "A room needs a name.");
    if (rooms(this).has(key(name))) throw new Refusal("nameTaken", "There's already a room with that name.");
    const owned = [...rooms(this).values()].filter((r) => r.ownerNumber === client.account.number).length;
    if (owned >= OWNED_LIMIT) throw new Refusal("tooMany", `You can have up to ${OWNED_LIMIT} rooms.`);
    const category = body.category == null ? MEMBER_ROOMS : text(body.category, "category");
    if (category !== MEMBER_ROOMS && !TOPIC_CATEGORIES.includes(category)) throw new Refusal("badRequest", "No such category.");
    addRoom(this, {
      name,
      topic: text(body.topic ?? "", "topic", 100),
      scene: SCENES.includes(body.scene) ? body.scene : "lobby",
      category,
      owner: client.account.name,
    });
    return { ok: {} };
  },

  renameRoom(client, body) {
    const room = editable(this, client, body.room);
    if (room.ownerNumber !== client.account.number) throw new Refusal("notAllowed", "Only the owner can rename the room.");
    const to = text(body.to, "to", 32).trim();
    if (!to) throw new Refusal("badRequest", "A room needs a name.");
    const taken = rooms(this).get(key(to));
    if (taken && taken !== room) throw new Refusal("nameTaken", "There's already a room with that name.");
    const from = room.name;
    rooms(this).delete(key(from));
    room.name = to;
    rooms(this).set(key(to), room);
    for (const other of rooms(this).values()) for (const door of other.doors) if (key(door.target) === key(from)) door.target = to;
    tell(this, room, { roomRenamed: { from, to } });
    return { ok: {} };
  },

  updateRoom(client, body) {
    const room = editable(this, client, body.room);
    room.topic = text(body.topic ?? "", "topic", 100);
    if (SCENES.includes(body.scene)) room.scene = body.scene;
    room.locked = body.locked === true;
    if (body.category != null) {
      const category = text(body.category, "category");
      if (category !== MEMBER_ROOMS && !TOPIC_CATEGORIES.includes(category)) throw new Refusal("badRequest", "No such category.");
      room.category = category;
    }
    changed(this, room);
    return { ok: {} };
  },

  deleteRoom(client, body) {
    const room = editable(this, client, body.room);
    if (room.ownerNumber !== client.account.number) throw new Refusal("notAllowed", "Only the owner can delete the room.");
    tell(this, room, { roomClosed: { room: room.name, reason: `${room.name} was closed by its owner.` } });
    rooms(this).delete(key(room.name));
    for (const other of rooms(this).values()) {
      const before = other.doors.length;
      other.doors = other.doors.filter((d) => key(d.target) !== key(room.name));
      if (other.doors.length !== before) changed(this, other);
    }
    return { ok: {} };
  },

  roomAccess(client, body) {
    const room = editable(this, client, body.room);
    const person = this.findAccount(body.name);
    if (!person) throw new Refusal("noSuchMember", `There's nobody called ${String(body.name ?? "")}.`);
    const who = key(person.name);
    const change = body.change;
    if (change === "allow") room.allowed.add(who);
    else if (change === "disallow") room.allowed.delete(who);
    else if (change === "coOwner") room.coOwners.add(who);
    else if (change === "notCoOwner") room.coOwners.delete(who);
    else if (change === "unremove") room.removed.delete(who);
    else if (change === "remove") {
      room.removed.add(who);
      if (room.occupants.has(who)) {
        leave(this, room, person);
        this.push(person.name, { roomClosed: { room: room.name, reason: `You were shown out of ${room.name}.` } });
      }
    } else throw new Refusal("badRequest", "No such change.");
    this.send(client, { roomPeople: { room: room.name, people: people(room) } });
    return { ok: {} };
  },

  getRoomPeople(client, body) {
    const room = editable(this, client, body.room);
    return { roomPeople: { room: room.name, people: people(room) } };
  },

  setDoors(client, body) {
    const room = editable(this, client, body.room);
    if (!Array.isArray(body.doors)) throw new Refusal("badRequest", '"doors" must be a list.');
    if (body.doors.length > DOOR_LIMIT) throw new Refusal("badDoor", `A room has at most ${DOOR_LIMIT} doors.`);
    const doors = body.doors.map((d) => {
      if (!d || typeof d !== "object" || !isText(d.id) || !d.id || d.id.length > 64) throw new Refusal("badDoor", "Each door needs an id.");
      const door = { id: d.id, x: unit(d.x, "x"), y: unit(d.y, "y"), width: unit(d.width, "width"), height: unit(d.height, "height") };
      if (door.x + door.width > 1 || door.y + door.height > 1) throw new Refusal("badDoor", "A door must fit inside the room.");
      const target = rooms(this).get(key(d.target));
      if (!target || target.passing) throw new Refusal("noSuchRoom", "That door doesn't lead anywhere. Pick a room for it.");
      door.target = target.name;
      if (d.label != null) door.label = text(d.label, "label", 32);
      return door;
    });
    if (new Set(doors.map((d) => d.id)).size !== doors.length) throw new Refusal("badDoor", "Two doors have the same id.");
    room.doors = doors;
    changed(this, room);
    return { ok: {} };
  },
};

function people(room) {
  return {
    coOwners: [...room.coOwners],
    allowed: [...room.allowed],
    removed: Object.fromEntries([...room.removed].map((n) => [n, true])),
  };
}

// Leaves every room when the account's last socket goes, as a real server does after its grace.
export function leaveAllRooms(server, account) {
  for (const room of [...rooms(server).values()]) if (room.occupants.has(key(account.name))) leave(server, room, account);
}

// The grace: a link that comes back within it (a reconnect joins its rooms again) finds its rooms
// as it left them; someone gone for good is no longer shown standing in them.
export const ROOM_GRACE_MS = 30000;
export function roomsAfterClose(client, account) {
  if (this.online(account)) return;
  this.roomGraces ??= new Map();
  clearTimeout(this.roomGraces.get(account));
  const timer = setTimeout(() => {
    this.roomGraces.delete(account);
    if (!this.online(account)) leaveAllRooms(this, account);
  }, this.roomGraceMs ?? ROOM_GRACE_MS);
  timer.unref?.();
  this.roomGraces.set(account, timer);
}
