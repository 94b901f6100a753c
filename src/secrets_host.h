// The host commands for saved AIM passwords, and the registration of their store.
#pragma once

#include "commands.h"
#include "shell/app.h"

namespace kindrell {

void manage_secrets(shell::App& app);

shell::Reply secret_store_command(CommandCall& call);
shell::Reply secret_lookup_command(CommandCall& call);
shell::Reply secret_clear_command(CommandCall& call);

}  // namespace kindrell
