// Reading and writing the small JSON files kept in the settings folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kindrell {

// Nesting deeper than any settings file or command argument needs. Values are copied and freed
// recursively, so deeper text is refused before it becomes a value.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Whether no array or object in `text` opens more than `max_depth` levels deep (brackets inside
// strings do not count). Linear and allocation-free, so it is safe on untrusted text.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses one JSON value followed by nothing but white space. A member named twice in any object
// makes the whole text unusable, as does nesting beyond kMaxJsonDepth or anything the JSON
// grammar refuses.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// The settings files are a few hundred bytes; anything larger is not one of ours.
inline constexpr std::size_t kMaxSettingsFile = 1u << 20;

// The whole content of a regular file of at most `max_size` bytes, or nothing when it cannot be
// read, is something else (a FIFO, a device, a folder) or is larger. Never blocks on the file.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t max_size = kMaxSettingsFile);

// Replaces `dir`/`name` with `text`: creates the folder with its parents, writes a temporary file
// beside the target, flushes it to disk and renames it into place, so a reader sees either the
// old content or the new one, never a half-written file. Temporary files that an earlier save
// left behind (killed before its rename) are removed first. Returns whether the file was replaced.
bool write_file_atomically(const std::filesystem::path& dir, const std::string& name,
                           std::string_view text);

}  // namespace kindrell
