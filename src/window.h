// The main window's two modes and the remembered buddy-list size.
#pragma once

#include <filesystem>

#include "states.h"

namespace kindrell {

// Reads "buddy-list.json" from the settings folder; any problem gives the default size.
// `sign_on` is always true.
Layout read_layout(const std::filesystem::path& settings_dir);

// Writes "buddy-list.json" (creating the folder); failures are ignored.
void save_layout(const std::filesystem::path& settings_dir, const Layout& layout);

}  // namespace kindrell
