// The wait a struck peer's new HTTP/2 connections get: growing with its strikes up to a ceiling, forgotten after
// a quiet spell, and a bounded memory of peers.
#include "adapters/http/caps/peer_strikes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::adapters::http {
namespace {

using namespace std::chrono_literals;
using Clock = PeerStrikes::Clock;

TEST(PeerStrikes, TheWaitDoublesWithEachStrikeUpToItsCeiling) {
  const PeerStrikes::Policy policy{100ms, 2000ms, 60s, 16};
  struct Case {
    std::size_t strikes;
    std::chrono::milliseconds wait;
  };
  const std::vector<Case> cases = {{0, 0ms}, {1, 100ms}, {2, 200ms}, {3, 400ms}, {5, 1600ms}, {6, 2000ms}, {40, 2000ms}};
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strikes);
    PeerStrikes strikes(policy);
    for (std::size_t i = 1; i <= c.strikes; ++i) EXPECT_EQ(strikes.strike("10.0.0.7", t0 + i * 1ms), i);
    EXPECT_EQ(strikes.delay("10.0.0.7", t0 + 1s), c.wait);
    EXPECT_EQ(strikes.delay("10.0.0.8", t0 + 1s), 0ms);  // another peer is not slowed
  }
}

TEST(PeerStrikes, StrikesAreForgottenAfterAQuietSpell) {
  PeerStrikes strikes({100ms, 2000ms, 60s, 16});
  const auto t0 = Clock::now();
  strikes.strike("p", t0);
  strikes.strike("p", t0 + 10s);
  EXPECT_EQ(strikes.delay("p", t0 + 69s), 200ms);  // the memory runs from the latest strike
  EXPECT_EQ(strikes.delay("p", t0 + 70s), 0ms);
  EXPECT_EQ(strikes.strike("p", t0 + 71s), 1u);  // and a new strike starts over
  strikes.strike("q", t0);
  EXPECT_EQ(strikes.strike("q", t0 + 61s), 1u);
}

TEST(PeerStrikes, RemembersABoundedNumberOfPeersForgettingTheStaleFirst) {
  PeerStrikes strikes({100ms, 2000ms, 60s, 2});
  const auto t0 = Clock::now();
  strikes.strike("old", t0);
  strikes.strike("mid", t0 + 1s);
  strikes.strike("new", t0 + 2s);  // no room: the one struck longest ago goes
  EXPECT_EQ(strikes.delay("old", t0 + 3s), 0ms);
  EXPECT_EQ(strikes.delay("mid", t0 + 3s), 100ms);
  EXPECT_EQ(strikes.delay("new", t0 + 3s), 100ms);
}

}  // namespace
}  // namespace tavrel::adapters::http
