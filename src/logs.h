// Chat logs: one UTF-8 text file per conversation per day under "Kindrell Logs" in the user's
// Documents folder. The client formats and parses the lines; the host owns the folder tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kindrell {

// A path, or the error text that stands in for one.
using PathOrError = std::variant<std::filesystem::path, std::string>;

inline constexpr std::string_view kLogsFolderName = "Kindrell Logs";
inline constexpr std::size_t kMaxLogDays = 7;
inline constexpr std::size_t kLogTailBytes = 256 * 1024;
inline constexpr std::size_t kMaxHeaderChars = 300;
inline constexpr std::size_t kMaxLineChars = 8000;

inline constexpr std::size_t kMaxNameBytes = 255;  // the file systems' limit on a name

// One safe file-name component, never empty, the same on every system the logs may be copied to:
// at most 64 characters and at most `max_bytes` bytes of UTF-8, cut between characters.
std::string sanitize_name(std::string_view text, std::size_t max_bytes = kMaxNameBytes);

// "Kindrell Logs" in `documents` (the XDG Documents folder, else $HOME/Documents); "unknown path"
// when neither is known.
PathOrError logs_folder_in(const char* documents, const char* home);

// The day file of a conversation: logs / clean(me) / ... / day + ".txt". Creates nothing. A
// group chat's "name [id]" that would be too long a name gives the id at most 126 bytes and the
// name the rest.
PathOrError log_path(const std::filesystem::path& logs, std::string_view me, std::string_view kind,
                     std::string_view name, const std::optional<std::string>& id,
                     std::string_view day);

// The header as written: control characters dropped, at most 300 characters.
std::string log_header_text(std::string_view header);

// The line as written: at most 8000 characters; carriage returns dropped and every line break
// (a line feed, or another break an editor shows: VT, FF, NEL, U+2028, U+2029) followed by a
// tab, so the text of one message can never start a line of its own.
std::string log_line_text(std::string_view line);

struct LogEntry {
  std::string me, kind, name;
  std::optional<std::string> id;
  std::string day, header, line;
};

// Appends one line to its day file (creating folders 0700 and the file 0600), writing the header
// first into a new file. Below the logs folder no link is followed, to a folder or to the file: a
// link there is an error and nothing is written. Answers an error text, or nothing.
std::optional<std::string> append_log(const std::filesystem::path& logs, const LogEntry& entry);

// The last 256 KiB of each of the first 7 days' IM logs with `name` ("" for a day with none),
// invalid UTF-8 replaced by U+FFFD. The buddy's folder is the entry named exactly like the
// cleaned name, else the first in sorted order equal to it in lower case; as when writing, no
// link below the logs folder is followed ("" instead).
std::vector<std::string> recent_log(const std::filesystem::path& logs, std::string_view me,
                                    std::string_view name, const std::vector<std::string>& days);

// Makes `dir` and its missing parents, each new one 0700. Answers an error text, or nothing.
std::optional<std::string> make_private_folders(const std::filesystem::path& dir);

}  // namespace kindrell
