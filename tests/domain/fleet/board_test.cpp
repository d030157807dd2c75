#include "domain/fleet/board.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tavrel::domain::fleet {
namespace {

TEST(FleetBoard, DownWithinADay) {
  DownTimes down{{"a", 0}};
  EXPECT_TRUE(down_within_day(down, 86'400'000, "a"));
  EXPECT_FALSE(down_within_day(down, 86'400'001, "a"));
  EXPECT_TRUE(down_within_day(down, 99'999'999'999, "b"));
}

// The node view gives the last beat the hub saw, also after the line ended, and none when it saw none; the age is
// never counted from 0.
TEST(FleetBoard, NodeViewShowsTheLastBeatOrNone) {
  constexpr std::int64_t kNow = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::function<void(LiveNode&)> step;
    json::Value beat_ms;
    json::Value beat_ago_s;
    bool reachable;
  };
  const Case cases[] = {
      {"beating", [](LiveNode& n) { n.beat_ms = kNow - 2'500; }, json::Value(kNow - 2'500), json::Value(2), true},
      {"line ended",
       [](LiveNode& n) {
         n.beat_ms = kNow - 12'000;
         n.lose_beat();
       },
       json::Value(kNow - 12'000), json::Value(12), false},
      {"ended twice keeps the beat",
       [](LiveNode& n) {
         n.beat_ms = kNow - 40'000;
         n.lose_beat();
         n.lose_beat();
       },
       json::Value(kNow - 40'000), json::Value(40), false},
      {"beating again after an end",
       [](LiveNode& n) {
         n.beat_ms = kNow - 90'000;
         n.lose_beat();
         n.beat_ms = kNow - 1'000;
       },
       json::Value(kNow - 1'000), json::Value(1), true},
      {"never beat", [](LiveNode&) {}, json::Value(nullptr), json::Value(nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveNode node;
    node.node = "pi";
    c.step(node);
    json::Value view = node_view(node, kNow);
    EXPECT_EQ(view.get("beat_ms"), c.beat_ms);
    EXPECT_EQ(view.get("beat_ago_s"), c.beat_ago_s);
    EXPECT_EQ(view.get("reachable"), json::Value(c.reachable));
  }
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
