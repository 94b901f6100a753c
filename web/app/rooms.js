// Chat rooms: the directory grouped by category, joining and leaving, and the pane of each room
// you are in, with its walkable scene, its log, the compose box and who is in the room. Members'
// rooms get settings, doors and access lists. Everything people or the server name goes in as
// text; the scene draws names and balloons as canvas text.
import { h, append, clear } from "./dom";
import * as app from "./app";
import { state, hooks, connection, prefs } from "./app-state";
import { messageBox } from "./messagebox";
import { formatBar } from "./app-formatbar";
import { moveStyle, myStyleWith } from "./format";
import { applyEmoticons, balloon as balloonOf, emoteAction } from "./fun";
import { Scene, mediaPath } from "./scene";
import { BACKDROPS } from "./scene-logic";
import { backdropSection, offerItems, openProps, roomPictureChanged } from "./rooms-props";
import {
  LABEL_LIMIT,
  MEMBER_ROOMS,
  NAME_LIMIT,
  TEXT_ONLY_KEY,
  TOPIC_LIMIT,
  USER_ROOMS,
  clamp01,
  cleanEntry,
  cleanInfo,
  cleanOccupant,
  cleanProps,
  directoryGroups,
  doorsAfter,
  lower,
  newDoorId,
  readTextOnly,
  subtitle,
  textOnlyName,
} from "./rooms-logic";

export { mediaPath };
export { pictureProblem, unreadable, preparePropImage, prepareBackdrop, uploadImage } from "./rooms-pictures";
export { openProps, wear } from "./rooms-props";

state.roomPeople ??= new Map();
state.myProps ??= [];
state.wardrobe ??= [];

const roomKey = (name) => `room:${lower(name)}`;
const isText = (v) => typeof v === "string";
const capability = (name) => !!state.me?.capabilities?.includes(name);

// Requests whose `error` reply becomes a failure carrying the server's message.
async function ask(message) {
  const reply = await connection.request(message);
  if (reply.name === "error") throw new Error(String(reply.body?.message ?? reply.body?.code ?? "The server refused."));
  return reply;
}

// --- storage -------------------------------------------------------------------------------

function textOnlyList() {
  try {
    return readTextOnly(globalThis.localStorage.getItem(TEXT_ONLY_KEY));
  } catch {
    return [];
  }
}

function setTextOnly(info, on) {
  const name = textOnlyName(info);
  const list = textOnlyList().filter((n) => n !== name);
  if (on) list.push(name);
  try {
    globalThis.localStorage.setItem(TEXT_ONLY_KEY, JSON.stringify(list));
  } catch {
    // A failing storage is ignored.
  }
}

const isTextOnly = (info) => textOnlyList().includes(textOnlyName(info));

// --- the directory -------------------------------------------------------------------------

let directoryList = null;
// Whether the server has answered since the directory opened: an empty answer means no rooms.
let directoryHeard = false;

function renderDirectory() {
  const list = directoryList;
  if (!list?.isConnected) return;
  clear(list);
  if (!state.directory.length) {
    list.append(h("p.fine", {}, directoryHeard ? "There are no rooms yet. Pop into one by name, or make one with New Room…" : "Loading rooms…"));
    return;
  }
  for (const [category, rooms] of directoryGroups(state.directory, state.topicCategories)) {
    list.append(h("div.label", { role: "heading", "aria-level": "3" }, category));
    for (const room of rooms) {
      const note = [room.topic, room.owner ? `${room.owner}'s room` : ""].filter((t) => t).join(" · ");
      list.append(
        h(
          "button.room-entry",
          { type: "button", onclick: () => pick(room.name) },
          h(
            "span.room-what",
            {},
            h(
              "span.room-name",
              {},
              room.pinned ? "📌 " : null,
              room.name,
              room.locked ? " 🔒" : null,
              room.hidden
                ? h(
                    "span.badge.hidden-badge",
                    { title: "An operator took this room out of the directory. Only you (and operators) see it here." },
                    " hidden",
                  )
                : null,
            ),
            note ? h("span.fine.room-note", {}, note) : null,
          ),
          h("span.room-count", {}, `👥 ${room.count}`),
        ),
      );
    }
  }
  function pick(name) {
    join(name);
    app.closeModal(list.closest(".modal") ?? undefined);
  }
}

export function openDirectory() {
  directoryHeard = false;
  connection.send({ listRooms: {} });
  const list = h("div.directory");
  const field = h("input", {
    type: "text",
    placeholder: "Pop into a room by name…",
    maxLength: NAME_LIMIT,
    "aria-label": "Room name",
    title: "Rooms made this way last while someone's in them. For a room of your own, use New Room.",
  });
  let dialog;
  field.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const name = field.value.trim();
    if (!name) return;
    join(name);
    app.closeModal(dialog);
  });
  dialog = app.openModal(
    "Chat Rooms",
    [list, field],
    [
      { label: "New Room…", action: () => openNewRoom() },
      { label: "Refresh", action: () => connection.send({ listRooms: {} }) },
      { label: "Close", primary: true, action: () => app.closeModal(dialog) },
    ],
    { window: app.ownWindow("panel:rooms") },
  );
  directoryList = list;
  renderDirectory();
  return dialog;
}

// Goes to a room: forward if its conversation is open, else asks the server to let you in.
export function join(name) {
  const key = roomKey(name);
  const convo = state.conversations.get(key);
  if (convo) {
    app.openConversation(key, "room", convo.title, true);
    return;
  }
  connection.send({ join: { room: String(name) } });
}

// --- records -------------------------------------------------------------------------------

// The room record and its open conversation, or null when either is missing.
function roomOf(name) {
  if (!isText(name)) return null;
  const room = state.rooms.get(lower(name));
  const convo = state.conversations.get(roomKey(name));
  return room && convo ? { room, convo } : null;
}

function applyInfo(convo, info) {
  const scene = convo.scene;
  if (!scene) return;
  scene.backdrop = info.scene;
  scene.setPicture(mediaPath(info.backdropURL), info.backdropPending);
  scene.doors = info.doors;
}

function entered(body) {
  const info = cleanInfo(body.room);
  if (!info) return;
  const occupants = Array.isArray(body.occupants) ? body.occupants.map(cleanOccupant).filter(Boolean) : [];
  const key = lower(info.name);
  let room = state.rooms.get(key);
  const known = !!room;
  if (!room) {
    room = { info, occupants: new Map() };
    state.rooms.set(key, room);
  }
  room.info = info;
  room.occupants = new Map(occupants.map((o) => [lower(o.name), o]));
  const convo = app.openConversation(roomKey(info.name), "room", info.name, !known);
  if (!known) app.addLine(convo, { kind: "system", text: `You are in ${info.name}. ${info.topic}`.trim() });
  applyInfo(convo, info);
  convo.scene?.set(occupants);
  const me = state.me && room.occupants.get(lower(state.me.name));
  if (me) state.myProps = me.props ?? [];
  renderOccupants(convo);
  renderHeader(convo);
}

function said(body) {
  const found = roomOf(body.room);
  if (!found || !isText(body.from) || !isText(body.text)) return;
  const { convo } = found;
  if (body.id != null && convo.lines.some((line) => line.serverId === body.id)) return;
  const { kind, text } = balloonOf(body.text);
  const received = body.style && typeof body.style === "object" ? body.style : null;
  let style = received;
  if (text !== body.text && style) {
    const offset = body.text.length - body.text.slice(1).trimStart().length;
    const moved = moveStyle(style, -offset);
    if (Array.isArray(moved.spans)) {
      moved.spans = moved.spans
        .map((s) => ({ ...s, from: Math.max(0, s.from), to: Math.max(0, s.to) }))
        .filter((s) => s.to > s.from);
    }
    style = moved;
  }
  const line = { from: body.from, text, kind: "message", time: Number.isFinite(body.at) ? body.at : Date.now(), serverId: body.id };
  if (style) line.style = style;
  app.addLine(convo, line);
  const action = emoteAction(text);
  let shown = action !== null ? `_${action}_` : text;
  if (prefs.emoticons) shown = applyEmoticons(shown);
  convo.scene?.say(body.from, shown, received, kind);
}

const handlers = {
  rooms(body) {
    state.directory = Array.isArray(body.list) ? body.list.map(cleanEntry).filter(Boolean) : [];
    if (Array.isArray(body.categories)) state.topicCategories = body.categories.filter(isText);
    directoryHeard = true;
    renderDirectory();
  },
  roomState: entered,
  roomChanged(body) {
    const info = cleanInfo(body.room);
    const found = info && roomOf(info.name);
    if (!found) return;
    found.room.info = info;
    applyInfo(found.convo, info);
    renderHeader(found.convo);
    roomPictureChanged(info.name);
  },
  roomClosed(body) {
    if (isText(body.room)) {
      state.rooms.delete(lower(body.room));
      const convo = state.conversations.get(roomKey(body.room));
      if (convo) {
        convo.scene?.destroy();
        app.closeConversation(convo.key, true);
      }
    }
    if (isText(body.reason) && body.reason) app.showBanner(body.reason, "info");
  },
  avatarChanged(body) {
    const found = roomOf(body.room);
    const occupant = found?.room.occupants.get(lower(body.name));
    if (!occupant) return;
    if (isText(body.avatar)) occupant.avatar = body.avatar;
    if (isText(body.icon)) occupant.icon = body.icon;
    else delete occupant.icon;
    const avatar = found.convo.scene?.avatars.get(lower(body.name));
    if (avatar) avatar.avatar = occupant.avatar;
    renderOccupants(found.convo);
  },
  roomRenamed(body) {
    if (!isText(body.from) || !isText(body.to) || !body.to) return;
    const room = state.rooms.get(lower(body.from));
    if (room) {
      state.rooms.delete(lower(body.from));
      room.info = { ...room.info, name: body.to };
      state.rooms.set(lower(body.to), room);
    }
    const convo = state.conversations.get(roomKey(body.from));
    if (!convo) return;
    app.rekeyConversation(convo, roomKey(body.to), body.to);
    renderHeader(convo);
    if (body.from !== body.to) app.addLine(convo, { kind: "system", text: `This room is now called ${body.to}.` });
  },
  roomPeople(body) {
    if (!isText(body.room) || !body.people || typeof body.people !== "object") return;
    state.roomPeople.set(lower(body.room), body.people);
    settingsPeople?.();
  },
  entered(body) {
    const found = roomOf(body.room);
    const occupant = cleanOccupant(body.occupant);
    if (!found || !occupant) return;
    found.room.occupants.set(lower(occupant.name), occupant);
    found.convo.scene?.enter(occupant);
    app.addLine(found.convo, { kind: "system", text: `${occupant.name} has joined the room` });
    renderOccupants(found.convo);
  },
  left(body) {
    const found = roomOf(body.room);
    if (!found || !isText(body.name)) return;
    found.room.occupants.delete(lower(body.name));
    found.convo.scene?.leave(body.name);
    app.addLine(found.convo, { kind: "system", text: `${body.name} has left the room` });
    renderOccupants(found.convo);
  },
  said,
  renamed(body) {
    if (!isText(body.from) || !isText(body.to) || !body.to) return;
    for (const [key, room] of state.rooms) {
      const occupant = room.occupants.get(lower(body.from));
      if (!occupant) continue;
      room.occupants.delete(lower(body.from));
      room.occupants.set(lower(body.to), { ...occupant, name: body.to });
      const convo = state.conversations.get(`room:${key}`);
      if (!convo) continue;
      convo.scene?.rename(body.from, body.to);
      if (lower(body.from) !== lower(body.to)) app.addLine(convo, { kind: "system", text: `${body.from} is now known as ${body.to}` });
      renderOccupants(convo);
    }
  },
  moved(body) {
    const found = roomOf(body.room);
    const occupant = found?.room.occupants.get(lower(body.name));
    const x = body.x;
    const y = body.y;
    // An unknown person, or a place outside the scene, is skipped.
    if (!occupant || !Number.isFinite(x) || !Number.isFinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return;
    occupant.x = x;
    occupant.y = y;
    found.convo.scene?.move(body.name, x, y);
  },
  propsChanged(body) {
    if (!isText(body.name)) return;
    const props = cleanProps(body.props);
    if (state.me && lower(body.name) === lower(state.me.name)) state.myProps = props;
    const found = roomOf(body.room);
    const occupant = found?.room.occupants.get(lower(body.name));
    if (!occupant) return;
    occupant.props = props;
    found.convo.scene?.setProps(body.name, props);
  },
};

// --- the room pane -------------------------------------------------------------------------

function renderHeader(convo) {
  const room = state.rooms.get(lower(convo.title));
  if (!room || !convo.headerEl) return;
  const info = room.info;
  convo.headerEl.querySelector(".title").textContent = convo.title;
  // While the link is down you are in no room: the people shown are who was there when it went.
  const down = connection.state === "reconnecting";
  convo.headerEl.querySelector(".subtitle").textContent = down ? app.LINK_DOWN_STATUS : subtitle(info);
  convo.canvasEl?.setAttribute("aria-label", `${convo.title}: click to walk around`);
  convo.inputEl?.setAttribute("aria-label", `Chat in ${convo.title}`);
  renderRoomToolbar(convo);
}

function toolButton(label, title, action, pressed) {
  return h(
    "button",
    { type: "button", title: title || null, "aria-pressed": pressed === undefined ? null : String(pressed), onclick: action },
    label,
  );
}

function renderRoomToolbar(convo) {
  const bar = convo.toolbarEl;
  const room = state.rooms.get(lower(convo.title));
  if (!bar || !room) return;
  const info = room.info;
  const textOnly = isTextOnly(info);
  convo.pane?.classList.toggle("text-only", textOnly);
  if (textOnly || !info.canEdit) setEditing(convo, false);
  const editing = !!convo.scene?.editingDoors;
  const memberRoom = info.ownerNumber != null;
  clear(bar);
  append(bar, [
    info.overflowOf ? h("span.overflow-note", {}, `Overflow room: ${info.overflowOf} was full`) : null,
    toolButton(
      textOnly ? "🖼️ Show Scene" : "📝 Text Only",
      textOnly ? "Show the scene again" : "Hide the scene and just read the conversation",
      () => {
        setTextOnly(info, !textOnly);
        renderHeader(convo);
      },
      textOnly,
    ),
    textOnly ? null : toolButton("👕 Props", null, () => openProps()),
    info.canEdit && !textOnly
      ? toolButton(
          editing ? "✓ Done Editing Doors" : "🚪 Edit Doors",
          "Drag on the scene to add a door; click a door to change it",
          () => {
            setEditing(convo, !editing);
            renderRoomToolbar(convo);
          },
          editing,
        )
      : null,
    info.canEdit && memberRoom ? toolButton("⚙️ Room Settings", null, () => openSettings(convo)) : null,
    memberRoom && !info.canEdit && typeof hooks.openReport === "function"
      ? toolButton("🚩 Report Room", "Tell the operators about this room's name, topic, or picture", () => reportRoom(convo))
      : null,
  ]);
}

function setEditing(convo, on) {
  if (!convo.scene) return;
  convo.scene.editingDoors = on;
  if (!on) convo.scene.drawing = null;
}

function reportRoom(convo) {
  const info = state.rooms.get(lower(convo.title))?.info;
  if (!info?.owner) return;
  const text = `The room "${info.name}"${info.backdrop ? ` (its backdrop picture is ${info.backdrop})` : ""}`;
  const evidence = [{ from: info.owner, text, at: Date.now() }];
  hooks.openReport(info.owner, evidence, info.name, capability("topicRooms") ? info.name : undefined);
}

const blocked = (name) =>
  (state.blocked ?? []).some((b) => lower(typeof b === "string" ? b : b?.name) === lower(name));

function renderOccupants(convo) {
  const list = convo.occupantsEl;
  const room = state.rooms.get(lower(convo.title));
  if (!list || !room) return;
  const people = [...room.occupants.values()].sort((a, b) => lower(a.name).localeCompare(lower(b.name)));
  if (convo.occupantsHeadEl) convo.occupantsHeadEl.textContent = `In this room (${people.length})`;
  clear(list);
  const myName = lower(state.me?.name);
  for (const person of people) {
    const mine = lower(person.name) === myName;
    const isBlocked = blocked(person.name);
    const row = h(
      `li.occupant${isBlocked ? ".blocked" : ""}`,
      {
        tabindex: mine ? null : "0",
        title: isBlocked ? "Blocked: you won't see what they say" : null,
      },
      h("span.avatar", {}, app.avatarEl(person.avatar, mediaPath(person.icon))),
      " ",
      h("span.name", {}, person.name),
      app.nameTags({ ...person, status: "online" }),
    );
    if (!mine) {
      row.addEventListener("keydown", (event) => {
        if (event.key === "Enter") app.openIM(person.name, true);
      });
      row.addEventListener("contextmenu", (event) => {
        event.preventDefault();
        app.showMenu(event, occupantMenu(convo, person.name));
      });
    }
    list.append(row);
  }
}

function occupantMenu(convo, name) {
  const items = [{ label: "Send Instant Message", action: () => app.openIM(name, true) }, ...offerItems(name)];
  const room = [...state.rooms.values()].find((r) => r.occupants.has(lower(name)));
  if (room?.info.canEdit && room.info.ownerNumber != null) {
    items.push({
      label: "Remove from Room",
      action: () =>
        ask({ roomAccess: { room: room.info.name, name, change: "remove" } }).catch((e) => app.showBanner(e.message)),
    });
  }
  if (typeof hooks.openProfile === "function") items.push({ label: "Get Info", action: () => hooks.openProfile(name) });
  if (!state.buddies.has(lower(name))) items.push({ label: "Add Buddy", action: () => connection.send({ addBuddy: { name } }) });
  const others = app.personItems(name, convo, convo.title || "the room");
  if (others.length) items.push("-", ...others);
  return items;
}

async function walk(convo, door) {
  const from = convo.title;
  let reply;
  try {
    reply = await ask({ walk: { room: from, door: door.id } });
  } catch (error) {
    app.addLine(convo, { kind: "system", text: error.message });
    return;
  }
  const to = reply.body?.room?.name;
  if (!isText(to) || lower(to) === lower(from)) return;
  state.rooms.delete(lower(from));
  convo.scene?.destroy();
  app.closeConversation(convo.key, true);
}

function renderRoomPane(convo) {
  const title = () => convo.title;
  const header = h(
    "header.strip",
    {},
    h("div.title", {}, convo.title),
    h("div.subtitle"),
    h(
      "div.actions",
      {},
      h("button", { type: "button", title: "Leave Room", "aria-label": "Leave Room", onclick: () => app.closeConversation(convo.key) }, "🚪"),
    ),
  );
  const toolbar = h("div.room-toolbar");
  const canvas = h("canvas.scene", { role: "img", "aria-label": `${convo.title}: click to walk around` });
  const log = h("div.log", { role: "log", "aria-live": "polite" });
  const box = messageBox({ placeholder: "Chat…", label: `Chat in ${convo.title}` });
  const form = h(
    "form.compose",
    {
      onsubmit: (event) => {
        event.preventDefault();
        const { text, spans } = box.message();
        if (!text || connection.state !== "signedOn") return;
        box.value = "";
        const style = myStyleWith(spans || [], text);
        connection.send({ say: { room: title(), text, ...(style ? { style } : {}) } });
      },
    },
    box,
    h("button.button.primary", { type: "submit" }, "Send"),
  );
  const head = h("header.label", {}, "In this room");
  const occupants = h("ul.occupants", { "aria-label": "In this room" });
  const pane = h(
    "section.pane.room",
    { role: "tabpanel" },
    header,
    h(
      "div.room-body",
      {},
      h("div.room-main", {}, toolbar, canvas, log, formatBar(box), form),
      h("div.room-side", {}, head, occupants),
    ),
  );
  const scene = new Scene(canvas, {
    me: () => state.me?.name ?? "",
    onMove: (x, y) => connection.send({ move: { room: title(), x: clamp01(x), y: clamp01(y) } }),
    onDoor: (door) => (scene.editingDoors ? openDoorDialog(convo, door, false) : walk(convo, door)),
    onDraw: (rect) => {
      const info = state.rooms.get(lower(title()))?.info;
      openDoorDialog(convo, { ...rect, id: newDoorId(info?.doors), target: "" }, true);
    },
  });
  Object.assign(convo, {
    headerEl: header,
    toolbarEl: toolbar,
    canvasEl: canvas,
    logEl: log,
    inputEl: box,
    occupantsEl: occupants,
    occupantsHeadEl: head,
    scene,
    onClose: () => {
      connection.send({ leave: { room: title() } });
      state.rooms.delete(lower(title()));
    },
  });
  const room = state.rooms.get(lower(convo.title));
  if (room) {
    header.querySelector(".subtitle").textContent = subtitle(room.info, true);
    applyInfo(convo, room.info);
    pane.classList.toggle("text-only", isTextOnly(room.info));
  }
  scene.start();
  // The first toolbar comes with the first header redraw; until then, at least the text switch.
  queueMicrotask(() => renderRoomToolbar(convo));
  return pane;
}

// --- door dialog ---------------------------------------------------------------------------

function openDoorDialog(convo, door, isNew) {
  const room = () => state.rooms.get(lower(convo.title));
  const leads = h("select", { "aria-label": "Leads to" }, h("option", { value: "" }, "Loading rooms…"));
  const label = h("input", { type: "text", maxLength: LABEL_LIMIT, placeholder: "Label (optional)", value: door.label ?? "" });
  const error = h("p.error.hidden", { role: "alert" });
  const fail = (message) => {
    error.textContent = message;
    error.classList.remove("hidden");
  };
  let dialog;
  const save = async (remove) => {
    const text = label.value.trim();
    const next = { id: door.id, x: door.x, y: door.y, width: door.width, height: door.height, target: leads.value };
    if (text) next.label = text;
    try {
      await ask({ setDoors: { room: convo.title, doors: doorsAfter(room()?.info.doors, next, remove) } });
      app.closeModal(dialog);
    } catch (e) {
      fail(e.message);
    }
  };
  const buttons = isNew
    ? [
        { label: "Cancel", action: () => app.closeModal(dialog) },
        { label: "Add Door", primary: true, action: () => save(false) },
      ]
    : [
        { label: "Remove Door", action: () => save(true) },
        { label: "Cancel", action: () => app.closeModal(dialog) },
        { label: "Save", primary: true, action: () => save(false) },
      ];
  dialog = app.openModal(
    isNew ? "New Door" : `Door to ${door.target}`,
    [h("label.field", {}, "Leads to", leads), h("label.field", {}, "Label", label), error],
    buttons,
  );
  connection
    .request({ listRooms: {} })
    .then((reply) => {
      const list = Array.isArray(reply.body?.list) ? reply.body.list.map(cleanEntry).filter(Boolean) : null;
      if (!list) return;
      state.directory = list;
      const names = list
        .filter((e) => e.category !== USER_ROOMS && lower(e.name) !== lower(convo.title))
        .map((e) => e.name)
        .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      clear(leads);
      for (const name of names) leads.append(h("option", { value: name, selected: name === door.target }, name));
      if (door.target) leads.value = door.target;
    })
    .catch(() => {});
}

// --- new rooms and settings ----------------------------------------------------------------

const capitalised = (name) => name[0].toUpperCase() + name.slice(1);

function backdropChoice(current, labelText) {
  const select = h(
    "select",
    {},
    BACKDROPS.map((name) => h("option", { value: name, selected: name === current }, capitalised(name))),
  );
  return { select, field: h("label.field", {}, labelText, select) };
}

function errorLine() {
  const el = h("p.error.hidden", { role: "alert" });
  el.show = (message) => {
    el.textContent = message;
    el.classList.remove("hidden");
  };
  return el;
}

export function openNewRoom() {
  const name = h("input", { type: "text", maxLength: NAME_LIMIT, placeholder: "e.g. The Zine Club" });
  const topic = h("input", { type: "text", maxLength: TOPIC_LIMIT });
  const { select: backdrop, field: backdropField } = backdropChoice("lobby", "Backdrop");
  const error = errorLine();
  let listed = null;
  let listedField = null;
  const note = h(
    "p.fine.hidden",
    {},
    "Listed in the Chat Rooms directory for everyone to find. Your account needs to be 7 days old.",
  );
  if (capability("topicRooms")) {
    listed = h(
      "select",
      { onchange: () => note.classList.toggle("hidden", listed.value === "") },
      h("option", { value: "" }, "Member Rooms (not in a topic)"),
      state.topicCategories.map((c) => h("option", { value: c }, c)),
    );
    listedField = h("label.field", {}, "Listed under", listed);
  }
  // Opened over the directory: the directory shows the new room once it is made. Where the new
  // dialog took the directory's place (one dialog per window), the directory comes back.
  const fromDirectory = directoryList?.isConnected === true;
  let dialog;
  dialog = app.openModal(
    "New Room",
    [
      h(
        "p",
        {},
        "A room of your own: it stays when everyone leaves, and you decide its look, its doors, and who comes in. You can have up to 3.",
      ),
      h("label.field", {}, "Name", name),
      h("label.field", {}, "Topic", topic),
      listedField,
      listedField ? note : null,
      backdropField,
      error,
    ],
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      {
        label: "Create",
        primary: true,
        action: async () => {
          const body = { name: name.value.trim(), topic: topic.value, scene: backdrop.value };
          if (listed?.value) body.category = listed.value;
          try {
            await ask({ createRoom: body });
          } catch (e) {
            error.show(e.message);
            return;
          }
          // On a slow link the person may have closed New Room meanwhile and gone on to another
          // dialog: the directory comes back only in New Room's place.
          const showing = dialog.isConnected;
          app.closeModal(dialog);
          if (directoryList?.isConnected) connection.send({ listRooms: {} });
          else if (fromDirectory && showing) openDirectory();
        },
      },
    ],
  );
}

let settingsPeople = null;

function openSettings(convo) {
  const info = state.rooms.get(lower(convo.title))?.info;
  if (!info) return;
  const roomName = () => convo.title;
  const owner = state.me?.number === info.ownerNumber || !!state.me?.operator;
  const name = h("input", {
    type: "text",
    maxLength: NAME_LIMIT,
    value: info.name,
    disabled: !owner,
    title: "Only the owner can rename the room. Doors that lead here follow the new name.",
  });
  const topic = h("input", { type: "text", maxLength: TOPIC_LIMIT, value: info.topic });
  let listed = null;
  const fields = [h("label.field", {}, "Name", name), h("label.field", {}, "Topic", topic)];
  if (capability("topicRooms")) {
    const categories = [MEMBER_ROOMS, ...state.topicCategories];
    if (info.category && !categories.includes(info.category)) categories.push(info.category);
    listed = h("select", {}, categories.map((c) => h("option", { value: c, selected: c === info.category }, c)));
    fields.push(h("label.field", {}, "Listed under", listed));
  }
  const hasPicture = !!info.backdrop && !!state.me?.media;
  const { select: backdrop, field } = backdropChoice(
    info.scene,
    hasPicture ? "Built-in backdrop (shown while the picture loads)" : "Backdrop",
  );
  fields.push(field);
  if (capability("media")) fields.push(h("div.label", {}, "Picture"), backdropSection(() => convo.title));
  const locked = h("input", { type: "checkbox", checked: info.locked });
  fields.push(h("label.check", {}, locked, " Locked: only people on the list can come in"));
  const who = h("input", { type: "text", placeholder: "Screen name or #" });
  const error = errorLine();
  const access = async (change) => {
    const person = who.value.trim();
    if (!person) return;
    try {
      await ask({ roomAccess: { room: roomName(), name: person, change } });
      who.value = "";
    } catch (e) {
      error.show(e.message);
    }
  };
  const people = h("div.room-people");
  settingsPeople = () => {
    if (!people.isConnected) return;
    const lists = state.roomPeople.get(lower(roomName())) ?? {};
    clear(people);
    const section = (heading, names, change) => {
      if (!names.length) return;
      people.append(h("div.label", {}, heading));
      for (const person of names) {
        people.append(
          h(
            "div.person-row",
            {},
            h("span", {}, person),
            h(
              "button.button",
              {
                type: "button",
                onclick: () =>
                  ask({ roomAccess: { room: roomName(), name: person, change } }).catch((e) => app.showBanner(e.message)),
              },
              "Remove",
            ),
          ),
        );
      }
    };
    const names = (v) => (Array.isArray(v) ? v.filter(isText) : []);
    section("Co-owners", names(lists.coOwners), "notCoOwner");
    section("Allowed in while locked", names(lists.allowed), "disallow");
    section("Removed for now", lists.removed && typeof lists.removed === "object" ? Object.keys(lists.removed) : [], "unremove");
  };
  // Asked inside the settings, in whichever window they show: a question of its own would take
  // their place and lose what was changed.
  const deleteRoom = h(
    "button.button.danger",
    {
      type: "button",
      onclick: () => {
        const sure = h(
          "div.confirm-delete",
          { role: "group", "aria-label": "Delete Room" },
          h("p", {}, `Delete ${roomName()}? Everyone in it is shown out, and doors that led here disappear.`),
          h(
            "div.row",
            {},
            h("button.button", { type: "button", onclick: () => sure.replaceWith(deleteRoom) }, "Cancel"),
            h(
              "button.button.danger",
              {
                type: "button",
                onclick: async () => {
                  try {
                    await ask({ deleteRoom: { room: roomName() } });
                    app.closeModal(dialog);
                  } catch (e) {
                    error.show(e.message);
                  }
                },
              },
              "Delete Room",
            ),
          ),
        );
        deleteRoom.replaceWith(sure);
        sure.querySelector("button")?.focus();
      },
    },
    "Delete Room…",
  );
  fields.push(
    h("div.label", {}, "People"),
    h(
      "div.row",
      {},
      who,
      h("button.button", { type: "button", onclick: () => access("allow") }, "Allow In"),
      h("button.button", { type: "button", onclick: () => access("coOwner") }, "Make Co-owner"),
    ),
    people,
    error,
    deleteRoom,
  );
  let dialog;
  dialog = app.openModal(`${info.name} Settings`, fields, [
    { label: "Cancel", action: () => app.closeModal(dialog) },
    {
      label: "Save",
      primary: true,
      action: async () => {
        try {
          let current = roomName();
          const wanted = name.value.trim();
          if (owner && wanted && wanted !== current) {
            await ask({ renameRoom: { room: current, to: wanted } });
            current = wanted;
          }
          const body = { room: current, topic: topic.value, scene: backdrop.value, locked: locked.checked };
          if (listed && listed.value !== info.category) body.category = listed.value;
          await ask({ updateRoom: body });
          app.closeModal(dialog);
        } catch (e) {
          error.show(e.message);
        }
      },
    },
  ]);
  connection.send({ getRoomPeople: { room: roomName() } });
  settingsPeople();
}

// --- hooks ---------------------------------------------------------------------------------

hooks.toolbar.push({ icon: "💬", label: "Chat Rooms", action: () => openDirectory() });
hooks.renderPane.room = renderRoomPane;

hooks.onMessage.push((frame) => {
  const handler = Object.hasOwn(handlers, frame.name) ? handlers[frame.name] : null;
  if (handler && frame.body && typeof frame.body === "object") handler(frame.body, frame);
});

hooks.onWelcome.push((reconnected) => {
  // The server's grace period normally kept you in; the answers refresh panes quietly.
  if (reconnected) for (const room of state.rooms.values()) connection.send({ join: { room: room.info.name } });
});

hooks.avatarChanged.push((name, emoji) => {
  if (!state.me) return;
  for (const [key, room] of state.rooms) {
    const occupant = room.occupants.get(lower(state.me.name));
    if (!occupant) continue;
    occupant.avatar = isText(emoji) ? emoji : state.me.avatar;
    // A removed (or not yet approved) icon brings your emoji back in the room too.
    if (isText(state.me.icon)) occupant.icon = state.me.icon;
    else delete occupant.icon;
    const convo = state.conversations.get(`room:${key}`);
    if (!convo) continue;
    const avatar = convo.scene?.avatars.get(lower(state.me.name));
    if (avatar) avatar.avatar = occupant.avatar;
    renderOccupants(convo);
  }
});

connection.addEventListener("state", () => {
  for (const convo of state.conversations.values()) if (convo.kind === "room") renderHeader(convo);
});

// Whichever way a room's conversation ends, its scene stops.
hooks.conversationClosed.push((convo) => {
  if (convo?.kind === "room") convo.scene?.destroy();
});
