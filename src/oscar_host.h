// The host commands over the socket bridge (oscar.h), and its registration as managed state.
#pragma once

#include "commands.h"
#include "shell/app.h"

namespace kindrell {

// Registers the Sockets state; its events are raised as "oscar" to the main window, in order
// per connection.
void manage_sockets(shell::App& app);

shell::Reply oscar_connect_command(CommandCall& call);
shell::Reply oscar_send_command(CommandCall& call);
shell::Reply oscar_close_command(CommandCall& call);

}  // namespace kindrell
