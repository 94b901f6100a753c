/*
 * Wraps a borrowed GtkWindow behind WindowOps and reports every GTK/GDK measurement in physical
 * pixels by multiplying by the widget's whole-number scale factor, while moves and sizes are taken
 * in logical pixels. The constructor registers a weak pointer so GObject nulls window_ when the
 * window is destroyed; methods check it, directly or through realized(), and fail with kGone
 * instead of touching a freed object. Methods that need the native GdkWindow (frame extents,
 * monitor lookup, WM functions) go through realized(), which realizes the widget first so these
 * work before the window is ever shown. describe_monitor and current_screen give monitors the same
 * physical-pixel view.
 */
#include "window_gtk.h"

#include <algorithm>
#include <cmath>

namespace kindrell {

namespace {

// The single error text for any operation on a window GTK has already destroyed, so callers see
// one message whichever method ran.
constexpr const char* kGone = "the window is closed";

// Position and size are both multiplied, so the rectangle stays in the same physical space as the
// frame extents; e.g. {0, 0, 1920, 1080} at scale 2 becomes {0, 0, 3840, 2160}.
Rect scaled(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

int to_gtk_length(double logical) {
  if (!std::isfinite(logical)) return 1;
  // Clamped before rounding: rounding a value beyond what a long holds gives no defined result.
  return static_cast<int>(std::lround(std::clamp(logical, 1.0, 32767.0)));
}

// The weak pointer is what lets every later call see a destroyed window: GObject writes null into
// window_ when the window is finalized.
GtkWindowOps::GtkWindowOps(GtkWindow* window) : window_(window) {
  if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

// Unregisters so GObject does not write into this object after it is gone; when window_ is already
// null GObject has dropped the pointer itself and nothing is left to remove.
GtkWindowOps::~GtkWindowOps() {
  if (window_)
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

// Null only when the window is gone; otherwise realization guarantees a GdkWindow exists even for
// a window that has not been shown yet.
GdkWindow* GtkWindowOps::realized() {
  if (!window_) return nullptr;
  gtk_widget_realize(GTK_WIDGET(window_));
  return gtk_widget_get_window(GTK_WIDGET(window_));
}

Result<bool> GtkWindowOps::is_maximized() {
  if (!window_) return Result<bool>::failure(kGone);
  return static_cast<bool>(gtk_window_is_maximized(window_));
}

Result<bool> GtkWindowOps::is_minimized() {
  if (!window_) return Result<bool>::failure(kGone);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window with no GdkWindow yet counts as not minimized, with success, rather than as an error.
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<double> GtkWindowOps::scale_factor() {
  if (!window_) return Result<double>::failure(kGone);
  // GTK's factor is an integer, so the double returned is always whole, e.g. 1 or 2.
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Result<std::optional<Monitor>> GtkWindowOps::current_monitor() {
  using R = Result<std::optional<Monitor>>;
  GdkWindow* gdk = realized();
  if (!gdk) return R::failure(kGone);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  // An unknown monitor is a success holding nothing, which callers read as "leave the window where
  // it is".
  if (!monitor) return std::optional<Monitor>{};
  return std::optional<Monitor>{describe_monitor(monitor)};
}

Result<Point> GtkWindowOps::outer_position() {
  GdkWindow* gdk = realized();
  if (!gdk) return Result<Point>::failure(kGone);
  GdkRectangle frame{};
  // Frame extents include the window manager's decorations, so this is the outer corner, unlike
  // gtk_window_get_position.
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return Point{frame.x * scale, frame.y * scale};
}

Result<Extent> GtkWindowOps::outer_size() {
  GdkWindow* gdk = realized();
  if (!gdk) return Result<Extent>::failure(kGone);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return Extent{frame.width * scale, frame.height * scale};
}

Result<Extent> GtkWindowOps::inner_size() {
  if (!window_) return Result<Extent>::failure(kGone);
  int width = 0;
  int height = 0;
  // This is the size from the last configure event GTK handled, which may lag a resize the window
  // manager already made.
  gtk_window_get_size(window_, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return Extent{width * scale, height * scale};
}

Result<Extent> GtkWindowOps::frame_size() {
  GdkWindow* gdk = realized();
  if (!gdk) return Result<Extent>::failure(kGone);
  // The frame and the window's own size as the X server has them, not gtk_window_get_size: that
  // is the size of the last configure event handled, behind a resize already made. Read again
  // when the window manager resized the window between the questions.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int width = 0;
    int height = 0;
    gdk_window_get_geometry(gdk, nullptr, nullptr, &width, &height);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int width_after = 0;
    int height_after = 0;
    gdk_window_get_geometry(gdk, nullptr, nullptr, &width_after, &height_after);
    // If a resize landed between the two geometry reads, frame minus size would mix two sizes, so
    // the trio is read again, up to three times. Example: frame 320×680 and size 300×620 at scale
    // 2 give a frame of 40×120; max(0, …) keeps an undecorated window from going negative.
    if (width != width_after || height != height_after) continue;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return Extent{std::max(0, frame.width - width) * scale,
                  std::max(0, frame.height - height) * scale};
  }
  // Three disagreeing readings in a row give an error rather than a guessed frame.
  return Result<Extent>::failure("the window kept changing size");
}

Status GtkWindowOps::unmaximize() {
  if (!window_) return failed(kGone);
  gtk_window_unmaximize(window_);
  return done();
}

Status GtkWindowOps::unminimize() {
  if (!window_) return failed(kGone);
  gtk_window_deiconify(window_);
  return done();
}

Status GtkWindowOps::minimize() {
  if (!window_) return failed(kGone);
  gtk_window_iconify(window_);
  return done();
}

Status GtkWindowOps::show() {
  if (!window_) return failed(kGone);
  gtk_widget_show(GTK_WIDGET(window_));
  return done();
}

Status GtkWindowOps::hide() {
  if (!window_) return failed(kGone);
  gtk_widget_hide(GTK_WIDGET(window_));
  return done();
}

Status GtkWindowOps::focus() {
  if (!window_) return failed(kGone);
  gtk_window_present(window_);
  return done();
}

Status GtkWindowOps::close() {
  if (!window_) return failed(kGone);
  gtk_window_close(window_);
  return done();
}

Status GtkWindowOps::set_resizable(bool resizable) {
  if (!window_) return failed(kGone);
  gtk_window_set_resizable(window_, resizable);
  // A fixed window holds its size as a size request (see set_size); a resizable one must not.
  if (resizable) gtk_widget_set_size_request(GTK_WIDGET(window_), -1, -1);
  return done();
}

Status GtkWindowOps::set_maximizable(bool maximizable) {
  GdkWindow* gdk = realized();
  if (!gdk) return failed(kGone);
  // With GDK_FUNC_ALL set, the other bits name the functions the window manager should withhold.
  gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(
                                    maximizable ? GDK_FUNC_ALL : GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  return done();
}

Status GtkWindowOps::set_min_size(std::optional<LogicalSize> size) {
  if (!window_) return failed(kGone);
  if (!size) {
    // No geometry and an empty mask make GTK drop the previously set minimum size.
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, GdkWindowHints{});
    return done();
  }
  GdkGeometry geometry{};
  geometry.min_width = to_gtk_length(size->width);
  geometry.min_height = to_gtk_length(size->height);
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return done();
}

Status GtkWindowOps::set_size(LogicalSize size) {
  if (!window_) return failed(kGone);
  const int width = to_gtk_length(size.width);
  const int height = to_gtk_length(size.height);
  // GTK sizes a window that is not resizable by its size request alone.
  if (!gtk_window_get_resizable(window_))
    gtk_widget_set_size_request(GTK_WIDGET(window_), width, height);
  // The resize is still requested for a fixed window; on X11 it takes effect later, which is why
  // center and keep_on_screen accept the asked size.
  gtk_window_resize(window_, width, height);
  return done();
}

Status GtkWindowOps::center(std::optional<Extent> asked) {
  const auto monitor = current_monitor();
  if (!monitor.ok()) return failed(monitor.error());
  // Unknown monitor: the window stays put and the call succeeds.
  if (!monitor.value()) return done();
  const auto size = asked ? Result<Extent>(*asked) : outer_size();
  if (!size.ok()) return failed(size.error());
  const Rect& area = monitor.value()->work_area;
  const Extent& outer = size.value();
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // Work-area and outer sizes are physical, move takes logical, so the centre is divided by the
  // scale; e.g. area x 0, width 3840, outer width 800, scale 2: (0 + 3040 / 2) / 2 = 760. The
  // halving is integer division.
  return move({(area.x + (area.width - outer.width) / 2) / scale,
               (area.y + (area.height - outer.height) / 2) / scale});
}

Status GtkWindowOps::move(LogicalPoint position) {
  if (!window_) return failed(kGone);
  // Rounded to the nearest whole logical pixel; the point is the outer top-left corner.
  gtk_window_move(window_, static_cast<int>(std::lround(position.x)),
                  static_cast<int>(std::lround(position.y)));
  return done();
}

Monitor describe_monitor(GdkMonitor* monitor) {
  // The monitor's own scale is used, not any window's, so each monitor's rectangles are physical
  // for that monitor.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work_area{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  return Monitor{scaled(geometry, scale), scaled(work_area, scale), static_cast<double>(scale)};
}

Screen current_screen(GdkDisplay* display) {
  Screen screen;
  // A null display gives an empty Screen: no monitors and no primary.
  if (!display) return screen;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i))
      screen.monitors.push_back(describe_monitor(m));
  // The primary is described on its own, so it duplicates its entry in monitors and stays empty
  // when the display names none.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display))
    screen.primary = describe_monitor(primary);
  return screen;
}

}  // namespace kindrell
