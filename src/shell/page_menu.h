// What the engine's own right-click menu and keys may do in the program's views: edit, copy and
// check spelling, never navigate. Back, Forward, Stop and Reload would throw the page and its
// session away, and a download entry would save a file the program never asked for.
#pragma once

#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace kindrell::shell {

// One entry of the engine's menu: its stock action, or a separator.
struct MenuEntry {
  WebKitContextMenuAction action = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  bool separator = false;
};

// The indexes of the entries that fit a spot in one of the program's pages (cut, copy, paste,
// select all, the spelling entries, input methods, copying a link or picture), with separators
// only between two kept entries. An entry of no stock action is not the engine's and goes too.
std::vector<std::size_t> entries_to_show(const std::vector<MenuEntry>& entries);

// True for a key that would load the page again: F5 (with any modifier) and Ctrl+R with or
// without Shift.
bool reloads_page(guint keyval, GdkModifierType state);

// Puts both rules on a view.
void keep_page_in_place(WebKitWebView* view);

}  // namespace kindrell::shell
