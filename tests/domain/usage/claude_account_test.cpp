#include "domain/usage/claude_account.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::domain::claude_account {
namespace {

struct LimitCase {
  const char* text;
  bool limit;
};

TEST(DetectLimit, ReadsTheWaysAnAccountLimitIsWorded) {
  const LimitCase cases[] = {
      {"", false},
      {"the build failed with three errors", false},
      {"xx Rate_Limit_Error yy", true},
      {"You are out of usage for today", true},
      {"Claude AI usage limit reached|1750000000", true},
      {"Upgrade to increase your usage limit.", true},
      // personal phrasing
      {"You\u2019ve hit your limit \u00b7 resets 3pm", true},
      {"You have reached your weekly limit", true},
      {"You've reached your context limit", false},
      {"you have exceeded your daily token limit", false},
      {"They have hit your limit", false},
      // line-start phrasing
      {"5-hour limit reached \u2219 resets 3pm", true},
      {"Weekly limit reached yesterday", false},
      {"Weekly limit reached.", true},
      {"weekly limit reached", true},
      {"weekly limit reached resetting soon", true},
      {"Weekly limits reached", false},
      {"we saw the weekly limit reached", false},
      {"\u26a0\ufe0f Opus weekly limit reached", true},
      {"  \u23bf  opus 4.1 weekly limit hit", true},
      {"opus limit reached", true},
      {"opus 4 limit reached", false},
      {R"({"type":"error","error":{"message":"API Error: weekly limit exceeded"}})", true},
      {"Error: session limit hit", true},
      // scope phrasing
      {"you have run out of the session limits", true},
      {"we hit the limit", false},
      {"sorry, we hit the weekly limit for now", true},
      {"the team used up the monthly limit", true},
      {"the team used up their monthly limit", false},
      {"reached your opus 4.1 weekly limit today", true},
      {"hit the limit", false},
      // one line of many
      {"first line\nsecond line\r\nthird: we hit the weekly limit", true},
      {"token limit exceeded\nmessage too long", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_limit(c.text), c.limit) << c.text;
  }
}

TEST(RestUntil, KeepsAFutureResetElseRestsFiveHours) {
  EXPECT_EQ(rest_until(1000, true, 5000), 5000);
  EXPECT_EQ(rest_until(6000, true, 5000), 6000 + 18000);
  EXPECT_EQ(rest_until(5000, true, 5000), 5000 + 18000);
  EXPECT_EQ(rest_until(1000, false, 5000), 1000 + 18000);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(rest_until(max - 5, false, 0), max);
}

TEST(WindowKinds, OrderFiveHourThenSevenDayThenByName) {
  EXPECT_EQ(window_kind("five_hour").kind, WindowKind::Kind::five_hour);
  EXPECT_EQ(window_kind("Five_Hour").kind, WindowKind::Kind::other);
  EXPECT_EQ(window_kind("").kind, WindowKind::Kind::other);
  EXPECT_EQ(window_kind("").name, "");
  std::vector<UsageWindow> w = {{"seven_day", 1, {}}, {"opus", 2, {}}, {"five_hour", 3, {}}, {"haiku", 4, {}}};
  sort_windows(w);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].name, "five_hour");
  EXPECT_EQ(w[1].name, "seven_day");
  EXPECT_EQ(w[2].name, "haiku");
  EXPECT_EQ(w[3].name, "opus");
}

}  // namespace
}  // namespace tavrel::domain::claude_account

namespace tavrel::domain {
namespace {

TEST(AccountJson, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(json::to_json_text(UsageWindow{"five_hour", 42, std::nullopt}), R"({"name":"five_hour","used_pct":42})");
  EXPECT_EQ(json::to_json_text(AccountUsage{{{"seven_day", 7, 90}}, 100}),
            R"({"windows":[{"name":"seven_day","used_pct":7,"resets_at":90}],"seen_at":100})");
  EXPECT_EQ(json::to_json_text(AccountStatus{"me", true, true, true, std::nullopt, std::nullopt}),
            R"({"label":"me","active":true,"usable":true,"cli_login":true})");
  EXPECT_EQ(json::to_json_text(AccountStatus{"w", false, true, false, 500, AccountUsage{{}, 3}}),
            R"({"label":"w","active":false,"usable":true,"cli_login":false,"resting_until":500,)"
            R"("usage":{"windows":[],"seen_at":3}})");
}

TEST(AccountJson, ReadsWindowsAndUsage) {
  auto w = json::from_json_text<UsageWindow>(R"({"name":"x","used_pct":5,"resets_at":null,"extra":1})");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (UsageWindow{"x", 5, std::nullopt}));
  auto arr = json::from_json_text<UsageWindow>(R"(["x",5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (UsageWindow{"x", 5, std::nullopt}));
  auto too_big = json::from_json_text<UsageWindow>(R"({"name":"x","used_pct":300})");
  EXPECT_FALSE(too_big);
  auto twice = json::from_json_text<UsageWindow>(R"({"name":"x","name":"y","used_pct":1})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field"), std::string::npos);
  auto usage = json::from_json_text<AccountUsage>(R"({"seen_at":9})");
  ASSERT_FALSE(usage);
  EXPECT_NE(usage.error().message.find("windows"), std::string::npos);
  EXPECT_TRUE(json::from_json_text<AccountUsage>(R"([[],9])"));
}

}  // namespace
}  // namespace tavrel::domain
