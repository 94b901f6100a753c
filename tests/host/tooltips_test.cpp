#include "shell/tooltips.h"

#include <gtest/gtest.h>

namespace kindrell::shell {
namespace {

TEST(TooltipHold, AClickKeepsTooltipsAwayUntilThePointerMovesOn) {
  TooltipHold hold;
  EXPECT_TRUE(hold.allows(100, 100));  // nothing clicked yet
  hold.put_away(100, 100);
  // The menu opened under the pointer: over the button, or just into the menu, no tooltip.
  EXPECT_FALSE(hold.allows(100, 100));
  EXPECT_FALSE(hold.allows(100 + TooltipHold::kReach, 100 - TooltipHold::kReach));
  // Moved on: tooltips again, coming back too.
  EXPECT_TRUE(hold.allows(100, 100 + TooltipHold::kReach + 1));
  EXPECT_TRUE(hold.allows(100, 100));
  // Leaving the view ends a hold as well.
  hold.put_away(5, 5);
  hold.release();
  EXPECT_TRUE(hold.allows(5, 5));
}

}  // namespace
}  // namespace kindrell::shell
