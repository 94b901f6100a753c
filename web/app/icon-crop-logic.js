// The geometry of choosing a buddy icon's square: no page, no canvas, so it is tested in Node.
// Offsets are the picture's centre from the square's centre, in CSS pixels of the crop view.

export const SIDE = 240; // the crop view's side, CSS pixels
export const ICON = 128; // the icon's side, pixels
export const MAX_ZOOM = 6;

// A picture goes up as it is only when it is square and no bigger than an icon.
export const fitsSize = (width, height) => width > 0 && width === height && width <= ICON;

// Zoom kept within 1..MAX_ZOOM; anything that is not a number is 1.
export function clampZoom(zoom) {
  if (typeof zoom !== "number" || Number.isNaN(zoom)) return 1;
  return Math.min(MAX_ZOOM, Math.max(1, zoom));
}

// CSS pixels per picture pixel: at zoom 1 the shorter side just fills the view.
export const scaleAt = (width, height, zoom) => (SIDE / Math.min(width, height)) * zoom;

// How far the picture's centre may move from the square's centre along each axis.
export function spare(width, height, zoom) {
  const scale = scaleAt(width, height, zoom);
  return { x: Math.max(0, (width * scale - SIDE) / 2), y: Math.max(0, (height * scale - SIDE) / 2) };
}

const within = (value, limit) => (Number.isFinite(value) ? Math.min(limit, Math.max(-limit, value)) : 0);

// The offset kept so that the square never leaves the picture.
export function clampOffset(width, height, zoom, ox, oy) {
  const room = spare(width, height, zoom);
  // No negative zero: a centred picture reads as 0 whichever way it was pushed.
  return { ox: within(ox, room.x) + 0, oy: within(oy, room.y) + 0 };
}

// The square in picture pixels for this zoom and offset: {left, top, side}.
export function sourceSquare(width, height, zoom, ox, oy) {
  const scale = scaleAt(width, height, zoom);
  const side = SIDE / scale;
  return { left: width / 2 - ox / scale - side / 2, top: height / 2 - oy / scale - side / 2, side };
}

// The zoom after a wheel turn over the view: scrolling up (a negative delta) zooms in.
export const wheelZoom = (zoom, deltaY) => clampZoom(zoom * Math.exp(-0.002 * (Number(deltaY) || 0)));

// One whole view state from a change: the zoom and offset clamped together.
export function settle(width, height, zoom, ox, oy) {
  const z = clampZoom(zoom);
  return { zoom: z, ...clampOffset(width, height, z, ox, oy) };
}
