#include "window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "conversations.h"
#include "fake_window.h"
#include "json_file.h"
#include "temp_dir.h"
#include "window_gtk.h"

namespace fs = std::filesystem;
using kindrell::testing::FakeWindow;
using kindrell::testing::monitor_at;
using kindrell::testing::TempDir;

namespace kindrell {
namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(LayoutFile, ReadsBothShapesWithinBoundsOnly) {
  const Size fallback{300, 620};
  const struct {
    const char* text;
    Size expected;
  } cases[] = {
      {R"({"width": 240, "height": 360})", {240, 360}},
      {R"({"width": 10000, "height": 10000})", {10000, 10000}},
      {R"({"width": 412.5, "height": 700.25})", {412.5, 700.25}},
      {R"({"width": 239.5, "height": 700})", fallback},
      {R"({"width": 500, "height": 10000.5})", fallback},
      {R"({"width": 500, "height": 359})", fallback},
      {R"({"width": 10001, "height": 700})", fallback},
      {"[500, 700]", {500, 700}},
      {" \n[500,700]\t\r\n ", {500, 700}},
      {"[500, 700, 1]", fallback},
      {"[500]", fallback},
      {R"(["500", 700])", fallback},
      {R"({"width": 500, "height": 700, "x": 3})", {500, 700}},
      {R"({"height": 700, "width": 500})", {500, 700}},
      {R"({"width": 500, "width": 600, "height": 700})", fallback},
      {R"({"width": 500, "height": 700, "x": {"a": 1, "a": 2}})", fallback},
      {R"({"width": "500", "height": 700})", fallback},
      {R"({"width": null, "height": 700})", fallback},
      {R"({"width": 500})", fallback},
      {"", fallback},
      {"   ", fallback},
      {R"({"width": 500, "height": 700} x)", fallback},
      {R"({"width": 500, "height": 700}{})", fallback},
      {R"({"width": 500, "height": 700,})", fallback},
      {R"({"width": 1e400, "height": 700})", fallback},
      {R"({"width": NaN, "height": 700})", fallback},
      {"500", fallback},
      {"\xff\xfe", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_layout(c.text), c.expected) << c.text;
  // A NUL byte is not white space, wherever it stands after the value.
  using namespace std::string_view_literals;
  for (const auto text :
       {"[500,700]\0"sv, "[500,700] \0 x"sv, "{\"width\":500,\"height\":700}\0{}"sv})
    EXPECT_EQ(parse_layout(text), fallback) << text.substr(0, text.find('\0'));
}

TEST(LayoutFile, MissingFileOrFolderGivesDefaultInSignOnMode) {
  TempDir dir;
  const Layout missing = read_layout(dir.path() / "absent");
  EXPECT_EQ(missing.width, 300);
  EXPECT_EQ(missing.height, 620);
  EXPECT_TRUE(missing.sign_on);

  fs::create_directory(dir.path() / "buddy-list.json");  // unreadable as a file
  EXPECT_EQ(read_layout(dir.path()).width, 300);
}

TEST(LayoutFile, SavesCompactlyAndReadsBack) {
  TempDir dir;
  const fs::path settings = dir.path() / "config" / "org.larkmoor.Kindrell";
  save_layout(settings, Layout{300, 620, false});
  EXPECT_EQ(read_text_file(settings / "buddy-list.json"), R"({"width":300.0,"height":620.0})");

  save_layout(settings, Layout{412.5, 700, false});
  const Layout back = read_layout(settings);
  EXPECT_EQ(back.width, 412.5);
  EXPECT_EQ(back.height, 700);
  EXPECT_TRUE(back.sign_on);
  // Only the file itself is left: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings), fs::directory_iterator()), 1);
}

TEST(LayoutFile, FailedSaveKeepsTheOldFileAndLeavesNothingBehind) {
  TempDir dir;
  // The target is a folder that cannot be replaced by a file: the rename fails.
  fs::create_directories(dir.path() / "buddy-list.json" / "inside");
  save_layout(dir.path(), Layout{800, 900, false});
  EXPECT_TRUE(fs::is_directory(dir.path() / "buddy-list.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A settings folder below a file cannot be created: nothing is written, nothing thrown.
  write(dir.path() / "file", "x");
  save_layout(dir.path() / "file" / "sub", Layout{});
  EXPECT_EQ(read_text_file(dir.path() / "file"), "x");
}

// A save killed before its rename leaves its temporary file; the next save clears it, and only
// files of that exact shape go.
TEST(LayoutFile, NextSaveRemovesWhatAKilledSaveLeftBehind) {
  TempDir dir;
  write(dir.path() / ".buddy-list.json.Ab12Cd", "{\"width\":");
  write(dir.path() / ".window-places.json.Zz99zz", "{");
  write(dir.path() / ".buddy-list.json.keep-me", "mine");
  save_layout(dir.path(), Layout{500, 700, false});
  EXPECT_FALSE(fs::exists(dir.path() / ".buddy-list.json.Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir.path() / ".window-places.json.Zz99zz"));
  EXPECT_TRUE(fs::exists(dir.path() / ".buddy-list.json.keep-me"));
  save_places(dir.path(), Places{});
  EXPECT_FALSE(fs::exists(dir.path() / ".window-places.json.Zz99zz"));
  EXPECT_EQ(read_layout(dir.path()).width, 500);
}

TEST(LayoutFile, FailedSaveInAReadOnlyFolderKeepsTheOldContent) {
  TempDir dir;
  save_layout(dir.path(), Layout{500, 700, false});
  ::chmod(dir.path().c_str(), 0500);
  const bool ignores_rights = ::access(dir.path().c_str(), W_OK) == 0;
  if (!ignores_rights) save_layout(dir.path(), Layout{800, 900, false});
  ::chmod(dir.path().c_str(), 0700);
  if (ignores_rights) GTEST_SKIP() << "running with rights that ignore folder permissions";
  EXPECT_EQ(read_layout(dir.path()).width, 500);
}

struct Modes : ::testing::Test {
  Guarded<Layout> layout{Layout{500, 700, true}};
  FakeWindow window;
  int saves = 0;
  std::function<void()> save = [this] {
    ++saves;
    saved = layout.get();
  };
  Layout saved;

  void SetUp() override { window.monitor = monitor_at(0, 0, 1920, 1080, 1, 40); }
};

TEST_F(Modes, SignOnFitsTheHeightBetweenBounds) {
  const struct {
    double height;
    std::string size;
  } cases[] = {{100, "360x320"}, {320, "360x320"},  {412.3, "360x412.3"},
               {900, "360x900"}, {2000, "360x900"}, {-5, "360x320"}};
  for (const auto& c : cases) {
    window.calls.clear();
    ASSERT_TRUE(window_sign_on(layout, window, c.height, save).ok());
    EXPECT_EQ(window.actions(),
              (std::vector<std::string>{"set_min_size(none)", "set_resizable(false)",
                                        "set_maximizable(false)", "set_size(" + c.size + ")"}))
        << c.height;
  }
  EXPECT_EQ(saves, 0);  // already in sign-on mode: no file written
  EXPECT_TRUE(layout.get().sign_on);
}

TEST_F(Modes, SignOnRefusesHeightsThatAreNotFinite) {
  layout.set(Layout{500, 700, false});
  for (double h : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    const Status s = window_sign_on(layout, window, h, save);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "height isn't a number");
  }
  EXPECT_TRUE(window.calls.empty());
  EXPECT_FALSE(layout.get().sign_on);
  EXPECT_EQ(saves, 0);
}

TEST_F(Modes, LeavingTheBuddyListSavesItsSizeAndUnmaximizes) {
  layout.set(Layout{510, 730, false});
  window.maximized = true;
  ASSERT_TRUE(window_sign_on(layout, window, 400, save).ok());
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(saved.width, 510);  // the buddy list's size, not the sign-on box's
  EXPECT_EQ(saved.height, 730);
  EXPECT_EQ(window.actions().front(), "unmaximize");
  EXPECT_EQ(window.actions().back(), "set_size(360x400)");
}

TEST_F(Modes, FirstFailingWindowOperationEndsTheCommand) {
  window.failing = {"set_resizable"};
  const Status s = window_sign_on(layout, window, 400, save);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "set_resizable failed");
  EXPECT_EQ(window.actions(),
            (std::vector<std::string>{"set_min_size(none)", "set_resizable(false)"}));
  EXPECT_TRUE(layout.get().sign_on);

  window.failing = {"set_min_size"};
  window.calls.clear();
  EXPECT_EQ(window_buddy_list(layout, window).error(), "set_min_size failed");
  EXPECT_FALSE(layout.get().sign_on);  // the mode changed before the window did
  EXPECT_EQ(window.actions().back(), "set_min_size(240x360)");
}

TEST_F(Modes, BuddyListRestoresTheRememberedSizeOnce) {
  ASSERT_TRUE(window_buddy_list(layout, window).ok());
  EXPECT_EQ(window.actions(),
            (std::vector<std::string>{"set_resizable(true)", "set_maximizable(true)",
                                      "set_min_size(240x360)", "set_size(500x700)"}));
  EXPECT_FALSE(layout.get().sign_on);

  window.calls.clear();
  ASSERT_TRUE(window_buddy_list(layout, window).ok());
  EXPECT_TRUE(window.calls.empty());  // not even keep_on_screen
}

TEST(KeepOnScreen, MovesAWindowThatSticksOutNoFurtherThanItMust) {
  // A 400 x 600 window (frame and all) on a 1920 x 1040 work area.
  const struct {
    Point position;
    std::vector<std::string> actions;
  } cases[] = {
      {{1920 - 400, 1040 - 600}, {}},               // fits exactly
      {{1920 - 400 + 1, 100}, {"move(1520x100)"}},  // right edge one pixel out
      {{100, 1040 - 600 + 1}, {"move(100x440)"}},   // into the panel
      {{-1, 100}, {"move(0x100)"}},
      {{100, -1}, {"move(100x0)"}},
      {{2147483600, 2147483600}, {"move(1520x440)"}},  // no wrap-around in the sums
  };
  for (const auto& c : cases) {
    FakeWindow window;
    window.monitor = monitor_at(0, 0, 1920, 1080, 1, 40);
    window.inner = {390, 570};
    window.frame = {10, 30};
    window.position = c.position;
    ASSERT_TRUE(keep_on_screen(window).ok());
    EXPECT_EQ(window.actions(), c.actions) << c.position.x << "," << c.position.y;
  }
}

// On X11 a resize is only a request: the window is measured at the size asked for. A sign-on
// window that grows (an error line) stays where it is when it still fits, and otherwise moves up
// only as far as it must, never re-centred under the pointer.
TEST(KeepOnScreen, AGrowingWindowStaysOrMovesInAtTheSizeAskedFor) {
  Guarded<Layout> layout{Layout{300, 900, true}};
  FakeWindow window;
  window.resize_is_request = true;
  window.monitor = monitor_at(0, 0, 1024, 700);
  window.frame = {0, 24};
  window.inner = {360, 480};
  window.position = {382, 111};
  ASSERT_TRUE(window_sign_on(layout, window, 560, {}).ok());
  EXPECT_EQ(window.actions().back(), "set_size(360x560)");  // 111 + 584 fits in 700
  window.configure();
  EXPECT_EQ(window.position, (Point{382, 111}));

  window.calls.clear();
  ASSERT_TRUE(window_sign_on(layout, window, 600, {}).ok());
  EXPECT_EQ(window.actions().back(), "move(382x76)");  // 700 - 624
  window.configure();

  // Into the buddy list from a window partly off the left edge: moved in, not centred.
  window.calls.clear();
  window.position = {-100, 101};
  ASSERT_TRUE(window_buddy_list(layout, window).ok());
  EXPECT_EQ(window.actions().back(), "move(0x0)");  // 900 + 24 is taller than the screen
  layout.set(Layout{300, 500, true});
  window.calls.clear();
  window.position = {-100, 101};
  ASSERT_TRUE(window_buddy_list(layout, window).ok());
  EXPECT_EQ(window.actions().back(), "move(0x101)");
}

// The form grows twice in a row: the second fit comes before the program has heard of the first
// resize, which the window manager has already made. The window is measured by its frame, not by
// the size last heard of, and moves up only as far as it must.
TEST(KeepOnScreen, AFitBeforeTheLastResizeIsHeardOfMovesNoFurtherThanItMust) {
  Guarded<Layout> layout{Layout{300, 900, true}};
  FakeWindow window;
  window.resize_is_request = true;
  window.monitor = monitor_at(0, 0, 1280, 1024);
  window.frame = {2, 21};
  window.inner = {360, 529};
  window.position = {300, 452};
  ASSERT_TRUE(window_sign_on(layout, window, 546, {}).ok());
  EXPECT_EQ(window.actions().back(), "set_size(360x546)");  // 452 + 567 fits in 1024
  window.configure();
  window.heard = Extent{360, 529};

  window.calls.clear();
  ASSERT_TRUE(window_sign_on(layout, window, 571, {}).ok());
  EXPECT_EQ(window.actions().back(), "move(300x432)");  // 1024 - 592
}

TEST(KeepOnScreen, NoMonitorIsSuccessAndQueryErrorsAreReturned) {
  FakeWindow window;
  window.position = {-500, -500};
  EXPECT_TRUE(keep_on_screen(window).ok());
  EXPECT_TRUE(window.actions().empty());

  window.monitor = monitor_at(0, 0, 800, 600);
  window.failing = {"outer_size"};
  EXPECT_EQ(keep_on_screen(window).error(), "outer_size failed");
  window.failing = {"current_monitor"};
  EXPECT_EQ(keep_on_screen(window).error(), "current_monitor failed");
}

// On a 1024 x 700 screen, under a window manager whose frame adds 2 across and 21 down, with no
// panel and with one: the Sign Up form (721 high), a buddy list remembered on a larger screen and
// a conversation window left larger than this screen each lie wholly within the work area.
TEST(SmallScreen, EveryWindowFitsTheWorkArea) {
  const auto within = [](const FakeWindow& w) {
    const Rect& a = w.monitor->work_area;
    return w.position.x >= a.x && w.position.y >= a.y &&
           w.position.x + w.inner.width + w.frame.width <= a.x + a.width &&
           w.position.y + w.inner.height + w.frame.height <= a.y + a.height;
  };
  for (const int panel : {0, 30}) {
    const int room = 700 - panel - 21;
    const auto small_screen = [&](Extent inner, Point at) {
      FakeWindow w;
      w.monitor = monitor_at(0, 0, 1024, 700, 1, panel);
      w.frame = {2, 21};
      w.inner = inner;
      w.position = at;
      return w;
    };

    Guarded<Layout> signing_up{Layout{300, 620, true}};
    FakeWindow sign_up = small_screen({360, 592}, {332, 48});
    ASSERT_TRUE(window_sign_on(signing_up, sign_up, 721, {}).ok());
    EXPECT_EQ(sign_up.inner, (Extent{360, room})) << panel;
    EXPECT_TRUE(within(sign_up)) << panel;

    Guarded<Layout> listed{Layout{1500, 1000, true}};
    FakeWindow list = small_screen({360, 592}, {332, 48});
    ASSERT_TRUE(window_buddy_list(listed, list).ok());
    EXPECT_EQ(list.inner, (Extent{1022, room})) << panel;
    EXPECT_TRUE(within(list)) << panel;

    // Fitted once shown, among the monitors or, with none known, within its own.
    for (const bool known : {true, false}) {
      FakeWindow room_window = small_screen({820, 700}, {150, 10});
      const Screen screen = known ? Screen{{*room_window.monitor}, room_window.monitor} : Screen{};
      ASSERT_TRUE(keep_inside(room_window, screen).ok());
      EXPECT_EQ(room_window.inner, (Extent{820, room})) << panel << known;
      EXPECT_EQ(room_window.position, (Point{150, 0})) << panel << known;
      EXPECT_TRUE(within(room_window)) << panel << known;
    }
  }
}

struct MainEvents : ::testing::Test {
  Guarded<Layout> layout{Layout{300, 620, false}};
  Guarded<Places> places;
  int place_saves = 0;
  std::vector<std::string> closed;
  WindowEventContext context{layout, places, [this] { ++place_saves; },
                             [this](const std::string& l) { closed.push_back(l); }};
  FakeWindow window;
};

TEST_F(MainEvents, ResizesRecordTheBuddyListSizeOnlyWhenUsable) {
  const struct {
    bool sign_on, maximized, minimized;
    double scale;
    Extent size;
    bool recorded;
    LogicalSize expected;
  } cases[] = {
      {false, false, false, 1, {450, 800}, true, {450, 800}},
      {false, false, false, 1.5, {450, 900}, true, {300, 600}},
      {false, false, false, 1, {240, 360}, true, {240, 360}},
      {false, false, false, 1, {239, 800}, false, {}},
      {false, false, false, 1, {450, 359}, false, {}},
      {false, false, false, 2, {479, 800}, false, {}},
      {false, true, false, 1, {450, 800}, false, {}},
      {false, false, true, 1, {450, 800}, false, {}},
      {true, false, false, 1, {450, 800}, false, {}},
  };
  for (const auto& c : cases) {
    layout.set(Layout{300, 620, c.sign_on});
    window.maximized = c.maximized;
    window.minimized = c.minimized;
    window.scale = c.scale;
    EXPECT_EQ(on_window_event(context, "main", window,
                              window_event::Resized{c.size.width, c.size.height}),
              EventOutcome::kNone);
    const Layout l = layout.get();
    const LogicalSize expected = c.recorded ? c.expected : LogicalSize{300, 620};
    EXPECT_EQ((LogicalSize{l.width, l.height}), expected) << c.size.width << "x" << c.size.height;
  }
  EXPECT_TRUE(places.get().empty());  // the main window is no conversation window
}

TEST_F(MainEvents, FailingQuestionsDuringAResize) {
  window.failing = {"is_maximized", "is_minimized"};  // count as "no"
  on_window_event(context, "main", window, window_event::Resized{500, 700});
  EXPECT_EQ(layout.get().width, 500);
  window.failing = {"scale_factor"};  // records nothing
  on_window_event(context, "main", window, window_event::Resized{600, 800});
  EXPECT_EQ(layout.get().width, 500);
}

TEST_F(MainEvents, CloseMinimisesWhenNoTrayCanBringItBack) {
  bool tray = false;
  context.tray_reachable = [&] { return tray; };
  EXPECT_EQ(on_window_event(context, "main", window, window_event::CloseRequested{}),
            EventOutcome::kPreventClose);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.minimized);
  tray = true;
  window.minimized = false;
  on_window_event(context, "main", window, window_event::CloseRequested{});
  EXPECT_FALSE(window.visible);
  EXPECT_FALSE(window.minimized);
}

TEST_F(MainEvents, CloseHidesTheBuddyListAndEndsTheProgramInSignOnMode) {
  EXPECT_EQ(on_window_event(context, "main", window, window_event::CloseRequested{}),
            EventOutcome::kPreventClose);
  EXPECT_FALSE(window.visible);

  window.failing = {"hide"};  // the close is cancelled all the same
  EXPECT_EQ(on_window_event(context, "main", window, window_event::CloseRequested{}),
            EventOutcome::kPreventClose);

  layout.set(Layout{300, 620, true});
  window.visible = true;
  EXPECT_EQ(on_window_event(context, "main", window, window_event::CloseRequested{}),
            EventOutcome::kEndProgram);
  EXPECT_TRUE(window.visible);
}

TEST_F(MainEvents, OtherMainWindowEventsChangeNothing) {
  for (const WindowEvent& e :
       {WindowEvent{window_event::Moved{5, 5}}, WindowEvent{window_event::Destroyed{}},
        WindowEvent{window_event::Focused{true}}, WindowEvent{window_event::ScaleFactorChanged{2}}})
    EXPECT_EQ(on_window_event(context, "main", window, e), EventOutcome::kNone);
  EXPECT_EQ(place_saves, 0);
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(window.actions().empty());
}

TEST(WindowEvents, DescribedWithTheirFields) {
  EXPECT_EQ(describe(window_event::Moved{-3, 40}), "Moved { x: -3, y: 40 }");
  EXPECT_EQ(describe(window_event::Resized{450, 900}), "Resized { width: 450, height: 900 }");
  EXPECT_EQ(describe(window_event::CloseRequested{}), "CloseRequested");
  EXPECT_EQ(describe(window_event::Destroyed{}), "Destroyed");
  EXPECT_EQ(describe(window_event::Focused{false}), "Focused(false)");
  EXPECT_EQ(describe(window_event::ScaleFactorChanged{2}),
            "ScaleFactorChanged { scale_factor: 2 }");
  EXPECT_EQ(describe(window_event::ThemeChanged{true}), "ThemeChanged(Dark)");
  EXPECT_EQ(describe(window_event::FilesDropped{{"/home/u/a b.txt", "x\"y"}}),
            R"(DragDrop { paths: ["/home/u/a b.txt", "x\"y"] })");
}

}  // namespace
}  // namespace kindrell

namespace kindrell {
namespace {

// Remembered sizes come from a file: any number there must become a length GTK can take.
TEST(GtkLengths, RoundedAndKeptWithinWhatX11Carries) {
  const struct {
    double logical;
    int expected;
  } cases[] = {{412.3, 412}, {412.5, 413},   {0.2, 1}, {-5, 1},      {1e300, 32767},
               {-1e300, 1},  {40000, 32767}, {NAN, 1}, {INFINITY, 1}};
  for (const auto& c : cases) EXPECT_EQ(to_gtk_length(c.logical), c.expected) << c.logical;
}

}  // namespace
}  // namespace kindrell
