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
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_name(input), expected) << input;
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
            "hi\n\t[12:00:00] me: I agree\n\tok");
  EXPECT_EQ(log_line_text("already\n\tindented"), "already\n\tindented");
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
