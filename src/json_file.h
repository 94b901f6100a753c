// Reading and writing the small JSON files kept in the settings folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kindrell {

// Parses one JSON value followed by nothing but white space. A member named twice in any object
// makes the whole text unusable, as does anything the JSON grammar refuses.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `dir`/`name` with `text`: creates the folder with its parents, writes a temporary file
// beside the target, flushes it to disk and renames it into place, so a reader sees either the
// old content or the new one, never a half-written file. Returns whether the file was replaced.
bool write_file_atomically(const std::filesystem::path& dir, const std::string& name,
                           std::string_view text);

}  // namespace kindrell
