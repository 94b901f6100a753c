// The floor of this stack, for the desktop benchmarks: a bare GTK window with one WebKitGTK view
// that loads a small page from a custom scheme, as the program's main window does, and nothing
// else. Prints "kindrell-bench: committed" when the page commits and "kindrell-bench: first-paint"
// at the view's first draw after that ("kindrell-bench: paint" at each later one), as the program
// does under KINDRELL_BENCH. Built by scripts/bench-desktop and scripts/bench-start.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><h1>Floor</h1><p>A small page from a custom scheme.</p></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(kPage), "text/html");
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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 560);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
