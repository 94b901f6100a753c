// The tray on a Linux desktop: a StatusNotifierItem on the session bus with its menu served over
// dbusmenu; where no StatusNotifierWatcher runs, a GtkStatusIcon on X11.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "tray.h"

namespace kindrell {

struct TrayCallbacks {
  std::function<void(const std::string& id)> chosen;  // a menu entry was chosen
  std::function<void()> activated;                    // a primary click on the icon
};

class TrayService : public TrayBackend {
 public:
  // Whether the icon can be reached now: registered with a watcher, or an embedded status icon.
  // Where it can't, closing the buddy list must not hide it.
  virtual bool reachable() = 0;
};

// Builds the icon and menu as setup wants them. `bus` is the session bus (null: no D-Bus item).
std::shared_ptr<TrayService> make_tray(GDBusConnection* bus, TrayCallbacks callbacks);

// The decoded stored PNG of a tray picture ("online"…, "badge-1"…, "badge-9plus"); a stored
// picture that is no PNG is a broken build and ends the program with `what`.
GdkPixbuf* tray_picture(const std::string& name, const char* what);

}  // namespace kindrell
