// Now playing: which player's music and which program's game, as tables, and the process list
// read from a /proc-like fixture.
#include "now_playing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace kindrell {
namespace {

namespace fs = std::filesystem;

// Builds a PlayerInfo with status "Playing" from a bus name, title, artists and identity; the
// field after the bus name is left empty.
PlayerInfo playing(std::string bus_name, std::string title, std::vector<std::string> artists = {},
                   std::string identity = {}) {
  return {std::move(bus_name), {}, std::move(identity), "Playing", std::move(title),
          std::move(artists)};
}

TEST(NowPlaying, AppNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Spotify.exe", "Spotify"},
      {"spotify", "Spotify"},
      {"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic", "Media Player"},
      {"org.videolan.VLC", "VLC"},
      {"foobar2000.exe", "foobar2000"},
      {"Vendor.Player", "Player"},
      {"Pkg!App.EXE", "App"},
      {"Pkg!App.Exe", "Exe"},
  };
  // Pins that a ".exe" or ".EXE" ending is dropped, whereas ".Exe" is taken as the last dotted
  // part. It also pins that the text up to "!" is ignored.
  for (const auto& [id, name] : cases) EXPECT_EQ(music_app_name(id), name) << id;
  // What the player calls itself beats the last part of its id.
  EXPECT_EQ(music_app_name("org.gnome.Rhythmbox3", "Rhythmbox"), "Rhythmbox");
  // With the MPRIS name alone, the part after its prefix is used, minus an ".instanceN" ending.
  // When another name stands beside it, that one is chosen.
  EXPECT_EQ(player_app_id({"org.mpris.MediaPlayer2.vlc.instance4242"}), "vlc");
  EXPECT_EQ(player_app_id({"org.mpris.MediaPlayer2.mpv", "io.mpv.Mpv"}), "io.mpv.Mpv");
}

TEST(NowPlaying, FirstPlayerWithMusic) {
  auto paused = playing("org.mpris.MediaPlayer2.spotify", "Paused song");
  paused.status = "Paused";
  const std::vector<PlayerInfo> players = {
      playing("org.mpris.MediaPlayer2.chromium.instance7", "A video"),
      playing("org.mpris.MediaPlayer2.firefox.instance_1_23", "Tab"),
      playing("org.mpris.MediaPlayer2.plasma-browser-integration", "Tab"),
      {"org.mpris.MediaPlayer2.x", "microsoft-edge", "", "Playing", "Edge", {}},
      paused,
      playing("org.mpris.MediaPlayer2.blank", "   "),
      playing("org.mpris.MediaPlayer2.rhythmbox", " Song ", {" Band ", "", "Guest"}, "Rhythmbox"),
      playing("org.mpris.MediaPlayer2.vlc", "Later"),
  };
  // The browsers, the player whose second field names Edge, the paused one and the blank title are
  // passed over. Rhythmbox wins over the later VLC, with its title trimmed and its non-empty
  // artists trimmed and joined with ", ".
  EXPECT_EQ(first_music(players), (Music{"Song", "Band, Guest", "Rhythmbox"}));
  // Blank artists give no artist at all, and with no identity the app name comes from the bus
  // name.
  EXPECT_EQ(player_music(playing("org.mpris.MediaPlayer2.vlc", "T", {"  "})),
            (Music{"T", std::nullopt, "VLC"}));
  // A lone paused player gives no music.
  EXPECT_EQ(first_music({paused}), std::nullopt);
}

// Two players playing: the one in use wins, not the one listed first on the bus.
TEST(NowPlaying, ThePlayerInUseFirst) {
  auto player = [](const char* name, const char* owner) {
    PlayerInfo p = playing(std::string("org.mpris.MediaPlayer2.") + name, name);
    p.owner = owner;
    return p;
  };
  // Three players with unique names, playerctld, and one whose owner is empty.
  const std::vector<PlayerInfo> bus = {player("aaa", ":1.7"), player("bbb", ":1.9"),
                                       player("playerctld", ":1.4"), player("ccc", "")};
  const struct {
    const char* name;
    std::vector<std::string> in_use;
    std::vector<std::string> order;
  } cases[] = {
      {"nothing known: the bus's order", {}, {"aaa", "bbb", "ccc"}},
      {"the one that changed last, by its unique name", {":1.9", ":1.7"}, {"bbb", "aaa", "ccc"}},
      {"playerctld's list, by bus names",
       {"org.mpris.MediaPlayer2.ccc", "org.mpris.MediaPlayer2.aaa"},
       {"ccc", "aaa", "bbb"}},
      {"names of players gone meanwhile are passed over",
       {":1.2", "org.mpris.MediaPlayer2.x", ":1.9"},
       {"bbb", "aaa", "ccc"}},
      {"playerctld itself is never asked, even when named",
       {":1.4", "org.mpris.MediaPlayer2.playerctld"},
       {"aaa", "bbb", "ccc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> order;
    // Each player's title is its short name, so the titles spell out the order.
    for (const auto& p : in_use_first(bus, c.in_use)) order.push_back(*p.title);
    EXPECT_EQ(order, c.order) << c.name;
  }
  // The first with music is taken: a paused player in use lets the next one playing through.
  auto ordered = in_use_first(bus, {":1.9", ":1.7"});
  // Pausing the first in use, bbb, hands the answer to aaa, the next one playing.
  ordered[0].status = "Paused";
  EXPECT_EQ(first_music(ordered)->title, "aaa");
}

// A crafted tag is cut to what a buddy list line can show, between characters; what fits is kept.
TEST(NowPlaying, LongTextsCutBetweenCharacters) {
  const auto repeat = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // The title is 8 MiB, far beyond any cap.
  const std::string huge(8 << 20, 'x');
  const auto music =
      player_music(playing("org.mpris.MediaPlayer2.x", huge + " tail",
                           std::vector<std::string>(10000, repeat("é", 150)), repeat("😀", 100)));
  ASSERT_TRUE(music);
  // The " tail" lies past the cap, so only kMaxTitleChars x's remain.
  EXPECT_EQ(music->title, std::string(kMaxTitleChars, 'x'));
  // Artists are joined until the artist cap is reached: the first name whole, the separator, then
  // as many é as fit what is left.
  EXPECT_EQ(music->artist, repeat("é", 150) + ", " + repeat("é", 48));
  // The identity of 100 emoji is cut to kMaxAppChars emoji, counted as characters rather than
  // bytes.
  EXPECT_EQ(music->app, repeat("😀", kMaxAppChars));
  // At the cap exactly nothing is lost; a cut that ends on a blank loses the blank.
  const auto fits = player_music(playing("org.mpris.MediaPlayer2.vlc",
                                         repeat("😀", kMaxTitleChars - 1) + " " + "more",
                                         {repeat("a", kMaxArtistChars)}));
  ASSERT_TRUE(fits);
  // The cut at kMaxTitleChars characters ends on the blank, which is dropped.
  EXPECT_EQ(fits->title, repeat("😀", kMaxTitleChars - 1));
  EXPECT_EQ(fits->artist, repeat("a", kMaxArtistChars));
}

TEST(NowPlaying, GamesFromPaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Games\\Steam\\steamapps\\common\\Hades\\Hades.exe", "Hades"},
      {"/home/u/.local/share/Steam/steamapps/common/Celeste/Celeste", "Celeste"},
      {".../steamapps/common/Steamworks Shared/x.exe", std::nullopt},
      {"/s/steamapps/common/Proton 8.0/proton", std::nullopt},
      {"/s/steamapps/common/SteamLinuxRuntime_sniper/run", std::nullopt},
      {"C:\\Games\\Hades\\UnityCrashHandler64.exe", std::nullopt},
      {"C:\\World of Warcraft\\_retail_\\Wow.exe", "World of Warcraft"},
      {".../steamapps/common/Overwatch/Overwatch.exe", "Overwatch"},
      {"D:\\Epic Games\\  Fortnite \\x.exe", "Fortnite"},
      {"/usr/bin/bash", std::nullopt},
      {"/steamapps/common/", std::nullopt},
  };
  // The game is the folder under steamapps/common, or a trimmed folder in another layout. Steam's
  // own tools, the runtime and crash handlers give none.
  for (const auto& [path, game] : cases) EXPECT_EQ(game_of_path(path), game) << path;
}

TEST(NowPlaying, ForegroundGameWinsElseTheFirst) {
  const std::vector<Process> processes = {
      {10, "/usr/bin/bash"},
      {20, "C:\\Games\\Wow.exe"},
      {30, "/g/steamapps/common/Hades/Hades"},
  };
  // The foreground process wins when it is a game. Bash, at pid 10, is not, so the first game in
  // the list is taken, and Wow.exe is named World of Warcraft.
  EXPECT_EQ(running_game(processes, 30), "Hades");
  EXPECT_EQ(running_game(processes, 10), "World of Warcraft");
  EXPECT_EQ(running_game(processes, std::nullopt), "World of Warcraft");
  EXPECT_EQ(running_game({{1, "/usr/bin/bash"}}, 1), std::nullopt);
}

// Dangling links stand in for the programs: reading a link needs no file behind it.
TEST(NowPlaying, ProcessListInIdOrderWithWineProgramsAndUnreadableOnesSkipped) {
  testing::TempDir proc;
  const auto process = [&](const char* pid, const std::string& exe, const std::string& cmdline) {
    fs::create_directories(proc.path() / pid);
    if (!exe.empty()) fs::create_symlink(exe, proc.path() / pid / "exe");
    std::ofstream(proc.path() / pid / "cmdline", std::ios::binary) << cmdline;
  };
  process("300", "/usr/bin/wine64-preloader",
          std::string("Z:\\home\\u\\steamapps\\common\\Hades\\Hades.exe\0--x\0", 48));
  process("42", "/usr/bin/bash", "bash");
  process("7", "", "");                    // another user's: no readable link
  process("99", "/opt/bad\xff/name", "");  // not UTF-8
  // A folder with a non-numeric name is not a process.
  fs::create_directories(proc.path() / "self");
  const auto list = read_processes(proc.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].pid, 42);
  // Ids sort as numbers: 42 comes before 300 although "300" sorts first as text.
  EXPECT_EQ(list[1].pid, 300);
  // For a Wine loader the path is the first command-line argument, not the link's target.
  EXPECT_EQ(list[1].path, "Z:\\home\\u\\steamapps\\common\\Hades\\Hades.exe");
  EXPECT_EQ(running_game(list, std::nullopt), "Hades");
}

TEST(NowPlaying, ResultShape) {
  // Absent parts are null, not left out, and the keys come out in alphabetical order.
  EXPECT_EQ(now_playing_result(std::nullopt, std::nullopt).dump(), R"({"game":null,"music":null})");
  EXPECT_EQ(now_playing_result(Music{"T", std::nullopt, "VLC"}, "Hades").dump(),
            R"({"game":"Hades","music":{"app":"VLC","artist":null,"title":"T"}})");
}

}  // namespace
}  // namespace kindrell
