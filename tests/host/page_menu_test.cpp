/*
 * Checks two pure helpers from the page menu code. entries_to_show picks which offered
 * context-menu entries fit the spot, and reloads_page tells whether a key and its modifiers reload
 * the page. The shown helper turns the chosen indices back into actions, so each table case
 * compares the kept actions in order. Each case carries a name that is printed if it fails.
 */
#include "shell/page_menu.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <vector>

namespace kindrell::shell {
namespace {

// A separator entry: shown never reads its action and reports it as NO_ACTION.
constexpr MenuEntry kSep{WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true};
MenuEntry entry(WebKitContextMenuAction a) {
  return {a, false};
}

// Maps the indices from entries_to_show back to actions, with each kept separator written as
// NO_ACTION. The last case shows that a plain NO_ACTION entry is dropped, so a NO_ACTION in the
// result can only come from a separator.
std::vector<WebKitContextMenuAction> shown(const std::vector<MenuEntry>& entries) {
  std::vector<WebKitContextMenuAction> out;
  for (std::size_t i : entries_to_show(entries))
    out.push_back(entries[i].separator ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION : entries[i].action);
  return out;
}

// The spelling case shows how separators are tidied: the doubled pair collapses to one, and the
// separator before INSPECT_ELEMENT goes once that entry is dropped. The selected-text case shows
// that a leading separator is dropped too.
TEST(PageMenu, KeepsOnlyWhatFitsTheSpot) {
  struct Case {
    const char* name;
    std::vector<MenuEntry> offered;
    std::vector<WebKitContextMenuAction> kept;
  };
  const std::vector<Case> cases = {
      {"an empty spot: navigation only",
       {entry(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK), entry(WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD),
        entry(WEBKIT_CONTEXT_MENU_ACTION_STOP), entry(WEBKIT_CONTEXT_MENU_ACTION_RELOAD)},
       {}},
      {"a link",
       {entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK),
        entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW),
        entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK),
        entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD), kSep,
        entry(WEBKIT_CONTEXT_MENU_ACTION_RELOAD)},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}},
      {"a picture",
       {entry(WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW),
        entry(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK),
        entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD),
        entry(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD)},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD}},
      {"a misspelt word in a text field, separators tidied",
       {entry(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), kSep,
        entry(WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING),
        entry(WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING), kSep, kSep,
        entry(WEBKIT_CONTEXT_MENU_ACTION_CUT), entry(WEBKIT_CONTEXT_MENU_ACTION_COPY),
        entry(WEBKIT_CONTEXT_MENU_ACTION_PASTE), entry(WEBKIT_CONTEXT_MENU_ACTION_DELETE), kSep,
        entry(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL), kSep,
        entry(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"selected text, and an entry not of the engine's",
       {kSep, entry(WEBKIT_CONTEXT_MENU_ACTION_COPY), entry(WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION),
        kSep, entry(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK)},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  };
  // The case name is streamed so that a failure says which spot went wrong.
  for (const auto& c : cases) EXPECT_EQ(shown(c.offered), c.kept) << c.name;
}

// F5 reloads with no modifier, with Control and with Shift. r reloads only with Control, or with
// Control and Shift as R. The Reload key reloads on its own. Plain r, Shift+R, Ctrl+w and F6 do
// not reload.
TEST(PageMenu, ReloadKeys) {
  struct Case {
    guint key;
    unsigned state;
    bool reloads;
  };
  const Case cases[] = {
      {GDK_KEY_F5, 0, true},
      {GDK_KEY_F5, GDK_CONTROL_MASK, true},
      {GDK_KEY_F5, GDK_SHIFT_MASK, true},
      {GDK_KEY_r, GDK_CONTROL_MASK, true},
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK, true},
      {GDK_KEY_Reload, 0, true},
      {GDK_KEY_r, 0, false},
      {GDK_KEY_R, GDK_SHIFT_MASK, false},
      {GDK_KEY_w, GDK_CONTROL_MASK, false},
      {GDK_KEY_F6, 0, false},
  };
  // The table keeps state as unsigned, so it is cast to GdkModifierType for the call, and both
  // numbers are printed if the case fails.
  for (const auto& c : cases)
    EXPECT_EQ(reloads_page(c.key, static_cast<GdkModifierType>(c.state)), c.reloads)
        << c.key << " " << c.state;
}

}  // namespace
}  // namespace kindrell::shell
