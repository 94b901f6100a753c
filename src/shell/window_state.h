// The window-state file ".window-state.json": remembered window positions by label, as
// {"main": {"x": 10, "y": 20}}. Only the main window's position is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace kindrell::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// The remembered position of `label`, or nothing (no file, unreadable, malformed).
std::optional<std::pair<int, int>> read_window_position(const std::filesystem::path& file,
                                                        std::string_view label);

// Records the position of `label`, keeping other entries; written to a temporary file and
// renamed into place. Answers false on failure.
bool write_window_position(const std::filesystem::path& file, std::string_view label, int x, int y);

}  // namespace kindrell::shell
