// Conversation and dialog windows, and their remembered places.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "states.h"
#include "window.h"
#include "window_ops.h"

namespace kindrell {

// Minimum inner size of every conversation and dialog window, logical pixels.
inline constexpr LogicalSize kConversationMinSize{280, 260};

// "im", "room", "chat", "panel", "info" or "aim", a hyphen, then one or more of a-z, 0-9 and "_";
// at most 200 bytes in all.
bool is_conversation_label(std::string_view label);

// "spare-" and 1 to 9 digits: a window made before it is needed, hidden until a conversation or
// dialog takes it.
bool is_spare_label(std::string_view label);

// The value of the first pair named `key` in a form-encoded query ("a=1&b=2"): "+" reads as a
// space and percent escapes are decoded; a pair without "=" has the empty value.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// What the page asked for when it opened a conversation window.
struct WindowRequest {
  std::string label;
  bool focus = true;
  bool spare = false;  // made hidden, for a conversation or dialog to take later
  bool operator==(const WindowRequest&) const = default;
};

// Accepts only "/app/window.html" on the app's own origin with a valid "label"; "focus=0"
// alone opens the window without taking the focus; "spare=1" with a spare's label asks for a
// spare window.
std::optional<WindowRequest> read_window_request(std::string_view address);

// The inner size a window gets when it has no usable remembered place.
LogicalSize default_size(std::string_view label);

// Whether a remembered top-left corner lies on one of the monitors, at least 40 logical pixels
// inside its right and bottom edges.
bool lies_on_monitor(double x, double y, const std::vector<Monitor>& monitors);

// Where a window `outer` large (logical pixels, frame and all) with its corner at `at` goes to lie
// within the monitors' work areas, taken together: nothing when it lies within them already;
// else moved no further than it must, and made smaller only where no room across the monitors
// holds it.
struct Fitted {
  LogicalPoint at;
  LogicalSize outer;
};
std::optional<Fitted> fit_to_work_areas(LogicalPoint at, LogicalSize outer,
                                        const std::vector<Monitor>& monitors);

// How a new window is made: its inner size and, when a remembered place was used, its position.
struct WindowPlan {
  LogicalSize size;
  std::optional<LogicalPoint> position;
  bool operator==(const WindowPlan&) const = default;
};

// Uses the remembered place when its corner lies on a monitor, else the label's default size and
// no position; then caps the height to the primary monitor's work area less 80. A remembered
// place is then fitted into its monitor's work area with `frame` (what the window manager adds
// around the window, logical pixels) around it: made smaller where it is larger, and moved in.
WindowPlan plan_window(std::string_view label, const std::optional<Place>& saved,
                       const Screen& screen, LogicalSize frame = {});

// A window the new-window handler has decided to make.
struct NewWindow {
  std::string label;
  bool focus = true;
  WindowPlan plan;
  bool spare = false;
};

// Finds the open window with a label, or nothing.
using FindWindow = std::function<WindowOps*(std::string_view label)>;

// The new-window handler's decision for a page asking to open `address`: nothing when the
// request is refused (an existing window with that label is given the focus first).
std::optional<NewWindow> decide_new_window(std::string_view address, Guarded<Places>& places,
                                           const Screen& screen, const FindWindow& find,
                                           LogicalSize frame = {});

// A conversation or dialog taking the spare window `spare` as its own: the label it is known by
// from then on, and where and how it is shown. Refused when `spare` is no open spare or `label`
// is no conversation label or is open already.
Result<NewWindow> decide_take(std::string_view spare, std::string_view label, bool focus,
                              Guarded<Places>& places, const Screen& screen, const FindWindow& find,
                              LogicalSize frame = {});

// `conversation_window`: "focus" brings the window forward, "close" asks it to close, "fit" makes
// it `height` logical pixels tall inside (fit_window_height). The main window ("main") can only
// be brought forward.
Status conversation_window(std::string_view label, std::string_view action, const FindWindow& find,
                           std::optional<double> height = std::nullopt);

// A dialog's window fitted to what it holds: its inner height becomes `height` (no less than the
// windows' minimum, no more than its monitor's work area holds), its width stays, and it is moved
// in no further than it must where it then reaches past the work area.
Status fit_window_height(WindowOps& window, double height);

// Records a conversation window's place from its current position and size, unless it is
// minimised or smaller than 200 logical pixels either way.
void record_place(Guarded<Places>& places, std::string_view label, WindowOps& window);

// The window-event branch for every window but "main".
EventOutcome on_conversation_window_event(const WindowEventContext& context, std::string_view label,
                                          WindowOps& window, const WindowEvent& event);

// Reads the text of "window-places.json"; any entry that is not a place gives no places at all.
Places parse_places(std::string_view text);

// Reads "window-places.json" from the settings folder; any problem gives no places at all.
Places read_places(const std::filesystem::path& settings_dir);

// The compact text save_places writes.
std::string encode_places(const Places& places);

// Writes "window-places.json" (creating the folder) atomically; failures are ignored.
void save_places(const std::filesystem::path& settings_dir, const Places& places);

}  // namespace kindrell
