// The main window's two modes and the remembered buddy-list size.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "states.h"
#include "window_ops.h"

namespace kindrell {

// The buddy-list window's inner size as "buddy-list.json" holds it.
struct Size {
  double width = Layout::kDefaultWidth;
  double height = Layout::kDefaultHeight;
  bool operator==(const Size&) const = default;
};

// Bounds a remembered buddy-list size must lie in (inclusive), and the least size a resize records.
inline constexpr double kMinListWidth = 240;
inline constexpr double kMinListHeight = 360;
inline constexpr double kMaxListSide = 10000;

// The sign-on box: fixed width, height fitted to the form within these bounds.
inline constexpr double kSignOnWidth = 360;
inline constexpr double kSignOnMinHeight = 320;
inline constexpr double kSignOnMaxHeight = 900;

// Reads the text of "buddy-list.json": {"width": w, "height": h} (other members ignored, no
// member twice) or [w, h]. Anything else, or a size out of bounds, gives the default size.
Size parse_layout(std::string_view text);

// Reads "buddy-list.json" from the settings folder; any problem gives the default size.
// `sign_on` is always true.
Layout read_layout(const std::filesystem::path& settings_dir);

// The text save_layout writes: {"width":300.0,"height":620.0}.
std::string encode_layout(const Layout& layout);

// Writes "buddy-list.json" (creating the folder) atomically; failures are ignored.
void save_layout(const std::filesystem::path& settings_dir, const Layout& layout);

// `window_sign_on`: fits the main window to the sign-on box `height` logical pixels tall.
// `save` writes the buddy-list size; it runs only when this leaves buddy-list mode.
Status window_sign_on(Guarded<Layout>& layout, WindowOps& window, double height,
                      const std::function<void()>& save);

// `window_buddy_list`: makes the main window the resizable buddy list at its remembered size.
Status window_buddy_list(Guarded<Layout>& layout, WindowOps& window);

// The inner size, logical pixels, that the work area of the window's monitor holds with the
// window's frame around it; nothing when the monitor is not known.
Result<std::optional<LogicalSize>> room_inside(WindowOps& window);

// Moves the window, no further than it must, back within its monitor's work area when it sticks
// out. `asked` is the inner size a resize just asked for: the window is measured as it will be,
// not as it still is until the resize takes effect.
Status keep_on_screen(WindowOps& window, std::optional<LogicalSize> asked = std::nullopt);

// Where a window `outer` large with its corner at `at` goes to lie within `area`: moved no
// further than it must, and against the area's left or top edge where it is larger than the area.
// Physical pixels.
Point fit_into(Point at, Extent outer, const Rect& area);

// Moves the window no further than it must to lie within the work areas of `screen`'s monitors
// taken together (a conversation window, which the window manager or a remembered place may have
// put partly past an edge); within its own monitor's when the monitors are not known.
Status keep_inside(WindowOps& window, const Screen& screen = {});

// What the window-event handler needs besides the window itself.
struct WindowEventContext {
  Guarded<Layout>& layout;
  Guarded<Places>& places;
  // Writes "window-places.json".
  std::function<void()> save_places;
  // Raises "conversation-window-closed" with the label to the main page.
  std::function<void(const std::string& label)> conversation_closed;
  // Whether the tray can bring the main window back; where it can't, closing the buddy list
  // minimises it instead of hiding it. Unset: the tray is there.
  std::function<bool()> tray_reachable = nullptr;
};

// The handler of every window event of every window: traces it, then takes the main window's
// branch for the label "main" and the conversation windows' branch for any other.
EventOutcome on_window_event(const WindowEventContext& context, std::string_view label,
                             WindowOps& window, const WindowEvent& event);

}  // namespace kindrell
