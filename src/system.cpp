/*
 * Pure helpers behind the system commands, holding no state between calls: reading the system's
 * name from os-release text, cutting sign-on texts to a UTF-16 length, building the app_info
 * object, checking and normalising links before a browser gets them, and writing and reading an
 * XDG autostart entry. GLib repairs UTF-8, parses URIs and reads key files; callers supply file
 * contents and paths and act on the results.
 */
#include "system.h"

#include <glib.h>

#include <cctype>

#include "shell/gobject.h"

namespace kindrell {

std::int64_t idle_seconds_from_ms(std::uint64_t milliseconds) {
  // Integer division drops the remainder, so 1999 ms gives 1, and any 64-bit count divided by 1000
  // fits the signed result.
  return static_cast<std::int64_t>(milliseconds / 1000);
}

namespace {

// An os-release value: unquoted, or in single or double quotes (backslash escapes in double
// quotes, as the shell reads them).
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash drops itself and keeps the next character, so the quoted text "a\"b" gives
      // a"b; a trailing backslash has nothing after it and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

// The casts keep bytes above 0x7F from reaching isspace as negative values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// % is allowed for the escapes the encoded parse keeps, and :, [ and ] for bracketed IPv6
// literals.
bool host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%' || c == ':' || c == '[' || c == ']';
}

}  // namespace

std::optional<std::string> os_pretty_name(std::string_view os_release) {
  std::optional<std::string> pretty, name, version;
  while (!os_release.empty()) {
    const auto end = os_release.find('\n');
    std::string_view line = os_release.substr(0, end);
    os_release.remove_prefix(end == std::string_view::npos ? os_release.size() : end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = trimmed(line.substr(0, equals));
    // Trimmed, unquoted, then trimmed again: NAME= " Foo " gives Foo.
    std::string value = trimmed(unquote(trimmed(line.substr(equals + 1))));
    // An empty value never replaces an earlier one; otherwise the last line with a key wins.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (pretty) return pretty;
  // NAME=Foo with VERSION_ID=12 gives "Foo 12"; VERSION_ID without NAME gives nothing.
  if (name) return version ? *name + " " + *version : *name;
  return std::nullopt;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  const shell::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  const char* start = valid.get();
  const char* end = start;
  std::size_t units = 0;
  while (*end) {
    // Above U+FFFF, UTF-16 needs a surrogate pair. With limit 3, "ab" followed by such a character
    // counts 1, 2, then 4 > 3, giving "ab".
    const std::size_t width = g_utf8_get_char(end) > 0xFFFF ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    end = g_utf8_next_char(end);
  }
  return std::string(start, end);
}

nlohmann::json app_info(std::string_view version, const std::optional<std::string>& platform) {
  nlohmann::json info;
  info["client"] = cut_text("Kindrell for Linux " + std::string(version), kSignOnTextLimit);
  info["platform"] =
      platform ? nlohmann::json(cut_text(*platform, kSignOnTextLimit)) : nlohmann::json(nullptr);
  return info;
}

ExternalAddress check_external_address(std::string_view url) {
  using shell::GPtr;
  // g_uri_parse needs a NUL-terminated string, which a string_view need not be.
  const std::string text(url);
  // Encoded: escapes stay as written and other characters that need it are percent-encoded.
  constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);
  shell::GErrorSlot error;
  GPtr<GUri, g_uri_unref> uri(g_uri_parse(text.c_str(), kFlags, error.out()));
  if (!uri) return {false, error.message()};
  const std::string scheme = g_uri_get_scheme(uri.get());  // GLib gives it in lower case
  if (scheme != "http" && scheme != "https") return {false, "won't open " + scheme + " links"};
  const char* raw_host = g_uri_get_host(uri.get());
  std::string host = raw_host ? raw_host : "";
  if (host.empty()) return {false, "empty host"};
  for (char& c : host) {
    // One bad character refuses the whole address; the others are lower-cased in place.
    if (!host_character(c)) return {false, "invalid domain character"};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Rebuilt from the parsed parts so that the lower-cased host takes the place of the parsed one.
  GPtr<GUri, g_uri_unref> normal(g_uri_build(kFlags, scheme.c_str(), g_uri_get_userinfo(uri.get()),
                                             host.c_str(), g_uri_get_port(uri.get()),
                                             g_uri_get_path(uri.get()), g_uri_get_query(uri.get()),
                                             g_uri_get_fragment(uri.get())));
  shell::GCharPtr address(g_uri_to_string(normal.get()));
  std::string out = address.get();
  // The parser leaves the path of "https://host" empty; the browser's form has "/".
  if (*g_uri_get_path(uri.get()) == '\0') {
    const auto authority_end = out.find_first_of("?#", scheme.size() + 3);
    out.insert(authority_end == std::string::npos ? out.size() : authority_end, "/");
  }
  return {true, out};
}

std::filesystem::path autostart_file(const std::filesystem::path& config_dir) {
  return config_dir / "autostart" / std::string(kAutostartName);
}

std::string quote_exec_argument(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    // Inside quotes the Exec key's own escapes, then the key file's: a backslash is written twice
    // over (once for each reading).
    if (c == '"' || c == '`' || c == '$') {
      // Two backslashes: the key file reads them as one, which the Exec unquoting then takes as
      // the escape.
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      // Four become two after the key file's reading and one after the Exec reading.
      out += "\\\\\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

AutostartEntry autostart_entry(std::string_view program) {
  const auto refuse = [](std::string why) {
    return AutostartEntry{false, "Kindrell can't open when you sign in: " + std::move(why)};
  };
  for (const char c : program) {
    const auto byte = static_cast<unsigned char>(c);
    // 0x7F (DEL) counts along with every byte below a space.
    if (byte < 0x20 || byte == 0x7f) {
      return refuse("the path to the program has a line break or another control character");
    }
    if (c == '%') return refuse("the path to the program has a % sign");
  }
  // An empty path gets this reason too.
  if (program.empty() || !g_utf8_validate(program.data(), program.size(), nullptr)) {
    return refuse("the path to the program isn't readable text (UTF-8)");
  }
  return {true,
          "[Desktop Entry]\n"
          "Type=Application\n"
          "Name=Kindrell\n"
          "Exec=" +
              quote_exec_argument(program) +
              "\n"
              "Icon=org.larkmoor.Kindrell\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n"};
}

bool autostart_entry_enabled(std::string_view text) {
  using shell::GPtr;
  GPtr<GKeyFile, g_key_file_unref> file(g_key_file_new());
  // Text that isn't a key file, or lacks the [Desktop Entry] group, counts as not starting the
  // program.
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  constexpr const char* kGroup = "Desktop Entry";
  if (!g_key_file_has_group(file.get(), kGroup)) return false;
  // A missing or non-boolean key gives `absent`: no Hidden counts as shown, no
  // X-GNOME-Autostart-enabled counts as on.
  const auto flag = [&](const char* key, bool absent) {
    GError* error = nullptr;
    const bool value = g_key_file_get_boolean(file.get(), kGroup, key, &error);
    if (error) {
      g_error_free(error);
      return absent;
    }
    return value;
  };
  return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

// Checks the program's folder and the two above it: for /p/build/src/app that is /p/build/src,
// /p/build and /p.
bool runs_from_build_folder(const std::filesystem::path& program) {
  // The error_code overload keeps an unreadable folder from throwing; such a folder counts as
  // having no cache.
  std::error_code error;
  auto folder = program.parent_path();
  for (int up = 0; up < 3 && !folder.empty(); ++up) {
    if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", error)) return true;
    // At the root the parent is the folder itself, so the walk stops there.
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return false;
}

}  // namespace kindrell
