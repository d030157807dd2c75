#include "adapters/claude/usage.hpp"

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

namespace tavrel::adapters::claude_usage {
namespace {

json::Value doc(const char* text) { return *json::parse(text); }

TEST(ParseLimits, BucketsInOrderSkippingEntriesWithoutAnIntegerPercent) {
  auto buckets = parse_limits(doc(R"({"limits":[
      {"kind":"weekly_all","percent":42,"resets_at":"2025-07-04T06:05:00Z","severity":"warn"},
      {"kind":"weekly_scoped","percent":42.5},
      {"kind":"x","percent":"42"},
      {"kind":"y"},
      {"kind":"weekly_scoped","percent":130,"scope":{"model":{"display_name":"Opus"}},"resets_at":7,
       "severity":{"level":2}},
      {"percent":-5,"resets_at":"soon"},
      {"kind":"five_hour","percent":42.0}
  ]})"));
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(json::write(buckets[0]),
            R"x({"label":"Current week (all models)","left_pct":58,"resets":"Resets 7/4 3:05pm (Asia/Seoul)",)x"
            R"x("resets_epoch":1751609100,"severity":"warn","used_pct":42})x");
  EXPECT_EQ(json::write(buckets[1]),
            R"x({"label":"Current week (Opus)","left_pct":-30,"resets":null,"resets_epoch":null,)x"
            R"("severity":{"level":2},"used_pct":130})");
  EXPECT_EQ(json::write(buckets[2]),
            R"({"label":"None","left_pct":105,"resets":null,"resets_epoch":null,"severity":null,"used_pct":-5})");
}

TEST(ParseLimits, NoLimitsArrayGivesNothing) {
  for (const char* text : {R"({})", R"({"limits":null})", R"({"limits":{}})", R"([{"percent":1}])", "3"}) {
    EXPECT_TRUE(parse_limits(doc(text)).empty()) << text;
  }
}

TEST(ParseLimits, LabelsAndExtremePercents) {
  EXPECT_EQ(bucket_label(doc(R"({"kind":"weekly_scoped"})")), "Current week (scoped)");
  EXPECT_EQ(bucket_label(doc(R"({"kind":"weekly_scoped","scope":{"model":{"display_name":3}}})")),
            "Current week (scoped)");
  EXPECT_EQ(bucket_label(doc(R"({"kind":"five_hour"})")), "five_hour");
  EXPECT_EQ(bucket_label(doc(R"({"kind":""})")), "");
  EXPECT_EQ(bucket_label(doc(R"({"kind":5})")), "None");
  // 100 minus the lowest percent does not fit: it saturates instead of wrapping.
  auto low = bucket(doc(R"({"percent":-9223372036854775808})"));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->find("left_pct")->as_i64(), std::numeric_limits<std::int64_t>::max());
  auto high = bucket(doc(R"({"percent":9223372036854775807})"));
  EXPECT_EQ(high->find("left_pct")->as_i64(), 100 - std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(bucket(doc(R"({"percent":9223372036854775808})")));
}

}  // namespace
}  // namespace tavrel::adapters::claude_usage
