#include "domain/schedules/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavrel::domain {
namespace {

using List = std::vector<std::uint32_t>;

// The minute index of a wall-clock time in UTC+9, worked out by the C library's own calendar.
std::int64_t kst_minute(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<std::int64_t>(::timegm(&tm)) / 60 - 9 * 60;
}

// ---- one field ----

struct FieldCase {
  std::string text;
  std::uint32_t min, max;
  std::optional<CronValues> expected;  // none: refused
};

CronValues list(List v) { return CronValues{std::move(v)}; }

class CronField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CronField, ReadsValuesOrRefuses) {
  const auto& c = GetParam();
  EXPECT_EQ(cron_field(c.text, c.min, c.max), c.expected) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CronField,
    ::testing::Values(
        FieldCase{"*", 0, 59, CronValues::any()},
        FieldCase{"*/15", 0, 59, list({0, 15, 30, 45})},
        FieldCase{"5/15", 0, 59, list({5})},
        FieldCase{"10-50/20", 0, 59, list({10, 30, 50})},
        FieldCase{"1-3", 1, 31, list({1, 2, 3})},
        FieldCase{"*/1", 1, 12, list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
        FieldCase{"3,1,3", 0, 59, list({3, 1, 3})},
        FieldCase{"1,1", 0, 59, list({1, 1})},
        FieldCase{"*,5", 0, 6, list({0, 1, 2, 3, 4, 5, 6, 5})},  // "*" inside a list makes a list
        FieldCase{"+5", 0, 59, list({5})},
        FieldCase{"0-59/+30", 0, 59, list({0, 30})},
        FieldCase{"007", 0, 59, list({7})},
        FieldCase{"59", 0, 59, list({59})},
        FieldCase{"23", 0, 23, list({23})},
        // a step bigger than the range gives the low end only
        FieldCase{"1-59/4294967295", 0, 59, list({1})},
        FieldCase{"4294967295", 0, 4294967295u, list({4294967295u})},
        FieldCase{"4294967290-4294967295/4", 0, 4294967295u, list({4294967290u, 4294967294u})},
        FieldCase{"4294967294-4294967295/4294967295", 0, 4294967295u, list({4294967294u})},
        // refusals
        FieldCase{"60", 0, 59, std::nullopt},
        FieldCase{"0", 1, 31, std::nullopt},
        FieldCase{"5-1", 0, 59, std::nullopt},
        FieldCase{"*/0", 0, 59, std::nullopt},
        FieldCase{"*/", 0, 59, std::nullopt},
        FieldCase{"*/+", 0, 59, std::nullopt},
        FieldCase{"*/-1", 0, 59, std::nullopt},
        FieldCase{"1/2/3", 0, 59, std::nullopt},
        FieldCase{"/5", 0, 59, std::nullopt},
        FieldCase{"1,,2", 0, 59, std::nullopt},
        FieldCase{"1,", 0, 59, std::nullopt},
        FieldCase{",1", 0, 59, std::nullopt},
        FieldCase{"", 0, 59, std::nullopt},
        FieldCase{"-5", 0, 59, std::nullopt},
        FieldCase{"5-", 0, 59, std::nullopt},
        FieldCase{"1-2-3", 0, 59, std::nullopt},
        FieldCase{"*-5", 0, 59, std::nullopt},
        FieldCase{"++5", 0, 59, std::nullopt},
        FieldCase{"5a", 0, 59, std::nullopt},
        FieldCase{"MON", 0, 6, std::nullopt},
        FieldCase{"4294967296", 0, 4294967295u, std::nullopt},
        FieldCase{"*/4294967296", 0, 59, std::nullopt},
        FieldCase{"\xEF\xBC\x95", 0, 59, std::nullopt}));  // a full-width digit is no digit

// ---- whole expressions ----

struct ParseCase {
  std::string text;
  bool accepted;
};

class CronParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CronParse, AcceptsOnlyFiveValidFields) {
  EXPECT_EQ(CronSpec::parse(GetParam().text).has_value(), GetParam().accepted) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, CronParse,
    ::testing::Values(ParseCase{"0 9 * * *", true}, ParseCase{"  0\t9\n*  *\r\n* ", true},
                      ParseCase{"0\xE3\x80\x80" "9 * * *", true},  // ideographic space separates
                      ParseCase{"0 9 * * 7", true}, ParseCase{"0 9 * * 0-7", true},
                      ParseCase{"0 9 * * 1-7", false}, ParseCase{"0 9 * * */7", false},
                      ParseCase{"0 9 * * 17", false}, ParseCase{"60 * * * *", false},
                      ParseCase{"0 24 * * *", false}, ParseCase{"0 0 0 * *", false},
                      ParseCase{"0 0 * 13 *", false}, ParseCase{"0 0 * * 8", false},
                      ParseCase{"0 9 * *", false}, ParseCase{"0 0 9 * * *", false}, ParseCase{"", false},
                      ParseCase{"   ", false}, ParseCase{"0 9 * * MON", false}, ParseCase{"0 9 1 JAN *", false},
                      ParseCase{"@daily", false}, ParseCase{"@hourly", false}, ParseCase{"0 9 1,,2 * *", false},
                      ParseCase{"0 9 * * 1,", false}, ParseCase{",0 9 * * *", false}));

TEST(CronParse, SevenIsSundayEvenInsideRanges) {
  EXPECT_EQ(CronSpec::parse("0 9 * * 7")->day_of_week, list({0}));
  EXPECT_EQ(CronSpec::parse("0 9 * * 0-7")->day_of_week, list({0}));  // reads as 0-0, not every day
}

// ---- calendar fields ----

TEST(CronTimeFields, UsesUtcPlusNineWhateverTheHostZone) {
  struct Case {
    std::int64_t ms;
    CronTime expected;
  };
  const Case cases[] = {
      {0, {0, 9, 1, 1, 4}},                        // 1970-01-01 09:00 Thursday
      {15LL * 3'600'000, {0, 0, 2, 1, 5}},         // 1970-01-01 15:00 UTC is Friday 00:00 on the 2nd
      {15LL * 3'600'000 - 1, {59, 23, 1, 1, 4}},   // one ms earlier is still Thursday
      {-1, {59, 8, 1, 1, 4}},                      // before the epoch: floored, not truncated
      {-32'400'001, {59, 23, 31, 12, 3}},          // 1969-12-31 23:59 Wednesday
      {1'709'164'800'000, {0, 9, 29, 2, 4}},       // 2024-02-29 00:00 UTC: a leap day
      {1'704'034'800'000, {0, 0, 1, 1, 1}},        // 2023-12-31 15:00 UTC = 2024-01-01 00:00 Monday
      {951'782'400'000, {0, 9, 29, 2, 2}},         // 2000-02-29 (a 400-year leap day), Tuesday
      {4'107'542'400'000, {0, 9, 1, 3, 1}},        // 2100-03-01: 2100 has no 29 February
  };
  for (const auto& c : cases) EXPECT_EQ(cron_time_fields(c.ms), c.expected) << c.ms;
}

TEST(CronTimeFields, AgreesWithTheCLibraryOverCenturies) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> minutes(-20'000'000'000LL / 60, 200'000'000'000LL / 60);
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t m = minutes(rng);
    const std::time_t t = static_cast<std::time_t>((m + 9 * 60) * 60);
    std::tm tm{};
    ASSERT_NE(::gmtime_r(&t, &tm), nullptr);
    const CronTime expected{static_cast<std::uint32_t>(tm.tm_min), static_cast<std::uint32_t>(tm.tm_hour),
                            static_cast<std::uint32_t>(tm.tm_mday), static_cast<std::uint32_t>(tm.tm_mon + 1),
                            static_cast<std::uint32_t>(tm.tm_wday)};
    ASSERT_EQ(cron_time_fields(m * 60'000 + 59'999), expected) << m;
  }
}

TEST(CronTimeFields, ExtremeInstantsDoNotOverflow) {
  const auto hi = cron_time_fields(std::numeric_limits<std::int64_t>::max());
  const auto lo = cron_time_fields(std::numeric_limits<std::int64_t>::min());
  EXPECT_LT(hi.hour, 24u);
  EXPECT_LT(lo.weekday, 7u);
  EXPECT_GE(lo.day, 1u);
  EXPECT_LE(hi.month, 12u);
}

// ---- matching ----

struct MatchCase {
  std::string expr;
  std::int64_t minute;  // minute index
  bool matches;
};

class CronMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CronMatch, OneMinute) {
  const auto expr = CronSpec::parse(GetParam().expr);
  ASSERT_TRUE(expr) << GetParam().expr;
  EXPECT_EQ(expr->matches_minutes(GetParam().minute, GetParam().minute), GetParam().matches)
      << GetParam().expr << " at " << GetParam().minute;
}

// 2024-01-01 was a Monday; 2024-02-13 a Tuesday; 2024-03-01 a Friday.
INSTANTIATE_TEST_SUITE_P(
    Minutes, CronMatch,
    ::testing::Values(
        MatchCase{"0 9 * * *", kst_minute(2024, 1, 2, 9, 0), true},
        MatchCase{"0 9 * * *", 1'704'153'600'000 / 60'000, true},  // 2024-01-02 00:00 UTC
        MatchCase{"0 9 * * *", kst_minute(2024, 1, 2, 9, 1), false},
        MatchCase{"0 9 * * *", kst_minute(2024, 1, 2, 0, 0), false},  // 00:00 UTC+9 is not 09:00
        MatchCase{"0 0 1 1 *", kst_minute(2024, 1, 1, 0, 0), true},  // new year in UTC+9, still 2023 in UTC
        MatchCase{"0 0 31 12 *", kst_minute(2024, 1, 1, 0, 0), false},
        MatchCase{"*/15 * * * *", kst_minute(2024, 1, 2, 13, 45), true},
        MatchCase{"*/15 * * * *", kst_minute(2024, 1, 2, 13, 46), false},
        MatchCase{"5/15 * * * *", kst_minute(2024, 1, 2, 13, 5), true},
        MatchCase{"5/15 * * * *", kst_minute(2024, 1, 2, 13, 20), false},
        MatchCase{"0 9 1 * 1", kst_minute(2024, 3, 1, 9, 0), true},    // the 1st (a Friday)
        MatchCase{"0 9 1 * 1", kst_minute(2024, 3, 4, 9, 0), true},    // a Monday
        MatchCase{"0 9 1 * 1", kst_minute(2024, 3, 5, 9, 0), false},   // neither
        MatchCase{"0 9 */1 * 1", kst_minute(2024, 3, 5, 9, 0), true},  // */1 is a list: every day
        MatchCase{"0 9 * * 1", kst_minute(2024, 3, 4, 9, 0), true},
        MatchCase{"0 9 * * 1", kst_minute(2024, 3, 5, 9, 0), false},
        MatchCase{"0 9 13 * *", kst_minute(2024, 2, 13, 9, 0), true},
        MatchCase{"0 9 13 * *", kst_minute(2024, 2, 14, 9, 0), false},
        MatchCase{"0 9 * * 7", kst_minute(2024, 3, 3, 9, 0), true},  // Sunday
        MatchCase{"0 9 * * 0-7", kst_minute(2024, 3, 4, 9, 0), false},
        MatchCase{"0 9 29 2 *", kst_minute(2024, 2, 29, 9, 0), true},
        MatchCase{"* * * 2 *", kst_minute(2024, 3, 1, 8, 59), false},  // 23:59 UTC on 29 Feb is March here
        MatchCase{"0 10-12 * * *", kst_minute(2024, 3, 1, 11, 0), true},
        MatchCase{"0 10-12 * * *", kst_minute(2024, 3, 1, 13, 0), false}));

TEST(CronMatchRange, EmptyWhenToIsBeforeFrom) {
  const auto every = CronSpec::parse("* * * * *");
  EXPECT_FALSE(every->matches_minutes(10, 9));
  EXPECT_TRUE(every->matches_minutes(9, 9));
}

TEST(CronMatchRange, AnyMinuteOfTheRangeCounts) {
  const auto nine = CronSpec::parse("0 9 * * *");
  const std::int64_t at = kst_minute(2024, 1, 2, 9, 0);
  EXPECT_TRUE(nine->matches_minutes(at - 4, at));
  EXPECT_TRUE(nine->matches_minutes(at, at + 4));
  EXPECT_FALSE(nine->matches_minutes(at + 1, at + 5));
  EXPECT_FALSE(nine->matches_minutes(at - 5, at - 1));
}

TEST(CronMatchRange, AgreesWithAMinuteByMinuteWalk) {
  const char* exprs[] = {"0 9 * * *",   "*/7 3-5 * * *", "0 0 29 2 *", "15 12 1 * 1", "0 9 */2 * 0",
                         "30 * 13 * 5", "0 0 31 * *",    "59 23 * 12 6"};
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> start(0, 60'000'000);
  std::uniform_int_distribution<std::int64_t> length(0, 5000);
  for (const char* text : exprs) {
    const auto expr = CronSpec::parse(text);
    ASSERT_TRUE(expr) << text;
    for (int i = 0; i < 200; ++i) {
      const std::int64_t from = start(rng);
      const std::int64_t to = from + length(rng);
      bool walked = false;
      for (std::int64_t m = from; m <= to && !walked; ++m) walked = expr->matches_minute(m);
      ASSERT_EQ(expr->matches_minutes(from, to), walked) << text << " " << from << ".." << to;
    }
  }
}

TEST(CronMatchRange, ImpossibleDatesEndOverTheWidestRange) {
  const auto never = CronSpec::parse("0 0 30 2 *");
  ASSERT_TRUE(never);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(never->matches_minutes(lo, hi));
  EXPECT_FALSE(never->matches_minutes(0, hi));
  const auto every = CronSpec::parse("* * * * *");
  EXPECT_TRUE(every->matches_minutes(hi, hi));
  EXPECT_TRUE(every->matches_minutes(lo, lo));
  // a leap day is found even when the range starts years before it
  EXPECT_TRUE(CronSpec::parse("0 0 29 2 *")->matches_minutes(0, hi));
}

}  // namespace
}  // namespace tavrel::domain
