// Pictures from outside (room pictures, props, backdrops, buddy icons) are shown only from bytes
// whose header was read first: a picture that claims more than the page may decode is never given
// to the engine. The checked bytes are what is shown, so a server cannot swap them afterwards.
import { dataAddress, dataBytes, decodableHeader, fitsLimits, pictureHeader } from "./picture-header";

// The most a picture from outside may weigh (room pictures are at most 1 MB).
export const MAX_PICTURE_BYTES = 4 * 1048576;
// Checked addresses kept, oldest dropped first.
const KEEP = 200;

const checked = new Map();

// A data: address of the checked picture at `url`, the address itself when it is a checked data:
// address, or null when it is refused or cannot be had. Each address is fetched once.
export function checkedPicture(url) {
  if (typeof url !== "string" || !url) return Promise.resolve(null);
  let answer = checked.get(url);
  if (answer) {
    checked.delete(url);
  } else {
    answer = check(url);
  }
  checked.set(url, answer);
  while (checked.size > KEEP) checked.delete(checked.keys().next().value);
  return answer;
}

// Whether a data: address holds a picture that may be decoded (for pictures kept across runs).
export function decodableData(address) {
  return decodableHeader(pictureHeader(dataBytes(address)));
}

async function check(url) {
  if (url.startsWith("data:")) return decodableData(url) ? url : null;
  let bytes;
  try {
    bytes = await fetchCapped(url);
  } catch {
    // Not to be fetched from here (the page's rules or the server's): the engine's own reading of
    // the header, before anything is drawn, decides.
    return sizeByEngine(url);
  }
  if (!bytes) return null;
  const header = pictureHeader(bytes);
  return decodableHeader(header) ? dataAddress(header, bytes) : null;
}

async function fetchCapped(url) {
  const response = await fetch(url);
  if (!response.ok || !response.body) return null;
  const reader = response.body.getReader();
  const parts = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    length += value.length;
    if (length > MAX_PICTURE_BYTES) {
      reader.cancel().catch(() => {});
      return null;
    }
    parts.push(value);
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

// An image that is never drawn is not decoded: its size comes from its header alone.
function sizeByEngine(url) {
  return new Promise((resolve) => {
    const image = new Image();
    image.addEventListener("load", () => {
      const fits = fitsLimits(image.naturalWidth, image.naturalHeight);
      image.src = "";
      resolve(fits ? url : null);
    }, { once: true });
    image.addEventListener("error", () => resolve(null), { once: true });
    image.src = url;
  });
}

// One watcher per window: a watcher sees pictures only in the window it was made in (WebKit
// gives it nothing at all from another window), and the program shows conversations and dialogs
// in windows of their own that share this module with the main page.
const watchers = new WeakMap(); // window -> IntersectionObserver
const waiting = new WeakMap(); // img -> {show, watcher}

function watcherFor(view) {
  let watcher = watchers.get(view);
  if (!watcher) {
    const Observer = typeof view.IntersectionObserver === "function" ? view.IntersectionObserver : IntersectionObserver;
    watcher = new Observer(
      (entries, self) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          self.unobserve(entry.target);
          const wait = waiting.get(entry.target);
          waiting.delete(entry.target);
          wait?.show();
        }
      },
      { rootMargin: "300px" },
    );
    watchers.set(view, watcher);
  }
  return watcher;
}

// Watches a waiting picture from the window it is now in.
function watch(img) {
  const wait = waiting.get(img);
  if (!wait) return;
  const view = img.ownerDocument?.defaultView;
  const watcher = watcherFor(view && !view.closed ? view : globalThis);
  if (wait.watcher === watcher) return;
  wait.watcher?.unobserve(img);
  wait.watcher = watcher;
  watcher.observe(img);
}

// Pictures still waiting under `root`, which has just moved into another window, are watched
// from there.
export function rehomePictures(root) {
  if (!root?.querySelectorAll) return;
  if (root.matches?.("img[data-picture]")) watch(root);
  for (const img of root.querySelectorAll("img[data-picture]")) watch(img);
}

// Shows the picture at `url` in `img` once it has been checked; `refused(img)` runs when it is not
// shown (refused, or not to be had), so the caller can put its stand-in there. With `lazy`, it is
// fetched only once the picture comes near the view, as a lazily loaded image would be.
export function showChecked(img, url, refused = () => {}, { lazy = false } = {}) {
  img.dataset.picture = url;
  const show = () =>
    checkedPicture(url).then((address) => {
      if (img.dataset.picture !== url) return;
      if (address) img.src = address;
      else refused(img);
    });
  if (!lazy || typeof IntersectionObserver !== "function") {
    show();
    return img;
  }
  const before = waiting.get(img);
  if (before) before.watcher?.unobserve(img);
  waiting.set(img, { show, watcher: null });
  watch(img);
  // Made here and put straight into another window's page (a room's list in the room's own
  // window): watched from there once it is in.
  queueMicrotask(() => watch(img));
  return img;
}
