// The `now_playing` command: the music playing on the session bus and the game running.
#pragma once

#include "commands.h"

namespace kindrell {

// Starts noting which media player is in use (setup).
void watch_players(shell::App& app);

shell::Reply now_playing_command(CommandCall& call);

}  // namespace kindrell
