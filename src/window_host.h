// The main window's modes and the window-event handler, on the program's real windows.
#pragma once

#include "commands.h"

namespace kindrell {

// Command bodies of `window_sign_on` and `window_buddy_list`.
shell::Reply window_sign_on_command(CommandCall& call);
shell::Reply window_buddy_list_command(CommandCall& call);

// The handler of every window event of every window; true keeps a window open on a close request.
bool handle_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

}  // namespace kindrell
