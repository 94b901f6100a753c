// The commands `idle_seconds`, `app_info` and `open_external`, and the start-at-login
// operations the bridge offers the main window.
#pragma once

#include <string_view>

#include "commands.h"

namespace kindrell {

shell::Reply idle_seconds_command(CommandCall& call);
shell::Reply app_info_command(CommandCall& call);
shell::Reply open_external_command(CommandCall& call);

enum class StartAtLogin { IsEnabled, Enable, Disable };

// is-enabled answers whether the autostart entry starts the program; enable writes the entry,
// disable removes it (both answer null). Failures answer the error's text.
shell::Reply start_at_login(StartAtLogin operation);

}  // namespace kindrell
