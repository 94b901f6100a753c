// A view's tooltips after a click or a key press. GTK draws a view's tooltip in a window of its
// own, over the page, and the engine asks for it again whenever the page changes under the
// pointer: a menu opened by a click right under the pointer then had the tooltip of the button
// it came from laid over its first entries. A tooltip put away by a click or a key so stays away
// until the pointer has moved on.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

namespace kindrell::shell {

// When a view's tooltip may show again; positions in the screen's logical pixels.
class TooltipHold {
 public:
  // How far the pointer must move from where it was to have tooltips again: beyond the button it
  // pressed, not so far that a menu opened there is left.
  static constexpr double kReach = 16;

  // A click or a key press put the tooltip away with the pointer at (x, y).
  void put_away(double x, double y) { at_ = Spot{x, y}; }
  // The pointer left the view.
  void release() { at_.reset(); }
  // Whether a tooltip may show with the pointer at (x, y); one that has moved beyond reach ends
  // the hold.
  bool allows(double x, double y);

 private:
  struct Spot {
    double x = 0;
    double y = 0;
  };
  std::optional<Spot> at_;
};

// Holds the view's tooltips back after each click and key press, as above.
void hold_tooltips_after_clicks(WebKitWebView* view);

}  // namespace kindrell::shell
