#include "conversations_host.h"

#include <algorithm>
#include <memory>

#include "conversations.h"
#include "trace.h"
#include "window_gtk.h"

namespace kindrell {

namespace {

// Finds open windows by label for the logic, keeping the one it found alive until it is done.
class WindowFinder {
 public:
  explicit WindowFinder(shell::App& app) : app_(app) {}
  FindWindow function() {
    return [this](std::string_view label) -> WindowOps* {
      shell::Window* w = app_.window(std::string(label));
      if (!w) return nullptr;
      found_.emplace(w->window);
      return &*found_;
    };
  }

 private:
  shell::App& app_;
  std::optional<GtkWindowOps> found_;
};

// Every conversation and dialog window is driven by the main page; when that page goes (a new
// page in the main view, or its web process ending), they close with it.
void close_conversation_windows(shell::App& app) {
  for (shell::Window* w : app.windows())
    if (is_conversation_label(w->label) || is_spare_label(w->label)) gtk_window_close(w->window);
}

void watch_main_page(shell::App& app, WebKitWebView* main_view) {
  static const char* kWatched = "kindrell-conversation-windows-watched";
  if (g_object_get_data(G_OBJECT(main_view), kWatched)) return;
  g_object_set_data(G_OBJECT(main_view), kWatched, GINT_TO_POINTER(1));
  g_signal_connect(main_view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer app) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       close_conversation_windows(*static_cast<shell::App*>(app));
                   }),
                   &app);
  g_signal_connect(main_view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer app) {
                     close_conversation_windows(*static_cast<shell::App*>(app));
                   }),
                   &app);
}

void follow_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  if (const char* title = webkit_web_view_get_title(view))
    gtk_window_set_title(GTK_WINDOW(window), title);
}

// A new window is shown as soon as the engine offers it, but its view only once the page has
// loaded: the view's first draw waits up to half a second for the page's first frame, and while
// the page is still loading, that frame can itself wait on this thread (the page's navigation and
// its files are answered here), so about one window in four stood frozen for the whole half
// second. The window itself still comes (and takes the focus, if asked) at once, when the main
// page restyles for the new window anyway, rather than making it restyle a second time later. A
// page slow to load still gets its view shown after a while, as before.
constexpr char kPendingShow[] = "kindrell-pending-show";
constexpr guint kShowAnywayMs = 1000;

struct PendingShow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool offered = false;  // the engine said the window may be shown
  bool loaded = false;   // its first page finished loading, or failed to
  guint fallback = 0;

  PendingShow(GtkWidget* w, GtkWidget* v) : window(w), view(v) {}
  PendingShow(const PendingShow&) = delete;
  PendingShow& operator=(const PendingShow&) = delete;
  ~PendingShow() {
    if (fallback) g_source_remove(fallback);
  }
};

PendingShow* pending_show(GtkWidget* window) {
  return static_cast<PendingShow*>(g_object_get_data(G_OBJECT(window), kPendingShow));
}

void show_view(PendingShow* pending) {
  GtkWidget* view = pending->view;
  g_object_set_data(G_OBJECT(pending->window), kPendingShow, nullptr);  // ends the wait
  gtk_widget_show(view);
  // The window was mapped without it, so nothing in it had the keyboard yet.
  gtk_widget_grab_focus(view);
}

gboolean show_anyway(gpointer data) {
  auto* pending = static_cast<PendingShow*>(data);
  pending->fallback = 0;
  show_view(pending);
  return G_SOURCE_REMOVE;
}

void show_when_ready(WebKitWebView*, gpointer window) {
  PendingShow* pending = pending_show(GTK_WIDGET(window));
  if (!pending) return;
  pending->offered = true;
  gtk_widget_show(pending->window);
  if (pending->loaded) {
    show_view(pending);
  } else if (!pending->fallback) {
    pending->fallback = g_timeout_add(kShowAnywayMs, show_anyway, pending);
  }
}

void show_when_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  PendingShow* pending = pending_show(GTK_WIDGET(window));
  if (!pending) return;
  pending->loaded = true;
  if (pending->offered) show_view(pending);
}

// Drops a window's data under `key`, and what it owns, as soon as the window is destroyed rather
// than whenever it is finalized.
void drop_on_destroy(GtkWidget* window, const char* key) {
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer k) {
                     g_object_set_data(G_OBJECT(w), static_cast<const char*>(k), nullptr);
                   }),
                   const_cast<char*>(key));
}

void wait_to_show(GtkWidget* window, WebKitWebView* view) {
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_set_data_full(
      G_OBJECT(window), kPendingShow,
      std::make_unique<PendingShow>(window, GTK_WIDGET(view)).release(),
      +[](gpointer p) { const std::unique_ptr<PendingShow> owned(static_cast<PendingShow*>(p)); });
  // A window destroyed while it waits takes its timer with it.
  drop_on_destroy(window, kPendingShow);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(show_when_ready), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(show_when_loaded), window);
}

// A spare window's view is drawn once, and kept, in a window off the screen: the engine restyles
// every page it shows when it shows a new one for the first time, about a tenth of a second with
// a long buddy list, so that happens now rather than when a conversation takes the window. Its
// own window stays hidden (but realized, so that it can be closed) until then.
constexpr char kOffscreen[] = "kindrell-offscreen";
constexpr char kHome[] =
    "kindrell-home";  // on the off-screen window: the window it holds a view for

void bring_home(GtkWindow* window, WebKitWebView* view);

// Once its page has loaded and been drawn there, the off-screen window is hidden again: showing
// it later costs no second restyle, and a page shown, even off the screen, keeps the engine waking.
// Its view then goes home to its own (hidden) window now, so that taking it is only showing it.
gboolean hide_offscreen(gpointer offscreen) {
  if (GTK_IS_OFFSCREEN_WINDOW(offscreen) && gtk_widget_get_visible(GTK_WIDGET(offscreen))) {
    gtk_widget_hide(GTK_WIDGET(offscreen));
    trace("spare drawn");
    auto* home = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(offscreen), kHome));
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(offscreen));
    if (home && WEBKIT_IS_WEB_VIEW(view)) bring_home(GTK_WINDOW(home), WEBKIT_WEB_VIEW(view));
  }
  g_object_unref(offscreen);
  return G_SOURCE_REMOVE;
}

gboolean drawn_offscreen(GtkWidget* view, cairo_t*, gpointer) {
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(drawn_offscreen), nullptr);
  // Taken before it was drawn, it is at home and stays shown.
  GtkWidget* top = gtk_widget_get_toplevel(view);
  if (GTK_IS_OFFSCREEN_WINDOW(top)) g_idle_add(hide_offscreen, g_object_ref(top));
  return FALSE;
}

void loaded_offscreen(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(loaded_offscreen), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(drawn_offscreen), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

void hold_offscreen(GtkWidget* window, GtkWidget* view, LogicalSize size) {
  gtk_widget_realize(window);
  GtkWidget* offscreen = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(offscreen), view);
  gtk_widget_set_size_request(view, to_gtk_length(size.width), to_gtk_length(size.height));
  gtk_widget_show_all(offscreen);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded_offscreen), nullptr);
  // The window owns the off-screen window, so this pointer lives no longer than what it points to.
  g_object_set_data(G_OBJECT(offscreen), kHome, window);
  g_object_set_data_full(G_OBJECT(window), kOffscreen, offscreen,
                         [](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); });
  // A spare closed unused takes its view, and the window holding it, along at once.
  drop_on_destroy(window, kOffscreen);
}

// Brings a spare's view home to its own window, to be shown there.
void bring_home(GtkWindow* window, WebKitWebView* view) {
  auto* offscreen = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kOffscreen));
  if (!offscreen) return;
  GtkWidget* widget = GTK_WIDGET(view);
  g_object_ref(widget);
  gtk_container_remove(GTK_CONTAINER(offscreen), widget);
  gtk_widget_set_size_request(widget, -1, -1);
  gtk_container_add(GTK_CONTAINER(window), widget);
  g_object_unref(widget);
  g_object_set_data(G_OBJECT(window), kOffscreen, nullptr);
  gtk_widget_grab_focus(widget);
}

// The page closed the window itself (window.close()): close it as its close button would.
void close_from_page(WebKitWebView*, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}

// A window made without the focus takes it again when asked later.
gboolean mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_focus_on_map(GTK_WINDOW(widget), TRUE);
  return FALSE;
}

// Once shown where the window manager (or a remembered place) put it, the window is moved in
// where it reaches past its monitor's work area; by then its frame is known.
gboolean fit_when_shown(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(fit_when_shown), nullptr);
  GtkWindowOps window(GTK_WINDOW(widget));
  (void)keep_inside(window, current_screen(gtk_widget_get_display(widget)));
  return FALSE;
}

// With the trace on, when a window is mapped and when its view first draws: the steps between a
// double click and the window a person sees.
constexpr char kTraceLabel[] = "kindrell-trace-label";

const char* traced_label(gpointer object) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(object), kTraceLabel));
}

gboolean trace_mapped(GtkWidget* window, GdkEvent*, gpointer view) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(trace_mapped), view);
  trace(std::string("mapped ") + traced_label(view));
  return FALSE;
}

gboolean trace_drawn(GtkWidget* view, cairo_t*, gpointer) {
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(trace_drawn), nullptr);
  trace(std::string("drawn ") + traced_label(view));
  return FALSE;
}

void trace_first_frames(GtkWindow* window, GtkWidget* view, const std::string& label) {
  if (!trace_path()) return;
  g_object_set_data_full(G_OBJECT(view), kTraceLabel, g_strdup(label.c_str()), g_free);
  g_signal_connect(window, "map-event", G_CALLBACK(trace_mapped), view);
  g_signal_connect_after(view, "draw", G_CALLBACK(trace_drawn), nullptr);
}

// Where a window goes, and whether it takes the focus when it is shown.
void place(GtkWindow* window, const NewWindow& made) {
  if (made.plan.position) (void)GtkWindowOps(window).move(*made.plan.position);
  gtk_window_set_focus_on_map(window, made.focus);
  if (!made.focus) g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  g_signal_connect_after(window, "map-event", G_CALLBACK(fit_when_shown), nullptr);
}

// What the window manager puts around a window, as the main window shows it (nothing while that
// is not on the screen), in logical pixels.
LogicalSize frame_around(GtkWindow* main) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(main))) return {};
  GtkWindowOps window(main);
  const auto frame = window.frame_size();
  const auto scale = window.scale_factor();
  if (!frame.ok() || !scale.ok() || !(scale.value() > 0)) return {};
  return {frame.value().width / scale.value(), frame.value().height / scale.value()};
}

}  // namespace

WebKitWebView* on_new_window(shell::App& app, shell::Window& opener,
                             WebKitNavigationAction* action) {
  // Only the main page runs conversation windows; other pages never open any.
  if (opener.label != "main") return nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto places = app.states().get<Places>();
  if (!places) return nullptr;
  WindowFinder finder(app);
  const auto made = decide_new_window(
      uri ? uri : "", *places, current_screen(gtk_widget_get_display(GTK_WIDGET(opener.window))),
      finder.function(), frame_around(opener.window));
  if (!made) return nullptr;

  GtkWidget* widget = gtk_application_window_new(app.gtk());
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, "Kindrell");
  gtk_window_set_default_size(window, to_gtk_length(made->plan.size.width),
                              to_gtk_length(made->plan.size.height));
  trace("making " + made->label);
  (void)GtkWindowOps(window).set_min_size(kConversationMinSize);
  if (!made->spare) place(window, *made);

  WebKitWebView* view = app.new_view(opener.view);
  if (!view) {
    gtk_widget_destroy(widget);
    trace("made " + made->label + ": false");
    return nullptr;
  }
  app.adopt_window(made->label, window, view);
  g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
  if (made->spare) {
    hold_offscreen(widget, GTK_WIDGET(view), made->plan.size);
  } else {
    wait_to_show(widget, view);
    trace_first_frames(window, GTK_WIDGET(view), made->label);
  }
  g_signal_connect(view, "close", G_CALLBACK(close_from_page), window);
  watch_main_page(app, opener.view);
  trace("made " + made->label + ": true");
  return view;
}

shell::Reply conversation_window_take_command(CommandCall& call) {
  const auto places = call.app.states().get<Places>();
  shell::Window* main = call.app.window("main");
  if (!places || !main) return shell::Reply::failure("the window is closed");
  const std::string spare = call.args.text("spare");
  WindowFinder finder(call.app);
  const auto taken =
      decide_take(spare, call.args.text("label"), call.args.boolean("focus"), *places,
                  current_screen(gtk_widget_get_display(GTK_WIDGET(main->window))),
                  finder.function(), frame_around(main->window));
  if (!taken.ok()) return shell::Reply::failure(taken.error());
  const NewWindow& made = taken.value();
  shell::Window* window = call.app.window(spare);
  if (!window || !call.app.relabel(spare, made.label))
    return shell::Reply::failure("there is no spare window " + spare);
  trace("taking " + spare + " as " + made.label);
  bring_home(window->window, window->view);
  (void)GtkWindowOps(window->window).set_size(made.plan.size);
  place(window->window, made);
  trace_first_frames(window->window, GTK_WIDGET(window->view), made.label);
  gtk_widget_show(GTK_WIDGET(window->window));
  trace("shown " + made.label);
  return shell::Reply::success();
}

shell::Reply conversation_window_command(CommandCall& call) {
  WindowFinder finder(call.app);
  const auto& height = call.args.value("height");
  const Status status =
      conversation_window(call.args.text("label"), call.args.text("action"), finder.function(),
                          height.is_number() ? std::optional(height.get<double>()) : std::nullopt);
  return status.ok() ? shell::Reply::success() : shell::Reply::failure(status.error());
}

}  // namespace kindrell
