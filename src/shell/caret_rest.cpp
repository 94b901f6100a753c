/*
 * Switches GTK's caret blinking off after a quiet spell. start() reads the settings once, and
 * watch() routes input on each widget to restart(). restart() turns blinking back on and rearms a
 * one-shot timer, and rest() turns blinking off when that timer fires.
 */
#include "shell/caret_rest.h"

#include <initializer_list>

namespace kindrell::shell {

CaretRest::~CaretRest() {
  if (timer_) g_source_remove(timer_);
}

void CaretRest::start() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean blink = FALSE;
  gint timeout = 0;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout, nullptr);
  // With blinking off or no timeout, settings_ stays null, so a later watch() connects nothing;
  // watch() works only after start().
  if (!blink || timeout <= 0) return;
  settings_ = settings;
  timeout_s_ = static_cast<guint>(timeout);
  restart();
}

void CaretRest::watch(GtkWidget* widget) {
  if (!settings_) return;
  for (const char* signal :
       {"key-press-event", "button-press-event", "scroll-event", "focus-in-event"})
    g_signal_connect(widget, signal, G_CALLBACK(touched), this);
}

gboolean CaretRest::touched(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretRest*>(self)->restart();
  return FALSE;
}

gboolean CaretRest::rest(gpointer self) {
  auto* rest = static_cast<CaretRest*>(self);
  // Zeroed first because returning G_SOURCE_REMOVE ends the source, so restart() must not remove
  // it again.
  rest->timer_ = 0;
  rest->resting_ = true;
  // The views draw the caret steady from now on: one frame, then nothing.
  g_object_set(rest->settings_, "gtk-cursor-blink", FALSE, nullptr);
  return G_SOURCE_REMOVE;
}

void CaretRest::restart() {
  if (resting_) {
    resting_ = false;
    g_object_set(settings_, "gtk-cursor-blink", TRUE, nullptr);
  }
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add_seconds(timeout_s_, rest, this);
}

}  // namespace kindrell::shell
