// A caret stops blinking once the keyboard and pointer have been left alone for the toolkit's
// blink timeout, as in every GTK field, and blinks again at the next key, click or scroll, or when
// a window takes the focus. The web views follow the toolkit's blink setting, and a page nobody
// touches then draws nothing at all.
#pragma once

#include <gtk/gtk.h>

namespace kindrell::shell {

class CaretRest {
 public:
  CaretRest() = default;
  ~CaretRest();
  CaretRest(const CaretRest&) = delete;
  CaretRest& operator=(const CaretRest&) = delete;

  // Starts the watch; does nothing where the person's settings never blink a caret.
  void start();
  // Follows the keyboard and pointer reaching a widget.
  void watch(GtkWidget* widget);

 private:
  static gboolean touched(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean rest(gpointer self);
  void restart();

  GtkSettings* settings_ = nullptr;
  guint timer_ = 0;
  guint timeout_s_ = 0;
  bool resting_ = false;
};

}  // namespace kindrell::shell
