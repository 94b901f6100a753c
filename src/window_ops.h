// What the window logic asks of a window and of the screen. The GTK shell implements these for
// real windows; tests implement them with fakes, so the logic runs without a display.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kindrell {

// A value, or the text of the error that kept it from being had.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  static Result failure(std::string text) {
    Result result;
    result.error_ = std::move(text);
    return result;
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

// The outcome of a window operation that gives nothing back.
using Status = Result<std::monostate>;
inline Status done() {
  return Status(std::monostate{});
}
inline Status failed(std::string text) {
  return Status::failure(std::move(text));
}

// Physical (device) pixels, as windows and monitors report them.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Logical pixels: physical pixels divided by the scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

struct Monitor {
  Rect geometry;   // the whole monitor, physical pixels
  Rect work_area;  // without panels and docks, physical pixels
  double scale = 1;
};

// The system's monitors, in its own order, and the primary one when it is known.
struct Screen {
  std::vector<Monitor> monitors;
  std::optional<Monitor> primary;
};

// One top-level window. Sizes given in logical pixels are inner sizes (without the frame).
class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<double> scale_factor() = 0;
  // Nothing inside when the window's monitor is not known.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<Point> outer_position() = 0;
  virtual Result<Extent> outer_size() = 0;
  virtual Result<Extent> inner_size() = 0;
  // What the window manager's frame adds to the inner size, measured on the display as it is now.
  // outer_size minus inner_size is no measure of it: inner_size may be the size the program last
  // heard of, behind a resize the window manager has already made.
  virtual Result<Extent> frame_size() = 0;

  virtual Status unmaximize() = 0;
  virtual Status unminimize() = 0;
  virtual Status minimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  // Asks the window to close, as its close button does.
  virtual Status close() = 0;
  virtual Status set_resizable(bool resizable) = 0;
  virtual Status set_maximizable(bool maximizable) = 0;
  // Nothing removes the minimum size.
  virtual Status set_min_size(std::optional<LogicalSize> size) = 0;
  virtual Status set_size(LogicalSize size) = 0;
  // Centres the window on its monitor's work area. `outer` is the outer size to centre: the size
  // a resize asked for, which the window may not have yet (on X11 a resize is a request).
  virtual Status center(std::optional<Extent> outer = std::nullopt) = 0;
  // Moves the window's outer top-left corner (logical pixels).
  virtual Status move(LogicalPoint position) = 0;
};

// Window events, with their fields in physical pixels.
namespace window_event {
struct Moved {
  int x = 0;
  int y = 0;
};
struct Resized {
  int width = 0;
  int height = 0;
};
struct CloseRequested {};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct ScaleFactorChanged {
  double scale = 1;
};
struct ThemeChanged {
  bool dark = false;
};
struct FilesDropped {
  std::vector<std::string> paths;
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Moved, window_event::Resized, window_event::CloseRequested,
                 window_event::Destroyed, window_event::Focused, window_event::ScaleFactorChanged,
                 window_event::ThemeChanged, window_event::FilesDropped>;

// The event's name followed by its fields, as trace lines show it.
std::string describe(const WindowEvent& event);

// What the shell must do after an event was handled.
enum class EventOutcome {
  kNone,          // nothing more; a close request goes ahead
  kPreventClose,  // cancel the close request
  kEndProgram,    // the close goes ahead and the program ends, whatever other windows are open
};

}  // namespace kindrell
