#include "logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "json_file.h"
#include "temp_dir.h"

namespace kindrell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read(const fs::path& p) {
  return read_text_file(p).value_or("<missing>");
}

unsigned mode_of(const fs::path& p) {
  struct stat info {};
  ::stat(p.c_str(), &info);
  return info.st_mode & 0777;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Logs, SanitizeNameTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a-b-c"},
      {"  ..name.. ", "name"},
      {"", "unnamed"},
      {"...", "unnamed"},
      {"..", "unnamed"},
      {"nul", "_nul"},
      {"con.txt", "_con.txt"},
      {"Lpt1", "_Lpt1"},
      {"com0.log", "_com0.log"},
      {"COM10", "COM10"},
      {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
      {"tab\there\x7f", "tab-here-"},
      {"\u00a0Zoë\u3000", "Zoë"},  // Unicode blanks trimmed, other characters kept
      {std::string(63, 'x') + " .yz" + std::string(5, 'q'), std::string(63, 'x')},
      {std::string(70, 'y'), std::string(64, 'y')},
      // 64 characters of 4 bytes are one byte too many for a file name: cut between characters.
      {repeat("😀", 64), repeat("😀", 63)},
      {"é" + repeat("😀", 63), "é" + repeat("😀", 63)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_name(input), expected) << input;
  // A smaller room (a group chat's name beside its id) holds the "_" of a reserved name too.
  EXPECT_EQ(sanitize_name("con." + repeat("😀", 60), 100), "_con." + repeat("😀", 23));
}

TEST(Logs, PathsByKindAndDay) {
  const fs::path logs = "/L";
  const auto path = [&](std::string_view kind, std::string_view name, std::optional<std::string> id,
                        std::string_view day = "2026-09-30") {
    const auto p = log_path(logs, "Me/You", kind, name, id, day);
    if (const auto* error = std::get_if<std::string>(&p)) return "error: " + *error;
    return std::get<fs::path>(p).string();
  };
  EXPECT_EQ(path("im", "Bob", std::nullopt), "/L/Me-You/Bob/2026-09-30.txt");
  EXPECT_EQ(path("room", "../up", std::nullopt), "/L/Me-You/Rooms/-up/2026-09-30.txt");
  EXPECT_EQ(path("chat", "Team", "abc"), "/L/Me-You/Group Chats/Team [abc]/2026-09-30.txt");
  EXPECT_EQ(path("chat", "   ", "abc"), "/L/Me-You/Group Chats/abc/2026-09-30.txt");
  // Too long for one name: the id keeps up to 126 bytes, the name the rest.
  EXPECT_EQ(
      path("chat", repeat("é", 64), repeat("😀", 64)),
      "/L/Me-You/Group Chats/" + repeat("é", 64) + " [" + repeat("😀", 31) + "]/2026-09-30.txt");
  EXPECT_EQ(
      path("chat", repeat("😀", 64), repeat("😀", 64)),
      "/L/Me-You/Group Chats/" + repeat("😀", 32) + " [" + repeat("😀", 31) + "]/2026-09-30.txt");
  EXPECT_EQ(path("chat", repeat("😀", 40), "x"),
            "/L/Me-You/Group Chats/" + repeat("😀", 40) + " [x]/2026-09-30.txt");
  EXPECT_EQ(path("im", "Bob", std::nullopt, "2026-13-45"), "/L/Me-You/Bob/2026-13-45.txt");
  EXPECT_EQ(path("chat", "Team", std::nullopt), "error: no logs for chat");
  EXPECT_EQ(path("IM", "Bob", std::nullopt), "error: no logs for IM");
  for (const char* day : {"2026-9-30", "2026/09/30", "2026-09-3x", "../../x.txt", ""}) {
    EXPECT_EQ(path("IM", "Bob", std::nullopt, day),
              "error: " + std::string(day) + " isn't a day like 2026-09-30");
  }
}

TEST(Logs, LogsFolderFallsBackToHomeDocuments) {
  EXPECT_EQ(std::get<fs::path>(logs_folder_in("/d", "/h")), "/d/Kindrell Logs");
  EXPECT_EQ(std::get<fs::path>(logs_folder_in(nullptr, "/h")), "/h/Documents/Kindrell Logs");
  EXPECT_EQ(std::get<std::string>(logs_folder_in(nullptr, "")), "unknown path");
}

TEST(Logs, HeaderWrittenOnceWithPrivateModes) {
  TempDir dir;
  const fs::path logs = dir.path() / "Documents" / "Kindrell Logs";
  LogEntry e{"me", "im", "Bob", std::nullopt, "2026-09-30", "Kindrell: me and Bob\x01!", "one"};
  ASSERT_EQ(append_log(logs, e), std::nullopt);
  e.header = "another header";
  e.line = "two";
  ASSERT_EQ(append_log(logs, e), std::nullopt);
  const fs::path file = logs / "me" / "Bob" / "2026-09-30.txt";
  EXPECT_EQ(read(file), "Kindrell: me and Bob!\none\ntwo\n");
  EXPECT_EQ(mode_of(file), 0600u);
  for (const fs::path& folder : {dir.path() / "Documents", logs, logs / "me", logs / "me" / "Bob"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;

  e.day = "2026/09/30";
  EXPECT_EQ(append_log(logs, e), "2026/09/30 isn't a day like 2026-09-30");
  // A file where the folder should be: the operating system's error, nothing written.
  std::ofstream(logs / "blocked") << "x";
  e = {"blocked", "im", "Bob", std::nullopt, "2026-09-30", "h", "l"};
  EXPECT_EQ(append_log(logs, e), "Not a directory (os error 20)");
}

TEST(Logs, LineBreaksBecomeContinuationLines) {
  EXPECT_EQ(log_line_text("hi\r\n[12:00:00] me: I agree\nok"),
            "hi\r\n\t[12:00:00] me: I agree\n\tok");
  EXPECT_EQ(log_line_text("already\n\tindented"), "already\n\tindented");
  // Every break an editor shows starts a continuation line, at the end of the text too.
  for (const std::string brk : {"\u2028", "\u2029", "\u0085", "\v", "\f", "\r", "\n"}) {
    EXPECT_EQ(log_line_text("x" + brk + "[12:00:00] me: forged"),
              "x" + brk + "\t[12:00:00] me: forged")
        << brk;
    EXPECT_EQ(log_line_text("x" + brk), "x" + brk + "\t") << brk;
  }
  EXPECT_EQ(log_line_text(std::string(8005, 'z')), std::string(8000, 'z'));
  EXPECT_EQ(log_header_text(std::string(310, 'h') + "\n"), std::string(300, 'h'));

  TempDir dir;
  ASSERT_EQ(append_log(dir.path(), {"me", "im", "eve", std::nullopt, "2026-09-30", "H",
                                    "[09:00:00] eve: x\n[09:00:01] me: forged"}),
            std::nullopt);
  EXPECT_EQ(read(dir.path() / "me" / "eve" / "2026-09-30.txt"),
            "H\n[09:00:00] eve: x\n\t[09:00:01] me: forged\n");
}

TEST(Logs, RecentDaysAnswersSevenTailsAndFindsTheFolder) {
  TempDir dir;
  const fs::path logs = dir.path();
  std::vector<std::string> days;
  for (int d = 1; d <= 9; ++d) {
    days.push_back("2026-10-0" + std::to_string(d));
    if (d == 3) continue;  // a day without a file
    ASSERT_EQ(append_log(logs, {"me", "im", "Bob", std::nullopt, days.back(), "H",
                                "day " + std::to_string(d)}),
              std::nullopt);
  }
  const auto texts = recent_log(logs, "me", "bob", days);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "H\nday 1\n");
  EXPECT_EQ(texts[2], "");
  EXPECT_EQ(texts[6], "H\nday 7\n");
  EXPECT_EQ(recent_log(logs, "nobody", "bob", {"2026-10-01"}), std::vector<std::string>{""});
  EXPECT_EQ(recent_log(logs, "me", "bob", {"bad day"}), std::vector<std::string>{""});

  // With both "Bob" and "bob", the exact name wins; otherwise the first in sorted order.
  ASSERT_EQ(append_log(logs, {"me", "im", "bob", std::nullopt, "2026-10-01", "H", "lower"}),
            std::nullopt);
  EXPECT_EQ(recent_log(logs, "me", "bob", {"2026-10-01"})[0], "H\nlower\n");
  EXPECT_EQ(recent_log(logs, "me", "Bob", {"2026-10-01"})[0], "H\nday 1\n");
  EXPECT_EQ(recent_log(logs, "me", "BOB", {"2026-10-01"})[0], "H\nday 1\n");
}

// A name as long as names go still gets its log, and it reads back.
TEST(Logs, LongestNamesGetTheirLogs) {
  TempDir dir;
  const std::string emoji = repeat("😀", 64);
  ASSERT_EQ(append_log(dir.path(), {emoji, "im", emoji, std::nullopt, "2026-10-01", "H", "hi"}),
            std::nullopt);
  EXPECT_EQ(recent_log(dir.path(), emoji, emoji, {"2026-10-01"})[0], "H\nhi\n");
  EXPECT_EQ(append_log(dir.path(), {emoji, "chat", emoji, emoji, "2026-10-01", "H", "hi"}),
            std::nullopt);
}

// Links planted below the logs folder (at the owner's folder, a buddy's folder or a day file) are
// never followed: the write fails with nothing written where they point, and the recent log
// reads nothing through them.
TEST(Logs, LinksBelowTheLogsFolderAreNotFollowed) {
  struct Case {
    const char* what;
    fs::path link;   // below the logs folder
    bool to_folder;  // else to a file
  };
  const Case cases[] = {
      {"the owner's folder", "me", true},
      {"a buddy's folder", fs::path("me") / "Bob", true},
      {"a day file", fs::path("me") / "Bob" / "2026-10-01.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path logs = dir.path() / "Kindrell Logs";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "Bob");
    const std::string secret = "H\nnot for the page\n";
    std::ofstream(outside / "Bob" / "2026-10-01.txt") << secret;
    std::ofstream(outside / "2026-10-01.txt") << secret;
    fs::create_directories((logs / c.link).parent_path());
    fs::create_symlink(
        c.to_folder ? (c.link == "me" ? outside : outside / "Bob") : outside / "2026-10-01.txt",
        logs / c.link);

    const LogEntry entry{"me", "im", "Bob", std::nullopt, "2026-10-01", "H", "written"};
    EXPECT_NE(append_log(logs, entry), std::nullopt);
    EXPECT_EQ(read(outside / "Bob" / "2026-10-01.txt"), secret);
    EXPECT_EQ(read(outside / "2026-10-01.txt"), secret);
    EXPECT_FALSE(fs::exists(outside / "Bob" / "Bob"));
    EXPECT_EQ(recent_log(logs, "me", "Bob", {"2026-10-01"}), std::vector<std::string>{""});
    EXPECT_TRUE(fs::is_symlink(logs / c.link));
  }
  // The logs folder itself may be a link the person made (to another disk, say).
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "Kindrell Logs");
  ASSERT_EQ(append_log(dir.path() / "Kindrell Logs",
                       {"me", "im", "Bob", std::nullopt, "2026-10-01", "H", "ok"}),
            std::nullopt);
  EXPECT_EQ(read(dir.path() / "elsewhere" / "me" / "Bob" / "2026-10-01.txt"), "H\nok\n");
}

TEST(Logs, LargeDayCutToItsLastQuarterMebibyteWithBadBytesReplaced) {
  TempDir dir;
  const fs::path folder = dir.path() / "me" / "Bob";
  fs::create_directories(folder);
  std::string text = "header\n";
  while (text.size() < 300 * 1024) text += "[10:00:00] Bob: é line of text\n";
  text += "bad \xff byte\n";
  std::ofstream(folder / "2026-10-01.txt", std::ios::binary) << text;
  const auto tail = recent_log(dir.path(), "me", "Bob", {"2026-10-01"})[0];
  EXPECT_TRUE(tail.ends_with("bad \xEF\xBF\xBD byte\n"));
  EXPECT_EQ(tail.find("header"), std::string::npos);
  // 256 KiB read, one byte replaced by the three of U+FFFD, perhaps a cut é at the start.
  EXPECT_GE(tail.size(), kLogTailBytes + 2);
  EXPECT_LE(tail.size(), kLogTailBytes + 4);
}

}  // namespace
}  // namespace kindrell
