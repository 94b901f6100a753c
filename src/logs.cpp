#include "logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "oscar.h"  // os_error_text, trim_unicode_space
#include "shell/gobject.h"

namespace kindrell {
namespace {

namespace fs = std::filesystem;

// Code points of UTF-8 text; a byte that starts no well-formed sequence reads as U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(0xFFFD);
      ++p;
      continue;
    }
    out.push_back(c);
    p = g_utf8_next_char(p);
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[6];
  for (const char32_t c : text) out.append(buffer, g_unichar_to_utf8(c, buffer));
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_reserved_name(std::u32string_view text) {
  const auto dot = text.find(U'.');
  const auto stem = text.substr(0, dot);
  std::string upper;
  for (const char32_t c : stem) {
    if (c > 0x7F) return false;
    upper.push_back(static_cast<char>(g_ascii_toupper(static_cast<char>(c))));
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         g_ascii_isdigit(upper[3]);
}

void trim_trailing_dots_and_blanks(std::u32string& text) {
  while (!text.empty() && (text.back() == U'.' || text.back() == U' ')) text.pop_back();
}

bool is_day(std::string_view day) {
  if (day.size() != 10) return false;
  for (std::size_t i = 0; i < day.size(); ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? day[i] != '-' : !g_ascii_isdigit(day[i])) return false;
  }
  return true;
}

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder below `dir`, opened without following a symlink (someone else's link must not move the
// logs elsewhere); made 0700 first when `create` and missing. Answers the folder or the error.
std::variant<Fd, std::string> open_folder_at(int dir, const std::string& name, bool create) {
  if (create && ::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_error_text(errno);
  }
  Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) return os_error_text(errno);
  return folder;
}

// The logs folder itself (it and the folders above it are the person's own: they may be links).
std::variant<Fd, std::string> open_logs_root(const fs::path& logs) {
  Fd root(::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return os_error_text(errno);
  return root;
}

std::optional<std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string lower(std::string_view name) {
  const std::string valid = encode(decode(name));
  const shell::GCharPtr folded(g_utf8_strdown(valid.c_str(), static_cast<gssize>(valid.size())));
  return folded ? std::string(folded.get()) : std::string();
}

}  // namespace

namespace {

std::size_t utf8_size(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Drops characters from the end until the text takes at most `bytes` bytes of UTF-8.
void cut_to_bytes(std::u32string& text, std::size_t bytes) {
  std::size_t size = 0, keep = 0;
  while (keep < text.size() && size + utf8_size(text[keep]) <= bytes)
    size += utf8_size(text[keep++]);
  text.resize(keep);
}

}  // namespace

std::string sanitize_name(std::string_view input, std::size_t max_bytes) {
  std::u32string text = decode(input);
  static constexpr std::u32string_view kReserved = U"/\\:*?\"<>|";
  for (char32_t& c : text) {
    if (is_control(c) || kReserved.find(c) != std::u32string_view::npos) c = U'-';
  }
  std::u32string trimmed = decode(trim_unicode_space(encode(text)));
  const auto first = trimmed.find_first_not_of(U'.');
  trimmed.erase(0, first == std::u32string::npos ? trimmed.size() : first);
  trim_trailing_dots_and_blanks(trimmed);
  if (trimmed.size() > 64) trimmed.resize(64);
  // 64 characters can take 256 bytes, and no file system takes a name that long.
  cut_to_bytes(trimmed, max_bytes);
  trim_trailing_dots_and_blanks(trimmed);
  if (trimmed.empty()) return "unnamed";
  if (!is_reserved_name(trimmed)) return encode(trimmed);
  if (encode(trimmed).size() >= max_bytes) cut_to_bytes(trimmed, max_bytes - 1);  // room for "_"
  return "_" + encode(trimmed);
}

PathOrError logs_folder_in(const char* documents, const char* home) {
  if (documents && *documents) return fs::path(documents) / kLogsFolderName;
  if (home && *home) return fs::path(home) / "Documents" / kLogsFolderName;
  return std::string("unknown path");
}

PathOrError log_path(const fs::path& logs, std::string_view me, std::string_view kind,
                     std::string_view name, const std::optional<std::string>& id,
                     std::string_view day) {
  if (!is_day(day)) return std::string(day) + " isn't a day like 2026-09-30";
  const fs::path base = logs / sanitize_name(me);
  fs::path folder;
  if (kind == "im") {
    folder = base / sanitize_name(name);
  } else if (kind == "room") {
    folder = base / "Rooms" / sanitize_name(name);
  } else if (kind == "chat" && id) {
    const bool named = !trim_unicode_space(name).empty();
    std::string clean_id = sanitize_name(*id);
    std::string both = sanitize_name(name) + " [" + clean_id + "]";
    if (named && both.size() > kMaxNameBytes) {
      // Too long for one name: the id, which tells the chats apart, keeps up to half the room.
      clean_id = sanitize_name(*id, 126);
      both = sanitize_name(name, kMaxNameBytes - 3 - clean_id.size()) + " [" + clean_id + "]";
    }
    folder = base / "Group Chats" / (named ? both : clean_id);
  } else {
    return "no logs for " + std::string(kind);
  }
  return folder / (std::string(day) + ".txt");
}

std::string log_header_text(std::string_view header) {
  std::u32string text = decode(header);
  std::erase_if(text, is_control);
  if (text.size() > kMaxHeaderChars) text.resize(kMaxHeaderChars);
  return encode(text);
}

namespace {

// What text editors end a line at: CR LF (one break), a lone CR, LF, vertical tab, form feed,
// next line and the Unicode line and paragraph separators. The client reads a log back with the
// same set.
bool is_line_break(char32_t c) {
  return c == U'\r' || c == U'\n' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

}  // namespace

std::string log_line_text(std::string_view line) {
  std::u32string text = decode(line);
  if (text.size() > kMaxLineChars) text.resize(kMaxLineChars);
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (!is_line_break(text[i])) continue;
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') out.push_back(text[++i]);
    // Every break is followed by one tab, so a continuation line never passes for a line of its
    // own. The client writes that tab itself; text without it gets it here.
    if (i + 1 >= text.size() || text[i + 1] != U'\t') out.push_back(U'\t');
  }
  return encode(out);
}

std::optional<std::string> make_private_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return os_error_text(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_error_text(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error_text(errno);
  }
  return std::nullopt;
}

std::optional<std::string> append_log(const fs::path& logs, const LogEntry& e) {
  const auto path = log_path(logs, e.me, e.kind, e.name, e.id, e.day);
  if (const auto* error = std::get_if<std::string>(&path)) return *error;
  if (auto error = make_private_folders(logs)) return error;
  auto opened = open_logs_root(logs);
  if (const auto* error = std::get_if<std::string>(&opened)) return *error;
  Fd dir = std::move(std::get<Fd>(opened));
  // Each folder below the logs folder, then the file, is opened where it is, never through a link.
  const fs::path relative = std::get<fs::path>(path).lexically_relative(logs);
  std::vector<std::string> parts(relative.begin(), relative.end());
  if (parts.size() < 2) std::abort();  // log_path always names a folder and a day file
  const std::string file = parts.back();
  parts.pop_back();
  for (const auto& part : parts) {
    auto next = open_folder_at(dir.fd, part, true);
    if (const auto* error = std::get_if<std::string>(&next)) return *error;
    dir = std::move(std::get<Fd>(next));
  }
  // Creating exclusively tells, without a race, whether this call made the file.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = ::openat(dir.fd, file.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::openat(dir.fd, file.c_str(), kFlags);
  }
  if (fd < 0) return os_error_text(errno);
  const Fd owner(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_error_text(errno);
  if (!S_ISREG(info.st_mode)) return file + " isn't a plain file";
  if (created) {
    if (auto error = write_all(fd, log_header_text(e.header) + "\n")) return error;
  }
  return write_all(fd, log_line_text(e.line) + "\n");
}

namespace {

// The entry in `owner` that holds a buddy's logs: the one named `clean_name` exactly, else the
// first in sorted order whose lower-cased name equals the lower-cased `clean_name`.
std::optional<std::string> find_name_entry(int owner, std::string_view clean_name) {
  const int listed = ::dup(owner);
  if (listed < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (!dir) {
    ::close(listed);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name == clean_name) return name;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const std::string wanted = lower(clean_name);
  for (const auto& name : names) {
    if (lower(name) == wanted) return name;
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::string read_tail(int folder, const std::string& file) {
  const Fd fd(::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (fd.fd < 0 || ::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return "";
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t start = size > kLogTailBytes ? size - kLogTailBytes : 0;
  if (::lseek(fd.fd, static_cast<off_t>(start), SEEK_SET) < 0) return "";
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < kLogTailBytes) {
    const ssize_t n = ::read(fd.fd, buffer, std::min(sizeof buffer, kLogTailBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return encode(decode(bytes));
}

}  // namespace

std::vector<std::string> recent_log(const fs::path& logs, std::string_view me,
                                    std::string_view name, const std::vector<std::string>& days) {
  const std::size_t count = std::min(days.size(), kMaxLogDays);
  std::vector<std::string> out(count);
  // The buddy's folder, found once; like the day files, never reached through a link.
  std::optional<Fd> folder;
  if (auto root = open_logs_root(logs); std::holds_alternative<Fd>(root)) {
    if (auto owner = open_folder_at(std::get<Fd>(root).fd, sanitize_name(me), false);
        std::holds_alternative<Fd>(owner)) {
      const int owner_fd = std::get<Fd>(owner).fd;
      if (const auto entry = find_name_entry(owner_fd, sanitize_name(name))) {
        if (auto found = open_folder_at(owner_fd, *entry, false);
            std::holds_alternative<Fd>(found)) {
          folder.emplace(std::move(std::get<Fd>(found)));
        }
      }
    }
  }
  if (!folder) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto path = log_path(logs, me, "im", name, std::nullopt, days[i]);
    if (std::holds_alternative<fs::path>(path)) out[i] = read_tail(folder->fd, days[i] + ".txt");
  }
  return out;
}

}  // namespace kindrell
