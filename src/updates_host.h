// The update commands: `check_update`, `download_update` (raising "update-progress") and
// `install_update`, on the managed state `PendingUpdate`.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "commands.h"
#include "states.h"
#include "updates.h"

namespace kindrell {

// Registers the empty `PendingUpdate` (setup).
void manage_pending_update(shell::App& app);

// The updater's settings from the built-in configuration alone.
UpdaterConfig release_updater_config(const Context& context);

// For test programs only: every later command uses `config` instead of the built-in settings.
// Release builds never call it.
void use_updater_config_for_tests(UpdaterConfig config);

// Whether this build checks for updates at all: it has an update address and a key to check them.
bool checks_for_updates(const shell::App& app);

// The program file this process runs (its real path), or empty when unknown.
std::filesystem::path running_program();

// The three steps on the state, with the outside world passed in.
using CheckResult = std::variant<nlohmann::json, std::string>;
CheckResult check_update(Guarded<PendingUpdate>& pending, const UpdaterConfig& config);
std::optional<std::string> download_update(Guarded<PendingUpdate>& pending,
                                           const UpdaterConfig& config,
                                           const std::function<void(nlohmann::json)>& progress);
std::optional<std::string> install_update(
    Guarded<PendingUpdate>& pending, const UpdaterConfig& config, const std::function<void()>& save,
    const std::function<std::optional<std::string>()>& restart);

shell::Reply check_update_command(CommandCall& call);
shell::Reply download_update_command(CommandCall& call);
shell::Reply install_update_command(CommandCall& call);

}  // namespace kindrell
