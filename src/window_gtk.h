// The window logic's view of real GTK windows and monitors. GTK measures in logical pixels;
// these report physical pixels (logical times the scale factor) as the logic expects, so each
// length is divided by the scale factor exactly once, in the logic.
#pragma once

#include <gtk/gtk.h>

#include "window_ops.h"

namespace kindrell {

class GtkWindowOps : public WindowOps {
 public:
  // Lent, not owned: a window destroyed meanwhile makes every operation fail.
  explicit GtkWindowOps(GtkWindow* window);
  ~GtkWindowOps() override;
  GtkWindowOps(const GtkWindowOps&) = delete;
  GtkWindowOps& operator=(const GtkWindowOps&) = delete;

  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<Point> outer_position() override;
  Result<Extent> outer_size() override;
  Result<Extent> inner_size() override;
  Result<Extent> frame_size() override;

  Status unmaximize() override;
  Status unminimize() override;
  Status minimize() override;
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  Status set_resizable(bool resizable) override;
  Status set_maximizable(bool maximizable) override;
  Status set_min_size(std::optional<LogicalSize> size) override;
  Status set_size(LogicalSize size) override;
  Status center(std::optional<Extent> outer = std::nullopt) override;
  Status move(LogicalPoint position) override;

 private:
  GdkWindow* realized();
  GtkWindow* window_;
};

// A monitor's geometry and work area in physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

// Every monitor of the display, and the primary one when the display names one.
Screen current_screen(GdkDisplay* display);

// A logical length as GTK takes it: whole pixels within what X11 can carry.
int to_gtk_length(double logical);

}  // namespace kindrell
