// The floor of this stack, for the desktop benchmarks: a bare GTK window with one WebKitGTK view
// that loads a small page from a custom scheme, as the program's main window does, and nothing
// else. Prints "kindrell-bench: committed" when the page commits and "kindrell-bench: first-paint"
// at the view's first draw after that ("kindrell-bench: paint" at each later one), as the program
// does under KINDRELL_BENCH. Built by scripts/bench-desktop and scripts/bench-start.
//
// With "--on-dblclick" it stands at (700, 0) and opens a second view at each double click.
// With "--second-views N" its page then opens a second view N times, as the program opens a
// conversation's window: window.open of a small page that tells its opener it is ready, timed
// from the call to the end of the new view's first frame, and closed again. It prints
// "kindrell-bench: second-views" and the times in ms.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><h1>Floor</h1><p>A small page from a custom scheme.</p></body></html>";

// The page that opens second views: the floor's page and a script that times them.
constexpr char kOpener[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><h1>Floor</h1><p>A small page from a custom scheme.</p><script>"
    "const frame = (w) => new Promise((r) => w.requestAnimationFrame(() => w.setTimeout(r, 0)));"
    "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));"
    "async function once() {"
    "  await frame(window); await frame(window);"
    "  const start = performance.now();"
    "  const ready = new Promise((r) => addEventListener('message', r, { once: true }));"
    "  const w = open('/second.html');"
    "  await ready;"
    "  await frame(w);"
    "  const took = performance.now() - start;"
    "  w.close();"
    "  return took;"
    "}"
    "addEventListener('load', async () => {"
    "  const count = Number(new URLSearchParams(location.search).get('second-views'));"
    "  await sleep(1000);"
    "  const times = [];"
    "  for (let i = 0; i < count; i++) { times.push((await once()).toFixed(1)); await sleep(300); }"
    "  document.title = 'second-views ' + times.join(' ');"
    "});"
    "</script></body></html>";

// The page that opens a second view at a person's double click.
constexpr char kClicked[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<style>html,body{height:100%;margin:0}</style></head>"
    "<body><h1>Floor</h1><p>A small page from a custom scheme.</p><script>"
    "addEventListener('dblclick', () => {"
    "  const w = open('/second.html');"
    "  setTimeout(() => w.close(), 1500);"
    "});"
    "</script></body></html>";

constexpr char kSecond[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Second</title></head>"
    "<body><h1>Second</h1><p>A second view of the same page.</p>"
    "<script>opener.postMessage('ready', '*');</script></body></html>";

WebKitSettings* settings = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* page = g_strcmp0(path, "/second.html") == 0    ? kSecond
                     : g_strcmp0(path, "/opener.html") == 0  ? kOpener
                     : g_strcmp0(path, "/clicked.html") == 0 ? kClicked
                                                             : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
  g_object_unref(stream);
}

gboolean each_draw(GtkWidget*, cairo_t*, gpointer) {
  std::fprintf(stderr, "kindrell-bench: paint\n");
  return FALSE;
}

gboolean first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(first_draw), nullptr);
  std::fprintf(stderr, "kindrell-bench: first-paint\n");
  g_signal_connect_after(widget, "draw", G_CALLBACK(each_draw), nullptr);
  return FALSE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool reported = false;
  if (event == WEBKIT_LOAD_COMMITTED && !reported) {
    reported = true;
    std::fprintf(stderr, "kindrell-bench: committed\n");
    g_signal_connect_after(view, "draw", G_CALLBACK(first_draw), nullptr);
  }
}

void title_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title && g_str_has_prefix(title, "second-views"))
    std::fprintf(stderr, "kindrell-bench: %s\n", title);
}

// A second view in a window of its own, as the program makes a conversation's window.
GtkWidget* create(WebKitWebView* opener, WebKitNavigationAction*, gpointer) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 460);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect_swapped(view, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int second_views =
      argc == 3 && std::strcmp(argv[1], "--second-views") == 0 ? std::atoi(argv[2]) : 0;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 560);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(create), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  const bool on_dblclick = argc == 2 && std::strcmp(argv[1], "--on-dblclick") == 0;
  // Away from where the second view opens (the top left corner, with no window manager): what
  // shows there before the second view's page is then the bare screen, not this window.
  if (on_dblclick) gtk_window_move(GTK_WINDOW(window), 700, 0);
  const std::string page = second_views > 0 ? "floor://localhost/opener.html?second-views=" +
                                                  std::to_string(second_views)
                           : on_dblclick ? "floor://localhost/clicked.html"
                                         : "floor://localhost/index.html";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(settings);
  g_object_unref(context);
  return 0;
}
