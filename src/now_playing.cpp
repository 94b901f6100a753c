/*
 * Works out what the user is listening to and playing, from MPRIS player data and from /proc.
 * Players are ranked by how recently they were in use, browsers are skipped, and the first one
 * Playing with a title gives the music, named after a known player, its own identity, or the last
 * part of its id. Processes come from the proc root with their executable paths, a Wine loader's
 * path replaced by its first argument. A path counts as a game by its store folder or a known file
 * name, and the foreground one wins. now_playing_result packs both into JSON, with nulls for
 * whatever is absent.
 */
#include "now_playing.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "oscar.h"

namespace kindrell {
namespace {

constexpr std::string_view kMprisPrefix = "org.mpris.MediaPlayer2.";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPlayers = {{
    {"spotify", "Spotify"},
    {"applemusic", "Apple Music"},
    {"zunemusic", "Media Player"},
    {"vlc", "VLC"},
    {"tidal", "TIDAL"},
    {"amazonmusic", "Amazon Music"},
    {"deezer", "Deezer"},
}};

// The twelve browsers' words, and KDE's bridge that speaks for a browser's tabs.
constexpr std::array<std::string_view, 13> kBrowsers = {"msedge",
                                                        "microsoftedge",
                                                        "chrome",
                                                        "chromium",
                                                        "firefox",
                                                        "brave",
                                                        "opera",
                                                        "vivaldi",
                                                        "thebrowsercompany",
                                                        "librewolf",
                                                        "waterfox",
                                                        "floorp",
                                                        "plasmabrowserintegration"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kGames = {{
    {"wow.exe", "World of Warcraft"},
    {"overwatch.exe", "Overwatch 2"},
    {"diablo iv.exe", "Diablo IV"},
    {"hearthstone.exe", "Hearthstone"},
    {"sc2_x64.exe", "StarCraft II"},
    {"league of legends.exe", "League of Legends"},
    {"valorant-win64-shipping.exe", "VALORANT"},
    {"minecraft.windows.exe", "Minecraft"},
    {"robloxplayerbeta.exe", "Roblox"},
    {"genshinimpact.exe", "Genshin Impact"},
}};

constexpr std::array<std::string_view, 6> kStoreFolders = {"/steamapps/common/", "/epic games/",
                                                           "/gog galaxy/games/", "/gog games/",
                                                           "/itch/apps/",        "/heroic/"};

constexpr std::array<std::string_view, 7> kNotGameWords = {"launcher", "crash",  "helper", "setup",
                                                           "unins",    "redist", "updater"};

constexpr std::array<std::string_view, 5> kNotGameFolders = {
    "launcher", "proton", "steamlinuxruntime", "steamworks shared", "directx"};

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char first, since std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string without(std::string s, std::string_view drop) {
  // Whitespace is always removed along with the characters in drop, e.g. "org.vlc player" with "."
  // gives "orgvlcplayer".
  std::erase_if(s, [&](char c) {
    return drop.find(c) != std::string_view::npos || std::isspace(static_cast<unsigned char>(c));
  });
  return s;
}

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode_space(s));
}

// The text trimmed, then cut to at most `chars` characters (a byte that starts none counts as one)
// and trimmed again at the cut.
std::string trimmed_to(std::string_view s, std::size_t chars) {
  std::string_view text = trim_unicode_space(s);
  const char* p = text.data();
  const char* end = p + text.size();
  for (std::size_t n = 0; n < chars && p < end; ++n) {
    // The validating call answers (gunichar)-1 for an invalid sequence and -2 for one cut short by
    // the end; either way one byte is counted and stepped over. For example, 3 characters of
    // "abcdef" keep "abc".
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    p = c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) ? p + 1
                                                                         : g_utf8_next_char(p);
  }
  // The cut can leave a space at the end, e.g. "ab cd" cut to 3 gives "ab " and then "ab".
  return trimmed(text.substr(0, static_cast<std::size_t>(p - text.data())));
}

}  // namespace

std::string player_app_id(const PlayerInfo& player) {
  // A desktop entry from the player wins over anything derived from the bus name.
  if (!player.desktop_entry.empty()) return player.desktop_entry;
  std::string_view name = player.bus_name;
  if (name.starts_with(kMprisPrefix)) name.remove_prefix(kMprisPrefix.size());
  // A second copy of a player takes ".instance<pid>" after its name.
  if (const auto dot = name.rfind(".instance"); dot != std::string_view::npos) {
    // 9 is the length of ".instance"; "org.mpris.MediaPlayer2.vlc.instance1234" becomes "vlc",
    // while a suffix with any non-digit, or none at all, is kept.
    const auto digits = name.substr(dot + 9);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      name = name.substr(0, dot);
    }
  }
  return std::string(name);
}

bool is_browser(std::string_view app_id) {
  // Dots, dashes and underscores are removed before the substring test, so "com.brave.Browser"
  // becomes "combravebrowser" and matches "brave".
  const std::string normal = without(lower(app_id), ".-_");
  return std::any_of(kBrowsers.begin(), kBrowsers.end(),
                     [&](std::string_view word) { return normal.find(word) != std::string::npos; });
}

std::string music_app_name(std::string_view app_id, std::string_view identity) {
  // Only dots are dropped here, e.g. "com.spotify.Client" becomes "comspotifyclient" and is named
  // "Spotify".
  const std::string normal = without(lower(app_id), ".");
  for (const auto& [key, name] : kPlayers) {
    if (normal.find(key) != std::string::npos) return std::string(name);
  }
  if (const auto own = trimmed_to(identity, kMaxAppChars); !own.empty()) return own;
  // The id fallback takes what follows the last "!", drops ".exe" and keeps the last dotted part,
  // e.g. "Foo.Bar!App.exe" gives "App".
  std::string_view rest = app_id;
  if (const auto bang = rest.rfind('!'); bang != std::string_view::npos)
    rest.remove_prefix(bang + 1);
  if (rest.ends_with(".exe") || rest.ends_with(".EXE")) rest.remove_suffix(4);
  if (const auto dot = rest.rfind('.'); dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  return trimmed_to(rest, kMaxAppChars);
}

std::optional<Music> player_music(const PlayerInfo& player) {
  const std::string id = player_app_id(player);
  // A player is skipped if either its derived id or its bus name names a browser.
  if (is_browser(id) || is_browser(player.bus_name)) return std::nullopt;
  // Paused and stopped players give no music, so first_music moves on to the next player.
  if (player.status != "Playing") return std::nullopt;
  const std::string title = player.title ? trimmed_to(*player.title, kMaxTitleChars) : "";
  if (title.empty()) return std::nullopt;
  std::string artists;
  for (const auto& artist : player.artists) {
    const auto one = trimmed_to(artist, kMaxArtistChars);
    if (one.empty()) continue;
    if (!artists.empty()) artists += ", ";
    artists += one;
    // The rest of a long list would be cut away.
    if (g_utf8_strlen(artists.data(), static_cast<gssize>(artists.size())) >=
        static_cast<glong>(kMaxArtistChars)) {
      break;
    }
  }
  artists = trimmed_to(artists, kMaxArtistChars);
  Music music{title, std::nullopt, music_app_name(id, player.identity)};
  // With no usable artist the field stays unset, and now_playing_result writes it as null.
  if (!artists.empty()) music.artist = artists;
  return music;
}

std::optional<Music> first_music(const std::vector<PlayerInfo>& players) {
  for (const auto& player : players) {
    if (auto music = player_music(player)) return music;
  }
  return std::nullopt;
}

std::vector<PlayerInfo> in_use_first(std::vector<PlayerInfo> players,
                                     const std::vector<std::string>& in_use) {
  // Entries whose bus name is kPlayerctld are dropped before ranking.
  std::erase_if(players, [](const PlayerInfo& p) { return p.bus_name == kPlayerctld; });
  const auto rank = [&](const PlayerInfo& p) {
    const auto named = std::find_if(in_use.begin(), in_use.end(), [&](const std::string& name) {
      return name == p.bus_name || (!p.owner.empty() && name == p.owner);
    });
    // The rank is the index of the first matching name, or in_use.size() when none matches; with
    // in_use {B, A}, players A, C, B sort as B, A, C.
    return named - in_use.begin();  // players not named rank after all that are
  };
  // The stable sort keeps the incoming order among players of equal rank.
  std::stable_sort(players.begin(), players.end(),
                   [&](const PlayerInfo& a, const PlayerInfo& b) { return rank(a) < rank(b); });
  return players;
}

std::optional<std::string> game_of_path(std::string_view raw) {
  std::string path(raw);
  // Backslashes become slashes so Windows paths match too; path keeps its case for the returned
  // name, while low is used for matching.
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string low = lower(path);
  const std::string file = low.substr(low.rfind('/') == std::string::npos ? 0 : low.rfind('/') + 1);
  // Helper executables such as launchers, updaters or uninstallers are refused before any folder
  // test.
  for (const auto word : kNotGameWords) {
    if (file.find(word) != std::string::npos) return std::nullopt;
  }
  for (const auto marker : kStoreFolders) {
    const auto at = low.find(marker);
    if (at == std::string::npos) continue;
    const auto start = at + marker.size();
    // Offsets found in low also index path, since lower keeps every byte in place.
    const auto end = path.find('/', start);
    // The segment is the folder right after the marker, e.g.
    // "/home/u/.steam/steamapps/common/Portal 2/portal2" gives "Portal 2"; without a following
    // slash it runs to the end.
    const std::string segment =
        trimmed(std::string_view(path).substr(start, end == std::string::npos ? end : end - start));
    if (segment.empty()) return std::nullopt;
    const std::string low_segment = lower(segment);
    for (const auto word : kNotGameFolders) {
      // Only the first marker found decides: a refused folder answers nullopt without trying the
      // known file names.
      if (low_segment.starts_with(word)) return std::nullopt;
    }
    return segment;
  }
  for (const auto& [name, game] : kGames) {
    // A known name must equal the whole lower-case file name, e.g. "C:\Games\WoW\Wow.exe" gives
    // "World of Warcraft".
    if (file == name) return std::string(game);
  }
  return std::nullopt;
}

std::optional<std::string> running_game(const std::vector<Process>& processes,
                                        std::optional<pid_t> foreground) {
  std::optional<std::string> first;
  for (const auto& process : processes) {
    auto game = game_of_path(process.path);
    if (!game) continue;
    // The foreground process wins as soon as it is found; otherwise the first game in the list's
    // order, which read_processes sorts by pid.
    if (foreground && process.pid == *foreground) return game;
    if (!first) first = std::move(game);
  }
  return first;
}

namespace {

// Wine's loaders run the Windows program named by their first argument.
bool is_wine_loader(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Any file name starting with "wine" counts, e.g. "wine64-preloader".
  return file.starts_with("wine");
}

std::optional<std::string> first_argument(const std::filesystem::path& cmdline) {
  std::ifstream in(cmdline, std::ios::binary);
  if (!in) return std::nullopt;
  std::string argument;
  // cmdline separates arguments with NUL bytes, so reading up to the first one yields the program;
  // an empty or longer than 4096-byte argument is refused.
  std::getline(in, argument, '\0');
  if (argument.empty() || argument.size() > 4096) return std::nullopt;
  return argument;
}

}  // namespace

std::vector<Process> read_processes(const std::filesystem::path& proc_root) {
  std::vector<Process> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    // Only entries named by a whole positive decimal number are processes; names such as "self"
    // fail here.
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    std::error_code unreadable;
    // The exe link cannot be read for kernel threads and often for other users' processes; such
    // entries are skipped.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
    if (unreadable) continue;
    std::string path = exe.string();
    if (is_wine_loader(path)) {
      if (auto program = first_argument(entry.path() / "cmdline")) path = std::move(*program);
    }
    // Paths that are not valid UTF-8 are dropped, since the JSON result needs valid UTF-8 text.
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) continue;
    out.push_back({pid, std::move(path)});
  }
  // Directory order is unspecified; sorting by pid makes running_game's fallback choice
  // repeatable.
  std::sort(out.begin(), out.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  return out;
}

nlohmann::json now_playing_result(const std::optional<Music>& music,
                                  const std::optional<std::string>& game) {
  nlohmann::json result;
  if (music) {
    // An absent artist becomes JSON null rather than a missing key, as do absent music and game.
    result["music"] = {{"title", music->title},
                       {"artist", music->artist ? nlohmann::json(*music->artist) : nullptr},
                       {"app", music->app}};
  } else {
    result["music"] = nullptr;
  }
  result["game"] = game ? nlohmann::json(*game) : nlohmann::json(nullptr);
  return result;
}

}  // namespace kindrell
