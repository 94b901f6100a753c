// The small framework the host is built on: one GtkApplication (single instance over the
// session bus), windows holding web views of the stored client, the kindrell:// page server with
// its command bridge, host events, managed state and the main window's remembered position.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "shell/gobject.h"
#include "shell/state_registry.h"
#include "shell/workers.h"

namespace kindrell::shell {

// One command's answer: a JSON value, or an error text.
struct Reply {
  bool ok = true;
  nlohmann::json value;
  std::string error;
  static Reply success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static Reply failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Answers a request exactly once; may be called from any thread.
using Respond = std::function<void(Reply)>;

// A command call that passed the access check.
struct Invocation {
  std::string command;
  nlohmann::json args;  // the request's arguments object
  std::string label;    // the calling window's label
  WebKitWebView* view = nullptr;
  Respond respond;
};

class App;

// Maps a command name to its body; false when the name is no command it knows.
using Dispatcher = std::function<bool(App&, Invocation&)>;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK (the application holds it while it is open)
  WebKitWebView* view = nullptr;
};

enum class WindowEventKind {
  CloseRequested,
  Moved,
  Resized,
  Focused,
  Unfocused,
  Destroyed,
  ScaleFactorChanged,
  ThemeChanged,
  FilesDropped
};

struct WindowEvent {
  WindowEventKind kind;
  int x = 0, y = 0, width = 0, height = 0;  // for Moved and Resized
  int scale = 1;                            // for ScaleFactorChanged
  bool dark = false;                        // for ThemeChanged
  std::vector<std::string> paths;           // for FilesDropped
};

// Window events go here; for CloseRequested, answering true keeps the window open.
using WindowEventHandler = std::function<bool(App&, Window&, const WindowEvent&)>;

// A page asked for a new window (window.open). Answer the new view, made related to `opener`
// with App::new_view, or null to refuse.
using NewWindowHandler =
    std::function<WebKitWebView*(App&, Window& opener, WebKitNavigationAction* action)>;

struct Hooks {
  std::function<std::optional<std::string>(App&)> setup;  // an error text stops start-up
  Dispatcher dispatcher;
  WindowEventHandler on_window_event;
  std::function<void(App&)> on_exit;
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  std::function<bool(WebKitWebView*, const std::string& address)> on_navigation;
  NewWindowHandler on_new_window;
  // The start-at-login operations, by their wire names' meaning: "is-enabled" (answers a
  // boolean), "enable", "disable".
  std::function<Reply(std::string_view operation)> start_at_login;
  // Which windows' positions the window-state file keeps (and restore_position may restore).
  std::function<bool(const std::string& label)> remember_position;
};

// Releases a GObject reference on the main thread, whichever thread lets go of it: GTK's and
// WebKit's objects must not be finalised elsewhere.
struct UnrefOnMain {
  void operator()(gpointer object) const;
};
// A reference that copies of a closure may carry to worker threads and back.
template <class T>
std::shared_ptr<T> share_across_threads(T* object) {
  return std::shared_ptr<T>(static_cast<T*>(g_object_ref(object)), UnrefOnMain{});
}

// Where the program keeps its files.
std::filesystem::path settings_folder();  // $XDG_CONFIG_HOME/<identifier>
std::filesystem::path data_folder();      // $XDG_DATA_HOME/<identifier>
std::filesystem::path cache_folder();     // $XDG_CACHE_HOME/<identifier>

// Options that only the test driver passes (never set in normal runs).
struct RunOptions {
  bool automation = false;  // "--automation": let WebKit's WebDriver steer the views
};
RunOptions parse_run_options(int argc, char** argv);

class App {
 public:
  App(Context context, Hooks hooks, RunOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers with the session bus and runs the event loop; answers the exit status. A second
  // copy hands its arguments to the first and ends here.
  int run(int argc, char** argv);

  const Context& context() const { return context_; }
  StateRegistry& states() { return states_; }
  GtkApplication* gtk() const { return app_.get(); }

  // Main thread only.
  Window* window(const std::string& label);
  std::vector<Window*> windows();
  // Builds a window from a configuration entry, not yet shown. Null and an error text on failure.
  Window* build_window(const WindowEntry& entry, std::string* error);
  // Builds a window around a view made by new_view (conversation windows).
  Window* adopt_window(const std::string& label, GtkWindow* window, WebKitWebView* view);
  // Gives an open window a new label: false when none has `from` or one has `to` already.
  bool relabel(const std::string& from, const std::string& to);
  // A web view with the program's settings, related to `related` when given.
  WebKitWebView* new_view(WebKitWebView* related = nullptr);
  // Shows a built window.
  void show(Window& w);

  // Remembered position of the main window (".window-state.json"): restore in setup. A position
  // on no monitor any more is not restored.
  bool restore_position(Window& w);

  // Raises a host event to the main window's listeners; any thread. The payload is handed to
  // the page as data, never as script text.
  void emit(const std::string& event, nlohmann::json payload);

  // Main thread: raises an event whose payload is already JSON text (members in the order the
  // sender wrote them). `keep` is held until the page has run its listeners (and until the
  // promises they answered have settled), so a sender can tell how far behind the page is.
  // A non-empty `data` (a long text) goes beside the JSON and becomes the payload's `data`
  // member on the page: it is then neither escaped here nor parsed there.
  void emit_text(const std::string& event, const std::string& payload_json,
                 std::shared_ptr<const void> keep = nullptr, std::string data = {});
  // Main thread: whether the page listens to `event`; nothing need be built for it otherwise.
  bool listening(const std::string& event) const;

  // Runs `f` on the main thread; any thread.
  static void post_to_main(std::function<void()> f);
  // Runs `f` on a worker thread.
  void post_task(std::function<void()> f) { workers_.post(std::move(f)); }

  // The per-run token held by the bridge script.
  const std::string& token() const { return token_; }

 private:
  friend struct AppSignals;
  void startup();
  void command_line(GApplicationCommandLine* command_line);
  void shutdown();
  void setup_web_context();
  void set_default_icon();
  void serve(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, const std::string& command);
  bool handle_facility(Invocation& call);
  void deliver(const std::string& event, const nlohmann::json& payload);
  void deliver_text(const std::string& event, const std::string& payload_json,
                    std::shared_ptr<const void> keep, const std::string& data = {});
  void forget(GtkWindow* window);
  bool window_event(GtkWidget* widget, const WindowEvent& event);
  Window* window_for_view(WebKitWebView* view);
  void watch(Window& w);
  void save_positions();
  bool remembers(const std::string& label) const;

  Context context_;
  Hooks hooks_;
  RunOptions options_;
  StateRegistry states_;
  WorkerPool workers_;
  std::string token_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitSettings> settings_;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  // Page listeners by event: (listener id, the page's callback id).
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> listeners_;
  std::uint32_t next_listener_ = 1;
  std::map<std::string, std::pair<int, int>> positions_;  // of remembered windows
  bool started_ = false;
  int automation_windows_ = 0;
};

}  // namespace kindrell::shell
