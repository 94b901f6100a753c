/*
 * Connects toasts to the GTK application. build_notifications creates the Notifications service
 * when the application has a bus connection and stores it as managed state, and notify_command
 * looks that state up to show a toast. The callbacks turn the user's response into events for the
 * client or into a small reply window. The calling window's urgency hint is set from the main loop
 * and is cleared when the main window becomes active.
 */
#include "notify_host.h"

#include <gdk/gdkkeysyms.h>

#include "lib.h"
#include "notify_dbus.h"

namespace kindrell {

namespace {

// Both inline replies and the reply window end here, so the client gets one event shape for
// either.
void emit_notification_reply(shell::App& app, const std::string& conversation,
                             const std::string& text) {
  app.emit("notification-reply", {{"conversation", conversation}, {"text", text}});
}

struct ReplyWindow {
  shell::App* app;
  std::string conversation;
  GtkEntry* entry;
};

void send_reply(GtkWidget* window) {
  // The data is the ReplyWindow attached in open_reply_window; it lives until the window is
  // destroyed.
  auto* reply = static_cast<ReplyWindow*>(g_object_get_data(G_OBJECT(window), "kindrell-reply"));
  const std::string text = gtk_entry_get_text(reply->entry);
  // An empty entry sends nothing and leaves the window open.
  if (text.empty()) return;
  emit_notification_reply(*reply->app, reply->conversation, text);
  // Destroying the window frees its ReplyWindow through the destroy notify, so reply must not be
  // touched after this.
  gtk_widget_destroy(window);
}

}  // namespace

void open_reply_window(shell::App& app, const std::string& title, const std::string& conversation) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string caption = "Reply to " + title;
  gtk_window_set_title(GTK_WINDOW(window), caption.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 360, -1);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(window), true);
  gtk_window_set_resizable(GTK_WINDOW(window), false);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_container_set_border_width(GTK_CONTAINER(window), 10);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Reply");
  gtk_widget_set_hexpand(entry, true);
  GtkWidget* send = gtk_button_new_with_label("Send");
  gtk_box_pack_start(GTK_BOX(row), entry, true, true, 0);
  gtk_box_pack_start(GTK_BOX(row), send, false, false, 0);
  gtk_container_add(GTK_CONTAINER(window), row);

  // The window owns this record: it is deleted when the window's data is released, so it never
  // outlives the widgets it points to.
  g_object_set_data_full(G_OBJECT(window), "kindrell-reply",
                         new ReplyWindow{&app, conversation, GTK_ENTRY(entry)},
                         [](gpointer p) { delete static_cast<ReplyWindow*>(p); });
  // Swapped connections pass the window as the only argument send_reply reads; Enter in the entry
  // and the button take the same path.
  g_signal_connect_swapped(entry, "activate", G_CALLBACK(send_reply), window);
  g_signal_connect_swapped(send, "clicked", G_CALLBACK(send_reply), window);
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // Other keys return false, so they still reach the entry.
                     if (key->keyval != GDK_KEY_Escape) return false;
                     gtk_widget_destroy(w);
                     return true;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
}

void build_notifications(shell::App& app) {
  // Without a connection the service stays null, yet Toasts is still registered; notify_command
  // then fails with its own message.
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk()));
  std::shared_ptr<Notifications> service;
  if (bus) {
    ToastCallbacks callbacks{
        [&app](const ShownToast& toast) {
          show_main_window(app);
          app.emit("open-conversation", {{"conversation", toast.conversation}});
        },
        [&app](const ShownToast& toast) {
          open_reply_window(app, toast.title, toast.conversation);
        },
        [&app](const ShownToast& toast, const std::string& text) {
          emit_notification_reply(app, toast.conversation, text);
        }};
    service = std::make_shared<Notifications>(bus, std::move(callbacks));
  }
  app.states().manage(Toasts{service});
  // The attention request ends when the buddy list comes to the front.
  if (shell::Window* main = app.window("main")) {
    g_signal_connect(main->window, "notify::is-active",
                     G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                       if (gtk_window_is_active(w)) gtk_window_set_urgency_hint(w, false);
                     }),
                     nullptr);
  }
}

shell::Reply notify_command(CommandCall& call) {
  const std::string title = call.args.text("title"), body = call.args.text("body"),
                    conversation = call.args.text("conversation");
  // The window questions and the attention request belong to the event loop.
  shell::App::post_to_main([&app = call.app, label = call.label] {
    shell::Window* caller = app.window(label);
    if (!caller) return;
    GtkWindow* w = caller->window;
    // A hidden window, or the active one, is not flagged.
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !gtk_window_is_active(w)) {
      gtk_window_set_urgency_hint(w, true);
    }
  });
  const auto toasts = call.app.states().get<Toasts>();
  const auto service = toasts ? toasts->get().service : nullptr;
  if (!service) return shell::Reply::failure("no notification service on the session bus");
  // show waits on the server, which is why the urgency hint was posted to the main loop rather
  // than set here.
  const Status shown = service->show(title, body, conversation);
  return shown.ok() ? shell::Reply::success() : shell::Reply::failure(shown.error());
}

}  // namespace kindrell
