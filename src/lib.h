// Start-up: builds the application from the built-in configuration, registers its parts in a
// fixed order and runs the event loop; the setup step; and the small hooks of the program's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/navigation.h"

namespace kindrell {

// Never returns.
[[noreturn]] void run(int argc, char** argv);

// The start-up step: reads the layout files, registers the managed states and builds the main
// window. An error text stops start-up.
std::optional<std::string> setup(shell::App& app);

// A second start of the program: brings the main window forward; its arguments are ignored.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// Un-minimises, shows and focuses the main window, if there is one.
void show_main_window(shell::App& app);

// The window-state filter: only the main window's position is remembered.
bool is_main_label(std::string_view label);

enum class RunEvent { Exit };

// At exit: saves the buddy-list size, then the conversation-window places.
void on_run_event(shell::App& app, RunEvent event);

using shell::is_app_origin;
using shell::on_navigation;

}  // namespace kindrell
