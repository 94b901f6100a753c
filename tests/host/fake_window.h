// A window that keeps its state in fields and logs every operation, for the window logic's tests.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "window_ops.h"

namespace kindrell::testing {

// Stands in for a real window. Every query goes through ask and every change goes through act, and
// both append the operation's name to calls before checking failing. A test can therefore check
// the resulting fields and the exact sequence of operations, failed ones included.
class FakeWindow : public WindowOps {
 public:
  bool maximized = false;
  bool minimized = false;
  bool visible = true;
  bool resizable = false;
  bool maximizable = false;
  double scale = 1;
  std::optional<Monitor> monitor;
  Point position;
  Extent inner{360, 560};
  Extent frame{0, 0};  // added to the inner size for the outer size
  // As on X11: a resize is only a request, and the size stays until `configure()`.
  bool resize_is_request = false;
  // Holds the size of a set_size made while resize_is_request is set. inner, and with it
  // inner_size and outer_size, keeps its old value until configure() applies this.
  std::optional<Extent> requested;
  // The inner size the program last heard of, when a resize made is not yet heard of.
  std::optional<Extent> heard;
  // Applies a pending request once and clears it in the same step through std::exchange. A second
  // configure with no new set_size changes nothing.
  void configure() {
    if (requested) inner = *std::exchange(requested, std::nullopt);
  }
  std::optional<LogicalSize> min_size;
  // Operations named here fail with the error "{name} failed".
  std::set<std::string> failing;
  // Records every call in order, including those that fail. Changing operations carry their
  // arguments in the text, e.g. "set_size(300x400)".
  std::vector<std::string> calls;

  Result<bool> is_maximized() override { return ask("is_maximized", maximized); }
  Result<bool> is_minimized() override { return ask("is_minimized", minimized); }
  Result<double> scale_factor() override { return ask("scale_factor", scale); }
  Result<std::optional<Monitor>> current_monitor() override {
    return ask("current_monitor", monitor);
  }
  Result<Point> outer_position() override { return ask("outer_position", position); }
  // The outer size is the inner size plus the frame in each dimension: inner 360x560 with a 10x30
  // frame answers 370x590.
  Result<Extent> outer_size() override {
    return ask("outer_size", Extent{inner.width + frame.width, inner.height + frame.height});
  }
  // A set heard overrides inner here only, while outer_size and center still use inner. This lets
  // a test make the program's idea of the size lag behind the window's.
  Result<Extent> inner_size() override { return ask("inner_size", heard.value_or(inner)); }
  Result<Extent> frame_size() override { return ask("frame_size", frame); }

  Status unmaximize() override {
    return act("unmaximize", [&] { maximized = false; });
  }
  Status unminimize() override {
    return act("unminimize", [&] { minimized = false; });
  }
  Status minimize() override {
    return act("minimize", [&] { minimized = true; });
  }
  Status show() override {
    return act("show", [&] { visible = true; });
  }
  Status hide() override {
    return act("hide", [&] { visible = false; });
  }
  Status focus() override {
    return act("focus", [] {});
  }
  Status close() override {
    return act("close", [] {});
  }
  Status set_resizable(bool on) override {
    return act(on ? "set_resizable(true)" : "set_resizable(false)", [&] { resizable = on; });
  }
  Status set_maximizable(bool on) override {
    return act(on ? "set_maximizable(true)" : "set_maximizable(false)", [&] { maximizable = on; });
  }
  Status set_min_size(std::optional<LogicalSize> size) override {
    return act(size ? "set_min_size(" + dims(size->width, size->height) + ")"
                    : std::string("set_min_size(none)"),
               [&] { min_size = size; });
  }
  Status set_size(LogicalSize size) override {
    return act("set_size(" + dims(size.width, size.height) + ")", [&] {
      // Turns logical units into physical ones by multiplying by scale, and static_cast truncates:
      // 300.5 at scale 1.5 is 450.75, stored as 450.
      const Extent asked{static_cast<int>(size.width * scale),
                         static_cast<int>(size.height * scale)};
      if (resize_is_request) {
        requested = asked;
      } else {
        inner = asked;
      }
    });
  }
  // Centers on the monitor's work area, using the asked outer extent if given, else inner plus
  // frame. With a work area at 0,0 of 1920x1040 and an outer size of 370x590, the position becomes
  // (775, 225). Integer division drops any odd pixel.
  Status center(std::optional<Extent> asked) override {
    return act("center", [&] {
      // With no monitor the position stays put, yet the call is still logged and reported done.
      if (!monitor) return;
      const Rect& a = monitor->work_area;
      const Extent outer =
          asked.value_or(Extent{inner.width + frame.width, inner.height + frame.height});
      position = {a.x + (a.width - outer.width) / 2, a.y + (a.height - outer.height) / 2};
    });
  }

  Status move(LogicalPoint to) override {
    return act("move(" + dims(to.x, to.y) + ")", [&] {
      // Scales the logical point like set_size and truncates each coordinate toward zero.
      position = {static_cast<int>(to.x * scale), static_cast<int>(to.y * scale)};
    });
  }

  // Only the operations that change something, in order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    // Drops queries by name: anything starting with "is_" or "outer_", plus scale_factor,
    // current_monitor, inner_size and frame_size.
    for (const auto& c : calls)
      if (!c.starts_with("is_") && c != "scale_factor" && c != "current_monitor" &&
          !c.starts_with("outer_") && c != "inner_size" && c != "frame_size")
        out.push_back(c);
    return out;
  }

 private:
  // std::to_string gives six decimals, so trailing zeros and then a dangling point are stripped:
  // 360 becomes "360.000000", then "360.", then "360", and 1.5 becomes "1.5".
  static std::string dims(double w, double h) {
    auto f = [](double v) {
      std::string s = std::to_string(v);
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
      return s;
    };
    return f(w) + "x" + f(h);
  }
  template <class T>
  Result<T> ask(const std::string& name, T value) {
    calls.push_back(name);
    // Queries carry no arguments, so failing matches them by their full name.
    if (failing.contains(name)) return Result<T>::failure(name + " failed");
    return value;
  }
  template <class F>
  Status act(const std::string& name, F change) {
    calls.push_back(name);
    // Keeps the name up to the first '(' so one failing entry such as "set_size" fails every
    // set_size call whatever its argument. Names without '(' are kept whole, because find gives
    // npos.
    const std::string key = name.substr(0, name.find('('));
    // On failure the change lambda never runs, so the fields keep their values although the call
    // is logged.
    if (failing.contains(key)) return failed(key + " failed");
    change();
    return done();
  }
};

// Gives the Monitor two rectangles with the same origin and width, then the scale; the second is
// panel shorter, so height 1080 with panel 40 gives 1040.
inline Monitor monitor_at(int x, int y, int width, int height, double scale = 1, int panel = 0) {
  return Monitor{{x, y, width, height}, {x, y, width, height - panel}, scale};
}

}  // namespace kindrell::testing
