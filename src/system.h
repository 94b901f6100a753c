// Idle time, system information, opening links and start at login: the logic, without the
// desktop services it asks (those sit in system_x11.cpp and system_host.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kindrell {

// Whole seconds of an idle time in milliseconds, the remainder dropped (90 900 ms is 90 s).
std::int64_t idle_seconds_from_ms(std::uint64_t milliseconds);

// The system's name and version from the text of os-release: PRETTY_NAME, else NAME and
// VERSION_ID; nothing when neither is there.
std::optional<std::string> os_pretty_name(std::string_view os_release);

// The most a sign-on text (the client's name, the system's) may hold: the server refuses the
// sign-on past it. Counted as the server counts, in UTF-16 units (a character beyond the Basic
// Multilingual Plane counts two).
inline constexpr std::size_t kSignOnTextLimit = 128;

// `text` as valid UTF-8 (each invalid byte read as U+FFFD) cut after the last whole character
// that keeps it within `limit` UTF-16 units.
std::string cut_text(std::string_view text, std::size_t limit);

// The `app_info` answer: {"client": "Kindrell for Linux {version}", "platform": name or null},
// each cut to kSignOnTextLimit.
nlohmann::json app_info(std::string_view version, const std::optional<std::string>& platform);

// What `open_external` may hand to the browser: the normalised address (scheme and host in lower
// case, spaces and other characters that need it percent-encoded), or the error text: the
// parser's, or "won't open {scheme} links" for any scheme but http and https.
struct ExternalAddress {
  bool ok = false;
  std::string text;  // the address, or the error
};
ExternalAddress check_external_address(std::string_view url);

// Start at login as an XDG autostart entry.
inline constexpr std::string_view kAutostartName = "org.larkmoor.Kindrell.desktop";

// The entry's path: {config folder}/autostart/org.larkmoor.Kindrell.desktop.
std::filesystem::path autostart_file(const std::filesystem::path& config_dir);

// A path quoted for an Exec line: in double quotes, with `"`, `` ` ``, `$` and `\` escaped and
// `%` doubled, so the path reaches the program as one argument, unexpanded. Only for paths that
// autostart_entry accepts: a line break would end the line.
std::string quote_exec_argument(std::string_view path);

// The entry's text, starting `program` (ok), or why no entry can start exactly that program: a
// path with a line break or another control character (it would end the Exec line or be read
// otherwise), not in UTF-8 (the key file drops it), or with a `%` (the desktop looks for the
// program under the path with its `%` still doubled, finds none and skips the entry).
struct AutostartEntry {
  bool ok = false;
  std::string text;  // the entry, or the reason
};
AutostartEntry autostart_entry(std::string_view program);

// Whether an entry's text starts the program at login: not Hidden, not turned off.
bool autostart_entry_enabled(std::string_view text);

// Whether the program at `program` runs from the folder it was built in (a CMakeCache.txt in its
// folder or one of the two above it) rather than from an installation. Only an installed program
// is turned on at login by default: an entry pointing into a build folder outlives the build.
bool runs_from_build_folder(const std::filesystem::path& program);

}  // namespace kindrell
