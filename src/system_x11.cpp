/*
 * Asks the X server about the whole desktop, opening a fresh connection through open_display on
 * each call and closing it when the DisplayPtr leaves scope. open_display gives no connection
 * under a Wayland session or without DISPLAY, and each query then answers nothing. Idle time comes
 * from the XScreenSaver extension on the root window; the active window's process takes two reads
 * through property, first the root window's _NET_ACTIVE_WINDOW, then that window's _NET_WM_PID.
 */
#include "system_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kindrell {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Under Wayland an X connection (XWayland) sees only X programs' input: no answer is better.
DisplayPtr open_display() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::strcmp(session, "wayland") == 0) return nullptr;
  if (!std::getenv("DISPLAY")) return nullptr;
  return DisplayPtr(XOpenDisplay(nullptr));
}

// One window-valued or cardinal property of `window`.
std::optional<unsigned long> property(Display* display, Window window, const char* name,
                                      Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // True asks only for an existing atom: a name never interned gives None, and no window can carry
  // that property.
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  // Reads one item (length 1) and leaves the property in place (False).
  if (XGetWindowProperty(display, window, atom, 0, 1, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  // Owns the reply from here, so it is freed on every return below.
  std::unique_ptr<unsigned char, int (*)(void*)> owner(data, XFree);
  if (actual != type || format != 32 || count < 1 || !data) return std::nullopt;
  return *reinterpret_cast<unsigned long*>(data);  // 32-bit items come as longs
}

}  // namespace

std::optional<std::uint64_t> desktop_idle_ms() {
  const DisplayPtr display = open_display();
  if (!display) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base)) return std::nullopt;
  std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), XFree);
  if (!info ||
      !XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get())) {
    return std::nullopt;
  }
  return info->idle;
}

std::optional<pid_t> active_window_pid() {
  const DisplayPtr display = open_display();
  if (!display) return std::nullopt;
  const auto active =
      property(display.get(), DefaultRootWindow(display.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == None) return std::nullopt;
  const auto pid = property(display.get(), *active, "_NET_WM_PID", XA_CARDINAL);
  // A pid of 0 is taken as not said.
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

}  // namespace kindrell
