// Buddy icons: a picture others see instead of your emoji, chosen in the Your Emoji dialog,
// cropped to a square when it needs it, uploaded, and shown to others once an operator approves.
import { closeModal, connection, hooks, renderMe, runHooks, showBanner, state } from "./app";
import { h } from "./dom";
import { preparePropImage, uploadImage } from "./rooms";
import { mediaPath } from "./scene";
import { showChecked } from "./picture-check";
import { cropToIcon, fitsAsIcon } from "./icon-crop";

const granted = () => Boolean(state.me?.capabilities?.includes("icons"));
const text = (value) => (typeof value === "string" && value ? value : null);

const PENDING_NOTE = "Only you see it until an operator approves it. Everyone else sees your emoji until then.";
const PLAIN_NOTE = "A small picture instead of your emoji. Choose any picture, then the square of it to use.";
const FAILED = "Couldn't use that picture.";

// Your icon as the server last told it: what you see, and what everyone else sees.
export function setMine(media) {
  const me = state.me;
  if (!me) return;
  const record = media && typeof media === "object" && !Array.isArray(media) ? media : null;
  me.iconMedia = record;
  me.iconURL = record ? (text(record.url) ?? text(record.previewURL)) : null;
  me.icon = record && record.status === "approved" ? text(record.url) : null;
  renderMe();
  runHooks(hooks.avatarChanged, me.name, me.avatar);
}

// Makes an uploaded picture (its media id) your icon, or removes it (null).
export async function useIcon(id) {
  const reply = await connection.request({ setIcon: { media: id ?? null } });
  if (reply.name === "error") throw new Error(text(reply.body?.message) ?? FAILED);
  setMine(reply.body?.media ?? null);
}

const bannerFor = (error) => showBanner(text(error?.message) ?? FAILED);

// The Your Emoji dialog the row sits in, if it is still there.
function closeDialogOf(row) {
  const dialog = row?.closest(".modal");
  if (dialog) closeModal(dialog);
}

async function upload(file, progress, row) {
  try {
    let bytes;
    if (await fitsAsIcon(file)) {
      // A small square picture goes up unchanged, so pixel art and small animations stay as they are.
      bytes = (await preparePropImage(file, "icon")).bytes;
    } else {
      bytes = await cropToIcon(file);
      if (bytes == null) return;
    }
    progress.value = 0;
    progress.hidden = false;
    const media = await uploadImage(
      bytes,
      (done) => {
        progress.value = done;
      },
      "icon",
    );
    if (media?.id == null) throw new Error("The server didn't take the image.");
    await useIcon(media.id);
    progress.hidden = true;
    closeDialogOf(row);
  } catch (error) {
    progress.hidden = true;
    bannerFor(error);
  }
}

// The "Buddy icon" part of the Your Emoji dialog.
function picker() {
  const me = state.me;
  if (!me || !granted()) return null;
  const shown = mediaPath(me.iconURL);
  const has = Boolean(me.iconURL);
  const progress = h("progress", { max: "1", value: "0", hidden: true });
  let row = null;
  const chooser = h("input", {
    type: "file",
    accept: "image/*",
    hidden: true,
    "aria-label": "Picture for your icon",
    onchange: () => {
      const file = chooser.files?.[0];
      // Cleared, so the same file can be chosen again.
      chooser.value = "";
      if (file) upload(file, progress, row);
    },
  });
  const remove = async () => {
    try {
      await useIcon(null);
      closeDialogOf(row);
    } catch (error) {
      bannerFor(error);
    }
  };
  row = h(
    "div.icon-picker",
    {},
    shown ? showChecked(h("img.avatar-icon", { alt: "Your icon" }), shown, (img) => img.remove()) : null,
    h("button.button", { type: "button", onclick: () => chooser.click() }, has ? "Change Picture…" : "Use a Picture…"),
    has ? h("button.link", { type: "button", onclick: remove }, "Remove") : null,
    progress,
    chooser,
  );
  const pending = has && me.iconMedia?.status !== "approved";
  return [h("h3", {}, "Buddy icon"), row, h("p.fine", {}, pending ? PENDING_NOTE : PLAIN_NOTE)];
}

hooks.avatarPicker.push(picker);

hooks.onMessage.push((frame) => {
  // A push only: the reply to setIcon is taken by `useIcon`.
  if (frame?.name !== "icon" || frame.re != null || !state.me) return;
  setMine(frame.body?.media ?? null);
});
