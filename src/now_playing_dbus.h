// Media players on the session bus (MPRIS). Every call has a short time limit: a player that
// doesn't answer in time is passed over, so one hung player never holds the answer up for long.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <vector>

#include "now_playing.h"

namespace kindrell {

inline constexpr std::chrono::milliseconds kPlayerCallLimit{500};

// The players on `bus` (the session bus when null), in name order, each as it describes itself.
// Nothing when there is no bus.
std::vector<PlayerInfo> mpris_players(GDBusConnection* bus = nullptr,
                                      std::chrono::milliseconds limit = kPlayerCallLimit);

}  // namespace kindrell
