// Whether the keyboard's place can be seen, read from the page's pixels: the focused element is
// taken with and without the focus, and a mark that shows is a line along each of its four sides
// that stands out from what is there without it (a contrast of 3:1 or more). A mark cut off by
// a box around it, or drawn in the colour of what lies under it, fails on the sides it lacks.
import { inflateSync } from "node:zlib";

// The pixels of an 8-bit, non-interlaced RGB or RGBA PNG, as {width, height, rgb(x, y)}.
export function readPng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || (body[9] !== 2 && body[9] !== 6)) throw new Error("an unexpected PNG form");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const corner = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let guess = 0;
      if (filter === 1) guess = left;
      else if (filter === 2) guess = up;
      else if (filter === 3) guess = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        guess = a <= b && a <= c ? left : b <= c ? up : corner;
      }
      pixels[y * stride + i] = (line[i] + guess) & 0xff;
    }
  }
  const rgb = (x, y) => {
    const i = y * stride + x * channels;
    return [pixels[i], pixels[i + 1], pixels[i + 2]];
  };
  return { width, height, rgb };
}

const luminance = ([r, g, b]) => {
  const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};
export const contrast = (a, b) => {
  const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
};

// Which sides of `box` (within the two pictures) have a line, inside or just outside it, along
// whose middle most pixels differ between the pictures by 3:1 or more.
export function sidesMarked(focused, plain, box, reach = 4) {
  const stands = (x, y) => contrast(focused.rgb(x, y), plain.rgb(x, y)) >= 3;
  const line = (fixed, from, to, horizontal) => {
    const end = horizontal ? focused.width : focused.height;
    const a = Math.max(0, Math.round(from + (to - from) * 0.15));
    const b = Math.min(end, Math.round(to - (to - from) * 0.15));
    let shown = 0;
    for (let i = a; i < b; i++) if (horizontal ? stands(i, fixed) : stands(fixed, i)) shown++;
    return b > a && shown >= (b - a) * 0.7;
  };
  const any = (edge, horizontal) => {
    const limit = horizontal ? focused.height : focused.width;
    for (let at = Math.max(0, Math.floor(edge - reach)); at <= Math.min(limit - 1, Math.ceil(edge + reach)); at++) {
      if (horizontal ? line(at, box.x, box.x + box.width, true) : line(at, box.y, box.y + box.height, false)) return true;
    }
    return false;
  };
  return {
    top: any(box.y, true),
    bottom: any(box.y + box.height - 1, true),
    left: any(box.x, false),
    right: any(box.x + box.width - 1, false),
  };
}

// The focused element of a playwright page: what it is, and which sides of it show a mark. The
// element keeps the focus.
export async function focusMark(page) {
  const found = await page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    window.markedElement = el;
    const r = el.getBoundingClientRect();
    const what = el.getAttribute("aria-label") || el.title || el.textContent || el.placeholder || el.tagName;
    return { what: what.replace(/\s+/g, " ").trim().slice(0, 40), x: r.left, y: r.top, width: r.width, height: r.height };
  });
  if (!found) return null;
  const view = page.viewportSize();
  const pad = 6;
  const x = Math.max(0, Math.floor(found.x - pad));
  const y = Math.max(0, Math.floor(found.y - pad));
  const clip = { x, y, width: Math.min(view.width, Math.ceil(found.x + found.width + pad)) - x, height: Math.min(view.height, Math.ceil(found.y + found.height + pad)) - y };
  const shot = () => page.screenshot({ clip, animations: "disabled", caret: "hide" }).then(readPng);
  const focused = await shot();
  await page.evaluate(() => window.markedElement.blur());
  const plain = await shot();
  await page.evaluate(() => window.markedElement.focus({ preventScroll: true }));
  const box = { x: found.x - x, y: found.y - y, width: found.width, height: found.height };
  return { what: found.what, sides: sidesMarked(focused, plain, box) };
}

export const allSides = { top: true, bottom: true, left: true, right: true };
