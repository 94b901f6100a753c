// The tray on the program's real desktop: built at setup, changed by `set_tray`, its choices
// raised to the page as "tray" events.
#pragma once

#include "commands.h"

namespace kindrell {

// Builds the tray icon and menu and registers TrayItems (setup).
void build_tray(shell::App& app);

// Whether the tray can bring the main window back now (false: closing it minimises it).
bool tray_reachable(shell::App& app);

// What choosing a menu entry does: shows the main window, raises "tray", quits 500 ms later.
void on_tray_menu(shell::App& app, const std::string& id);

// Command body of `set_tray`.
shell::Reply set_tray_command(CommandCall& call);

}  // namespace kindrell
