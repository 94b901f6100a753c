#include "conversations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "fake_window.h"
#include "json_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using kindrell::testing::FakeWindow;
using kindrell::testing::monitor_at;
using kindrell::testing::TempDir;

namespace kindrell {
namespace {

TEST(ConversationLabel, KindHyphenAndAPlainRest) {
  for (const std::string& label :
       std::vector<std::string>{"im-robin", "room-the_20_lounge", "chat-12", "panel-find", "info-x",
                                "aim-a_b9", "panel-visible_2d_to", "im-" + std::string(197, 'a')})
    EXPECT_TRUE(is_conversation_label(label)) << label;
  for (const std::string& label : std::vector<std::string>{
           "", "main", "im", "im-", "-robin", "im-Robin", "im-a-b", "game-x", "IM-robin",
           "im-rob in", "im-rob%in", "im-r\xc3\xa9my", "im-\xef\xbd\x81", "im-robin\n",
           std::string("im-rob\0in", 9), "im-" + std::string(198, 'a')})
    EXPECT_FALSE(is_conversation_label(label)) << label;
}

TEST(SpareLabel, SpareAndOneToNineDigits) {
  for (const char* label : {"spare-1", "spare-0", "spare-123456789"})
    EXPECT_TRUE(is_spare_label(label)) << label;
  for (const char* label : {"spare-", "spare", "spare-1234567890", "spare-1a", "spare--1",
                            "Spare-1", "im-spare", "spare-\xd9\xa1", ""})
    EXPECT_FALSE(is_spare_label(label)) << label;
  EXPECT_FALSE(is_conversation_label("spare-1"));
}

TEST(QueryValue, FormDecodedFirstMatch) {
  const struct {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"label=im-robin&focus=0", "label", "im-robin"},
      {"label=im-robin&focus=0", "focus", "0"},
      {"&&label=a&&label=b", "label", "a"},
      {"focus", "focus", ""},
      {"focus=", "focus", ""},
      {"a=1=2", "a", "1=2"},
      {"x=a+b%20c", "x", "a b c"},
      {"la%62el=room-x", "label", "room-x"},
      {"x=%zz%4", "x", "%zz%4"},
      {"x=%41%2", "x", "A%2"},
      {"labels=1", "label", std::nullopt},
      {"", "label", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
}

TEST(WindowRequest, OnlyTheWindowPageOnTheAppOriginWithAValidLabel) {
  const struct {
    const char* address;
    std::optional<WindowRequest> request;
  } cases[] = {
      {"kindrell://localhost/app/window.html?label=room-lobby&focus=0", {{"room-lobby", false}}},
      {"kindrell://localhost/app/window.html?label=im-robin", {{"im-robin", true}}},
      {"kindrell://localhost/app/window.html?focus=00&label=im-robin", {{"im-robin", true}}},
      {"kindrell://localhost/app/window.html?label=im-robin&focus=1#x", {{"im-robin", true}}},
      {"kindrell://localhost/app/window.html?label=im%2Drobin&focus=%30", {{"im-robin", false}}},
      {"kindrell://localhost/app/window.html?label=spare-3&spare=1", {{"spare-3", false, true}}},
      {"kindrell://localhost/app/window.html?spare=1&label=spare-3&focus=1",
       {{"spare-3", false, true}}},
      // A spare's label only with "spare=1", and "spare=1" only with a spare's label.
      {"kindrell://localhost/app/window.html?label=spare-3", std::nullopt},
      {"kindrell://localhost/app/window.html?label=spare-3&spare=0", std::nullopt},
      {"kindrell://localhost/app/window.html?label=im-robin&spare=1", std::nullopt},
      {"kindrell://localhost/app/window.html?spare=1", std::nullopt},
      {"kindrell://localhost/app/window.html?label=im-a-b", std::nullopt},
      {"kindrell://localhost/app/window.html?label=im-Robin", std::nullopt},
      {"kindrell://localhost/app/window.html?focus=0", std::nullopt},
      {"kindrell://localhost/app/window.html", std::nullopt},
      {"kindrell://localhost/app/window.htm?label=im-robin", std::nullopt},
      {"kindrell://localhost/index.html?label=im-robin", std::nullopt},
      {"kindrell://localhost:8080/app/window.html?label=im-robin", std::nullopt},
      {"kindrell://evil@localhost/app/window.html?label=im-robin", std::nullopt},
      {"kindrell://other/app/window.html?label=im-robin", std::nullopt},
      {"https://localhost/app/window.html?label=im-robin", std::nullopt},
      {"about:blank", std::nullopt},
      {"/app/window.html?label=im-robin", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_window_request(c.address), c.request) << c.address;
}

TEST(WindowSizes, ByLabel) {
  const struct {
    const char* label;
    LogicalSize size;
  } cases[] = {
      {"room-lobby", {820, 620}},      {"chat-9", {480, 520}},
      {"info-robin", {400, 520}},      {"panel-find", {520, 620}},
      {"panel-emoji", {400, 510}},     {"panel-status", {460, 545}},
      {"panel-invite", {460, 420}},    {"panel-delete", {420, 360}},
      {"panel-report", {420, 340}},    {"panel-profile", {480, 750}},
      {"panel-settings", {460, 660}},  {"panel-password", {400, 330}},
      {"panel-groupchat", {460, 520}}, {"panel-interests", {460, 300}},
      {"panel-challenge", {400, 360}}, {"panel-visible_2d_to", {420, 480}},
      {"panel-rooms", {420, 540}},     {"panel-update", {420, 540}},
      {"panel-find_x", {420, 540}},    {"im-robin", {420, 460}},
      {"aim-robin", {420, 460}},
  };
  for (const auto& c : cases) EXPECT_EQ(default_size(c.label), c.size) << c.label;
}

TEST(Placement, RememberedPlaceOnlyOnAMonitorAndFittedIntoTheWorkAreas) {
  // Two monitors side by side, the right one at 200 % (physical pixels).
  const Monitor left = monitor_at(0, 0, 1920, 1080, 1, 40);
  const Monitor right = monitor_at(3840, 0, 5120, 2880, 2, 60);
  const Screen screen{{left, right}, left};
  const struct {
    std::optional<Place> saved;
    WindowPlan plan;
  } cases[] = {
      {std::nullopt, {{820, 620}, std::nullopt}},
      {Place{100, 50, 700, 500}, {{700, 500}, LogicalPoint{100, 50}}},
      {Place{0, 0, 700, 500}, {{700, 500}, LogicalPoint{0, 0}}},
      // A corner on the monitor but the window past the work areas: moved in, no further (here
      // onto the right monitor, 40.5 across and 129.5 up).
      {Place{1879.5, 1039.5, 700, 500}, {{700, 500}, LogicalPoint{1920, 910}}},
      {Place{1500, 20, 700, 500}, {{700, 500}, LogicalPoint{1500, 20}}},  // across both
      // Within 40 of the left monitor's right edge, but the right monitor goes on from there.
      {Place{1880, 500, 700, 500}, {{700, 500}, LogicalPoint{1880, 500}}},
      {Place{500, 1040, 700, 500}, {{820, 620}, std::nullopt}},  // within 40 of the bottom
      {Place{-10, 500, 700, 500}, {{820, 620}, std::nullopt}},
      // On the right monitor: 1920..4480 x 0..1440 logical, its work area 1410 high.
      {Place{3000, 100, 700, 500}, {{700, 500}, LogicalPoint{3000, 100}}},
      {Place{3000, 1300, 700, 500}, {{700, 500}, LogicalPoint{3000, 910}}},
      {Place{4440, 100, 700, 500}, {{820, 620}, std::nullopt}},
      // Stretched across both, within their work areas: as it was, neither narrowed nor capped.
      {Place{10, 10, 2500, 1000}, {{2500, 1000}, LogicalPoint{10, 10}}},
      // Past them, the height is capped to the primary work area (1040) less 80 as well.
      {Place{10, 10, 2500, 1200}, {{2500, 960}, LogicalPoint{10, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_window("room-lobby", c.saved, screen), c.plan)
        << (c.saved ? c.saved->x : -1) << "," << (c.saved ? c.saved->y : -1);
  }
}

TEST(Placement, TwoMonitorsOfDifferentHeightsKeepWhatLiesOnThem) {
  // The primary 1920 x 1080 with a 30-pixel panel; beside it on the right one 1280 x 1024, which
  // leaves a gap below it, right of the primary's bottom, that lies on neither.
  const Monitor primary = monitor_at(0, 0, 1920, 1080, 1, 30);
  const Monitor side = monitor_at(1920, 0, 1280, 1024);
  const Screen screen{{primary, side}, primary};
  const struct {
    Place saved;
    WindowPlan plan;
  } cases[] = {
      // Mostly on the second monitor, and stretched across both: as they were.
      {{1800, 100, 800, 600}, {{800, 600}, LogicalPoint{1800, 100}}},
      {{100, 50, 2900, 900}, {{2900, 900}, LogicalPoint{100, 50}}},
      {{2000, 20, 1100, 990}, {{1100, 990}, LogicalPoint{2000, 20}}},
      // Across both and 16 pixels into the gap: up by those 16, neither narrowed nor moved across.
      {{1500, 500, 800, 540}, {{800, 540}, LogicalPoint{1500, 484}}},
      {{1700, 800, 400, 240}, {{400, 240}, LogicalPoint{1700, 784}}},
      // Past the second monitor's right edge: moved left as far as it must.
      {{2900, 100, 500, 400}, {{500, 400}, LogicalPoint{2700, 100}}},
      // Wider than both: as wide as both, against the left edge.
      {{100, 50, 3500, 600}, {{3200, 600}, LogicalPoint{0, 50}}},
      // A corner in the gap lies on no monitor: the default size, placed by the system.
      {{2000, 1030, 400, 300}, {{820, 620}, std::nullopt}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_window("room-lobby", c.saved, screen), c.plan) << c.saved.x << "," << c.saved.y;

  // Once shown, a window across both stays where it is; one past the gap's top is moved up.
  FakeWindow window;
  window.monitor = primary;  // where most of it is, as the toolkit would say
  window.frame = {2, 24};
  window.inner = {798, 576};
  window.position = {1500, 100};
  ASSERT_TRUE(keep_inside(window, screen).ok());
  EXPECT_TRUE(window.actions().empty());
  window.position = {1500, 450};  // 16 pixels into the gap
  ASSERT_TRUE(keep_inside(window, screen).ok());
  EXPECT_EQ(window.actions(), std::vector<std::string>{"move(1500x424)"});
}

TEST(Placement, ARememberedRoomComesBackWholeWithItsFrame) {
  // A room window left reaching past the bottom of a 1000-pixel screen, under a window manager
  // whose frame adds 2 pixels across and 24 down: it comes back whole, and only as far up as it
  // must.
  const Screen screen{{monitor_at(0, 0, 1280, 1000)}, monitor_at(0, 0, 1280, 1000)};
  const LogicalSize frame{2, 24};
  EXPECT_EQ(plan_window("room-lobby", Place{100, 395, 820, 620}, screen, frame),
            (WindowPlan{{820, 620}, LogicalPoint{100, 356}}));
  EXPECT_EQ(plan_window("room-lobby", Place{600, 300, 820, 620}, screen, frame),
            (WindowPlan{{820, 620}, LogicalPoint{458, 300}}));
  // Taller than the screen with its frame: as tall as fits, at the top.
  EXPECT_EQ(plan_window("panel-profile", Place{10, 30, 480, 990}, screen, frame),
            (WindowPlan{{480, 920}, LogicalPoint{10, 30}}));
  EXPECT_EQ(plan_window("panel-profile", Place{10, 200, 480, 990}, screen, frame),
            (WindowPlan{{480, 920}, LogicalPoint{10, 56}}));
}

TEST(Placement, AWindowOnTheScreenIsMovedNoFurtherThanItMust) {
  const Rect area{0, 30, 1280, 970};  // a panel along the top
  const struct {
    Point at;
    Extent outer;
    Point fitted;
  } cases[] = {
      {{100, 100}, {822, 644}, {100, 100}},  // fits: left alone
      {{100, 395}, {822, 644}, {100, 356}},  // past the bottom
      {{900, 0}, {822, 644}, {458, 30}},     // past the right edge and under the panel
      {{-50, 500}, {422, 484}, {0, 500}},    // past the left edge
      {{300, 300}, {1400, 1100}, {0, 30}},   // larger than the area: against its top left
      {{0, 30}, {1280, 970}, {0, 30}},       // exactly the area
      {{2147483000, 2147483000}, {822, 644}, {458, 356}},  // no wrapping near the limits
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_into(c.at, c.outer, area), c.fitted) << c.at.x << "," << c.at.y;

  // In a real window: moved in logical pixels, at the monitor's scale; a fitting one is not moved.
  FakeWindow window;
  window.scale = 2;
  window.monitor = Monitor{{0, 0, 2560, 2000}, {0, 60, 2560, 1940}, 2};
  window.frame = {4, 48};
  window.inner = {1640, 1240};
  window.position = {200, 790};
  ASSERT_TRUE(keep_inside(window).ok());
  EXPECT_EQ(window.actions(), std::vector<std::string>{"move(100x356)"});
  window.calls.clear();
  ASSERT_TRUE(keep_inside(window).ok());
  EXPECT_TRUE(window.actions().empty());
  window.monitor.reset();  // no monitor known: nothing to fit into
  EXPECT_TRUE(keep_inside(window).ok());
  EXPECT_TRUE(window.actions().empty());
}

TEST(Placement, HeightCapFallsBackToTheFirstMonitorThenToNone) {
  const Place tall{10, 10, 500, 1000};
  // No primary known: the first monitor caps, at its own scale (1800 / 2 - 80 = 820).
  Screen screen{{monitor_at(0, 0, 3200, 1800, 2), monitor_at(3200, 0, 800, 600)}, std::nullopt};
  EXPECT_EQ(plan_window("im-robin", tall, screen).size, (LogicalSize{500, 820}));
  // A primary work area 900 high: a saved height of 1000 becomes 820.
  screen.primary = monitor_at(0, 0, 1600, 900);
  EXPECT_EQ(plan_window("im-robin", tall, screen).size, (LogicalSize{500, 820}));
  // No monitors: the place cannot be checked and nothing caps the height.
  EXPECT_EQ(plan_window("panel-profile", tall, Screen{}), (WindowPlan{{480, 750}, std::nullopt}));
}

struct Windows : ::testing::Test {
  Guarded<Places> places;
  std::map<std::string, FakeWindow, std::less<>> open;
  FindWindow find = [this](std::string_view label) -> WindowOps* {
    const auto it = open.find(label);
    return it == open.end() ? nullptr : &it->second;
  };
  Screen screen{{monitor_at(0, 0, 1920, 1080)}, monitor_at(0, 0, 1920, 1080)};
};

TEST_F(Windows, NewWindowUsesTheRememberedPlaceAndTheFocusFlag) {
  places.set(Places{{"im-robin", Place{300.5, 200, 430, 470}}});
  const auto robin = decide_new_window(
      "kindrell://localhost/app/window.html?label=im-robin&focus=0", places, screen, find);
  ASSERT_TRUE(robin);
  EXPECT_EQ(robin->label, "im-robin");
  EXPECT_FALSE(robin->focus);
  EXPECT_EQ(robin->plan, (WindowPlan{{430, 470}, LogicalPoint{300.5, 200}}));

  const auto lobby = decide_new_window("kindrell://localhost/app/window.html?label=room-lobby",
                                       places, screen, find);
  ASSERT_TRUE(lobby);
  EXPECT_TRUE(lobby->focus);
  EXPECT_EQ(lobby->plan, (WindowPlan{{820, 620}, std::nullopt}));

  EXPECT_FALSE(
      decide_new_window("kindrell://localhost/app/window.html?label=game-x", places, screen, find));
}

TEST_F(Windows, AnOpenLabelIsFocusedAndTheRequestRefused) {
  open["im-robin"].minimized = false;
  EXPECT_FALSE(decide_new_window("kindrell://localhost/app/window.html?label=im-robin", places,
                                 screen, find));
  EXPECT_EQ(open["im-robin"].actions(), std::vector<std::string>{"focus"});
  open["im-robin"].failing = {"focus"};  // errors ignored
  EXPECT_FALSE(decide_new_window("kindrell://localhost/app/window.html?label=im-robin", places,
                                 screen, find));
}

TEST_F(Windows, ASpareIsMadeHiddenAndTakenUnderAConversationLabel) {
  places.set(Places{{"im-robin", Place{300, 200, 430, 470}}});
  const auto spare = decide_new_window("kindrell://localhost/app/window.html?label=spare-1&spare=1",
                                       places, screen, find);
  ASSERT_TRUE(spare);
  EXPECT_EQ(spare->label, "spare-1");
  EXPECT_TRUE(spare->spare);
  EXPECT_FALSE(spare->focus);
  // A spare open under the name is neither shown nor focused, and no second one is made.
  open["spare-1"];
  EXPECT_FALSE(decide_new_window("kindrell://localhost/app/window.html?label=spare-1&spare=1",
                                 places, screen, find));
  EXPECT_TRUE(open["spare-1"].actions().empty());

  const auto robin = decide_take("spare-1", "im-robin", false, places, screen, find);
  ASSERT_TRUE(robin.ok()) << robin.error();
  EXPECT_EQ(robin.value().label, "im-robin");
  EXPECT_FALSE(robin.value().focus);
  EXPECT_FALSE(robin.value().spare);
  EXPECT_EQ(robin.value().plan, (WindowPlan{{430, 470}, LogicalPoint{300, 200}}));
  const auto lobby = decide_take("spare-1", "room-lobby", true, places, screen, find);
  ASSERT_TRUE(lobby.ok());
  EXPECT_TRUE(lobby.value().focus);
  EXPECT_EQ(lobby.value().plan, (WindowPlan{{820, 620}, std::nullopt}));

  open["im-kim"];
  const struct {
    const char* spare;
    const char* label;
    const char* error;
  } refused[] = {
      {"spare-2", "im-robin", "there is no spare window spare-2"},
      {"im-kim", "im-robin", "there is no spare window im-kim"},
      {"spare-1", "game-x", "game-x isn't a conversation window"},
      {"spare-1", "spare-1", "spare-1 isn't a conversation window"},
      {"spare-1", "im-kim", "im-kim is open already"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(decide_take(c.spare, c.label, true, places, screen, find).error(), c.error)
        << c.spare << " " << c.label;
  EXPECT_TRUE(open["im-kim"].actions().empty());
}

TEST_F(Windows, ConversationWindowCommand) {
  EXPECT_EQ(conversation_window("tray", "focus", find).error(), "tray isn't a conversation window");
  // No such window: success whatever the action.
  EXPECT_TRUE(conversation_window("im-robin", "focus", find).ok());
  EXPECT_TRUE(conversation_window("im-robin", "explode", find).ok());

  FakeWindow& robin = open["im-robin"];
  robin.minimized = true;
  robin.visible = false;
  robin.failing = {"show"};  // ignored: the focus still comes
  ASSERT_TRUE(conversation_window("im-robin", "focus", find).ok());
  EXPECT_EQ(robin.actions(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  robin.failing = {"focus"};
  EXPECT_EQ(conversation_window("im-robin", "focus", find).error(), "focus failed");

  robin.calls.clear();
  robin.failing = {};
  ASSERT_TRUE(conversation_window("im-robin", "close", find).ok());
  EXPECT_EQ(robin.actions(), std::vector<std::string>{"close"});
  robin.failing = {"close"};
  EXPECT_EQ(conversation_window("im-robin", "close", find).error(), "close failed");

  robin.calls.clear();
  EXPECT_EQ(conversation_window("im-robin", "explode", find).error(), "can't explode a window");
  EXPECT_TRUE(robin.actions().empty());
}

TEST_F(Windows, FittingADialogsWindowToWhatItHolds) {
  EXPECT_TRUE(conversation_window("panel-update", "fit", find, 120).ok());  // no such window
  FakeWindow& update = open["panel-update"];
  update.monitor = monitor_at(0, 0, 1024, 700, 1, 30);  // work area 670 high
  update.frame = {2, 24};
  update.inner = {420, 540};
  update.position = {300, 100};
  const struct {
    std::optional<double> height;
    std::vector<std::string> actions;
  } cases[] = {
      {300, {"set_size(420x300)"}},
      {120, {"set_size(420x260)"}},  // no smaller than every window's minimum
      // As tall as the work area holds with the frame, moved up against its top.
      {2000, {"set_size(420x646)", "move(300x0)"}},
      {600, {"set_size(420x600)", "move(300x46)"}},  // moved up only as far as it must
  };
  for (const auto& c : cases) {
    update.calls.clear();
    update.position = {300, 100};
    ASSERT_TRUE(conversation_window("panel-update", "fit", find, c.height).ok());
    EXPECT_EQ(update.actions(), c.actions) << *c.height;
  }
  update.calls.clear();
  for (const std::optional<double> h : {std::optional<double>{}, std::optional(std::nan(""))})
    EXPECT_EQ(conversation_window("panel-update", "fit", find, h).error(), "height isn't a number");
  EXPECT_EQ(conversation_window("main", "fit", find, 300).error(), "can't fit the buddy list");
  EXPECT_TRUE(update.actions().empty());
}

TEST_F(Windows, TheBuddyListCanOnlyBeBroughtForward) {
  EXPECT_TRUE(conversation_window("main", "focus", find).ok());  // not made yet
  FakeWindow& main = open["main"];
  main.minimized = true;
  main.visible = false;  // hidden to the tray
  ASSERT_TRUE(conversation_window("main", "focus", find).ok());
  EXPECT_EQ(main.actions(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  main.calls.clear();
  EXPECT_EQ(conversation_window("main", "close", find).error(), "can't close the buddy list");
  EXPECT_EQ(conversation_window("main", "hide", find).error(), "can't hide the buddy list");
  EXPECT_TRUE(main.actions().empty());
}

struct PlaceEvents : Windows {
  Guarded<Layout> layout;
  std::vector<std::string> log;
  WindowEventContext context{layout, places, [this] { log.push_back("save"); },
                             [this](const std::string& l) { log.push_back("closed " + l); }};
  FakeWindow window;
  PlaceEvents() {
    window.position = {150, 90};
    window.inner = {600, 400};
  }
};

TEST_F(PlaceEvents, MovesResizesAndClosesRecordThePlace) {
  for (const WindowEvent& e :
       {WindowEvent{window_event::Moved{150, 90}}, WindowEvent{window_event::Resized{600, 400}},
        WindowEvent{window_event::CloseRequested{}}}) {
    places.set({});
    EXPECT_EQ(on_window_event(context, "chat-7", window, e), EventOutcome::kNone);
    EXPECT_EQ(places.get(), (Places{{"chat-7", Place{150, 90, 600, 400}}})) << describe(e);
  }
  // At 150 %: positions and inner sizes in logical pixels.
  window.scale = 1.5;
  on_window_event(context, "chat-7", window, window_event::Moved{150, 90});
  EXPECT_EQ(places.get().at("chat-7"), (Place{100, 60, 400, 400 / 1.5}));
  EXPECT_TRUE(log.empty());
}

TEST_F(PlaceEvents, UnusableStatesKeepTheLastPlace) {
  const Place last{1, 2, 300, 300};
  const auto keeps = [&](FakeWindow& w, const char* label = "im-robin") {
    places.set(Places{{"im-robin", last}});
    on_window_event(context, label, w, window_event::Resized{1, 1});
    return places.get() == Places{{"im-robin", last}};
  };
  FakeWindow narrow = window;
  narrow.inner = {199, 400};
  EXPECT_TRUE(keeps(narrow));
  FakeWindow low = window;
  low.inner = {400, 199};
  EXPECT_TRUE(keeps(low));
  FakeWindow minimized = window;
  minimized.minimized = true;
  EXPECT_TRUE(keeps(minimized));
  for (const char* query : {"scale_factor", "outer_position", "inner_size"}) {
    FakeWindow broken = window;
    broken.failing = {query};
    EXPECT_TRUE(keeps(broken)) << query;
  }
  EXPECT_TRUE(keeps(window, "im-Robin"));  // not a conversation label: not recorded
  FakeWindow unsure = window;
  unsure.failing = {"is_minimized"};  // counts as not minimised
  EXPECT_FALSE(keeps(unsure));
}

TEST_F(PlaceEvents, DestroyedSavesThenTellsTheMainPage) {
  on_window_event(context, "room-lobby", window, window_event::Destroyed{});
  on_window_event(context, "reply", window, window_event::Destroyed{});  // saved, not announced
  on_window_event(context, "im-robin", window, window_event::Focused{true});
  EXPECT_EQ(log, (std::vector<std::string>{"save", "closed room-lobby", "save"}));
}

TEST(PlacesFile, StrictReading) {
  EXPECT_EQ(parse_places(R"({"im-robin":{"x":300.5,"y":200,"width":420,"height":460,"z":1}})"),
            (Places{{"im-robin", Place{300.5, 200, 420, 460}}}));
  EXPECT_EQ(parse_places(" {} "), Places{});
  for (
      const char* bad : {
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":4},"room-x":{"x":1,"y":2,"width":3}})",
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":4},"room-x":[1,2,3,4]})",
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":"4"}})",
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":4,"x":5}})",
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":4},"im-robin":{"x":1,"y":2,"width":3,"height":4}})",
          R"({"im-robin":{"x":1,"y":2,"width":3,"height":4}} [])",
          R"([{"x":1,"y":2,"width":3,"height":4}])",
          "null",
          "",
      })
    EXPECT_EQ(parse_places(bad), Places{}) << bad;
  EXPECT_EQ(parse_places(std::string_view("{}\0junk", 7)), Places{});
  EXPECT_EQ(parse_places(std::string(R"({"im-a":{"x":1,"y":2,"width":3,"height":4}})") + '\0'),
            Places{});
}

TEST(PlacesFile, WrittenCompactlyAndReadBack) {
  const Places places{{"room-the_20_lounge", Place{120, 80, 820, 620}},
                      {"im-robin", Place{300.5, 200, 420, 460}}};
  EXPECT_EQ(encode_places(places),
            R"({"im-robin":{"x":300.5,"y":200.0,"width":420.0,"height":460.0},)"
            R"("room-the_20_lounge":{"x":120.0,"y":80.0,"width":820.0,"height":620.0}})");
  EXPECT_EQ(encode_places({}), "{}");

  TempDir dir;
  const fs::path settings = dir.path() / "a" / "b";
  EXPECT_EQ(read_places(settings), Places{});
  save_places(settings, places);
  EXPECT_EQ(read_places(settings), places);
  EXPECT_EQ(std::distance(fs::directory_iterator(settings), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kindrell
