#include "adapters/fleet/minute_folds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrel::adapters::fleet {
namespace {

constexpr std::int64_t kMinute = 60'000;
using Folds = MinuteFolds<std::string>;
using Ended = std::vector<std::pair<std::string, std::uint64_t>>;

// Windows end once their own minute is over, whatever order they were opened in, each with a count handed out only
// when it folded lines; the others stay for a later look.
TEST(MinuteFolds, AWindowEndsOnceItsOwnMinuteIsOver) {
  struct Open {
    std::string key;
    std::int64_t at;
    std::uint64_t folded;
  };
  struct Look {
    std::int64_t now;
    Ended ended;
  };
  struct Case {
    const char* name;
    std::vector<Open> opens;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"over at the minute's end", {{"a", 0, 3}}, {{kMinute - 1, {}}, {kMinute, {{"a", 3}}}, {10 * kMinute, {}}}},
      {"one that folded nothing ends unsaid", {{"a", 0, 0}, {"b", 0, 2}}, {{kMinute, {{"b", 2}}}}},
      {"only those over, in key order",
       {{"c", 0, 1}, {"a", 10, 1}, {"b", kMinute / 2, 1}},
       {{kMinute + 10, {{"a", 1}, {"c", 1}}}, {kMinute + kMinute / 2 - 1, {}}, {kMinute + kMinute / 2, {{"b", 1}}}}},
      {"an earlier window opened after a later one",
       {{"b", kMinute / 2, 1}, {"a", 0, 4}},
       {{kMinute, {{"a", 4}}}, {kMinute + kMinute / 2, {{"b", 1}}}}},
      {"a clock that went back keeps them", {{"a", kMinute, 1}}, {{0, {}}, {2 * kMinute, {{"a", 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folds folds(kMinute);
    std::uint64_t open_folded = 0;
    for (const Open& o : c.opens) {
      folds.open(o.key, o.at).folded = o.folded;
      open_folded += o.folded;
    }
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.now);
      Ended ended;
      folds.end_over(look.now, [&](std::string_view key, Folds::Window& w) { ended.emplace_back(key, w.folded); });
      EXPECT_EQ(ended, look.ended);
      for (const auto& [key, n] : ended) open_folded -= n;
      EXPECT_EQ(folds.folded(), open_folded);
    }
  }
}

// A key keeps its window (and its minute) until it ends; past `most` open windows a new key gets none, while
// open() takes any key; an ended key starts afresh.
TEST(MinuteFolds, AKeyKeepsItsWindowAndNewKeysAreBoundedByMost) {
  Folds folds(kMinute);
  ASSERT_NE(folds.window("a", 0, 2), nullptr);
  folds.window("a", 0, 2)->written = 5;
  ASSERT_NE(folds.window("b", 10, 2), nullptr);
  EXPECT_EQ(folds.window("c", 20, 2), nullptr);
  Folds::Window* a = folds.window("a", 30, 2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->start_ms, 0);
  EXPECT_EQ(a->written, 5u);
  EXPECT_EQ(folds.open("*", 40).start_ms, 40);
  EXPECT_EQ(folds.open("a", 50).start_ms, 0);

  folds.end_over(kMinute, [](std::string_view, Folds::Window&) {});
  EXPECT_EQ(folds.window("a", kMinute, 2), nullptr) << "b and * are still open";
  Folds::Window* again = folds.window("a", kMinute, 3);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->start_ms, kMinute);
  EXPECT_EQ(again->written, 0u);
}

}  // namespace
}  // namespace tavrel::adapters::fleet
