/*
 * Tests the tray's status logic against a fake backend. plan_tray turns status, tooltip, unread
 * count and invisibility into a plan, or an error, and apply_tray carries the plan out step by
 * step on a TrayBackend. The fake records each call by name and can fail one named step, so a test
 * sees which steps ran and in what order. Other tests cover the fixed menu layout, what each menu
 * choice does, and how tooltips are cut.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include <map>

namespace kindrell {
namespace {

// Records what set_tray did to the tray, and can fail one operation.
struct FakeTray : TrayBackend {
  // When false, has_icon reports no icon, and only the badge is expected to change.
  bool icon_exists = true;
  // Name of the step to fail, such as "check away"; empty lets every step succeed.
  std::string failing;
  std::vector<std::string> calls;
  std::optional<std::string> badge;
  std::string icon, tooltip;
  std::map<std::string, bool> checked, enabled;

  bool has_icon() override { return icon_exists; }
  // The badge returns no Status, so it cannot be made to fail; it is recorded as "badge".
  void set_badge(std::uint32_t, const std::optional<std::string>& b) override {
    calls.push_back("badge");
    badge = b;
  }
  // Records the step and fails it when its name equals failing. Each setter below changes its
  // field only on success, so a failed step leaves the earlier value.
  Status step(const std::string& name) {
    calls.push_back(name);
    return name == failing ? failed(name + " failed") : done();
  }
  Status set_icon(const std::string& i) override {
    auto s = step("icon");
    if (s.ok()) icon = i;
    return s;
  }
  Status set_tooltip(const std::string& t) override {
    auto s = step("tooltip");
    if (s.ok()) tooltip = t;
    return s;
  }
  Status set_checked(const std::string& id, bool on) override {
    auto s = step("check " + id);
    if (s.ok()) checked[id] = on;
    return s;
  }
  Status set_enabled(const std::string& id, bool on) override {
    auto s = step("enable " + id);
    if (s.ok()) enabled[id] = on;
    return s;
  }
};

// Joins the two stages: an unknown status stops at planning, before any backend call.
Status set_tray(FakeTray& tray, std::string_view status, std::string_view tooltip,
                std::uint32_t unread, bool invisible) {
  auto plan = plan_tray(status, tooltip, unread, invisible);
  if (!plan.ok()) return failed(plan.error());
  return apply_tray(tray, plan.value());
}

TEST(Tray, MenuAsSetupBuildsIt) {
  std::vector<std::string> shown;
  for (const auto& e : tray_menu()) {
    // Each entry shows as its id with "+" when enabled, and separators as "-", so the expected
    // list reads the menu at a glance.
    shown.push_back(e.kind == MenuKind::Separator ? "-" : e.id + (e.enabled ? "+" : ""));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"available", "away", "appear-offline", "custom", "-",
                                             "open+", "sign-off", "-", "check-updates+", "quit+"}));
  EXPECT_EQ(tray_menu()[1].label, "Away\u2026");
  EXPECT_EQ(tray_menu()[9].label, "Quit Kindrell");
}

TEST(Tray, TicksAndEnabledStatesByStatus) {
  const struct {
    const char* status;
    bool invisible;
    const char* icon;
    bool available, away, offline, on;
  } cases[] = {
      {"online", false, "online", true, false, false, true},
      {"away", false, "away", false, true, false, true},
      {"busy", false, "busy", true, false, false, true},
      {"idle", true, "idle", true, false, true, true},
      {"away", true, "away", false, true, true, true},
      {"offline", true, "offline", false, false, false, false},
  };
  // Read row by row: busy still ticks Available, and invisibility adds the appear-offline tick.
  // Offline ticks nothing and turns off every id in kTraySwitched, even with invisible set.
  for (const auto& c : cases) {
    FakeTray tray;
    ASSERT_TRUE(set_tray(tray, c.status, "t", 0, c.invisible).ok()) << c.status;
    EXPECT_EQ(tray.icon, c.icon);
    EXPECT_EQ(tray.checked,
              (std::map<std::string, bool>{
                  {"available", c.available}, {"away", c.away}, {"appear-offline", c.offline}}))
        << c.status << " invisible " << c.invisible;
    for (const auto id : kTraySwitched) EXPECT_EQ(tray.enabled[std::string(id)], c.on) << id;
  }
}

TEST(Tray, UnknownStatusChangesNothing) {
  FakeTray tray;
  // Status names are case-sensitive. "Online" has no icon, so set_tray fails before any call,
  // while tray_icon alone falls back to "offline".
  EXPECT_EQ(set_tray(tray, "Online", "t", 3, false).error(), "no tray icon for Online");
  EXPECT_TRUE(tray.calls.empty());  // not even the badge
  EXPECT_EQ(tray_icon("Online"), "offline");
  EXPECT_EQ(tray_icon("busy"), "busy");
}

TEST(Tray, BadgeAndTooltipByUnread) {
  const struct {
    std::uint32_t unread;
    std::optional<std::string> badge;
    const char* tooltip;
  } cases[] = {
      {0, std::nullopt, "Kindrell: bob (Available)"},
      {1, "1", "Kindrell: bob (Available) \u00b7 1 unread message"},
      {9, "9", "Kindrell: bob (Available) \u00b7 9 unread messages"},
      {12, "9+", "Kindrell: bob (Available) \u00b7 12 unread messages"},
  };
  // The badge is absent at zero and shows "9+" from ten up. The tooltip keeps the full count,
  // singular for one.
  for (const auto& c : cases) {
    FakeTray tray;
    ASSERT_TRUE(set_tray(tray, "online", "Kindrell: bob (Available)", c.unread, false).ok());
    EXPECT_EQ(tray.badge, c.badge);
    EXPECT_EQ(tray.tooltip, c.tooltip);
  }
}

TEST(Tray, TooltipCutInCharactersAfterTheSuffix) {
  const std::string long_tip(140, 'x');
  // With 3 unread, the suffix is added before cutting. 140 x's plus the suffix are cut to 127
  // characters, so only x's remain.
  EXPECT_EQ(tooltip_text(long_tip, 3), std::string(127, 'x'));
  // 130 two-byte characters: cut at 127 characters, never inside one.
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "\u00e9";
  EXPECT_EQ(tooltip_text(accents, 0).size(), 127u * 2);
  // Each emoji is one character of four bytes. 126 + 2 = 128 characters, so the second emoji is
  // dropped whole.
  std::string emoji = std::string(126, 'a') + "\U0001F600\U0001F600";
  EXPECT_EQ(tooltip_text(emoji, 0), std::string(126, 'a') + "\U0001F600");
  // Only <, > and & are escaped; both quote marks pass through unchanged.
  EXPECT_EQ(markup_escape("a<b>&c'\""), "a&lt;b&gt;&amp;c'\"");
}

TEST(Tray, NoIconChangesOnlyTheBadge) {
  FakeTray tray;
  tray.icon_exists = false;
  // With no icon the unread count still reaches the badge, and nothing else is called.
  EXPECT_TRUE(set_tray(tray, "away", "t", 2, false).ok());
  EXPECT_EQ(tray.calls, std::vector<std::string>{"badge"});
}

TEST(Tray, FirstFailingStepEndsWithStepsBeforeKept) {
  FakeTray tray;
  tray.failing = "check away";
  // The failing check ends apply_tray. The icon, set before it, stays, and no enable step runs.
  EXPECT_EQ(set_tray(tray, "away", "t", 0, false).error(), "check away failed");
  EXPECT_EQ(tray.icon, "away");
  EXPECT_EQ(tray.calls.back(), "check away");
  EXPECT_TRUE(tray.enabled.empty());
}

TEST(Tray, MenuChoices) {
  const struct {
    const char* id;
    bool show, send, quit;
  } cases[] = {
      {"open", true, false, false},
      {"away", true, true, false},
      {"custom", true, true, false},
      {"check-updates", true, true, false},
      {"quit", false, true, true},
      {"available", false, true, false},
      {"appear-offline", false, true, false},
      {"sign-off", false, true, false},
  };
  for (const auto& c : cases) {
    // The three flags per id: "open" only shows the window, "quit" is sent and quits, and the
    // status choices are only sent. "away", "custom" and "check-updates" both show the window and
    // are sent.
    const MenuChoice m = menu_choice(c.id);
    EXPECT_EQ((std::tuple{m.show_main, m.send, m.quit}), (std::tuple{c.show, c.send, c.quit}))
        << c.id;
  }
}

}  // namespace
}  // namespace kindrell
