#include "shell/app.h"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/args.h"
#include "shell/bridge.h"
#include "shell/bridge_names.h"
#include "shell/navigation.h"
#include "shell/page_menu.h"
#include "shell/tooltips.h"
#include "shell/window_state.h"
#include "stored_files.h"
#include "trace.h"

namespace kindrell::shell {
namespace {

// How long the tasks still running at exit are waited for; quitting ends within 2 s of the ask.
constexpr std::chrono::milliseconds kTaskGrace{1000};

constexpr const char* kLastGeometry = "kindrell-last-geometry";

std::filesystem::path under(const char* base) {
  return std::filesystem::path(base) / kIdentifier;
}

// Answers one scheme request with a status, a content type, bytes and extra headers.
void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            const char* content_type, const std::string& body,
            std::initializer_list<std::pair<const char*, const char*>> headers) {
  const auto size = static_cast<gint64>(body.size());
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  soup_message_headers_append(h, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes `h`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Reads at most one byte more than a request may carry, so a larger one is known to be too large
// without reading (or holding) the rest.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buffer[16384];
  while (body.size() <= kMaxIpcBody) {
    const gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
  }
  return body;
}

// Whether a remembered top-left corner is still where a person can reach the window: on one of
// the display's monitors, at least 40 pixels inside its right and bottom edges (a monitor may
// have been unplugged since).
bool on_a_monitor(std::pair<int, int> corner) {
  constexpr int kMargin = 40;
  const auto [x, y] = corner;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    if (x >= r.x && y >= r.y && x < r.x + r.width - kMargin && y < r.y + r.height - kMargin) {
      return true;
    }
  }
  return false;
}

// A maximised, full-screen or minimised window is not where it should open next time: its
// remembered position stays the one it had before.
bool placed_freely(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return true;
  constexpr auto kPlacedForIt =
      GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  return (gdk_window_get_state(window) & kPlacedForIt) == 0;
}

// Whether an event target {"kind": "Any"} or {"label": "main"} reaches the main window. Members
// of another type name no window (json::value would throw on them).
bool targets_main(const nlohmann::json& target) {
  const auto is = [&](const char* key, std::string_view wanted) {
    const auto it = target.find(key);
    return it != target.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
  };
  return is("kind", "Any") || is("label", "main");
}

std::string percent_decoded(std::string_view s) {
  const std::string text(s);
  GCharPtr decoded(g_uri_unescape_string(text.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : std::string();
}

}  // namespace

void UnrefOnMain::operator()(gpointer object) const {
  if (!object) return;
  if (g_main_context_is_owner(g_main_context_default())) {
    g_object_unref(object);
  } else {
    App::post_to_main([object] { g_object_unref(object); });
  }
}

std::filesystem::path settings_folder() {
  return under(g_get_user_config_dir());
}
std::filesystem::path data_folder() {
  return under(g_get_user_data_dir());
}
std::filesystem::path cache_folder() {
  return under(g_get_user_cache_dir());
}

RunOptions parse_run_options(int argc, char** argv) {
  RunOptions options;
  // WebKit's WebDriver starts the program with this switch and with the address of the inspector
  // server it talks to; both must be there, so a stray switch alone opens nothing.
  if (!g_getenv("WEBKIT_INSPECTOR_SERVER")) return options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return options;
}

// GObject signal trampolines: each forwards to the App given as user data.
struct AppSignals {
  static void startup(GApplication*, gpointer self) { static_cast<App*>(self)->startup(); }
  static int command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    static_cast<App*>(self)->command_line(cl);
    return 0;
  }
  static void shutdown(GApplication*, gpointer self) { static_cast<App*>(self)->shutdown(); }
  // Activation from outside (a launcher, `gapplication launch`): the same as a second start.
  static void activate(GApplication*, gpointer self) {
    auto* app = static_cast<App*>(self);
    if (app->hooks_.on_second_instance) app->hooks_.on_second_instance(*app, {}, "");
  }
  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<App*>(self)->serve(request);
  }
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
    // A page's request for a new window (window.open, a target=_blank link or form) goes on to
    // the new-window handler, which traces it and makes a window or refuses: only what the
    // client itself decided to open leaves for the browser, through `open_external`.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto* app = static_cast<App*>(self);
    const std::string address = uri ? uri : "";
    const bool follow = app->hooks_.on_navigation ? app->hooks_.on_navigation(view, address)
                                                  : on_navigation(address);
    if (follow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Nothing is ever saved on the engine's say-so (a "download" link, "Download Linked File", a
  // page it cannot show): a file named by someone else's server would land in the user's
  // folders unasked.
  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    trace(std::string("download refused: ") + (uri ? uri : ""));
    // Cancelled before a destination is decided, so not even a partial file is written.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer) { return TRUE; }), nullptr);
    webkit_download_cancel(download);
  }
  static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto* app = static_cast<App*>(self);
    Window* opener = app->window_for_view(view);
    if (!opener || !app->hooks_.on_new_window) return nullptr;
    return GTK_WIDGET(app->hooks_.on_new_window(*app, *opener, action));
  }
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // A new page in the main view: the old page's listeners are gone with it.
    auto* app = static_cast<App*>(self);
    Window* w = app->window_for_view(view);
    if (event == WEBKIT_LOAD_COMMITTED && w && w->label == "main") {
      app->listeners_.clear();
      // For scripts/bench-start only: the page committing, and the first frame drawn after it.
      static bool reported = false;
      if (!reported && g_getenv("KINDRELL_BENCH")) {
        reported = true;
        std::fprintf(stderr, "kindrell-bench: committed\n");
        g_signal_connect_after(view, "draw", G_CALLBACK(first_draw), nullptr);
      }
    }
  }
  static gboolean first_draw(GtkWidget* widget, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(first_draw), nullptr);
    std::fprintf(stderr, "kindrell-bench: first-paint\n");
    // Every later frame too: the last one before the window goes still is "visually complete".
    g_signal_connect_after(widget, "draw", G_CALLBACK(each_draw), nullptr);
    return FALSE;
  }
  static gboolean each_draw(GtkWidget*, cairo_t*, gpointer) {
    std::fprintf(stderr, "kindrell-bench: paint\n");
    return FALSE;
  }
  static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer self) {
    return static_cast<App*>(self)->window_event(widget, {WindowEventKind::CloseRequested});
  }
  // A configure says where the window is and how big: only what changed is an event.
  static gboolean configure(GtkWidget* widget, GdkEventConfigure* e, gpointer self) {
    auto* app = static_cast<App*>(self);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    auto* last = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kLastGeometry));
    const bool first = last == nullptr;
    if (first) {
      last = g_new0(GdkRectangle, 1);
      g_object_set_data_full(G_OBJECT(widget), kLastGeometry, last, g_free);
    }
    const bool moved = first || last->x != x || last->y != y;
    const bool resized = first || last->width != e->width || last->height != e->height;
    *last = {x, y, e->width, e->height};
    if (moved) app->window_event(widget, {WindowEventKind::Moved, x, y, e->width, e->height});
    if (resized) app->window_event(widget, {WindowEventKind::Resized, x, y, e->width, e->height});
    return FALSE;
  }
  static void scale_changed(GtkWidget* widget, GParamSpec*, gpointer self) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    event.scale = gtk_widget_get_scale_factor(widget);
    static_cast<App*>(self)->window_event(widget, event);
  }
  // The desktop's theme: every window hears of it, as each would on its own.
  static void theme_changed(GtkSettings* settings, GParamSpec*, gpointer self) {
    auto* app = static_cast<App*>(self);
    gboolean prefer_dark = FALSE;
    GCharPtr theme;
    {
      gchar* name = nullptr;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                   &name, nullptr);
      theme.reset(name);
    }
    WindowEvent event{WindowEventKind::ThemeChanged};
    event.dark = prefer_dark || (theme && g_str_has_suffix(theme.get(), "-dark"));
    for (Window* w : app->windows()) app->window_event(GTK_WIDGET(w->window), event);
  }
  // Files dropped on a view: only traced (the page handles what it accepts itself).
  static void drag_data_received(GtkWidget* view, GdkDragContext*, gint, gint,
                                 GtkSelectionData* data, guint, guint, gpointer self) {
    auto* app = static_cast<App*>(self);
    const GPtr<gchar*, g_strfreev> uris(gtk_selection_data_get_uris(data));
    if (!uris) return;
    WindowEvent event{WindowEventKind::FilesDropped};
    for (gchar** uri = uris.get(); *uri; ++uri) {
      GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
      event.paths.emplace_back(path ? path.get() : *uri);
    }
    if (GtkWidget* top = gtk_widget_get_toplevel(view)) app->window_event(top, event);
  }
  static gboolean focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    static_cast<App*>(self)->window_event(widget, {WindowEventKind::Focused});
    return FALSE;
  }
  static gboolean focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
    static_cast<App*>(self)->window_event(widget, {WindowEventKind::Unfocused});
    return FALSE;
  }
  static void destroy(GtkWidget* widget, gpointer self) {
    auto* app = static_cast<App*>(self);
    app->window_event(widget, {WindowEventKind::Destroyed});
    app->forget(GTK_WINDOW(widget));
  }
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self) {
    const GPtr<WebKitApplicationInfo, webkit_application_info_unref> info(
        webkit_application_info_new());
    webkit_application_info_set_name(info.get(), "Kindrell");
    webkit_application_info_set_version(info.get(), 0, 56, 0);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
  }
  // The driver's first browsing context is the main window; later ones are windows of their own
  // (labelled "automation-N"), which the access list treats like any window that is not "main".
  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<App*>(self);
    Window* main = app->window("main");
    if (main && !webkit_web_view_is_controlled_by_automation(main->view)) return nullptr;
    if (main && app->automation_windows_ == 0) {
      ++app->automation_windows_;
      return main->view;
    }
    const auto label = "automation-" + std::to_string(app->automation_windows_++);
    GtkWidget* window = gtk_application_window_new(app->gtk());
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    WebKitWebView* view = app->new_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    app->adopt_window(label, GTK_WINDOW(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "about:blank");
    return view;
  }
};

App::App(Context context, Hooks hooks, RunOptions options)
    : context_(std::move(context)),
      hooks_(std::move(hooks)),
      options_(options),
      token_(make_token()),
      app_(adopt(gtk_application_new(context_.package.identifier.c_str(),
                                     G_APPLICATION_HANDLES_COMMAND_LINE))) {
  g_signal_connect(app_.get(), "startup", G_CALLBACK(AppSignals::startup), this);
  g_signal_connect(app_.get(), "command-line", G_CALLBACK(AppSignals::command_line), this);
  g_signal_connect(app_.get(), "shutdown", G_CALLBACK(AppSignals::shutdown), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(AppSignals::activate), this);
}

App::~App() = default;

int App::run(int argc, char** argv) {
  return g_application_run(G_APPLICATION(app_.get()), argc, argv);
}

void App::startup() {
  // A polite stop (session end, kill) leaves through the normal exit, so the exit saves happen.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer app) -> gboolean {
          g_application_quit(G_APPLICATION(app));
          return G_SOURCE_CONTINUE;
        },
        app_.get());
  }
  set_default_icon();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // Overlay scrollbars fade in and out by redrawing the page at every frame for seconds after
    // any change of a scrolled size (the buddy list at sign-on): classic ones are drawn once.
    g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
  }
  setup_web_context();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(AppSignals::theme_changed),
                     this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(AppSignals::theme_changed), this);
  }
  if (hooks_.setup) {
    if (const auto error = hooks_.setup(*this)) {
      std::fprintf(stderr, "error while building Kindrell: %s\n", error->c_str());
      std::exit(1);
    }
  }
  started_ = true;
}

void App::command_line(GApplicationCommandLine* cl) {
  if (!g_application_command_line_get_is_remote(cl)) return;  // our own start
  int argc = 0;
  const GPtr<gchar*, g_strfreev> argv(g_application_command_line_get_arguments(cl, &argc));
  const std::vector<std::string> args(argv.get(), argv.get() + argc);
  const char* cwd = g_application_command_line_get_cwd(cl);
  if (hooks_.on_second_instance) hooks_.on_second_instance(*this, args, cwd ? cwd : "");
}

void App::shutdown() {
  if (hooks_.on_exit) hooks_.on_exit(*this);
  save_positions();
  // Every thread ends here, before the program's static objects go: task workers first (they
  // may use the states), then the states, whose sockets join their threads. A task that does
  // not end in time (a peer that never answers) must not hold the quit up: what matters is saved
  // by now, so the process leaves at once, destroying nothing the task may still be using.
  if (!workers_.stop(kTaskGrace)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  states_.clear();
}

void App::set_default_icon() {
  // Every window without an icon of its own shows the program's, taken from the stored files.
  const auto png = stored_file("/app/icon-192.png");
  if (!png) return;
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  const bool written = gdk_pixbuf_loader_write(
      loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  const bool ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && written;
  if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) {
    gtk_window_set_default_icon(icon);
  }
}

void App::setup_web_context() {
  const auto data = data_folder(), cache = cache_folder();
  auto manager = adopt(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                   "base-cache-directory", cache.c_str(), nullptr)));
  web_context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "kindrell");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kindrell");
  webkit_web_context_register_uri_scheme(web_context_.get(), "kindrell", AppSignals::serve, this,
                                         nullptr);
  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(AppSignals::download_started),
                   this);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started",
                     G_CALLBACK(AppSignals::automation_started), this);
  }

  settings_ = adopt(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings_.get(), TRUE);
  // Drawn without the engine's compositing: on X11 without a compositing manager, a composited
  // view painted nothing where a window above it went away (a closed window, a tooltip), until
  // the page next changed, and that stayed a blank block over the window.
  webkit_settings_set_hardware_acceleration_policy(settings_.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  content_ = adopt(webkit_user_content_manager_new());
  const auto script = bridge_script(token_);
  const char* allow[] = {"kindrell://localhost/*", nullptr};
  const GPtr<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content_.get(), user_script.get());
}

WebKitWebView* App::new_view(WebKitWebView* related) {
  // A related view shares the context of the view it is related to and takes its automation
  // state from it; WebKit refuses both being given again.
  GObject* object =
      related ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", content_.get(),
                                                   "settings", settings_.get(), nullptr))
              : static_cast<GObject*>(g_object_new(
                    WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                    content_.get(), "settings", settings_.get(), "is-controlled-by-automation",
                    options_.automation ? TRUE : FALSE, nullptr));
  auto* view = WEBKIT_WEB_VIEW(object);
  g_signal_connect(view, "decide-policy", G_CALLBACK(AppSignals::decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(AppSignals::create), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(AppSignals::load_changed), this);
  keep_page_in_place(view);
  hold_tooltips_after_clicks(view);
  return view;
}

Window* App::build_window(const WindowEntry& entry, std::string* error) {
  if (windows_.count(entry.label)) {
    if (error) *error = "a window labelled " + entry.label + " already exists";
    return nullptr;
  }
  GtkWidget* widget = gtk_application_window_new(app_.get());
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, entry.title.c_str());
  gtk_window_set_default_size(window, entry.width, entry.height);
  if (!entry.resizable) gtk_widget_set_size_request(widget, entry.width, entry.height);
  gtk_window_set_resizable(window, entry.resizable);
  gtk_window_set_decorated(window, entry.decorated);
  gtk_window_set_deletable(window, entry.closable);
  gtk_window_set_accept_focus(window, entry.focused);
  if (entry.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  WebKitWebView* view = new_view();
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  Window* w = adopt_window(entry.label, window, view);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/" + entry.page).c_str());
  return w;
}

Window* App::adopt_window(const std::string& label, GtkWindow* window, WebKitWebView* view) {
  auto& slot = windows_[label];
  slot = std::make_unique<Window>(Window{label, window, view});
  watch(*slot);
  return slot.get();
}

bool App::relabel(const std::string& from, const std::string& to) {
  const auto found = windows_.find(from);
  if (found == windows_.end() || windows_.contains(to)) return false;
  auto owned = std::move(found->second);
  windows_.erase(found);
  owned->label = to;
  windows_.emplace(to, std::move(owned));
  return true;
}

void App::watch(Window& w) {
  GtkWidget* widget = GTK_WIDGET(w.window);
  g_signal_connect(widget, "delete-event", G_CALLBACK(AppSignals::delete_event), this);
  g_signal_connect(widget, "configure-event", G_CALLBACK(AppSignals::configure), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(AppSignals::focus_in), this);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(AppSignals::focus_out), this);
  g_signal_connect(widget, "destroy", G_CALLBACK(AppSignals::destroy), this);
  g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(AppSignals::scale_changed), this);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(AppSignals::drag_data_received), this);
}

bool App::window_event(GtkWidget* widget, const WindowEvent& event) {
  Window* w = nullptr;
  for (auto& [label, candidate] : windows_) {
    if (GTK_WIDGET(candidate->window) == widget) w = candidate.get();
  }
  if (!w) return false;
  if (event.kind == WindowEventKind::Moved && remembers(w->label) && placed_freely(widget)) {
    positions_[w->label] = {event.x, event.y};
  }
  return hooks_.on_window_event ? hooks_.on_window_event(*this, *w, event) : false;
}

void App::show(Window& w) {
  gtk_widget_show_all(GTK_WIDGET(w.window));
}

Window* App::window(const std::string& label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& [label, w] : windows_) out.push_back(w.get());
  return out;
}

Window* App::window_for_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

void App::forget(GtkWindow* window) {
  std::erase_if(windows_, [&](const auto& entry) { return entry.second->window == window; });
}

bool App::restore_position(Window& w) {
  if (!remembers(w.label)) return false;
  const auto position = read_window_position(settings_folder() / kWindowStateFile, w.label);
  if (!position || !on_a_monitor(*position)) return false;
  gtk_window_move(w.window, position->first, position->second);
  positions_[w.label] = *position;
  return true;
}

bool App::remembers(const std::string& label) const {
  return hooks_.remember_position && hooks_.remember_position(label);
}

void App::save_positions() {
  for (const auto& [label, position] : positions_) {
    write_window_position(settings_folder() / kWindowStateFile, label, position.first,
                          position.second);
  }
}

void App::post_to_main(std::function<void()> f) {
  using Task = std::function<void()>;
  // The idle source owns the task from here; its destroy notify takes it back.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer task) -> gboolean {
        (*static_cast<Task*>(task))();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Task>(std::move(f)).release(),
      [](gpointer task) { std::unique_ptr<Task>(static_cast<Task*>(task)); });
}

void App::emit(const std::string& event, nlohmann::json payload) {
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver(event, payload);
    return;
  }
  post_to_main([this, event, payload = std::move(payload)] { deliver(event, payload); });
}

void App::deliver(const std::string& event, const nlohmann::json& payload) {
  if (!listening(event)) return;
  deliver_text(event, json_text(payload), nullptr);
}

bool App::listening(const std::string& event) const {
  const auto it = listeners_.find(event);
  return windows_.count("main") != 0 && it != listeners_.end() && !it->second.empty();
}

void App::emit_text(const std::string& event, const std::string& payload_json,
                    std::shared_ptr<const void> keep, std::string data) {
  if (!listening(event)) return;
  deliver_text(event, payload_json, std::move(keep), data);
}

void App::deliver_text(const std::string& event, const std::string& payload_json,
                       std::shared_ptr<const void> keep, const std::string& data) {
  Window* main = window("main");
  const auto it = listeners_.find(event);
  if (!main || it == listeners_.end() || it->second.empty()) return;
  static std::uint32_t next_event = 1;
  nlohmann::json handlers = nlohmann::json::array();
  for (const auto& [listener, handler] : it->second) handlers.push_back(handler);
  // Built as text so the payload keeps its members' order.
  const std::string message =
      "{\"event\":" + json_text(event) + ",\"id\":" + std::to_string(next_event++) +
      ",\"payload\":" + payload_json + ",\"handlers\":" + json_text(handlers) + "}";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name",
                        g_variant_new_string(bridge_names().global.c_str()));
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message.c_str()));
  if (!data.empty()) {
    g_variant_builder_add(&builder, "{sv}", "data", g_variant_new_string(data.c_str()));
  }
  static constexpr char kBody[] =
      "const bridge = globalThis[name]; return bridge ? bridge.dispatch(message) : null;";
  static constexpr char kBodyWithData[] =
      "const bridge = globalThis[name]; return bridge ? bridge.dispatch(message, data) : null;";
  // The arguments are only lent to WebKit: own them, floating reference and all.
  const GPtr<GVariant, g_variant_unref> arguments(
      g_variant_ref_sink(g_variant_builder_end(&builder)));
  using Kept = std::shared_ptr<const void>;
  webkit_web_view_call_async_javascript_function(
      main->view, data.empty() ? kBody : kBodyWithData, -1, arguments.get(), nullptr, nullptr,
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer kept) {
        std::unique_ptr<Kept> release(static_cast<Kept*>(kept));
        // The result is only taken so WebKit can free it; errors here are the page's.
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        if (error) g_error_free(error);
      },
      std::make_unique<Kept>(std::move(keep)).release());
}

void App::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = webkit_uri_scheme_request_get_path(request)
                               ? webkit_uri_scheme_request_get_path(request)
                               : "";
  if (origin_of(uri ? uri : "") != kAppOrigin) {
    finish(request, 404, "Not Found", "text/plain", "not found", {});
    return;
  }
  if (path.starts_with(kIpcPrefix)) {
    serve_ipc(request, percent_decoded(std::string_view(path).substr(kIpcPrefix.size())));
    return;
  }
  const auto bytes = stored_file(path);
  if (!bytes) {
    finish(request, 404, "Not Found", "text/plain", "not found", {});
    return;
  }
  const std::string type(content_type_for(path));
  finish(request, 200, "OK", type.c_str(), *bytes,
         {{"Content-Security-Policy", context_.page_policy.c_str()},
          {"X-Content-Type-Options", "nosniff"}});
}

void App::serve_ipc(WebKitURISchemeRequest* request, const std::string& command) {
  IpcRequest ipc;
  ipc.command = command;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  ipc.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) {
      ipc.origin_header = origin;
    }
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (view) {
    const char* page = webkit_web_view_get_uri(view);
    ipc.page_address = page ? page : "";
    if (Window* w = window_for_view(view)) ipc.label = w->label;
  }
  ipc.body = read_body(request);

  auto admitted = admit(ipc, context_.access, token_);
  if (auto* refusal = std::get_if<std::string>(&admitted)) {
    // Refusals are readable by any caller: they say no more than "no".
    finish(request, 403, "Forbidden", "application/json", json_text(*refusal),
           {{"Access-Control-Allow-Origin", "*"}});
    return;
  }

  // A task's copy of `respond` may be the last holder of the request, on a worker thread.
  auto held = share_across_threads(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Respond respond = [held, answered](Reply reply) {
    if (answered->exchange(true)) return;
    auto send = [held, reply = std::move(reply)] {
      if (reply.ok) {
        finish(held.get(), 200, "OK", "application/json", json_text(reply.value), {});
      } else {
        finish(held.get(), 400, "Bad Request", "application/json", json_text(reply.error), {});
      }
    };
    if (g_main_context_is_owner(g_main_context_default())) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  };
  Invocation call{command, std::move(std::get<nlohmann::json>(admitted)), ipc.label, view,
                  std::move(respond)};
  if (handle_facility(call)) return;
  if (!hooks_.dispatcher || !hooks_.dispatcher(*this, call)) {
    call.respond(Reply::failure("Command " + command + " not found"));
  }
}

bool App::handle_facility(Invocation& call) {
  const auto& names = bridge_names();
  const auto& command = call.command;
  const auto fail_args = [&](std::initializer_list<ArgSpec> specs) {
    if (auto error = check_args(command, std::span(specs.begin(), specs.size()), call.args)) {
      call.respond(Reply::failure(*error));
      return true;
    }
    return false;
  };
  if (command == names.starts_at_login || command == names.enable_start_at_login ||
      command == names.disable_start_at_login) {
    const char* operation = command == names.starts_at_login         ? "is-enabled"
                            : command == names.enable_start_at_login ? "enable"
                                                                     : "disable";
    call.respond(hooks_.start_at_login ? hooks_.start_at_login(operation)
                                       : Reply::failure("starting at login isn't available"));
    return true;
  }
  if (command == names.listen) {
    if (fail_args(
            {{"event", ArgType::Text}, {"target", ArgType::Object}, {"handler", ArgType::U32}})) {
      return true;
    }
    const Args args(call.args);
    const auto listener = next_listener_++;
    listeners_[args.text("event")].emplace_back(listener, args.u32("handler"));
    call.respond(Reply::success(listener));
    return true;
  }
  if (command == names.unlisten) {
    if (fail_args({{"event", ArgType::Text}, {"id", ArgType::U32}})) return true;
    const Args args(call.args);
    auto& list = listeners_[args.text("event")];
    std::erase_if(list, [&](const auto& l) { return l.first == args.u32("id"); });
    call.respond(Reply::success());
    return true;
  }
  if (command == names.emit || command == names.emit_to) {
    if (command == names.emit_to && fail_args({{"target", ArgType::Object}})) return true;
    if (fail_args({{"event", ArgType::Text}, {"payload", ArgType::Any}})) return true;
    const Args args(call.args);
    if (command == names.emit || targets_main(args.value("target"))) {
      deliver(args.text("event"), args.value("payload"));
    }
    call.respond(Reply::success());
    return true;
  }
  return false;
}

}  // namespace kindrell::shell
