#include "lib.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands.h"
#include "config.h"
#include "conversations.h"
#include "conversations_host.h"
#include "notify_host.h"
#include "now_playing_host.h"
#include "oscar_host.h"
#include "secrets_host.h"
#include "system_host.h"
#include "tray.h"
#include "tray_host.h"
#include "updates_curl.h"
#include "updates_host.h"
#include "window.h"
#include "window_host.h"

namespace kindrell {
namespace {

constexpr size_t kConfigStack = 8u << 20;

// Builds the configuration on a thread of its own with a large stack, as its size may grow with
// the stored files.
Context build_context() {
  struct Job {
    std::optional<Context> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = generate_context();
        } catch (...) {
          std::abort();  // a broken invariant: the configuration is built in
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

std::optional<std::string> setup(shell::App& app) {
  const auto settings = shell::settings_folder();
  auto layout = read_layout(settings);
  layout.sign_on = true;
  app.states().manage(layout);
  app.states().manage(read_places(settings));
  manage_sockets(app);
  manage_pending_update(app);
  manage_secrets(app);
  watch_players(app);

  const WindowEntry* entry = app.context().window("main");
  if (!entry) std::abort();  // the configuration always has it
  std::string error;
  shell::Window* main = app.build_window(*entry, &error);
  if (!main) return error;
  app.restore_position(*main);  // nothing remembered: it stays centred
  build_tray(app);
  build_notifications(app);
  if (entry->visible) app.show(*main);
  return std::nullopt;
}

void on_second_instance(shell::App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void show_main_window(shell::App& app) {
  shell::Window* main = app.window("main");
  if (!main) return;
  gtk_window_deiconify(main->window);
  gtk_widget_show(GTK_WIDGET(main->window));
  gtk_window_present(main->window);
}

bool is_main_label(std::string_view label) {
  return label == "main";
}

void on_run_event(shell::App& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // An update check or download must not hold the quit up.
  cancel_https_transfers();
  const auto settings = shell::settings_folder();
  if (const auto layout = app.states().get<Layout>()) save_layout(settings, layout->get());
  if (const auto places = app.states().get<Places>()) save_places(settings, places->get());
}

void run(int argc, char** argv) {
  Context context = build_context();
  // Window positions exist on X11; elsewhere they degrade to sizes only.
  gdk_set_allowed_backends("x11,*");

  shell::Hooks hooks;
  hooks.remember_position = [](const std::string& label) { return is_main_label(label); };
  hooks.on_second_instance = on_second_instance;
  hooks.on_navigation = [](WebKitWebView*, const std::string& address) {
    return on_navigation(address);
  };
  hooks.setup = setup;
  hooks.dispatcher = invoke_handler;
  hooks.on_window_event = handle_window_event;
  hooks.on_new_window = on_new_window;
  hooks.on_exit = [](shell::App& app) { on_run_event(app, RunEvent::Exit); };
  hooks.start_at_login = [](std::string_view operation) {
    return start_at_login(operation == "is-enabled" ? StartAtLogin::IsEnabled
                          : operation == "enable"   ? StartAtLogin::Enable
                                                    : StartAtLogin::Disable);
  };

  // Lives until the process ends: std::exit does not unwind this frame.
  shell::App app(std::move(context), std::move(hooks), shell::parse_run_options(argc, argv));
  std::exit(app.run(argc, argv));
}

}  // namespace kindrell
