// Whether a window is being used from the keyboard. Engines differ in when they draw the focus
// of an element focused by script (a menu's entry, a list row, the button a dialog returns to),
// and the program's engine often does not; the page marks keyboard use itself, and the style
// draws the focus under that mark as it does for :focus-visible.

// Keys that move the focus or act on what has it; typed text does not count.
const NAVIGATION = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "Escape", "Enter", " "]);

export const KEYBOARD_CLASS = "keyboard";

export function isNavigationKey(event) {
  return NAVIGATION.has(event?.key) && !event.altKey && !event.ctrlKey && !event.metaKey;
}

const watched = new WeakSet();

// Marks the document's root from the first navigation key to the next press of a pointer.
export function watchKeyboardUse(doc) {
  const root = doc?.documentElement;
  if (!root || watched.has(doc)) return;
  watched.add(doc);
  doc.addEventListener("keydown", (event) => {
    if (isNavigationKey(event)) root.classList.add(KEYBOARD_CLASS);
  }, true);
  doc.addEventListener("pointerdown", () => root.classList.remove(KEYBOARD_CLASS), true);
}
