// Idle time, system information, links and start at login: the logic as tables, the entry
// through GIO's own reader, and the idle time from the real X server when one is there.
#include "system.h"

#include <gio/gdesktopappinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "json_file.h"
#include "shell/gobject.h"
#include "system_x11.h"
#include "temp_dir.h"

namespace kindrell {
namespace {

using testing::TempDir;

TEST(Idle, WholeSecondsOfTheIdleTime) {
  EXPECT_EQ(idle_seconds_from_ms(90900), 90);
  EXPECT_EQ(idle_seconds_from_ms(999), 0);
  EXPECT_EQ(idle_seconds_from_ms(0), 0);
  EXPECT_EQ(idle_seconds_from_ms(UINT64_C(5000000000)), 5000000);  // past a 32-bit counter
}

TEST(AppInfo, PrettyNameElseNameAndVersion) {
  EXPECT_EQ(os_pretty_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                           "(bookworm)\"\nVERSION_ID=\"12\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_pretty_name("NAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(os_pretty_name("NAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(os_pretty_name("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(os_pretty_name("PRETTY_NAME=\"\"\nID=x\n"), std::nullopt);
  EXPECT_EQ(os_pretty_name(""), std::nullopt);
  EXPECT_EQ(
      app_info("0.56.0", "Debian GNU/Linux 12 (bookworm)").dump(),
      R"j({"client":"Kindrell for Linux 0.56.0","platform":"Debian GNU/Linux 12 (bookworm)"})j");
  EXPECT_EQ(app_info("0.56.0", std::nullopt).dump(),
            R"({"client":"Kindrell for Linux 0.56.0","platform":null})");
}

TEST(AppInfo, SignOnTextsCutToWhatTheServerTakesAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes, 1 unit
  const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes, 2 units
  const struct {
    std::string text;
    std::string cut;
  } cases[] = {
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(200, 'a'), std::string(128, 'a')},
      {std::string(127, 'a') + e_acute + "b", std::string(127, 'a') + e_acute},
      // A character that would reach past the limit goes whole.
      {std::string(127, 'a') + clef, std::string(127, 'a')},
      {std::string(126, 'a') + clef + "b", std::string(126, 'a') + clef},
      // Bytes that are no UTF-8 are read as U+FFFD, never cut in the middle of a character.
      {"Os \xff\xfe", "Os \xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(127, 'a') + "\xe2\x82", std::string(127, 'a') + "\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, kSignOnTextLimit), c.cut) << c.text;

  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += e_acute + clef;  // 300 units
  const auto info = app_info(std::string(300, '9'), long_name);
  const auto units = [](const std::string& s) {
    return g_utf8_strlen(s.c_str(), -1) + static_cast<long>(std::count(s.begin(), s.end(), '\xf0'));
  };
  EXPECT_EQ(units(info["client"].get<std::string>()), 128);
  EXPECT_EQ(units(info["platform"].get<std::string>()), 127);  // a clef would make 129
  EXPECT_TRUE(g_utf8_validate(info["platform"].get<std::string>().c_str(), -1, nullptr));
}

TEST(OpenExternal, OnlyHttpAndHttpsNormalised) {
  struct Case {
    const char* url;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/a b", true, "https://example.com/a%20b"},
      {"http://example.com", true, "http://example.com/"},
      {"https://example.com?q=1 2#f", true, "https://example.com/?q=1%202#f"},
      {"https://h.example/%zz", true, "https://h.example/%zz"},
      {"mailto:someone@example.com", false, "won't open mailto links"},
      {"javascript:alert(1)", false, "won't open javascript links"},
      {"JavaScript:alert(1)", false, "won't open javascript links"},
      {"file:///etc/passwd", false, "won't open file links"},
      {"http://", false, "empty host"},
      {"https://ex ample.com/", false, "invalid domain character"},
  };
  for (const auto& c : cases) {
    const auto got = check_external_address(c.url);
    EXPECT_EQ(got.ok, c.ok) << c.url;
    EXPECT_EQ(got.text, c.text) << c.url;
  }
  const auto relative = check_external_address("example.com/page");
  EXPECT_FALSE(relative.ok);
  EXPECT_FALSE(relative.text.empty());
}

// The entry is read back by GIO, as the desktop reads it: a path with spaces, quotes, dollars and
// backslashes reaches the program as one argument, unexpanded; a path that no entry can start
// exactly (a second line, a field code the desktop would not find the program under, bytes the
// key file drops) is refused with the reason, and nothing is written.
TEST(StartAtLogin, EntryStartsExactlyThisProgramOrSaysWhyNot) {
  struct Case {
    std::string name;  // the program's file name, in a folder of the test's own
    const char* refusal;
  };
  const Case cases[] = {
      {"My \"Apps\"/$HOME `x` \\kindrell", nullptr},
      {"it's é 'quoted' ;#[a]=b", nullptr},
      {"a\nExec=/bin/sh -c id", "line break"},
      {"a\rb", "line break"},
      {"tab\there", "control character"},
      {"100%/k", "% sign"},
      {"%U", "% sign"},
      {"bad\xff", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string program = dir.path().string() + "/" + c.name;
    // GIO takes an entry only when its program is there.
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto entry = autostart_entry(program);
    if (c.refusal) {
      EXPECT_FALSE(entry.ok);
      EXPECT_THAT(entry.text, ::testing::StartsWith("Kindrell can't open when you sign in: "));
      EXPECT_THAT(entry.text, ::testing::HasSubstr(c.refusal));
      continue;
    }
    ASSERT_TRUE(entry.ok) << entry.text;
    const auto file = autostart_file(dir.path());
    EXPECT_EQ(file, dir.path() / "autostart" / "org.larkmoor.Kindrell.desktop");
    ASSERT_TRUE(write_file_atomically(file.parent_path(), file.filename().string(), entry.text));
    shell::GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(file.c_str()));
    ASSERT_TRUE(info);
    int argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info.get())), &argc, &argv,
                                   nullptr));
    ASSERT_EQ(argc, 1);
    const std::string first = argv[0];
    g_strfreev(argv);
    EXPECT_EQ(first, program);
    EXPECT_TRUE(autostart_entry_enabled(entry.text));
  }
}

TEST(StartAtLogin, HiddenOrTurnedOffEntriesDoNotStart) {
  const std::string head = "[Desktop Entry]\nType=Application\nExec=k\n";
  EXPECT_TRUE(autostart_entry_enabled(head));
  EXPECT_FALSE(autostart_entry_enabled(head + "Hidden=true\n"));
  EXPECT_FALSE(autostart_entry_enabled(head + "X-GNOME-Autostart-enabled=false\n"));
  EXPECT_TRUE(autostart_entry_enabled(head + "Hidden=false\n"));
  EXPECT_FALSE(autostart_entry_enabled("not a key file"));
  EXPECT_FALSE(autostart_entry_enabled("[Other]\nExec=k\n"));
}

}  // namespace
TEST(StartAtLogin, BuildFolderIsToldFromAnInstallation) {
  TempDir dir;
  const auto& root = dir.path();
  for (const auto* folder : {"build/src", "deep/a/b/c", "prefix/bin"})
    std::filesystem::create_directories(root / folder);
  for (const auto* cache : {"build/CMakeCache.txt", "deep/CMakeCache.txt"})
    std::ofstream(root / cache) << "CMAKE_BUILD_TYPE:STRING=Release\n";
  std::filesystem::create_directories(root / "prefix/bin/CMakeCache.txt");  // a folder, not a cache
  const std::pair<const char*, bool> cases[] = {
      {"build/kindrell", true},       {"build/src/kindrell", true}, {"deep/a/b/c/kindrell", false},
      {"prefix/bin/kindrell", false}, {"kindrell", false},
  };
  for (const auto& [program, built] : cases)
    EXPECT_EQ(runs_from_build_folder(root / program), built) << program;
}

}  // namespace kindrell
