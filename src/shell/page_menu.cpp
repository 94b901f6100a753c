/*
 * Trims WebKit's context menu to editing, copying and spelling entries and swallows reload keys on
 * each view given to keep_page_in_place. entries_to_show decides on plain data, filter maps its
 * indexes back onto the live items and rebuilds the menu, and on_context_menu traces the labels
 * before and after when tracing is on.
 */
#include "shell/page_menu.h"

#include <gdk/gdkkeysyms.h>

#include <optional>
#include <string>

#include "trace.h"

namespace kindrell::shell {

namespace {

// Every other action is dropped, including NO_ACTION, which items the engine did not make carry.
bool fits(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::size_t> entries_to_show(const std::vector<MenuEntry>& entries) {
  std::vector<std::size_t> out;
  // Holds a separator seen after a kept entry; it is emitted only when another kept entry follows,
  // so leading, trailing and repeated separators vanish.
  std::optional<std::size_t> separator;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) {
      // Example: [separator, Copy, separator, separator, Back, Paste] gives [1, 2, 5]. The first
      // separator has nothing before it, the third is skipped while the second is held, and
      // dropping Back keeps the hold.
      if (!out.empty() && !separator) separator = i;
      continue;
    }
    if (!fits(entries[i].action)) continue;
    if (separator) out.push_back(*separator);
    separator.reset();
    out.push_back(i);
  }
  return out;
}

bool reloads_page(guint keyval, GdkModifierType state) {
  // The R check needs only Control, so Ctrl+Shift+R (keyval R) and Ctrl+Alt+R count too.
  if (keyval == GDK_KEY_F5 || keyval == GDK_KEY_Reload || keyval == GDK_KEY_Refresh) return true;
  const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
  return ctrl && (keyval == GDK_KEY_r || keyval == GDK_KEY_R);
}

namespace {

// Submenus (input methods, Unicode characters) stay as the engine made them.
bool filter(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuEntry> entries;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    items.push_back(item);
    entries.push_back({webkit_context_menu_item_get_stock_action(item),
                       webkit_context_menu_item_is_separator(item) != FALSE});
  }
  std::vector<WebKitContextMenuItem*> shown;
  for (std::size_t i : entries_to_show(entries)) shown.push_back(items[i]);
  // The menu owns its items: each shown one is held while the menu is emptied and filled again.
  for (WebKitContextMenuItem* item : shown) g_object_ref(item);
  webkit_context_menu_remove_all(menu);
  for (WebKitContextMenuItem* item : shown) {
    webkit_context_menu_append(menu, item);
    // Once appended, the menu holds its own reference, so ours is dropped.
    g_object_unref(item);
  }
  return !shown.empty();
}

// The entries' labels, for the trace the desktop tests read.
std::string labels(WebKitContextMenu* menu) {
  std::string out;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    GtkAction* action = webkit_context_menu_item_get_action(item);
    // Labels come from the deprecated GtkAction API, hence the silenced warnings; an item with no
    // action or label shows as "?".
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    if (!out.empty()) out += "|";
    out += label ? label : "?";
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Collected before filter rewrites the menu, and only when tracing is on.
  const std::string offered = trace_path() ? labels(menu) : std::string();
  const bool any = filter(menu);
  if (trace_path()) trace("context menu: " + offered + " -> " + labels(menu));
  // Nothing left to offer: no menu at all.
  return any ? FALSE : TRUE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  // TRUE ends the key-press emission, so the view never sees a reload key; other keys go on.
  return reloads_page(event->keyval, static_cast<GdkModifierType>(event->state)) ? TRUE : FALSE;
}

}  // namespace

void keep_page_in_place(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

}  // namespace kindrell::shell
