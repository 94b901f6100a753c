/*
 * Sizes and places the main window in two modes: the fixed-size sign-on form and the resizable
 * buddy list, whose size is kept in buddy-list.json. The guarded Layout holds the mode flag
 * sign_on and the remembered list size: window_sign_on sets the flag, window_buddy_list clears it
 * and restores the size, and Resized events record sizes only in list mode. Positions and sizes
 * from WindowOps are physical pixels, divided by the scale factor wherever a logical value is
 * needed. Windows are moved only as far as needed to stay inside a monitor's work area. Every
 * window event is traced, then routed by label to the main window or to conversation handlers.
 */
#include "window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "conversations.h"
#include "json_file.h"
#include "trace.h"

namespace kindrell {

namespace {

constexpr const char* kLayoutFile = "buddy-list.json";

// Takes {"width": w, "height": h} (other keys ignored) or [w, h]; e.g. [300, 600] gives 300 by
// 600, while {"width": 300} or a three-item array gives nothing.
std::optional<Size> size_from(const nlohmann::json& value) {
  const nlohmann::json* width = nullptr;
  const nlohmann::json* height = nullptr;
  if (value.is_object()) {
    const auto w = value.find("width");
    const auto h = value.find("height");
    if (w == value.end() || h == value.end()) return std::nullopt;
    width = &*w;
    height = &*h;
  } else if (value.is_array() && value.size() == 2) {
    width = &value[0];
    height = &value[1];
  } else {
    return std::nullopt;
  }
  if (!width->is_number() || !height->is_number()) return std::nullopt;
  return Size{width->get<double>(), height->get<double>()};
}

// Both limits are inclusive.
bool in_bounds(const Size& size) {
  return size.width >= kMinListWidth && size.width <= kMaxListSide &&
         size.height >= kMinListHeight && size.height <= kMaxListSide;
}

// Where a window stands: its monitor's work area, its frame's position and size.
struct Placement {
  Rect area;
  Point at;
  Extent outer;
};

// Empty when the window is on no monitor.
Result<std::optional<Placement>> placement(WindowOps& window) {
  using Answer = Result<std::optional<Placement>>;
  const auto monitor = window.current_monitor();
  if (!monitor.ok()) return Answer::failure(monitor.error());
  if (!monitor.value()) return std::optional<Placement>{};
  const auto position = window.outer_position();
  if (!position.ok()) return Answer::failure(position.error());
  const auto size = window.outer_size();
  if (!size.ok()) return Answer::failure(size.error());
  return std::optional<Placement>{
      Placement{monitor.value()->work_area, position.value(), size.value()}};
}

}  // namespace

Size parse_layout(std::string_view text) {
  const auto value = parse_strict_json(text);
  // Unparsable, wrongly shaped or out-of-range text all give the default Size; no error is
  // reported.
  if (!value) return {};
  const auto size = size_from(*value);
  if (!size || !in_bounds(*size)) return {};
  return *size;
}

Layout read_layout(const std::filesystem::path& settings_dir) {
  Layout layout;
  // A missing file leaves Layout's own defaults; a present but unusable one copies in
  // parse_layout's default Size.
  if (const auto text = read_text_file(settings_dir / kLayoutFile)) {
    const Size size = parse_layout(*text);
    layout.width = size.width;
    layout.height = size.height;
  }
  return layout;
}

std::string encode_layout(const Layout& layout) {
  // ordered_json keeps width before height in the file.
  nlohmann::ordered_json value;
  value["width"] = layout.width;
  value["height"] = layout.height;
  return value.dump();
}

void save_layout(const std::filesystem::path& settings_dir, const Layout& layout) {
  write_file_atomically(settings_dir, kLayoutFile, encode_layout(layout));
}

Status window_sign_on(Guarded<Layout>& layout, WindowOps& window, double height,
                      const std::function<void()>& save) {
  if (!std::isfinite(height)) return failed("height isn't a number");
  // exchange answers the previous flag, so save runs only when the mode actually changes, not on
  // every repeated call.
  const bool was_sign_on = layout.with([](Layout& l) { return std::exchange(l.sign_on, true); });
  if (!was_sign_on && save) save();

  const auto maximized = window.is_maximized();
  if (!maximized.ok()) return Status::failure(maximized.error());
  if (maximized.value()) {
    if (auto s = window.unmaximize(); !s.ok()) return s;
  }
  if (auto s = window.set_min_size(std::nullopt); !s.ok()) return s;
  if (auto s = window.set_resizable(false); !s.ok()) return s;
  if (auto s = window.set_maximizable(false); !s.ok()) return s;
  // Clamped to the sign-on range first; e.g. a height below kSignOnMinHeight becomes
  // kSignOnMinHeight.
  double fitted = std::min(kSignOnMaxHeight, std::max(kSignOnMinHeight, height));
  // No taller than the work area holds: a form taller than a small screen (Sign Up) scrolls
  // inside the window, its foot within reach, rather than reaching past the screen's bottom.
  const auto room = room_inside(window);
  if (!room.ok()) return Status::failure(room.error());
  // On no monitor room is empty and only the clamp applies.
  if (room.value()) fitted = std::min(fitted, room.value()->height);
  if (auto s = window.set_size({kSignOnWidth, fitted}); !s.ok()) return s;
  // The asked size is passed so the fit reckons with the new size, not the outer size the window
  // may still report.
  return keep_on_screen(window, LogicalSize{kSignOnWidth, fitted});
}

Status window_buddy_list(Guarded<Layout>& layout, WindowOps& window) {
  const auto size = layout.with([](Layout& l) -> std::optional<LogicalSize> {
    // Already in list mode: nothing changes, so repeated calls are harmless. The flag is cleared
    // before resizing, so the Resized events that follow get recorded.
    if (!l.sign_on) return std::nullopt;
    l.sign_on = false;
    return LogicalSize{l.width, l.height};
  });
  if (!size) return done();
  if (auto s = window.set_resizable(true); !s.ok()) return s;
  if (auto s = window.set_maximizable(true); !s.ok()) return s;
  if (auto s = window.set_min_size(LogicalSize{kMinListWidth, kMinListHeight}); !s.ok()) return s;
  // A size remembered from a larger screen comes back as large as this one's work area holds.
  LogicalSize fitted = *size;
  const auto room = room_inside(window);
  if (!room.ok()) return Status::failure(room.error());
  if (room.value()) {
    // The minimum is applied last and wins: remembered 500 wide, room 400, minimum 200 gives 400;
    // room 150 gives 200.
    fitted.width = std::max(kMinListWidth, std::min(fitted.width, room.value()->width));
    fitted.height = std::max(kMinListHeight, std::min(fitted.height, room.value()->height));
  }
  if (auto s = window.set_size(fitted); !s.ok()) return s;
  return keep_on_screen(window, fitted);
}

Result<std::optional<LogicalSize>> room_inside(WindowOps& window) {
  using Answer = Result<std::optional<LogicalSize>>;
  const auto monitor = window.current_monitor();
  if (!monitor.ok()) return Answer::failure(monitor.error());
  if (!monitor.value()) return std::optional<LogicalSize>{};
  const auto frame = window.frame_size();
  if (!frame.ok()) return Answer::failure(frame.error());
  const auto scale = window.scale_factor();
  if (!scale.ok()) return Answer::failure(scale.error());
  // A non-positive scale is treated as 1.
  const double s = scale.value() > 0 ? scale.value() : 1;
  const Rect& area = monitor.value()->work_area;
  // Work area less the physical frame, in logical units: area 1920x1080, frame 0x37, scale 2 gives
  // 960x521.5.
  return std::optional<LogicalSize>{LogicalSize{(area.width - frame.value().width) / s,
                                                (area.height - frame.value().height) / s}};
}

Status keep_on_screen(WindowOps& window, std::optional<LogicalSize> asked) {
  const auto placed = placement(window);
  if (!placed.ok()) return Status::failure(placed.error());
  if (!placed.value()) return done();
  Extent s = placed.value()->outer;
  if (asked) {
    // The frame stays what it is; the inside becomes what was asked for.
    const auto frame = window.frame_size();
    if (!frame.ok()) return Status::failure(frame.error());
    const auto scale = window.scale_factor();
    if (!scale.ok()) return Status::failure(scale.error());
    // Asked 300x500 at scale 1.5 with a 0x30 frame gives an outer 450x780.
    s.width = static_cast<int>(std::lround(asked->width * scale.value())) + frame.value().width;
    s.height = static_cast<int>(std::lround(asked->height * scale.value())) + frame.value().height;
  }
  // Moved no further than it must, never centred: a window that grows while the person is about
  // to click in it (an error line under the sign-on form) stays under the pointer.
  const Point& p = placed.value()->at;
  const Point fitted = fit_into(p, s, placed.value()->area);
  // Already inside: no move is made.
  if (fitted == p) return done();
  const auto scale = window.scale_factor();
  if (!scale.ok()) return Status::failure(scale.error());
  const double factor = scale.value() > 0 ? scale.value() : 1;
  // move takes logical coordinates.
  return window.move({fitted.x / factor, fitted.y / factor});
}

Point fit_into(Point at, Extent outer, const Rect& area) {
  // In 64 bits: positions near the 32-bit limits must not wrap.
  const auto fit = [](int64_t at, int64_t length, int64_t start, int64_t room) {
    // Clamped to [start, start + room - length], with start applied last, so a window larger than
    // the area aligns to its start; area x 0 width 1920, a 400-wide window at 1700 moves to 1520,
    // one at -50 to 0.
    return static_cast<int>(std::max(start, std::min(at, start + room - length)));
  };
  return {fit(at.x, outer.width, area.x, area.width), fit(at.y, outer.height, area.y, area.height)};
}

Status keep_inside(WindowOps& window, const Screen& screen) {
  const auto scale = window.scale_factor();
  if (!scale.ok()) return Status::failure(scale.error());
  const double s = scale.value() > 0 ? scale.value() : 1;
  const auto position = window.outer_position();
  if (!position.ok()) return Status::failure(position.error());
  const auto size = window.outer_size();
  if (!size.ok()) return Status::failure(size.error());
  // Logical position and outer size, as fit_to_work_areas takes them.
  const LogicalPoint at{position.value().x / s, position.value().y / s};
  const LogicalSize outer{size.value().width / s, size.value().height / s};
  std::optional<Fitted> fitted;
  if (!screen.monitors.empty()) {
    // Within the monitors taken together: a window left across two of them stays so.
    fitted = fit_to_work_areas(at, outer, screen.monitors);
  } else {
    const auto monitor = window.current_monitor();
    if (!monitor.ok()) return Status::failure(monitor.error());
    // On no monitor at all the window is left where it is.
    if (!monitor.value()) return done();
    fitted = fit_to_work_areas(at, outer, {*monitor.value()});
  }
  if (!fitted) return done();
  // Larger than the room there is (a monitor smaller than the one it was left on, a frame
  // larger than was reckoned with): made as large as fits.
  if (fitted->outer.width < outer.width || fitted->outer.height < outer.height) {
    const auto frame = window.frame_size();
    if (!frame.ok()) return Status::failure(frame.error());
    // The fitted outer size less the frame in logical units gives the inside size set_size takes.
    const LogicalSize inner{fitted->outer.width - frame.value().width / s,
                            fitted->outer.height - frame.value().height / s};
    if (auto resized = window.set_size(inner); !resized.ok()) return resized;
  }
  // Moves even when the fitted position equals the current one.
  return window.move(fitted->at);
}

namespace {

void record_list_size(Guarded<Layout>& layout, WindowOps& window, Extent physical) {
  // The lock is held across the questions so a mode switch cannot slip in between.
  layout.with([&](Layout& l) {
    // Sign-on sizes, maximized and minimized sizes are never remembered; a failed state query
    // doesn't block recording.
    if (l.sign_on) return;
    const auto maximized = window.is_maximized();
    if (maximized.ok() && maximized.value()) return;
    const auto minimized = window.is_minimized();
    if (minimized.ok() && minimized.value()) return;
    const auto scale = window.scale_factor();
    // A failing or non-positive scale skips the record rather than divide by it.
    if (!scale.ok() || !(scale.value() > 0)) return;
    const double width = physical.width / scale.value();
    const double height = physical.height / scale.value();
    // Sizes below the list minimum are ignored, not clamped.
    if (width >= kMinListWidth && height >= kMinListHeight) {
      l.width = width;
      l.height = height;
    }
  });
}

EventOutcome on_main_window_event(const WindowEventContext& context, WindowOps& window,
                                  const WindowEvent& event) {
  if (const auto* resized = std::get_if<window_event::Resized>(&event)) {
    record_list_size(context.layout, window, {resized->width, resized->height});
    return EventOutcome::kNone;
  }
  if (std::holds_alternative<window_event::CloseRequested>(event)) {
    // Closing in sign-on mode ends the program; in list mode the close is prevented.
    if (context.layout.get().sign_on) return EventOutcome::kEndProgram;
    // Minimized rather than hidden only when tray_reachable is set and answers false; with no such
    // check the window is hidden.
    if (context.tray_reachable && !context.tray_reachable()) {
      (void)window.minimize();
    } else {
      (void)window.hide();
    }
    return EventOutcome::kPreventClose;
  }
  return EventOutcome::kNone;
}

}  // namespace

EventOutcome on_window_event(const WindowEventContext& context, std::string_view label,
                             WindowOps& window, const WindowEvent& event) {
  // Every window event is traced before it is routed.
  trace("event " + std::string(label) + " " + describe(event));
  if (label == "main") return on_main_window_event(context, window, event);
  return on_conversation_window_event(context, label, window, event);
}

std::string describe(const WindowEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // snprintf truncates to 95 characters.
        char text[96];
        if constexpr (std::is_same_v<E, window_event::Moved>) {
          std::snprintf(text, sizeof text, "Moved { x: %d, y: %d }", e.x, e.y);
        } else if constexpr (std::is_same_v<E, window_event::Resized>) {
          std::snprintf(text, sizeof text, "Resized { width: %d, height: %d }", e.width, e.height);
        } else if constexpr (std::is_same_v<E, window_event::CloseRequested>) {
          return "CloseRequested";
        } else if constexpr (std::is_same_v<E, window_event::Destroyed>) {
          return "Destroyed";
        } else if constexpr (std::is_same_v<E, window_event::Focused>) {
          return e.focused ? "Focused(true)" : "Focused(false)";
        } else if constexpr (std::is_same_v<E, window_event::ThemeChanged>) {
          return e.dark ? "ThemeChanged(Dark)" : "ThemeChanged(Light)";
        } else if constexpr (std::is_same_v<E, window_event::FilesDropped>) {
          std::string out = "DragDrop { paths: [";
          for (size_t i = 0; i < e.paths.size(); ++i) {
            out += (i ? ", " : "") +
                   nlohmann::json(e.paths[i])
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          }
          return out + "] }";
        } else {
          // This last branch serves every alternative not named above.
          std::snprintf(text, sizeof text, "ScaleFactorChanged { scale_factor: %g }", e.scale);
        }
        return text;
      },
      event);
}

}  // namespace kindrell
