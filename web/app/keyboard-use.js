// Whether a window is being used from the keyboard. Engines differ in when they draw the focus
// of an element focused by script (a menu's entry, a list row, the button a dialog returns to),
// and the program's engine often does not; the page marks keyboard use itself, and the style
// draws the focus under that mark as it does for :focus-visible.

// Keys that move the focus or act on what has it; typed text does not count.
const NAVIGATION = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "Escape", "Enter", " "]);

export const KEYBOARD_CLASS = "keyboard";

const plain = (event) => !event.altKey && !event.ctrlKey && !event.metaKey;

// WebKitGTK names Shift+Tab's key "Unidentified"; the key pressed is still Tab.
export function isNavigationKey(event) {
  const key = event?.code === "Tab" ? "Tab" : event?.key;
  return (NAVIGATION.has(key) && plain(event)) || isMenuKey(event);
}

// The keys that ask for the focused element's context menu: the Menu key and Shift+F10.
export function isMenuKey(event) {
  return event?.key === "ContextMenu" || (event?.key === "F10" && event.shiftKey === true && plain(event));
}

// Context menus asked for from the keyboard, as `watchKeyboardUse` found them.
const keyedMenus = new WeakSet();

// Whether a context menu event came from the keyboard: it is about the focused element, not a
// place under the pointer.
export function isKeyedMenu(event) {
  return keyedMenus.has(event);
}

const watched = new WeakSet();

// Marks the document's root from the first navigation key to the next press of a pointer, and
// sees that a context menu asked for from the keyboard reaches the focused element.
export function watchKeyboardUse(doc) {
  const root = doc?.documentElement;
  if (!root || watched.has(doc)) return;
  watched.add(doc);
  // Whether the last thing pressed was a menu key: a context menu then comes from the keyboard.
  // A right-click or a long touch presses a pointer first.
  let menuKeyLast = false;
  doc.addEventListener("keydown", (event) => {
    menuKeyLast = isMenuKey(event);
    if (isNavigationKey(event)) root.classList.add(KEYBOARD_CLASS);
  }, true);
  doc.addEventListener("pointerdown", () => {
    menuKeyLast = false;
    root.classList.remove(KEYBOARD_CLASS);
  }, true);
  doc.addEventListener("contextmenu", (event) => {
    const keyed = event.isTrusted && menuKeyLast;
    menuKeyLast = false;
    if (!keyed) return;
    keyedMenus.add(event);
    // WebKit sends a keyed menu to whatever lies at the focused element's lower edge (the row
    // below it, in a list), and handlers find their item from the target: it goes to the
    // focused element instead. What nobody takes there keeps the engine's own menu.
    const focused = doc.activeElement;
    if (!focused || focused === doc.body || focused === root || focused.contains(event.target)) return;
    event.stopImmediatePropagation();
    const again = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, composed: true, view: doc.defaultView });
    keyedMenus.add(again);
    if (!focused.dispatchEvent(again)) event.preventDefault();
  }, true);
}
