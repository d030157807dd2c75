#include "app/fleet/replay_cache.hpp"

#include <gtest/gtest.h>

namespace tavrel::app::fleet {
namespace {

CallRecord done(std::int64_t at_ms, std::string text = "x") { return CallRecord{true, 200, at_ms, json::Value(text)}; }

// The oldest finished records go first when the count or the bytes would pass the bound; a running record is
// never pushed out and does not count; what stays is replayed as it was stored.
TEST(FleetReplayCache, OldestFinishedRecordsGoFirstAtEitherBound) {
  const std::size_t one = std::string("k0").size() + value_bytes(json::Value(std::string(100, 'a')));
  ReplayCache cache(3, 4 * one);
  cache.put("run", CallRecord{});
  for (int i = 0; i < 5; ++i) cache.put("k" + std::to_string(i), done(i, std::string(100, 'a')));
  EXPECT_EQ(cache.done_count(), 3u);
  EXPECT_TRUE(cache.contains("run"));
  for (const char* gone : {"k0", "k1"}) EXPECT_FALSE(cache.contains(gone)) << gone;
  ASSERT_TRUE(cache.find("k4"));
  EXPECT_EQ(cache.find("k4")->body, json::Value(std::string(100, 'a')));
  EXPECT_EQ(cache.bytes(), 3 * one);

  // A large one pushes out as many as its bytes need.
  cache.put("big", done(9, std::string(250, 'b')));
  EXPECT_FALSE(cache.contains("k2"));
  EXPECT_FALSE(cache.contains("k3"));
  EXPECT_TRUE(cache.contains("k4"));
  EXPECT_TRUE(cache.contains("big"));
  EXPECT_LE(cache.bytes(), 4 * one);

  // One that alone passes the byte bound is not kept, and leaves the others alone.
  cache.put("huge", done(10, std::string(5 * one, 'h')));
  EXPECT_FALSE(cache.contains("huge"));
  EXPECT_TRUE(cache.contains("big"));

  // A running record that finishes takes its place among the finished ones; a dropped one gives its room back.
  cache.put("run", done(11));
  EXPECT_TRUE(cache.find("run")->done);
  cache.drop("big");
  cache.drop("run");
  EXPECT_EQ(cache.done_count(), 1u);
  EXPECT_EQ(cache.bytes(), std::string("k4").size() + value_bytes(json::Value(std::string(100, 'a'))));
}

TEST(FleetReplayCache, SweepDropsOnlyExpiredFinishedRecords) {
  ReplayCache cache;
  cache.put("old", done(1'000));
  cache.put("edge", done(2'000));
  cache.put("run", CallRecord{});
  cache.put("new", done(5'000));
  cache.sweep(2'000 + 86'400'000, 86'400'000);
  EXPECT_FALSE(cache.contains("old"));
  EXPECT_TRUE(cache.contains("edge"));  // exactly a day old is still kept
  EXPECT_TRUE(cache.contains("run"));
  cache.sweep(99'000'000'000, 86'400'000);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("run"));
  EXPECT_EQ(cache.bytes(), 0u);
}

// Replacing a key's record moves it to the young end: a repeat that stored anew is not the first to go.
TEST(FleetReplayCache, ARecordStoredAgainIsYoungest) {
  ReplayCache cache(2, ReplayCache::kMaxBytes);
  cache.put("a", done(1));
  cache.put("b", done(2));
  cache.put("a", done(3));
  cache.put("c", done(4));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
}

}  // namespace
}  // namespace tavrel::app::fleet
