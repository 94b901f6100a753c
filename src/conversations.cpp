/*
 * Decides how conversation and dialog windows are made, placed and driven. The page's window-open
 * address is parsed into a request and its label is checked. A size and position are then chosen
 * from the remembered places (a Guarded<Places> shared with the event handler) and the monitors'
 * work areas, with every measure divided by its monitor's scale into logical pixels. Places are
 * recorded on each move, resize or close request, saved through the context's callback when a
 * window is destroyed, and read back from "window-places.json" as a whole or not at all.
 */
#include "conversations.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <utility>

#include "json_file.h"
#include "trace.h"

namespace kindrell {

namespace {

constexpr const char* kPlacesFile = "window-places.json";
// Checked before any parsing, so an overlong label is refused without being scanned.
constexpr size_t kMaxLabelBytes = 200;
// The corner and the point this far right of and below it must each lie on some monitor.
constexpr double kEdgeMargin = 40;
// Taken off the capping monitor's work-area height, so a new window never fills the whole work
// area.
constexpr double kWorkAreaMargin = 80;
// A recorded place narrower or shorter than this is dropped rather than remembered.
constexpr double kMinRecordedSide = 200;

// Only lower-case letters, digits and "_" pass, so "im-Ann" and "im-a-b" (a second hyphen) are
// both refused.
bool is_rest_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives -1 for anything that is not a hex digit, which form_decode tests before it uses the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, "%XX" as its byte; a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Space must be decoded before comparing names and values, so "a+b" matches the key "a b".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // Two hex digits make one byte, high digit first: "%41" gives 4*16+1 = 65.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skips the two digits just consumed, so they are not copied again as literal characters.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Owns a GUri.
struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Looks the label up while holding the guard and returns a copy, so the caller never holds a
// reference into the shared map after the lock is released.
std::optional<Place> saved_place(Guarded<Places>& places, std::string_view label) {
  return places.with([&](Places& p) -> std::optional<Place> {
    const auto found = p.find(std::string(label));
    if (found == p.end()) return std::nullopt;
    return found->second;
  });
}

}  // namespace

// The kind is the text before the first hyphen, and the rest is everything after it.
// "panel-visible_2d_to" passes, while "im-" (empty rest) and "chats-x" (unknown kind) fail.
bool is_conversation_label(std::string_view label) {
  if (label.size() > kMaxLabelBytes) return false;
  const size_t hyphen = label.find('-');
  if (hyphen == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 6> kinds{"im",    "room", "chat",
                                                         "panel", "info", "aim"};
  if (std::find(kinds.begin(), kinds.end(), label.substr(0, hyphen)) == kinds.end()) return false;
  const std::string_view rest = label.substr(hyphen + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), is_rest_char);
}

bool is_spare_label(std::string_view label) {
  constexpr std::string_view prefix = "spare-";
  // Leading zeros are accepted, so "spare-007" passes, while "spare-" and ten digits fail.
  if (!label.starts_with(prefix)) return false;
  const std::string_view digits = label.substr(prefix.size());
  return !digits.empty() && digits.size() <= 9 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips empty pairs such as the one between "&&", and a trailing "&".
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Names are compared after decoding, and the first match wins. For example, "label=a&label=b"
    // gives "a".
    if (form_decode(name) == key) return form_decode(value);
  }
  return std::nullopt;
}

std::optional<WindowRequest> read_window_request(std::string_view address) {
  const std::string text(address);
  // G_URI_FLAGS_ENCODED leaves the query undecoded, so query_value decodes each name and value
  // once, after splitting on "&" and "=".
  UriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (g_strcmp0(scheme, "kindrell") != 0 || g_strcmp0(host, "localhost") != 0 ||
      g_uri_get_port(uri.get()) != -1 || g_uri_get_userinfo(uri.get()) != nullptr ||
      g_strcmp0(g_uri_get_path(uri.get()), "/app/window.html") != 0)
    return std::nullopt;
  const char* query = g_uri_get_query(uri.get());
  if (!query) return std::nullopt;
  auto label = query_value(query, "label");
  if (!label) return std::nullopt;
  const auto spare = query_value(query, "spare");
  // Only "spare=1" selects the spare path, and then the label must be a spare's. Any other value
  // falls through and is treated as a conversation request.
  if (spare && *spare == "1") {
    if (!is_spare_label(*label)) return std::nullopt;
    return WindowRequest{std::move(*label), false, true};
  }
  if (!is_conversation_label(*label)) return std::nullopt;
  const auto focus = query_value(query, "focus");
  // Focus is taken unless the value is exactly "0". For example, "?label=im-ann&focus=0" gives
  // {"im-ann", false, false}, and "focus=no" still focuses.
  return WindowRequest{std::move(*label), !(focus && *focus == "0")};
}

LogicalSize default_size(std::string_view label) {
  // With no hyphen, find gives npos, so the whole label is the kind.
  const std::string_view kind = label.substr(0, label.find('-'));
  if (kind == "room") return {820, 620};
  if (kind == "chat") return {480, 520};
  if (kind == "info") return {400, 520};
  if (kind == "panel") {
    static constexpr std::pair<std::string_view, LogicalSize> panels[] = {
        {"panel-find", {520, 620}},          {"panel-emoji", {400, 510}},
        {"panel-status", {460, 545}},        {"panel-invite", {460, 420}},
        {"panel-delete", {420, 360}},        {"panel-report", {420, 340}},
        {"panel-profile", {480, 750}},       {"panel-settings", {460, 660}},
        {"panel-password", {400, 330}},      {"panel-groupchat", {460, 520}},
        {"panel-interests", {460, 300}},     {"panel-challenge", {400, 360}},
        {"panel-visible_2d_to", {420, 480}},
    };
    // Matched against the whole label. A panel not listed gets 420x540.
    for (const auto& [name, size] : panels)
      if (name == label) return size;
    return {420, 540};
  }
  // Any other kind also lands here.
  return {420, 460};  // "im-" and "aim-"
}

namespace {

double scale_of(const Monitor& m) {
  // A zero or negative scale is treated as 1, so the divisions below never divide by zero or flip
  // signs.
  return m.scale > 0 ? m.scale : 1;
}

// A rectangle in logical pixels.
struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
};

Box logical(const Rect& r, const Monitor& m) {
  const double scale = scale_of(m);
  // Divides position and size alike. For example, a 3840-pixel-wide monitor at scale 2 is 1920
  // logical pixels wide.
  return {r.x / scale, r.y / scale, r.width / scale, r.height / scale};
}

bool holds(const Box& b, double x, double y) {
  // Half-open. A point on the right or bottom edge belongs to the neighbour there, not to this
  // box.
  return x >= b.x && y >= b.y && x < b.right() && y < b.bottom();
}

bool on_some(const std::vector<Box>& boxes, double x, double y) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) { return holds(b, x, y); });
}

// Whether `box` lies wholly within the union of `areas`: the centre of every cell that the
// areas' edges cut it into lies in one of them.
bool covered(const Box& box, const std::vector<Box>& areas) {
  // An empty or inverted box is never covered. This also rejects the inverted spans that
  // room_for_windows builds.
  if (box.width <= 0 || box.height <= 0) return false;
  // Starts from the box's own edges and adds only the area edges strictly inside it.
  std::vector<double> xs{box.x, box.right()}, ys{box.y, box.bottom()};
  for (const Box& a : areas) {
    for (double x : {a.x, a.right()})
      if (x > box.x && x < box.right()) xs.push_back(x);
    for (double y : {a.y, a.bottom()})
      if (y > box.y && y < box.bottom()) ys.push_back(y);
  }
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    // Equal coordinates from shared edges make zero-width cells, which are skipped. For example,
    // areas 0–100 and 100–200 under box 0–200 give xs 0,100,100,200, leaving centres 50 and 150 to
    // test.
    if (xs[i + 1] <= xs[i]) continue;
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      if (ys[j + 1] <= ys[j]) continue;
      if (!on_some(areas, (xs[i] + xs[i + 1]) / 2, (ys[j] + ys[j + 1]) / 2)) return false;
    }
  }
  return true;
}

// From `at`, no further than it must, so that `length` fits between `start` and `start + room`;
// against `start` when it can't.
double fit(double at, double length, double start, double room) {
  // For example, at 900, length 300 and room 0–1000 give min(900, 700) = 700. A length larger than
  // the room pins the window to start.
  return std::max(start, std::min(at, start + room - length));
}

// The most monitors whose work areas are searched together for a place across several of them.
constexpr size_t kMostMonitorsJoined = 8;

// The rectangles, each wholly within the work areas, that a window may be fitted into: each
// monitor's work area, and every rectangle spanning several of them (side by side, one above
// another) that has no part outside them.
std::vector<Box> room_for_windows(const std::vector<Box>& areas) {
  std::vector<Box> rooms(areas.begin(), areas.end());
  // Joining costs n⁴ boxes, each tested with covered (4096 for eight monitors), so one monitor or
  // more than eight yields only the work areas.
  if (areas.size() < 2 || areas.size() > kMostMonitorsJoined) return rooms;
  for (const Box& left : areas)
    for (const Box& right : areas)
      for (const Box& top : areas)
        for (const Box& bottom : areas) {
          // Spans from one area's left edge to another's right edge, and from one's top to
          // another's bottom. Pairs in the wrong order give non-positive sizes, which covered
          // refuses.
          const Box box{left.x, top.y, right.right() - left.x, bottom.bottom() - top.y};
          if (covered(box, areas)) rooms.push_back(box);
        }
  return rooms;
}

}  // namespace

bool lies_on_monitor(double x, double y, const std::vector<Monitor>& monitors) {
  // The corner on a monitor, and 40 logical pixels to its right and below on one too (the same
  // or its neighbour), so that the title bar can be reached.
  std::vector<Box> screens;
  // Uses whole-monitor geometry rather than work areas, so a corner under a panel still counts as
  // on screen.
  for (const Monitor& m : monitors) screens.push_back(logical(m.geometry, m));
  return on_some(screens, x, y) && on_some(screens, x + kEdgeMargin, y + kEdgeMargin);
}

std::optional<Fitted> fit_to_work_areas(LogicalPoint at, LogicalSize outer,
                                        const std::vector<Monitor>& monitors) {
  std::vector<Box> areas;
  for (const Monitor& m : monitors) areas.push_back(logical(m.work_area, m));
  // No result means the box already lies within the union of work areas, and callers read that as
  // "leave it as it is".
  if (covered({at.x, at.y, outer.width, outer.height}, areas)) return std::nullopt;
  // Kept as large as it is where it can be, and moved no further than it must.
  std::optional<Fitted> best;
  // The best room loses the least area. A tie goes to the smallest movement, measured as the sum
  // of horizontal and vertical distance.
  double best_lost = 0, best_moved = 0;
  for (const Box& room : room_for_windows(areas)) {
    if (room.width <= 0 || room.height <= 0) continue;
    const LogicalSize size{std::min(outer.width, room.width), std::min(outer.height, room.height)};
    const LogicalPoint to{fit(at.x, size.width, room.x, room.width),
                          fit(at.y, size.height, room.y, room.height)};
    // For example, outer 500x900 in a 1920x800 room becomes 500x800, which loses 500*100 = 50000.
    const double lost = outer.width * outer.height - size.width * size.height;
    const double moved = std::abs(to.x - at.x) + std::abs(to.y - at.y);
    if (!best || lost < best_lost || (lost == best_lost && moved < best_moved)) {
      best = Fitted{to, size};
      best_lost = lost;
      best_moved = moved;
    }
  }
  return best;
}

WindowPlan plan_window(std::string_view label, const std::optional<Place>& saved,
                       const Screen& screen, LogicalSize frame) {
  WindowPlan plan;
  // A saved place whose corner is off every monitor is treated as no saved place: default size and
  // no position.
  const bool remembered = saved && lies_on_monitor(saved->x, saved->y, screen.monitors);
  if (!remembered) {
    plan.size = default_size(label);
  } else {
    plan.size = {saved->width, saved->height};
    plan.position = LogicalPoint{saved->x, saved->y};
    // A place that lies within the work areas, across several monitors or not, comes back as
    // it was.
    const LogicalSize outer{saved->width + frame.width, saved->height + frame.height};
    // A remembered place already inside the work areas returns here, before the height cap.
    if (!fit_to_work_areas(*plan.position, outer, screen.monitors)) return plan;
  }
  // The primary monitor caps the height, or else the first monitor. With no monitors, nothing caps
  // it.
  const Monitor* capping = screen.primary            ? &*screen.primary
                           : screen.monitors.empty() ? nullptr
                                                     : &screen.monitors.front();
  if (capping) {
    // For example, a 2160-pixel work area at scale 2 caps the height at 1080-80 = 1000.
    plan.size.height = std::min(plan.size.height,
                                capping->work_area.height / scale_of(*capping) - kWorkAreaMargin);
  }
  if (remembered) {
    // A remembered place that reaches past the work areas (a window moved partly off the screen,
    // a monitor gone or smaller, a panel added since) comes back whole, frame and all.
    const LogicalSize outer{plan.size.width + frame.width, plan.size.height + frame.height};
    if (const auto fitted = fit_to_work_areas(*plan.position, outer, screen.monitors)) {
      // The fitted outer size minus the frame gives back the inner size the window is made with.
      plan.size = {fitted->outer.width - frame.width, fitted->outer.height - frame.height};
      plan.position = fitted->at;
    }
  }
  return plan;
}

std::optional<NewWindow> decide_new_window(std::string_view address, Guarded<Places>& places,
                                           const Screen& screen, const FindWindow& find,
                                           LogicalSize frame) {
  trace("new window asked for: " + std::string(address));
  auto request = read_window_request(address);
  if (!request) return std::nullopt;
  if (request->spare) {
    // A spare stays hidden, so one already open under the name is left as it is.
    if (find(request->label)) return std::nullopt;
    return NewWindow{std::move(request->label), false,
                     plan_window(request->label, std::nullopt, screen), true};
  }
  if (WindowOps* existing = find(request->label)) {
    (void)existing->focus();
    return std::nullopt;
  }
  WindowPlan plan = plan_window(request->label, saved_place(places, request->label), screen, frame);
  return NewWindow{std::move(request->label), request->focus, plan};
}

Result<NewWindow> decide_take(std::string_view spare, std::string_view label, bool focus,
                              Guarded<Places>& places, const Screen& screen, const FindWindow& find,
                              LogicalSize frame) {
  using Taken = Result<NewWindow>;
  // The spare must both look like a spare label and be open, and the new label must be a
  // conversation label that is not already in use.
  if (!is_spare_label(spare) || !find(spare))
    return Taken::failure("there is no spare window " + std::string(spare));
  if (!is_conversation_label(label))
    return Taken::failure(std::string(label) + " isn't a conversation window");
  if (find(label)) return Taken::failure(std::string(label) + " is open already");
  return NewWindow{std::string(label), focus,
                   plan_window(label, saved_place(places, label), screen, frame)};
}

Status fit_window_height(WindowOps& window, double height) {
  // NaN and infinities are refused before they reach the size arithmetic.
  if (!std::isfinite(height)) return failed("height isn't a number");
  const auto scale = window.scale_factor();
  if (!scale.ok()) return Status::failure(scale.error());
  const double s = scale.value() > 0 ? scale.value() : 1;
  const auto inner = window.inner_size();
  if (!inner.ok()) return Status::failure(inner.error());
  const auto room = room_inside(window);
  if (!room.ok()) return Status::failure(room.error());
  // Without a known room inside the monitor, the requested height is its own upper bound.
  const double most = room.value() ? room.value()->height : height;
  const LogicalSize size{inner.value().width / s,
                         std::max(kConversationMinSize.height, std::min(height, most))};
  if (auto done = window.set_size(size); !done.ok()) return done;
  // Moves the resized window back within the work area where the new height pushed it past.
  return keep_on_screen(window, size);
}

Status conversation_window(std::string_view label, std::string_view action, const FindWindow& find,
                           std::optional<double> height) {
  // The buddy list may only be brought forward: what arrives on its own shows there while it is
  // hidden to the tray. Closing it is the person's own choice.
  const bool main = label == "main";
  // For "main", every action but "focus" is refused.
  if (main && action != "focus") return failed("can't " + std::string(action) + " the buddy list");
  if (!main && !is_conversation_label(label))
    return failed(std::string(label) + " isn't a conversation window");
  trace(std::string(action) + " " + std::string(label));
  WindowOps* window = find(label);
  // A label with no open window counts as success, so closing a window that is already gone is not
  // an error.
  if (!window) return done();
  if (action == "focus") {
    (void)window->unminimize();
    (void)window->show();
    return window->focus();
  }
  if (action == "close") return window->close();
  if (action == "fit") {
    if (!height) return failed("height isn't a number");
    return fit_window_height(*window, *height);
  }
  return failed("can't " + std::string(action) + " a window");
}

void record_place(Guarded<Places>& places, std::string_view label, WindowOps& window) {
  // Spares and "main" are never recorded, so only conversation labels ever enter the places map.
  if (!is_conversation_label(label)) return;
  const auto minimized = window.is_minimized();
  // If the minimised state cannot be read, the window is treated as not minimised.
  if (minimized.ok() && minimized.value()) return;
  const auto scale = window.scale_factor();
  // The negated test also refuses a NaN scale.
  if (!scale.ok() || !(scale.value() > 0)) return;
  const auto position = window.outer_position();
  if (!position.ok()) return;
  const auto size = window.inner_size();
  if (!size.ok()) return;
  const double s = scale.value();
  // The position is the outer corner and the size is the inner size, which plan_window matches by
  // adding the frame before fitting.
  const Place place{position.value().x / s, position.value().y / s, size.value().width / s,
                    size.value().height / s};
  if (place.width < kMinRecordedSide || place.height < kMinRecordedSide) return;
  places.with([&](Places& p) { p[std::string(label)] = place; });
}

EventOutcome on_conversation_window_event(const WindowEventContext& context, std::string_view label,
                                          WindowOps& window, const WindowEvent& event) {
  if (std::holds_alternative<window_event::Moved>(event) ||
      std::holds_alternative<window_event::Resized>(event) ||
      std::holds_alternative<window_event::CloseRequested>(event)) {
    // Records on a close request as well, so the place is captured before the window is destroyed.
    record_place(context.places, label, window);
  } else if (std::holds_alternative<window_event::Destroyed>(event)) {
    // Saving happens on each destruction of a window, whatever its label. Notification goes only
    // to conversation windows.
    if (context.save_places) context.save_places();
    if (is_conversation_label(label) && context.conversation_closed)
      context.conversation_closed(std::string(label));
  }
  return EventOutcome::kNone;
}

Places parse_places(std::string_view text) {
  const auto value = parse_strict_json(text);
  // Text that does not parse, or whose top level is not an object, gives no places.
  if (!value || !value->is_object()) return {};
  Places places;
  for (const auto& [label, entry] : value->items()) {
    if (!entry.is_object()) return {};
    Place place;
    // Each field name is paired with where its value goes, so all four fields are read by the same
    // checks.
    for (auto [name, field] :
         {std::pair{"x", &place.x}, std::pair{"y", &place.y}, std::pair{"width", &place.width},
          std::pair{"height", &place.height}}) {
      const auto found = entry.find(name);
      // A missing or non-numeric field in any entry discards every place, not just that entry.
      if (found == entry.end() || !found->is_number()) return {};
      *field = found->get<double>();
    }
    places.emplace(label, place);
  }
  return places;
}

Places read_places(const std::filesystem::path& settings_dir) {
  const auto text = read_text_file(settings_dir / kPlacesFile);
  // A file that is missing or cannot be read gives an empty map.
  return text ? parse_places(*text) : Places{};
}

std::string encode_places(const Places& places) {
  // ordered_json keeps the map's own iteration order in the written text.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  for (const auto& [label, place] : places) {
    nlohmann::ordered_json entry;
    entry["x"] = place.x;
    entry["y"] = place.y;
    entry["width"] = place.width;
    entry["height"] = place.height;
    value[label] = std::move(entry);
  }
  // dump() with no indent gives the compact, single-line text.
  return value.dump();
}

void save_places(const std::filesystem::path& settings_dir, const Places& places) {
  // The text is written in full before the file is replaced, so a reader sees either the old file
  // or the new one.
  write_file_atomically(settings_dir, kPlacesFile, encode_places(places));
}

}  // namespace kindrell
