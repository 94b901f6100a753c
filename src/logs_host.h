// The chat-log commands on the user's real Documents folder and file manager.
#pragma once

#include "commands.h"

namespace kindrell {

shell::Reply append_log_command(CommandCall& call);
shell::Reply recent_log_command(CommandCall& call);
shell::Reply open_logs_folder_command(CommandCall& call);

}  // namespace kindrell
