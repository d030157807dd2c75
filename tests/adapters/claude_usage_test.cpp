#include "adapters/claude_usage.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::claude_usage {
namespace {

TEST(ResetText, SeoulTimeOnATwelveHourClock) {
  struct Case {
    const char* input;
    const char* shown;
    std::int64_t epoch;
  };
  const Case cases[] = {
      {"2025-07-04T06:05:00Z", "Resets 7/4 3:05pm (Asia/Seoul)", 1751609100},
      {"2025-07-04T15:00:00Z", "Resets 7/5 12:00am (Asia/Seoul)", 1751641200},
      {"2025-07-04T15:00:00+09:00", "Resets 7/4 3:00pm (Asia/Seoul)", 1751608800},
      {"2025-07-04t03:00:00.123456z", "Resets 7/4 12:00pm (Asia/Seoul)", 1751598000},
      {"2025-12-31T23:30:00-01:00", "Resets 1/1 9:30am (Asia/Seoul)", 1767227400},
      {"1969-12-31T23:59:59Z", "Resets 1/1 8:59am (Asia/Seoul)", -1},
  };
  for (const auto& c : cases) {
    auto r = reset_text(c.input);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(r->first, c.shown) << c.input;
    EXPECT_EQ(r->second, c.epoch) << c.input;
  }
}

TEST(ResetText, RefusesWhatIsNotADateTimeWithOffset) {
  for (const char* bad : {"", "soon", "2025-07-04", "2025-07-04T06:05:00", "2025-02-30T00:00:00Z",
                          "2025-07-04T24:00:00Z", "2025-07-04T06:05:00+0900", "2025-07-04T06:05:00Zjunk",
                          "2025-07-04T06:05:00.Z", "2025/07/04T06:05:00Z"}) {
    EXPECT_FALSE(reset_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel::adapters::claude_usage
