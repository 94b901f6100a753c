/*
 * Connects the update steps to the app's commands through the shared, guarded PendingUpdate. A
 * check fetches the manifest and records what it offers. A download fetches that release's file,
 * verifies its signature and stores the bytes. An install takes the state out, saves layout and
 * places, replaces the program file and execs it. The steps only work in that order: download
 * refuses without an offered update, and install refuses without downloaded bytes. Every command
 * reads its settings through config_for, which answers the test configuration once one is set and
 * the built-in one otherwise.
 */
#include "updates_host.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "conversations.h"
#include "json_file.h"
#include "oscar.h"  // os_error_text
#include "updates_curl.h"
#include "window.h"

namespace kindrell {
namespace {

// Guards test_config; config_for and use_updater_config_for_tests both take it.
std::mutex config_mutex;
std::optional<UpdaterConfig> test_config;

// Answers a copy, so a command keeps one consistent configuration even if a test replaces it
// meanwhile.
UpdaterConfig config_for(const shell::App& app) {
  std::lock_guard lock(config_mutex);
  return test_config ? *test_config : release_updater_config(app.context());
}

}  // namespace

// Both are needed, the same two that check_update refuses to run without.
bool checks_for_updates(const shell::App& app) {
  const auto config = config_for(app);
  return !config.endpoint.empty() && !config.public_key.empty();
}

namespace {

std::shared_ptr<Guarded<PendingUpdate>> pending_of(shell::App& app) {
  auto pending = app.states().get<PendingUpdate>();
  if (!pending) std::abort();  // setup registers it before any page can call
  return pending;
}

shell::Reply reply(const std::optional<std::string>& error) {
  return error ? shell::Reply::failure(*error) : shell::Reply::success();
}

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  const auto text = read_text_file("/proc/self/cmdline");
  if (!text) return args;
  std::string_view rest = *text;
  // The file holds arguments ended by NUL bytes, e.g. "prog\0-x\0": 4 gives "prog", the rest
  // "-x\0" gives "-x", then the rest is empty and the loop ends, so the final NUL adds no empty
  // argument; text without a final NUL takes its tail at npos and stops.
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// Starts the new program in this process. The single-instance name is given up first, so the new
// copy owns it rather than handing its arguments to this one; descriptors close on exec.
std::optional<std::string> restart_in_place(shell::App& app, const std::filesystem::path& target) {
  auto args = own_arguments();
  // With no readable arguments the target alone becomes argv[0].
  if (args.empty()) args.push_back(target.string());
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk()))) {
    // The reply is only released, not examined: a failed or timed-out (2000 ms) ReleaseName still
    // goes on to the restart.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", app.context().package.identifier.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (answer) g_variant_unref(answer);
    // Flushed so the release has left this process before exec replaces it.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  ::execv(target.c_str(), argv.data());
  // execv returns only when it failed, so errno is its error.
  return os_error_text(errno);
}

}  // namespace

void manage_pending_update(shell::App& app) {
  app.states().manage(PendingUpdate{});
}

UpdaterConfig release_updater_config(const Context& context) {
  UpdaterConfig config;
  // Only the first endpoint is used.
  if (!context.updater.endpoints.empty()) config.endpoint = context.updater.endpoints.front();
  config.public_key = context.updater.public_key;
  config.current_version = context.package.version;
  config.target = running_program();
  return config;
}

void use_updater_config_for_tests(UpdaterConfig config) {
  std::lock_guard lock(config_mutex);
  test_config = std::move(config);
}

std::filesystem::path running_program() {
  std::error_code error;
  // The link is resolved to the real file, so an install replaces that file; an unresolvable link
  // gives an empty path.
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

CheckResult check_update(Guarded<PendingUpdate>& pending, const UpdaterConfig& config) {
  // Nothing is fetched that could not be checked.
  if (config.endpoint.empty()) return std::string("this build has no update address");
  if (config.public_key.empty()) return std::string("this build has no key to check updates");
  const auto got = https_get(
      {config.endpoint, "application/json", config.ca_file, config.manifest_cap, nullptr});
  if (const auto* error = std::get_if<std::string>(&got)) return *error;
  const auto& response = std::get<HttpsResponse>(got);
  std::optional<Update> update;
  // 204 counts as "nothing newer": update stays empty and the stored offer is cleared below.
  if (response.status != 204) {
    if (response.status < 200 || response.status > 299) {
      return "Update check failed with status: " + std::to_string(response.status);
    }
    auto manifest = read_manifest(response.body, config.current_version, config.platform);
    if (const auto* error = std::get_if<std::string>(&manifest)) return *error;
    update = std::move(std::get<std::optional<Update>>(manifest));
  }
  pending.with([&](PendingUpdate& p) {
    // The same release found again keeps its download: the bytes were checked against this very
    // signature, and an automatic check between download and install must not undo the download.
    auto bytes = update && p.update == update ? std::move(p.bytes) : std::nullopt;
    // With no update, both the offer and any bytes are dropped.
    p = PendingUpdate{update, std::move(bytes)};
  });
  // JSON null tells the page that nothing is newer.
  if (!update) return nlohmann::json(nullptr);
  // An update is still offered when it can't be installed here; "installable" says so.
  const auto refusal = self_install_refusal(config.target);
  nlohmann::json info = {{"version", update->version},
                         {"current", update->current},
                         {"notes", update->notes},
                         {"installable", !refusal}};
  return info;
}

std::optional<std::string> download_update(Guarded<PendingUpdate>& pending,
                                           const UpdaterConfig& config,
                                           const std::function<void(nlohmann::json)>& progress) {
  // The offer is copied out so the lock isn't held during the download.
  const auto update = pending.with([](PendingUpdate& p) { return p.update; });
  if (!update) return std::string("no update to download");
  std::optional<ProgressThrottle> throttle;
  const auto got =
      https_get({update->url, "application/octet-stream", config.ca_file, config.download_cap,
                 [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
                   // Made at the first chunk, since the announced total arrives with it.
                   if (!throttle) throttle.emplace(total);
                   if (!throttle->add(chunk) || !progress) return;
                   progress({{"done", throttle->done()},
                             {"total", total ? nlohmann::json(*total) : nlohmann::json(nullptr)}});
                 }});
  if (const auto* error = std::get_if<std::string>(&got)) return *error;
  const auto& response = std::get<HttpsResponse>(got);
  // https_get answers a non-2xx status with an empty body, so it must be refused here rather than
  // verified.
  if (response.status < 200 || response.status > 299) {
    return "Download request failed with status: " + std::to_string(response.status);
  }
  if (auto error =
          verify_update(response.body, update->signature, config.public_key, update->version)) {
    return error;
  }
  pending.with([&](PendingUpdate& p) {
    // Stored only if the offer is still this version: a check during the download that found
    // another release, or none, drops these bytes.
    if (p.update && p.update->version == update->version) p.bytes = response.body;
  });
  return std::nullopt;
}

std::optional<std::string> install_update(
    Guarded<PendingUpdate>& pending, const UpdaterConfig& config, const std::function<void()>& save,
    const std::function<std::optional<std::string>()>& restart) {
  // The state is emptied before anything else, so a second install finds nothing; after any
  // failure here a new check and download are needed.
  const PendingUpdate taken = pending.with([](PendingUpdate& p) { return std::exchange(p, {}); });
  if (!taken.update) return std::string("no update to install");
  if (!taken.bytes) return std::string("the update hasn't been downloaded");
  // Saved before the file is replaced, since a successful restart never returns to this process.
  save();
  if (auto error = replace_program(config.target, *taken.bytes)) return error;
  return restart();
}

shell::Reply check_update_command(CommandCall& call) {
  auto result = check_update(*pending_of(call.app), config_for(call.app));
  if (const auto* error = std::get_if<std::string>(&result)) return shell::Reply::failure(*error);
  return shell::Reply::success(std::move(std::get<nlohmann::json>(result)));
}

shell::Reply download_update_command(CommandCall& call) {
  shell::App& app = call.app;
  return reply(download_update(*pending_of(app), config_for(app), [&app](nlohmann::json p) {
    app.emit("update-progress", std::move(p));
  }));
}

shell::Reply install_update_command(CommandCall& call) {
  shell::App& app = call.app;
  // restart captures config by reference; it lives until install_update, where restart runs,
  // returns.
  const auto config = config_for(app);
  return reply(install_update(
      *pending_of(app), config,
      [&app] {
        const auto settings = shell::settings_folder();
        // Each is saved only when its state is registered.
        if (const auto layout = app.states().get<Layout>()) save_layout(settings, layout->get());
        if (const auto places = app.states().get<Places>()) save_places(settings, places->get());
      },
      [&app, &config] { return restart_in_place(app, config.target); }));
}

}  // namespace kindrell
