// Watches windows from outside, as the X server sees them, for the desktop benchmarks: what a
// person sees is a window mapped and showing its page, not what a page says about itself.
//
//   xwatch open X Y [POLL_MS]    moves the pointer to (X, Y) on the screen, double-clicks there
//                                through XTest (what xdotool does), and waits for a window to be
//                                mapped and to show its page. From the map on it reads the
//                                window's pixels from the server every POLL_MS (2 by default):
//                                the window is drawn at the first read that is no longer one
//                                uniform fill, and settled at the last read that changed before
//                                300 ms without a change (3 s at most). Prints one JSON line,
//                                times in ms from the second press: the map, the first damage,
//                                drawn, settled, every damage after the map, the reads made, the
//                                median time one took, and the fill seen before the page.
//   xwatch paints ID SECONDS     counts the damage to window ID (and its children) over SECONDS,
//                                nothing touched. Damage within 4 ms is one paint. Prints one
//                                JSON line with the paints: time, area and the box around it.
//
// The damage is whatever reached the window: the toolkit's frames, and the server's own
// background on a map or an expose. A new window's page can arrive with no damage of its own
// after its exposure's, which is why drawn is read from its pixels.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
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

struct Box {
  int x, y, width, height;
};

// Reads a window's pixels, through shared memory where the server offers it: a read then costs
// the server one copy of the window, with nothing on the socket.
class Grabber {
 public:
  ~Grabber() { release(); }

  // The window's pixels on the screen (the part of it inside the screen), into `pixels`; false
  // while the window cannot be read (not yet viewable, say).
  bool read(Window w, std::vector<uint32_t>& pixels, Box* box = nullptr) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.depth < 24) return false;
    int sx = 0, sy = 0;
    Window child;
    if (!XTranslateCoordinates(dpy, w, a.root, 0, 0, &sx, &sy, &child)) return false;
    const int x0 = std::max(0, -sx), y0 = std::max(0, -sy);
    const int x1 = std::min(a.width, a.screen->width - sx), y1 = std::min(a.height, a.screen->height - sy);
    if (x1 <= x0 || y1 <= y0) return false;
    const int width = x1 - x0, height = y1 - y0;
    XImage* image = nullptr;
    if (shm_ok_ && ensure(a, width, height)) {
      if (XShmGetImage(dpy, w, shm_image_, x0, y0, AllPlanes)) image = shm_image_;
    }
    XImage* own = nullptr;
    if (!image) {
      own = XGetImage(dpy, w, x0, y0, width, height, AllPlanes, ZPixmap);
      if (!own) return false;
      image = own;
    }
    pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; y++) {
      const auto* row = reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
      for (int x = 0; x < width; x++) pixels[static_cast<size_t>(y) * width + x] = row[x] & 0xffffff;
    }
    if (own) XDestroyImage(own);
    if (box) *box = {sx + x0, sy + y0, width, height};
    return true;
  }

 private:
  bool ensure(const XWindowAttributes& a, int width, int height) {
    if (shm_image_ && shm_image_->width == width && shm_image_->height == height) return true;
    release();
    shm_image_ = XShmCreateImage(dpy, a.visual, a.depth, ZPixmap, nullptr, &info_, width, height);
    if (!shm_image_) return shm_ok_ = false;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shm_image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return release(), shm_ok_ = false;
    info_.shmaddr = shm_image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    const bool attached = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &info_);
    XSync(dpy, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached) return release(), shm_ok_ = false;
    attached_ = true;
    return true;
  }

  void release() {
    if (!shm_image_) return;
    if (attached_) XShmDetach(dpy, &info_);
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    attached_ = false;
    info_ = {};
  }

  bool shm_ok_ = XShmQueryExtension(dpy);
  XImage* shm_image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

// Whether a new window shows more than one fill: its own pixels (those that differ from what the
// screen showed there before the press) are not all one colour. A window's first pixels can be
// what was beneath it, or the toolkit's background, before the page's.
bool shows_page(const std::vector<uint32_t>& pixels, const Box& box, const std::vector<uint32_t>& screen,
                int screen_width, long& fill) {
  fill = -1;
  for (int y = 0; y < box.height; y++) {
    const uint32_t* row = &pixels[static_cast<size_t>(y) * box.width];
    const uint32_t* under = &screen[static_cast<size_t>(box.y + y) * screen_width + box.x];
    for (int x = 0; x < box.width; x++) {
      if (row[x] == under[x]) continue;
      if (fill < 0) fill = row[x];
      else if (row[x] != fill) return true;
    }
  }
  return false;
}

// Writes the pixels as a PPM picture, to look at what a read showed.
void save(const std::string& path, const std::vector<uint32_t>& pixels, const Box& box) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", box.width, box.height);
  for (uint32_t p : pixels) {
    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
}

int open_window(int x, int y, double poll_ms) {
  const double quiet = 300;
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
  // What the screen shows before the window comes: its pixels are not the window's own.
  std::vector<uint32_t> screen;
  Box screen_box{};
  Grabber().read(DefaultRootWindow(dpy), screen, &screen_box);
  Grabber grabber;
  const double t0 = now_ms();
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  Window mapped = 0;
  double map_at = -1, first = -1, drawn = -1, changed = -1;
  long fill = -1;  // the window's own colour before the page, if any
  std::vector<double> damages, took;
  std::vector<uint32_t> pixels, before;
  Box box{};
  const char* shots = std::getenv("XWATCH_SHOTS");  // a folder for the reads around drawn
  auto shot = [&](const char* what) { return std::string(shots) + "/" + std::to_string(mapped) + "-" + what + ".ppm"; };
  const double limit = t0 + 3000;
  double next_read = 0;
  auto handle = [&](const XEvent& e) {
    const double t = now_ms() - t0;
    if (e.type == CreateNotify) {
      watch(e.xcreatewindow.window);
    } else if (e.type == ReparentNotify) {
      watch(e.xreparent.window);
    } else if (e.type == MapNotify && !mapped && e.xmap.event == e.xmap.window &&
               !e.xmap.override_redirect && is_client(e.xmap.window)) {
      mapped = e.xmap.window;
      map_at = t;
      next_read = now_ms();
    } else if (e.type == damage_event + XDamageNotify) {
      auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&e);
      if (mapped && d->drawable == mapped) {
        if (first < 0) first = t;
        if (damages.empty() || t - damages.back() > 1) damages.push_back(t);
      }
    }
  };
  for (;;) {
    const double now = now_ms();
    if (now >= limit || (drawn >= 0 && now >= t0 + changed + quiet)) break;
    // A read when one is due, however many events wait: they are taken after it.
    if (!mapped || now < next_read) {
      double until = limit;
      if (drawn >= 0) until = std::min(until, t0 + changed + quiet);
      if (mapped) until = std::min(until, next_read);
      if (next_event(&e, until)) handle(e);
      continue;
    }
    const double asked = now;
    next_read = asked + poll_ms;
    if (!grabber.read(mapped, pixels, &box)) continue;
    const double t = now_ms() - t0;
    took.push_back(now_ms() - asked);
    // The events that came before the read's reply: a window's pixels are its own only from
    // its first damage (the server's fill at its exposure); before, they can be what was there.
    while (XPending(dpy)) {
      XNextEvent(dpy, &e);
      handle(e);
    }
    if (first < 0) continue;
    if (drawn < 0) {
      long own = -1;
      if (!shows_page(pixels, box, screen, screen_box.width, own)) {
        if (shots) save(shot("before"), pixels, box);
        if (own >= 0) fill = own;
        continue;
      }
      drawn = t;
      if (shots) save(shot("drawn"), pixels, box);
    }
    if (pixels != before) changed = t;
    before.swap(pixels);
  }
  if (shots && !before.empty()) save(shot("settled"), before, box);
  std::sort(took.begin(), took.end());
  char fill_text[16] = "null";
  if (fill >= 0) std::snprintf(fill_text, sizeof fill_text, "\"#%06lx\"", fill & 0xffffff);
  std::printf(
      "{\"wall\":%.3f,\"window\":%lu,\"map\":%.1f,\"first\":%.1f,\"drawn\":%.1f,\"settled\":%.1f,"
      "\"reads\":%zu,\"readMs\":%.2f,\"fill\":%s,\"damages\":[",
      wall.tv_sec * 1e3 + wall.tv_nsec / 1e6, mapped, map_at, first, drawn, changed, took.size(),
      took.empty() ? -1.0 : took[took.size() / 2], fill_text);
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
                       argc >= 5 ? std::atof(argv[4]) : 2);
  if (argc == 4 && std::strcmp(argv[1], "paints") == 0)
    return paints(std::strtoul(argv[2], nullptr, 0), std::atof(argv[3]));
  std::fprintf(stderr, "usage: xwatch open X Y [POLL_MS] | xwatch paints WINDOW SECONDS\n");
  return 2;
}
