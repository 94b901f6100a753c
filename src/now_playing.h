// What music is playing and which game is running: the rules that pick them, without the session
// bus or the process list (those sit in now_playing_dbus.cpp and now_playing_host.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kindrell {

struct Music {
  std::string title;
  std::optional<std::string> artist;
  std::string app;
  bool operator==(const Music&) const = default;
};

// What one media player on the session bus says about itself.
struct PlayerInfo {
  std::string bus_name;       // org.mpris.MediaPlayer2.<name>[.instance<n>]
  std::string desktop_entry;  // its DesktopEntry, when it gives one
  std::string identity;       // its Identity, when it gives one
  std::string status;         // PlaybackStatus
  std::optional<std::string> title;
  std::vector<std::string> artists;
  std::string owner;  // the unique bus name that holds the player's name, when known
};

// playerctld's own name: it speaks for whichever player is in use, under that player's name too.
inline constexpr std::string_view kPlayerctld = "org.mpris.MediaPlayer2.playerctld";

// The player's app id: its desktop entry, else its bus name's own part without an instance
// suffix ("org.mpris.MediaPlayer2.vlc.instance42" is "vlc").
std::string player_app_id(const PlayerInfo& player);

// Whether the app id is a web browser's (browsers' media is not music the person chose to share).
bool is_browser(std::string_view app_id);

// The player's display name: the known players by name, else what the player calls itself, else
// the last part of its id; at most kMaxAppChars characters.
std::string music_app_name(std::string_view app_id, std::string_view identity = {});

// The most characters shared of a title, of the artists joined, and of a player's own name: a
// track's tags come from any media file, and the buddy list shows them on one short line.
inline constexpr std::size_t kMaxTitleChars = 200;
inline constexpr std::size_t kMaxArtistChars = 200;
inline constexpr std::size_t kMaxAppChars = 64;

// The music of one player: playing, not a browser, with a title; texts cut to the caps above,
// between characters.
std::optional<Music> player_music(const PlayerInfo& player);

// The first player, in the order given, that has music.
std::optional<Music> first_music(const std::vector<PlayerInfo>& players);

// The players in the order their music is looked for: those named in `in_use` (bus names or the
// unique names holding them, the one used last first) in that order, then the rest as given.
// playerctld itself is left out: it only repeats another player.
std::vector<PlayerInfo> in_use_first(std::vector<PlayerInfo> players,
                                     const std::vector<std::string>& in_use);

// The game a program at `path` is ("\" read as "/"): its folder in a game store's library, else
// a known game's program name; nothing for launchers, helpers and everything else.
std::optional<std::string> game_of_path(std::string_view path);

struct Process {
  pid_t pid = 0;
  std::string path;  // the program's path, or the Windows path a Wine loader runs
};

// The foreground process's game when it has one, else the first game in the list's order.
std::optional<std::string> running_game(const std::vector<Process>& processes,
                                        std::optional<pid_t> foreground);

// The processes under a /proc-like folder, by ascending id, each with its program's path. Wine's
// loaders give the Windows program they run (their first argument). Processes that can't be read
// (another user's, gone meanwhile) and paths that aren't UTF-8 are passed over.
std::vector<Process> read_processes(const std::filesystem::path& proc_root);

// {"music": {title, artist, app} or null, "game": text or null}.
nlohmann::json now_playing_result(const std::optional<Music>& music,
                                  const std::optional<std::string>& game);

}  // namespace kindrell
