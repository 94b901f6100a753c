// Watches windows from outside, as the X server sees them, for the desktop benchmarks: what a
// person sees is a window mapped and drawn, not what a page says about itself.
//
//   xwatch open X Y [QUIET_MS]   moves the pointer to (X, Y) on the screen, double-clicks there
//                                through XTest (what xdotool does), and waits for a window to be
//                                mapped and drawn. Prints one JSON line, times in ms from the
//                                second press: when the window was mapped, its first and last
//                                damage (the last before QUIET_MS without any, 3 s at most), and
//                                every damage after the map.
//   xwatch paints ID SECONDS     counts the damage to window ID (and its children) over SECONDS,
//                                nothing touched. Damage within 4 ms is one paint. Prints one
//                                JSON line with the paints: time, area and the box around it.
//
// The damage is whatever reached the window: the toolkit's frames, and the server's own
// background on a map or an expose.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

Display* dpy = nullptr;
int damage_event = 0;
int damage_error = 0;

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}  // windows come and go meanwhile

bool is_client(Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a) || a.override_redirect) return false;
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return false;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return true;
}

std::set<Window> watched;

void watch(Window w) {
  if (!watched.insert(w).second) return;
  XSelectInput(dpy, w, StructureNotifyMask | SubstructureNotifyMask);
  XDamageCreate(dpy, w, XDamageReportRawRectangles);
}

// Every window two levels below the root: top-levels, and under a window manager the clients
// inside its frames.
void watch_all() {
  Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  Window r, p, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &r, &p, &kids, &n)) return;
  for (unsigned i = 0; i < n; i++) {
    watch(kids[i]);
    Window* inner = nullptr;
    unsigned m = 0;
    if (XQueryTree(dpy, kids[i], &r, &p, &inner, &m)) {
      for (unsigned j = 0; j < m; j++) watch(inner[j]);
      if (inner) XFree(inner);
    }
  }
  if (kids) XFree(kids);
}

bool next_event(XEvent* e, double until) {
  while (!XPending(dpy)) {
    double left = until - now_ms();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left) + 1);
  }
  XNextEvent(dpy, e);
  return true;
}

int open_window(int x, int y, double quiet) {
  watch_all();
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XSync(dpy, False);
  // The pointer rests on the row first, as a person's does before a double click.
  double settle = now_ms() + 300;
  XEvent e;
  while (next_event(&e, settle)) {
  }
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  double gap = now_ms() + 80;
  while (next_event(&e, gap)) {
  }
  const double t0 = now_ms();
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  Window mapped = 0;
  double map_at = -1, first = -1, last = -1;
  std::vector<double> damages;
  const double limit = t0 + 3000;
  for (;;) {
    double until = limit;
    if (last >= 0 && last + quiet < until) until = last + quiet;
    if (!next_event(&e, until)) break;
    const double t = now_ms() - t0;
    if (e.type == CreateNotify) {
      watch(e.xcreatewindow.window);
    } else if (e.type == ReparentNotify) {
      watch(e.xreparent.window);
    } else if (e.type == MapNotify && !mapped && e.xmap.event == e.xmap.window &&
               !e.xmap.override_redirect && is_client(e.xmap.window)) {
      mapped = e.xmap.window;
      map_at = t;
    } else if (e.type == damage_event + XDamageNotify) {
      auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
      if (mapped && d->drawable == mapped) {
        if (first < 0) first = t;
        if (damages.empty() || t - damages.back() > 1) damages.push_back(t);
        last = t;
      }
    }
  }
  std::printf(
      "{\"wall\":%.3f,\"window\":%lu,\"map\":%.1f,\"first\":%.1f,\"drawn\":%.1f,\"damages\":[",
      wall.tv_sec * 1e3 + wall.tv_nsec / 1e6, mapped, map_at, first, last);
  for (size_t i = 0; i < damages.size(); i++) std::printf("%s%.1f", i ? "," : "", damages[i]);
  std::printf("]}\n");
  return mapped ? 0 : 1;
}

void watch_tree(Window w) {
  XDamageCreate(dpy, w, XDamageReportRawRectangles);
  Window r, p, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &r, &p, &kids, &n)) return;
  for (unsigned i = 0; i < n; i++) watch_tree(kids[i]);
  if (kids) XFree(kids);
}

int paints(Window w, double seconds) {
  watch_tree(w);
  XSync(dpy, False);
  // A new damage object reports its whole window once: that is no paint.
  XEvent e;
  while (XPending(dpy)) XNextEvent(dpy, &e);
  const double t0 = now_ms();
  const double limit = t0 + seconds * 1000;
  struct Paint {
    double at;
    long area;
    int x0, y0, x1, y1;  // the box around it
  };
  std::vector<Paint> list;
  while (next_event(&e, limit)) {
    if (e.type != damage_event + XDamageNotify) continue;
    auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
    const double t = now_ms() - t0;
    const long area = static_cast<long>(d->area.width) * d->area.height;
    const int x0 = d->area.x, y0 = d->area.y;
    const int x1 = x0 + d->area.width, y1 = y0 + d->area.height;
    if (!list.empty() && t - list.back().at < 4) {
      Paint& p = list.back();
      p.area += area;
      p.x0 = std::min(p.x0, x0);
      p.y0 = std::min(p.y0, y0);
      p.x1 = std::max(p.x1, x1);
      p.y1 = std::max(p.y1, y1);
    } else {
      list.push_back({t, area, x0, y0, x1, y1});
    }
  }
  std::printf("{\"paints\":%zu,\"list\":[", list.size());
  for (size_t i = 0; i < list.size(); i++)
    std::printf("%s[%.0f,%ld,%d,%d,%d,%d]", i ? "," : "", list[i].at, list[i].area, list[i].x0,
                list[i].y0, list[i].x1 - list[i].x0, list[i].y1 - list[i].y0);
  std::printf("]}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "xwatch: no display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  int major = 0, minor = 0, event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error) ||
      !XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "xwatch: the X server has no DAMAGE or XTEST\n");
    return 2;
  }
  if (argc >= 4 && std::strcmp(argv[1], "open") == 0)
    return open_window(std::atoi(argv[2]), std::atoi(argv[3]),
                       argc >= 5 ? std::atof(argv[4]) : 300);
  if (argc == 4 && std::strcmp(argv[1], "paints") == 0)
    return paints(std::strtoul(argv[2], nullptr, 0), std::atof(argv[3]));
  std::fprintf(stderr, "usage: xwatch open X Y [QUIET_MS] | xwatch paints WINDOW SECONDS\n");
  return 2;
}
