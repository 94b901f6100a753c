// Props worn in every room, the wardrobe of picture props, offers between people in a room, and
// a room owner's backdrop picture. Pictures are shown only through `mediaPath`.
import { h, append, clear } from "./dom";
import * as app from "./app";
import { state, hooks, connection } from "./app-state";
import { mediaPath } from "./scene";
import { showChecked } from "./picture-check";
import { ask, prepareBackdrop, preparePropImage, uploadImage } from "./rooms-pictures";
import {
  INSTEAD,
  PROP_IDEAS,
  PROP_NAME_LIMIT,
  SIZES,
  SPOTS,
  WORN_LIMIT,
  addSlot,
  approved,
  chooseWhere,
  firstGrapheme,
  itemLabel,
  itemPicture,
  itemTitle,
  nameFromFile,
  offerWhat,
  offers,
  takeOffPicture,
  wearOffered,
  whereOf,
  withSize,
  wornList,
} from "./rooms-props-logic";

const lower = (name) => String(name ?? "").toLowerCase();
const isText = (v) => typeof v === "string";
const hasMedia = () => !!state.me?.media;
const items = (body) => (Array.isArray(body?.items) ? body.items.filter((i) => i && typeof i === "object") : []);

// --- wearing ---------------------------------------------------------------------------------

// Wears a list at once in every room you are in; the server tells everyone else.
export function wear(list) {
  const props = wornList(list);
  state.myProps = props;
  connection.send({ setProps: { props } });
  const me = lower(state.me?.name);
  for (const [key, room] of state.rooms) {
    const occupant = room.occupants.get(me);
    if (!occupant) continue;
    occupant.props = props;
    state.conversations.get(`room:${key}`)?.scene?.setProps(state.me.name, props);
  }
}

// A thumbnail: the picture through `mediaPath`, else the emoji.
function thumb(address, emoji, side) {
  const path = mediaPath(address);
  const stand = () => h(`span.prop-thumb.prop-emoji.thumb-${side}`, { "aria-hidden": "true" }, emoji);
  if (!path) return stand();
  // Shown once its header was read; one refused gives its place back to the emoji.
  return showChecked(h(`img.prop-thumb.thumb-${side}`, { alt: "", draggable: "false" }), path, (img) => img.replaceWith(stand()));
}

// --- the Props dialog ------------------------------------------------------------------------

let redrawProps = null;

export function openProps() {
  let slots = wornList(state.myProps ?? []);
  let adding = null; // {bytes, preview, nameField, emojiField, progress, row}
  let note = "";
  const body = h("div.props-dialog");
  const error = h("p.error.hidden", { role: "alert" });
  const fail = (message) => {
    error.textContent = message;
    error.classList.toggle("hidden", !message);
  };
  const picker = h("input.hidden", { type: "file", accept: "image/*", "aria-hidden": "true", tabindex: "-1" });
  picker.addEventListener("change", async () => {
    const file = picker.files?.[0];
    picker.value = "";
    if (!file) return;
    fail("");
    try {
      const { bytes, preview } = await preparePropImage(file, "prop");
      adding = addingRow(bytes, preview, nameFromFile(file.name));
      render();
    } catch (e) {
      fail(e.message);
    }
  });

  function addingRow(bytes, preview, name) {
    const nameField = h("input", { type: "text", maxLength: PROP_NAME_LIMIT, value: name, "aria-label": "Name", placeholder: "Name" });
    const emojiField = h("input.stand-in", {
      type: "text",
      value: "⭐",
      "aria-label": "Stand-in emoji",
      title: "The emoji people see in apps that can't show pictures",
    });
    emojiField.addEventListener("input", () => {
      const first = firstGrapheme(emojiField.value);
      if (emojiField.value !== first) emojiField.value = first;
    });
    const progress = h("progress", { max: "1", value: "0", "aria-label": "Upload" });
    const entry = { bytes, nameField, emojiField, progress, busy: false };
    const save = h("button.button.primary", { type: "button", onclick: () => saveAdding(entry) }, "Save");
    const cancel = h(
      "button.button",
      {
        type: "button",
        onclick: () => {
          adding = null;
          render();
        },
      },
      "Cancel",
    );
    entry.buttons = [save, cancel];
    entry.row = h(
      "div.prop-adding",
      {},
      h("img.prop-thumb.thumb-40", { src: preview, alt: "" }),
      h("label.field", {}, "Name", nameField),
      emojiField,
      progress,
      save,
      cancel,
    );
    return entry;
  }

  async function saveAdding(entry) {
    if (entry.busy) return;
    entry.busy = true;
    for (const b of entry.buttons) b.disabled = true;
    fail("");
    try {
      const media = await uploadImage(entry.bytes, (p) => (entry.progress.value = p), "prop");
      const name = entry.nameField.value.trim();
      const reply = await ask({ saveProp: { media: media.id, emoji: entry.emojiField.value || "⭐", name } });
      state.wardrobe = items(reply.body);
      note = approved({ media }) ? "" : `“${name}” is waiting for an operator. You can wear it once it's approved.`;
      if (adding === entry) adding = null;
      render();
    } catch (e) {
      entry.busy = false;
      for (const b of entry.buttons) b.disabled = false;
      fail(e.message);
    }
  }

  function slotRow(slot, index) {
    const where = h(
      "select",
      { "aria-label": "Where" },
      [...SPOTS.map((s) => s.label), INSTEAD].map((label) => h("option", { value: label }, label)),
    );
    where.value = whereOf(slot);
    where.addEventListener("change", () => {
      slots = chooseWhere(slots, index, where.value);
      render();
    });
    const size = h("input", { type: "range", min: SIZES.min, max: SIZES.max, step: SIZES.step, "aria-label": "Size" });
    size.value = String(slot.size ?? 1);
    size.addEventListener("input", () => {
      slots = slots.map((s, i) => (i === index ? withSize(s, size.value) : s));
    });
    return h(
      "div.prop-slot",
      {},
      thumb(slot.url, slot.emoji, 32),
      h("label.field", {}, "Where", where),
      h("label.field", {}, "Size", size),
      h(
        "button.button",
        {
          type: "button",
          onclick: () => {
            slots = slots.filter((_, i) => i !== index);
            render();
          },
        },
        "Take Off",
      ),
    );
  }

  // An unseen row the size of a worn one, holding the place of each free slot.
  function freeRow() {
    return h(
      "div.prop-slot-free",
      { "aria-hidden": "true", inert: "" },
      thumb(null, "", 32),
      h("label.field", {}, "Where", h("select", { disabled: true }, [...SPOTS.map((s) => s.label), INSTEAD].map((label) => h("option", {}, label)))),
      h("label.field", {}, "Size", h("input", { type: "range", disabled: true })),
      h("button.button", { type: "button", disabled: true }, "Take Off"),
    );
  }

  function itemRow(item) {
    const label = itemLabel(item);
    const wearButton = h(
      "button.prop-item-thumb",
      {
        type: "button",
        "aria-label": `Wear ${label}`,
        disabled: !approved(item) || slots.length >= WORN_LIMIT,
        onclick: () => {
          slots = addSlot(slots, { emoji: item.emoji, media: item.media.id, url: item.media.url });
          render();
        },
      },
      thumb(itemPicture(item), item.emoji, 40),
    );
    const remove =
      item.source === "starter"
        ? null
        : h(
            "button.remove.prop-remove",
            {
              type: "button",
              title: "Remove from your wardrobe",
              "aria-label": `Remove ${label} from your wardrobe`,
              onclick: async () => {
                slots = takeOffPicture(slots, item.media.id);
                render();
                try {
                  const reply = await ask({ removeProp: { media: item.media.id } });
                  state.wardrobe = items(reply.body);
                  render();
                } catch (e) {
                  fail(e.message);
                }
              },
            },
            "×",
          );
    return h(
      `div.wardrobe-item.prop-item${approved(item) ? "" : ".waiting"}`,
      { title: itemTitle(item) },
      wearButton,
      h("span.prop-item-name", {}, label),
      approved(item) ? null : h("span.badge.prop-waiting", {}, "Waiting"),
      remove,
    );
  }

  function render() {
    clear(body);
    body.append(h("p", {}, "Wear up to 3. Everyone in your rooms sees them."));
    const free = Array.from({ length: Math.max(0, WORN_LIMIT - slots.length) }, freeRow);
    body.append(h("div.prop-slots", {}, slots.map(slotRow), free));
    // The ideas keep their place when all slots are worn, and the slots keep room for all three,
    // so nothing moves under the pointer from one pick to the next.
    body.append(
      h(
        `div.prop-ideas${slots.length < WORN_LIMIT ? "" : ".full"}`,
        { "aria-hidden": slots.length < WORN_LIMIT ? undefined : "true" },
        PROP_IDEAS.map((emoji) =>
          h(
            "button.prop-idea",
            {
              type: "button",
              disabled: slots.length >= WORN_LIMIT,
              onclick: () => {
                slots = addSlot(slots, { emoji });
                render();
              },
            },
            emoji,
          ),
        ),
      ),
    );
    if (hasMedia()) {
      body.append(h("div.label", { role: "heading", "aria-level": "3" }, "Wardrobe"));
      if (adding) body.append(adding.row);
      else body.append(h("button.button", { type: "button", onclick: () => picker.click() }, "Add Picture…"), picker);
      const list = state.wardrobe ?? [];
      if (list.length) body.append(h("div.wardrobe", {}, list.map(itemRow)));
      else {
        body.append(
          h(
            "p.fine",
            {},
            "Add your own pictures to wear: up to 128×128, ideally with a transparent background. People can give you theirs, too.",
          ),
        );
      }
      if (note) body.append(h("p.fine.prop-note", {}, note));
    }
    body.append(error);
  }

  let dialog;
  redrawProps = render;
  dialog = app.openModal(
    "Props",
    body,
    [
      { label: "Cancel", action: () => app.closeModal(dialog) },
      {
        label: "Wear",
        primary: true,
        action: () => {
          wear(slots);
          app.closeModal(dialog);
        },
      },
    ],
    {
      onClose: () => {
        if (redrawProps === render) redrawProps = null;
      },
    },
  );
  render();
  return dialog;
}

// --- offers ----------------------------------------------------------------------------------

// Offers wait their turn, one at a time, and show in the window in use once no dialog shows
// there: an offer never takes the place of a dialog someone is typing in.
const waitingOffers = [];

function offered(body) {
  if (!isText(body.from) || !isText(body.room) || !isText(body.emoji)) return;
  const what = offerWhat(body);
  if (what.media && what.media.id == null) return;
  const same = (o) => lower(o.from) === lower(body.from) && o.what.emoji === what.emoji && o.what.media?.id === what.media?.id;
  if (waitingOffers.some(same)) return;
  waitingOffers.push({ from: body.from, room: body.room, what });
  app.whenFree(showNextOffer);
}

function showNextOffer() {
  const offer = waitingOffers.shift();
  if (!offer || !state.me) return;
  const { what } = offer;
  const shown = what.media
    ? [thumb(what.picture, what.emoji, 48), what.name ? ` “${what.name}”` : null]
    : [h("span.offer-emoji", {}, what.emoji)];
  let dialog;
  const done = () => app.closeModal(dialog);
  const accept = async () => {
    done();
    if (!what.media) {
      wear(wearOffered(state.myProps ?? [], { emoji: what.emoji }));
      return;
    }
    try {
      const reply = await ask({ acceptProp: { from: offer.from, media: what.media.id } });
      state.wardrobe = items(reply.body);
      redrawProps?.();
      const mine = state.wardrobe.find((i) => i.media && String(i.media.id) === String(what.media.id));
      const url = mine?.media?.url ?? what.media.url;
      wear(wearOffered(state.myProps ?? [], { emoji: what.emoji, media: what.media.id, ...(isText(url) ? { url } : {}) }));
    } catch (e) {
      app.showBanner(e.message);
    }
  };
  dialog = app.openModal(
    "A Prop for You",
    h("p.offer", {}, `${offer.from} offered you `, ...shown, ` in ${offer.room}.`),
    [
      { label: "No Thanks", action: done },
      { label: what.media ? "Keep and Wear It" : "Wear It", primary: true, action: accept },
    ],
  );
}

// Occupant menu items offering your props to `name`, sent in the first room that has them.
export function offerItems(name) {
  const room = [...state.rooms.values()].find((r) => r.occupants.has(lower(name)));
  if (!room) return [];
  return offers(state.myProps ?? [], hasMedia() ? state.wardrobe ?? [] : []).map((o) => ({
    label: o.label,
    action: () =>
      connection.send({ offerProp: { room: room.info.name, to: name, emoji: o.emoji, ...(o.media != null ? { media: o.media } : {}) } }),
  }));
}

// --- a room's backdrop picture ---------------------------------------------------------------

const backdropSections = new Set();

// The room picture section of a member room's settings; redrawn when the room changes.
export function backdropSection(roomName) {
  const section = h("div.backdrop-section");
  const entry = { section, roomName, draw };
  const picker = h("input.hidden", { type: "file", accept: "image/*", "aria-hidden": "true", tabindex: "-1" });
  const progress = h("progress.hidden", { max: "1", value: "0", "aria-label": "Upload" });
  const error = h("p.error.hidden", { role: "alert" });
  const fail = (message) => {
    error.textContent = message;
    error.classList.remove("hidden");
    progress.classList.add("hidden");
  };
  picker.addEventListener("change", async () => {
    const file = picker.files?.[0];
    picker.value = "";
    if (!file) return;
    error.classList.add("hidden");
    try {
      const bytes = await prepareBackdrop(file);
      progress.value = 0;
      progress.classList.remove("hidden");
      const media = await uploadImage(bytes, (p) => (progress.value = p), "backdrop");
      await ask({ setBackdrop: { room: entry.roomName(), media: media.id } });
    } catch (e) {
      fail(e.message);
    }
  });
  function draw() {
    if (!section.isConnected && section.childElementCount) {
      backdropSections.delete(entry);
      return;
    }
    const info = state.rooms.get(lower(entry.roomName()))?.info;
    if (!info) return;
    const path = mediaPath(info.backdropURL);
    clear(section);
    append(section, [
      path ? showChecked(h("img.backdrop-preview", { alt: `${info.name}'s backdrop` }), path, (img) => img.remove()) : null,
      path && info.backdropPending ? h("p.fine", {}, "Waiting for an operator to approve it. Until then, only you see it.") : null,
      h(
        "div.row",
        {},
        h("button.button", { type: "button", onclick: () => picker.click() }, path ? "Change Picture…" : "Choose Picture…"),
        path
          ? h(
              "button.button",
              {
                type: "button",
                onclick: () => ask({ setBackdrop: { room: entry.roomName(), media: null } }).catch((e) => fail(e.message)),
              },
              "Use Built-in",
            )
          : null,
        progress,
        picker,
      ),
      path ? null : h("p.fine", {}, "Any image. It's shrunk to fit 1600×1000, and its location and camera details are left out."),
      error,
    ]);
    progress.classList.add("hidden");
  }
  backdropSections.add(entry);
  draw();
  return section;
}

export function roomPictureChanged(name) {
  for (const entry of [...backdropSections]) {
    if (!entry.section.isConnected) backdropSections.delete(entry);
    else if (lower(entry.roomName()) === lower(name)) entry.draw();
  }
}

// --- messages --------------------------------------------------------------------------------

const handlers = {
  wardrobe(body) {
    state.wardrobe = items(body);
    redrawProps?.();
  },
  propOffered: offered,
};

hooks.onMessage.push((frame) => {
  const handler = Object.hasOwn(handlers, frame.name) ? handlers[frame.name] : null;
  if (handler && frame.body && typeof frame.body === "object") handler(frame.body);
});

hooks.onWelcome.push((reconnected) => {
  // A new sign-on may be another account: nothing of the last one's stays.
  if (!reconnected) {
    state.myProps = [];
    state.wardrobe = [];
    waitingOffers.length = 0;
  }
  if (hasMedia()) connection.send({ getWardrobe: {} });
});
