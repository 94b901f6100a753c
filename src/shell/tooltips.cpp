#include "shell/tooltips.h"

#include <cmath>
#include <memory>

namespace kindrell::shell {

bool TooltipHold::allows(double x, double y) {
  if (!at_) return true;
  if (std::abs(x - at_->x) <= kReach && std::abs(y - at_->y) <= kReach) return false;
  at_.reset();
  return true;
}

namespace {

constexpr char kHold[] = "kindrell-tooltip-hold";

TooltipHold* hold_of(GtkWidget* view) {
  return static_cast<TooltipHold*>(g_object_get_data(G_OBJECT(view), kHold));
}

// Where the pointer is on the screen, in the same pixels as an event's root position.
bool pointer_at(GtkWidget* widget, double* x, double* y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  gdk_device_get_position_double(pointer, nullptr, x, y);
  return true;
}

gboolean on_button_press(GtkWidget* view, GdkEventButton* event, gpointer) {
  if (TooltipHold* hold = hold_of(view)) hold->put_away(event->x_root, event->y_root);
  return FALSE;
}

gboolean on_key_press(GtkWidget* view, GdkEventKey*, gpointer) {
  double x = 0;
  double y = 0;
  if (TooltipHold* hold = hold_of(view); hold && pointer_at(view, &x, &y)) hold->put_away(x, y);
  return FALSE;
}

// Moving on ends the hold even where nothing has a tooltip, so coming back later shows it again.
gboolean on_motion(GtkWidget* view, GdkEventMotion* event, gpointer) {
  if (TooltipHold* hold = hold_of(view)) (void)hold->allows(event->x_root, event->y_root);
  return FALSE;
}

gboolean on_leave(GtkWidget* view, GdkEventCrossing* event, gpointer) {
  // A grab (the window manager's, as it focuses the window clicked) is no move of the pointer.
  if (event->mode != GDK_CROSSING_NORMAL) return FALSE;
  if (TooltipHold* hold = hold_of(view)) hold->release();
  return FALSE;
}

// Runs before the engine's own answer; stopping the emission here means no tooltip.
gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
  TooltipHold* hold = hold_of(view);
  double x = 0;
  double y = 0;
  if (!hold || !pointer_at(view, &x, &y) || hold->allows(x, y)) return FALSE;
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

}  // namespace

void hold_tooltips_after_clicks(WebKitWebView* view) {
  g_object_set_data_full(
      G_OBJECT(view), kHold, std::make_unique<TooltipHold>().release(), +[](gpointer hold) {
        const std::unique_ptr<TooltipHold> owned(static_cast<TooltipHold*>(hold));
      });
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
}

}  // namespace kindrell::shell
