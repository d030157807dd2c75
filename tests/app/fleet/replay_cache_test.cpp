#include "app/fleet/replay_cache.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts what it holds (g++ ships no header of its allocator interface).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavrel::app::fleet {
namespace {

CallRecord done(std::int64_t at_ms, std::string text = "x") { return CallRecord{true, 200, at_ms, json::Value(text)}; }

// The oldest finished records go first when the count or the bytes would pass the bound; a running record is
// never pushed out and does not count; what stays is replayed as it was stored.
TEST(FleetReplayCache, OldestFinishedRecordsGoFirstAtEitherBound) {
  const std::size_t one = ReplayCache::record_bytes("k0", json::Value(std::string(100, 'a')));
  ReplayCache cache(3, 4 * one);
  cache.put("run", CallRecord{});
  for (int i = 0; i < 5; ++i) cache.put("k" + std::to_string(i), done(i, std::string(100, 'a')));
  EXPECT_EQ(cache.done_count(), 3u);
  EXPECT_TRUE(cache.contains("run"));
  for (const char* gone : {"k0", "k1"}) EXPECT_FALSE(cache.contains(gone)) << gone;
  ASSERT_TRUE(cache.find("k4"));
  EXPECT_EQ(cache.find("k4")->body, json::Value(std::string(100, 'a')));
  EXPECT_EQ(cache.bytes(), 3 * one);

  // A large one (between two and three of the others) pushes out as many as its bytes need.
  cache.put("big", done(9, std::string(2 * one, 'b')));
  EXPECT_FALSE(cache.contains("k2"));
  EXPECT_FALSE(cache.contains("k3"));
  EXPECT_TRUE(cache.contains("k4"));
  EXPECT_TRUE(cache.contains("big"));
  EXPECT_LE(cache.bytes(), 4 * one);

  // One that alone passes the byte bound is not kept, and leaves the others alone.
  cache.put("huge", done(10, std::string(5 * one, 'h')));
  EXPECT_FALSE(cache.contains("huge"));
  EXPECT_TRUE(cache.contains("big"));

  // A dropped one gives its room back; a running record that finishes takes its place among the finished ones.
  cache.drop("big");
  cache.put("run", done(11));
  EXPECT_TRUE(cache.find("run")->done);
  EXPECT_EQ(cache.done_count(), 2u);
  cache.drop("run");
  EXPECT_EQ(cache.done_count(), 1u);
  EXPECT_EQ(cache.bytes(), ReplayCache::record_bytes("k4", json::Value(std::string(100, 'a'))));
}

// The heap bytes this thread's allocations hold now, as the allocator counts them (the sizes asked for).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The byte bound holds for what the kept replies take in memory, not for their text: a reply of many small
// values (numbers, empty objects, short strings and keys) counts at least what building it took from the heap,
// and not much more.
TEST(FleetReplayCache, AReplyCountsTheMemoryItTakes) {
  auto many = [](std::string_view piece) {
    std::string out = "[";
    for (int i = 0; i < 50'000; ++i) out += (i ? "," : "") + std::string(piece);
    return out + "]";
  };
  std::string keys = "{";
  for (int i = 0; i < 50'000; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  keys += "}";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"numbers", many("0")},
      {"empty objects", many("{}")},
      {"short strings", many("\"ab\"")},
      {"strings past their in-place room", many("\"" + std::string(40, 's') + "\"")},
      {"lists of one", many("[1]")},
      {"an object of small members", keys},
      {"a reply as a node gives it", R"({"id":1,"m":"result","ok":true,"data":)" + many("{\"v\":1.5,\"t\":\"x\"}") + "}"},
  };
  for (const auto& c : cases) {
    const std::size_t before = heap_in_use();
    auto body = std::make_unique<json::Value>(*json::parse(c.text));
    const std::size_t taken = heap_in_use() - before;
    const std::size_t counted = value_bytes(*body);
    EXPECT_GE(counted, taken) << c.name;
    EXPECT_LE(counted, taken + taken / 2) << c.name;
    // So many of them in a small bound: each counts what it takes.
    ReplayCache cache(ReplayCache::kMaxRecords, 3 * taken);
    for (int i = 0; i < 5; ++i) cache.put("r" + std::to_string(i), CallRecord{true, 200, i, *body});
    EXPECT_LE(cache.done_count(), 3u) << c.name;
    EXPECT_LE(cache.bytes(), 3 * taken) << c.name;
  }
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
