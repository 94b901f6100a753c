// The tray icon and its menu: what `set_tray` shows for a status, the menu's entries and what a
// choice does. The service that draws it (StatusNotifierItem, or GtkStatusIcon) sits behind
// TrayBackend, so this logic runs without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window_ops.h"

namespace kindrell {

enum class MenuKind { Check, Item, Separator };

struct MenuEntry {
  std::string id;  // empty for separators
  std::string label;
  MenuKind kind;
  bool enabled;
};

// The tray menu as setup builds it, in order.
const std::vector<MenuEntry>& tray_menu();

// The five entries `set_tray` changes: the check items, then "custom" and "sign-off".
inline constexpr std::string_view kTrayChecks[] = {"available", "away", "appear-offline"};
inline constexpr std::string_view kTraySwitched[] = {"available", "away", "appear-offline",
                                                     "custom", "sign-off"};

// The stored picture of a status: "online", "away", "busy" and "idle" have their own; any other
// text gives "offline".
std::string tray_icon(std::string_view status);

// The badge's numeral: none for 0, "1" to "9", then "9+".
std::optional<std::string> badge_text(std::uint32_t unread);

// The tooltip with the unread suffix, cut to its first 127 characters (not bytes).
std::string tooltip_text(std::string_view tooltip, std::uint32_t unread);

// Escapes "&", "<" and ">" for tray hosts that read the tooltip as markup.
std::string markup_escape(std::string_view text);

// The first `n` characters of UTF-8 text (bytes that are no UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t n);

// What `set_tray` shows.
struct TrayView {
  std::string icon;
  std::string tooltip;
  std::uint32_t unread = 0;
  std::optional<std::string> badge;
  bool signed_in = false;
  std::vector<std::pair<std::string, bool>> ticks;    // in kTrayChecks order
  std::vector<std::pair<std::string, bool>> enabled;  // in kTraySwitched order
};

// Plans `set_tray`; fails with "no tray icon for {status}" for a status outside the five.
Result<TrayView> plan_tray(std::string_view status, std::string_view tooltip, std::uint32_t unread,
                           bool invisible);

// The service behind the tray. Main thread only.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Whether a tray icon exists at all (false: set_tray changes only the badge).
  virtual bool has_icon() = 0;
  // The badge on the window and the launcher count; failures are the backend's to ignore.
  virtual void set_badge(std::uint32_t unread, const std::optional<std::string>& badge) = 0;
  virtual Status set_icon(const std::string& icon) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_checked(const std::string& id, bool on) = 0;
  virtual Status set_enabled(const std::string& id, bool on) = 0;
};

// Carries out a plan: badge, then icon, tooltip, ticks and enabled states; the first failure
// ends it with the steps before it kept.
Status apply_tray(TrayBackend& backend, const TrayView& view);

// What choosing a menu entry does.
struct MenuChoice {
  bool show_main = false;  // the main window comes forward first
  bool send = true;        // raises "tray" with the id
  bool quit = false;       // the program ends 500 ms later
};
MenuChoice menu_choice(std::string_view id);

inline constexpr int kQuitDelayMs = 500;

// The managed state: the tray service that setup built (null where none could be had).
struct TrayItems {
  std::shared_ptr<TrayBackend> backend;
};

}  // namespace kindrell
