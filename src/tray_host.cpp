#include "tray_host.h"

#include "lib.h"
#include "tray_dbus.h"

namespace kindrell {

void on_tray_menu(shell::App& app, const std::string& id) {
  const MenuChoice choice = menu_choice(id);
  if (choice.show_main) show_main_window(app);
  if (choice.send) app.emit("tray", id);
  if (choice.quit) {
    // The ordinary exit path runs, so the layout and places are saved; the delay gives the page
    // time to send its sign-off.
    g_timeout_add_once(
        kQuitDelayMs, [](gpointer gtk_app) { g_application_quit(G_APPLICATION(gtk_app)); },
        app.gtk());
  }
}

void build_tray(shell::App& app) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk()));
  TrayCallbacks callbacks{
      [&app](const std::string& id) { on_tray_menu(app, id); },
      // A tray has no double click: a primary click brings the buddy list forward.
      [&app] { show_main_window(app); }};
  app.states().manage(TrayItems{make_tray(bus, std::move(callbacks))});
}

bool tray_reachable(shell::App& app) {
  const auto items = app.states().get<TrayItems>();
  if (!items) return false;
  const auto backend = items->get().backend;
  auto* service = dynamic_cast<TrayService*>(backend.get());
  return service && service->reachable();
}

shell::Reply set_tray_command(CommandCall& call) {
  const auto plan = plan_tray(call.args.text("status"), call.args.text("tooltip"),
                              call.args.u32("unread"), call.args.boolean("invisible"));
  if (!plan.ok()) return shell::Reply::failure(plan.error());
  const auto items = call.app.states().get<TrayItems>();
  const auto backend = items ? items->get().backend : nullptr;
  if (!backend) return shell::Reply::success();
  const Status status = apply_tray(*backend, plan.value());
  return status.ok() ? shell::Reply::success() : shell::Reply::failure(status.error());
}

}  // namespace kindrell
