#include "domain/fleet/board.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::fleet {
namespace {

TEST(FleetBoard, DownWithinADay) {
  DownTimes down{{"a", 0}};
  EXPECT_TRUE(down_within_day(down, 86'400'000, "a"));
  EXPECT_FALSE(down_within_day(down, 86'400'001, "a"));
  EXPECT_TRUE(down_within_day(down, 99'999'999'999, "b"));
}

TEST(FleetMembership, EventKinds) {
  EXPECT_TRUE(is_membership_event(R"({"type":"up","node":"a"})"));
  EXPECT_TRUE(is_membership_event(R"({"type":"decommission"})"));
  EXPECT_FALSE(is_membership_event(R"({"type":"attr"})"));
  EXPECT_FALSE(is_membership_event(R"({"type":1})"));
  EXPECT_FALSE(is_membership_event("up"));
}

}  // namespace
}  // namespace tavrel::domain::fleet
