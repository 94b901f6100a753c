// Conversation and dialog windows, and their remembered places.
#pragma once

#include <filesystem>

#include "states.h"

namespace kindrell {

// Reads "window-places.json" from the settings folder; any problem gives no places at all.
Places read_places(const std::filesystem::path& settings_dir);

// Writes "window-places.json" (creating the folder); failures are ignored.
void save_places(const std::filesystem::path& settings_dir, const Places& places);

}  // namespace kindrell
