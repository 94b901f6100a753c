// Cropping a picture for a buddy icon: whether it can go up as it is, and otherwise a dialog that
// lets you drag and zoom the picture under a square and gives the square back as a 128 × 128 PNG.
import { h } from "./dom";
import { closeModal, openModal } from "./app-menus";
import { pictureProblem, unreadable } from "./rooms";
import { ICON, SIDE, fitsSize, settle, sourceSquare, wheelZoom } from "./icon-crop-logic";
import { claimedSize, decodable, looksComplete } from "./rooms-pictures-logic";

export { ICON, SIDE, MAX_ZOOM } from "./icon-crop-logic";

const GIF_NOTE =
  "An animated GIF becomes a still picture when it's cropped here. To keep it moving, use one that's already square and 128×128.";

// The picture decoded with its stored orientation applied. The same checks as for props come
// first: a file cut short (which some engines decode with a part missing) or one claiming a size
// too large to decode is refused. A browser that doesn't know the orientation option still
// decodes it.
async function decode(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (!bytes.length || !looksComplete(bytes) || !decodable(claimedSize(bytes))) throw new Error("Not a picture that can be decoded.");
  try {
    return await createImageBitmap(file, { imageOrientation: "from-image" });
  } catch (error) {
    if (!(error instanceof TypeError)) throw error;
    return createImageBitmap(file);
  }
}

function release(bitmap) {
  try {
    bitmap?.close?.();
  } catch {
    // Already released.
  }
}

export async function fitsAsIcon(file) {
  let bitmap = null;
  try {
    bitmap = await decode(file);
    return fitsSize(bitmap.width, bitmap.height);
  } catch {
    return false;
  } finally {
    release(bitmap);
  }
}

const isGif = (file) => file?.type === "image/gif" || /\.gif$/i.test(String(file?.name ?? ""));

function paint(canvas, bitmap, square) {
  const g = canvas.getContext("2d");
  if (!g) return;
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = "high";
  g.drawImage(bitmap, square.left, square.top, square.side, square.side, 0, 0, canvas.width, canvas.height);
}

// A canvas `side` CSS pixels square with the device's pixel ratio times as many pixels.
function sharpCanvas(spec, side, label) {
  const ratio = globalThis.devicePixelRatio > 0 ? globalThis.devicePixelRatio : 1;
  const canvas = h(spec, { role: "img", "aria-label": label });
  canvas.width = canvas.height = Math.max(1, Math.round(side * ratio));
  canvas.style.width = canvas.style.height = `${side}px`;
  return canvas;
}

function encodePNG(bitmap, square) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = ICON;
  paint(canvas, bitmap, square);
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => {
        if (!blob) resolve(null);
        else blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), () => resolve(null));
      }, "image/png");
    } catch {
      resolve(null);
    }
  });
}

// The PNG bytes of the chosen square, or null when cancelled. Throws when the picture can't be
// decoded.
export async function cropToIcon(file) {
  let bitmap;
  try {
    bitmap = await decode(file);
  } catch {
    // Also noted for the operators: the picture never reaches the server.
    throw pictureProblem(unreadable(file), "Icon");
  }
  const { width, height } = bitmap;
  let view = { zoom: 1, ox: 0, oy: 0 };
  let press = null;

  const canvas = sharpCanvas("canvas.crop-view", SIDE, "The picture: drag to choose the part to use");
  const previews = [sharpCanvas("canvas", 64, "Preview"), sharpCanvas("canvas", 24, "Small preview")];
  const slider = h("input", { type: "range", min: "1", max: "6", step: "0.01", value: "1", "aria-label": "Zoom" });

  const square = () => sourceSquare(width, height, view.zoom, view.ox, view.oy);
  const draw = () => {
    const chosen = square();
    for (const target of [canvas, ...previews]) paint(target, bitmap, chosen);
  };
  const change = (zoom, ox, oy) => {
    view = settle(width, height, zoom, ox, oy);
    slider.value = String(view.zoom);
    draw();
  };

  slider.addEventListener("input", () => change(Number(slider.value), view.ox, view.oy));
  canvas.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      change(wheelZoom(view.zoom, event.deltaY), view.ox, view.oy);
    },
    { passive: false },
  );
  canvas.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    press = { id: event.pointerId, x: event.clientX, y: event.clientY, ox: view.ox, oy: view.oy };
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // A pointer that is already gone.
    }
    event.preventDefault();
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!press || event.pointerId !== press.id) return;
    change(view.zoom, press.ox + event.clientX - press.x, press.oy + event.clientY - press.y);
  });
  const letGo = (event) => {
    if (press && event.pointerId === press.id) press = null;
  };
  canvas.addEventListener("pointerup", letGo);
  canvas.addEventListener("pointercancel", letGo);

  const body = h(
    "div.crop",
    {},
    h(
      "div.crop-top",
      {},
      canvas,
      h("div.crop-side", {}, h("div.fine", {}, "Preview"), h("div.crop-previews", {}, previews)),
    ),
    h("label.crop-zoom", {}, h("span", { "aria-hidden": "true" }, "🔍"), slider),
    isGif(file) ? h("p.fine.crop-note", {}, GIF_NOTE) : null,
  );

  return new Promise((resolve) => {
    let dialog = null;
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const use = () => {
      if (settled) return;
      const chosen = square();
      const bytes = encodePNG(bitmap, chosen);
      settled = true; // the close below must not answer "cancelled"
      release(bitmap);
      closeModal(dialog);
      bytes.then(resolve);
    };
    dialog = openModal(
      "Choose the part to use",
      body,
      [
        { label: "Cancel", action: () => closeModal(dialog) },
        { label: "Use This", primary: true, action: use },
      ],
      // However it closes (Cancel, Escape, a click beside it, another dialog): nothing is used.
      {
        onClose: () => {
          release(bitmap);
          finish(null);
        },
      },
    );
    draw();
  });
}
