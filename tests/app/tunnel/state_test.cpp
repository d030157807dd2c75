#include "app/tunnel/state.hpp"

#include <gtest/gtest.h>

namespace tavrel::app {
namespace {

TEST(TunnelStatusJson, WritesOnlyTheKeysOfTheEventInSortedOrder) {
  struct Case {
    TunnelStatus status;
    std::string json;
  };
  const Case cases[] = {
      {TunnelStatus{}, R"j({"running":false})j"},
      {TunnelStatus{false, "cloudflared 가 멈췄다(exit code: 1)", 10, {}, {}},
       R"j({"error":"cloudflared 가 멈췄다(exit code: 1)","retry_s":10,"running":false})j"},
      {TunnelStatus{false, "cloudflared 를 띄우지 못했다: Permission denied", {}, {}, {}},
       R"j({"error":"cloudflared 를 띄우지 못했다: Permission denied","running":false})j"},
      {TunnelStatus{true, {}, {}, "/opt/cloudflared", false},
       R"j({"bin":"/opt/cloudflared","pq_strict":false,"running":true})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(to_json(c.status)), c.json);
}

TEST(TunnelState, KeepsTheLastStatusAndCountsPublishes) {
  TunnelState state(std::string("t1"));
  EXPECT_EQ(state.token(), "t1");
  EXPECT_FALSE(state.status());
  state.set_status(TunnelStatus{true, {}, {}, "x", true});
  state.set_status(TunnelStatus{});
  EXPECT_EQ(state.status(), TunnelStatus{});
  EXPECT_EQ(state.published(), 2u);
  state.set_token(std::nullopt);
  EXPECT_FALSE(state.token());
}

}  // namespace
}  // namespace tavrel::app
