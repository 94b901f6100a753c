// Conversation and dialog windows on the program's real windows and web views.
#pragma once

#include "commands.h"

namespace kindrell {

// The new-window handler: makes a conversation or dialog window for the main page's request to
// open "/app/window.html?label=...", or refuses (null).
WebKitWebView* on_new_window(shell::App& app, shell::Window& opener,
                             WebKitNavigationAction* action);

// Command body of `conversation_window`.
shell::Reply conversation_window_command(CommandCall& call);

// Command body of `conversation_window_take`: a conversation or dialog takes a spare window.
shell::Reply conversation_window_take_command(CommandCall& call);

}  // namespace kindrell
