// Which keys count as using the window from the keyboard, and which ask for a context menu, as
// the engines name them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { isMenuKey, isNavigationKey } from "/app/keyboard-use";

test("navigation and menu keys, as Chromium and WebKitGTK name them", () => {
  for (const [event, navigation, menu] of [
    [{ key: "Tab", code: "Tab" }, true, false],
    // WebKitGTK: Shift+Tab's key is "Unidentified".
    [{ key: "Unidentified", code: "Tab", shiftKey: true }, true, false],
    [{ key: "Tab", code: "Tab", ctrlKey: true }, false, false],
    [{ key: "ArrowDown", code: "ArrowDown" }, true, false],
    [{ key: "ContextMenu", code: "ContextMenu" }, true, true],
    [{ key: "F10", code: "F10", shiftKey: true }, true, true],
    [{ key: "F10", code: "F10" }, false, false],
    [{ key: "F10", code: "F10", shiftKey: true, ctrlKey: true }, false, false],
    [{ key: "a", code: "KeyA" }, false, false],
    [{ key: "Unidentified", code: "KeyA" }, false, false],
  ]) {
    assert.equal(isNavigationKey(event), navigation, JSON.stringify(event));
    assert.equal(isMenuKey(event), menu, JSON.stringify(event));
  }
});
