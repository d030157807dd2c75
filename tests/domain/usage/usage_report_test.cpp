#include "domain/usage/usage_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::domain::usage_report {
namespace {

// 2024-03-10 00:00 in UTC+9 is 2024-03-09 15:00 UTC.
constexpr std::int64_t kMar10 = 1'710'000'000'000 - (1'710'000'000'000 + kOffsetMs) % kDayMs;
constexpr std::int64_t kNoon = kMar10 + 12 * 3'600'000;

TurnRecord row(std::string thread, std::string msg, std::int64_t ended, std::optional<Usage> usage = std::nullopt) {
  TurnRecord r;
  r.thread_id = std::move(thread);
  r.thread_title = "title of " + r.thread_id;
  r.message_id = std::move(msg);
  r.ended_at_ms = ended;
  r.elapsed_ms = 1000;
  r.ok = true;
  r.usage = usage;
  return r;
}

Usage tokens(std::int64_t input, std::int64_t cached, std::int64_t output) { return Usage{input, cached, output, {}, {}}; }

std::vector<std::string> keys(const std::vector<UsageAdvice>& marks) {
  std::vector<std::string> out;
  for (const auto& m : marks) out.push_back(m.key);
  return out;
}

TEST(UsageDays, DayEdgesFollowTheUtcPlusNineCalendar) {
  EXPECT_EQ(day_text(day_number(kMar10)), "2024-03-10");
  EXPECT_EQ(day_text(day_number(kMar10 - 1)), "2024-03-09");
  EXPECT_EQ(day_start_ms(day_number(kNoon)), kMar10);
  EXPECT_EQ(day_text(day_number(0)), "1970-01-01");          // 09:00 on the first day
  EXPECT_EQ(day_text(day_number(-kOffsetMs - 1)), "1969-12-31");  // before the epoch rounds down
  EXPECT_EQ(day_text(day_number(951'750'000'000)), "2000-02-29");
}

TEST(UsageAdvise, ThresholdsAreInclusiveAndComeInTableOrder) {
  struct Case {
    const char* name;
    TurnRecord r;
    std::vector<std::string> want;
  };
  auto with = [](auto change) {
    TurnRecord r = row("t", "m", kNoon, tokens(100, 100, 10));
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"quiet", with([](TurnRecord&) {}), {}},
      {"20000 in, 9999 cached", with([](TurnRecord& r) { r.usage = tokens(20'000, 9'999, 0); }), {"cache_miss"}},
      {"20000 in, 10000 cached", with([](TurnRecord& r) { r.usage = tokens(20'000, 10'000, 0); }), {}},
      {"19999 in, none cached", with([](TurnRecord& r) { r.usage = tokens(19'999, 0, 0); }), {}},
      {"context 80", with([](TurnRecord& r) { r.context_pct = 80; }), {"context_high"}},
      {"context 79", with([](TurnRecord& r) { r.context_pct = 79; }), {}},
      {"12 tool turns", with([](TurnRecord& r) { r.usage->tool_turns = 12; }), {"many_turns"}},
      {"11 tool turns", with([](TurnRecord& r) { r.usage->tool_turns = 11; }), {}},
      {"8000 out", with([](TurnRecord& r) { r.usage->output = 8'000; }), {"long_output"}},
      {"7999 out", with([](TurnRecord& r) { r.usage->output = 7'999; }), {}},
      {"300000 ms", with([](TurnRecord& r) { r.elapsed_ms = 300'000; }), {"slow"}},
      {"299999 ms", with([](TurnRecord& r) { r.elapsed_ms = 299'999; }), {}},
      {"failed", with([](TurnRecord& r) { r.ok = false; }), {"failed"}},
      {"no usage: only context, time and end count",
       with([](TurnRecord& r) {
         r.usage.reset();
         r.context_pct = 95;
         r.elapsed_ms = 400'000;
         r.ok = false;
       }),
       {"context_high", "slow", "failed"}},
      {"everything",
       with([](TurnRecord& r) {
         r.usage = Usage{50'000, 0, 9'000, {}, 20};
         r.context_pct = 100;
         r.elapsed_ms = 600'000;
         r.ok = false;
       }),
       {"cache_miss", "context_high", "many_turns", "long_output", "slow", "failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(advise(c.r)), c.want) << c.name;
  auto marks = advise(with([](TurnRecord& r) { r.ok = false; }));
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].label, "실패·끊김");
}

TEST(UsagePromptLine, FirstNonBlankLineTrimmedAndCut) {
  const std::string l160(160, 'a');
  std::string k161;
  for (int i = 0; i < 161; ++i) k161 += "한";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t\r\n", ""},
      {"\n  \r\n  second line \r\nthird", "second line"},
      {l160, l160},
      {k161 + "\nmore", [&] {
         std::string s;
         for (int i = 0; i < 160; ++i) s += "한";
         return s + "…";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_line(c.text, kPromptChars), c.want) << c.text;
}

TEST(UsageBuild, AnEmptyWindowStillListsEveryDay) {
  auto r = build({}, kNoon, 40, 7);
  EXPECT_EQ(r.generated_ms, kNoon);
  EXPECT_EQ(r.days, 7u);
  ASSERT_EQ(r.daily.size(), 7u);
  EXPECT_EQ(r.daily.front().day, "2024-03-04");
  EXPECT_EQ(r.daily.back().day, "2024-03-10");
  EXPECT_EQ(r.totals, UsageTotals{});
  EXPECT_TRUE(r.threads.empty() && r.top.empty() && r.recent.empty() && r.flags.empty());
}

TEST(UsageBuild, SumsDaysThreadsAndCosts) {
  std::vector<TurnRecord> rows;  // newest creation first
  rows.push_back(row("b", "m4", kNoon, Usage{1'000, 2'000, 500, 250'000, 3}));  // cached above input
  rows.push_back(row("a", "m3", kMar10 + 1, Usage{30'000, 0, 100, {}, {}}));
  rows.back().ok = false;
  rows.push_back(row("a", "m2", kMar10 - 1));  // the day before, no usage
  rows.back().context_pct = 85;
  rows.back().context_tokens = 170'000;
  rows.push_back(row("a", "m1", kMar10 - kDayMs - 1));  // before a two-day window: left out
  auto r = build(rows, kNoon, 40, 2);

  EXPECT_EQ(r.totals.count, 3u);
  EXPECT_EQ(r.totals.ok, 2u);
  EXPECT_EQ(r.totals.input, 31'000);
  EXPECT_EQ(r.totals.cached, 2'000);
  EXPECT_EQ(r.totals.output, 600);
  EXPECT_EQ(r.totals.total, 31'600);
  EXPECT_EQ(r.totals.hit_pct, std::optional<std::uint8_t>(6));
  EXPECT_EQ(r.totals.cost_known, 1u);
  EXPECT_EQ(r.totals.cost_usd, std::optional<double>(0.25));
  EXPECT_EQ(r.totals.avg_ms, 1000);

  ASSERT_EQ(r.daily.size(), 2u);
  EXPECT_EQ(r.daily[0].day, "2024-03-09");
  EXPECT_EQ(r.daily[0].totals.count, 1u);
  EXPECT_EQ(r.daily[0].totals.hit_pct, std::nullopt);
  EXPECT_EQ(r.daily[1].totals.count, 2u);

  ASSERT_EQ(r.threads.size(), 2u);
  EXPECT_EQ(r.threads[0].id, "a");
  EXPECT_EQ(r.threads[0].last_ms, kMar10 + 1);
  EXPECT_EQ(r.threads[0].totals.total, 30'100);
  EXPECT_EQ(r.threads[1].totals.hit_pct, std::optional<std::uint8_t>(100));

  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].message_id, "m3");
  EXPECT_EQ(r.top[1].message_id, "m4");
  EXPECT_EQ(r.top[1].hit_pct, std::optional<std::uint8_t>(100));
  EXPECT_EQ(r.top[1].tool_turns, std::optional<std::int64_t>(3));
  const auto& bare = r.top[2];  // without usage: zeros and nulls, but its context figures
  EXPECT_EQ(bare.message_id, "m2");
  EXPECT_EQ(bare.total, 0);
  EXPECT_EQ(bare.hit_pct, std::nullopt);
  EXPECT_EQ(bare.tool_turns, std::nullopt);
  EXPECT_EQ(bare.cost_usd, std::nullopt);
  EXPECT_EQ(bare.context_tokens, std::optional<std::int64_t>(170'000));
  EXPECT_EQ(bare.context_pct, std::optional<std::uint8_t>(85));

  std::vector<std::string> recent;
  for (const auto& t : r.recent) recent.push_back(t.message_id);
  EXPECT_EQ(recent, (std::vector<std::string>{"m4", "m3", "m2"}));

  ASSERT_EQ(r.flags.size(), 3u);  // one each, then by key
  EXPECT_EQ(r.flags[0].key, "cache_miss");
  EXPECT_EQ(r.flags[1].key, "context_high");
  EXPECT_EQ(r.flags[2].key, "failed");
}

TEST(UsageBuild, OrdersAndCutsListsWithTheirTieBreaks) {
  std::vector<TurnRecord> rows = {
      row("z", "late", kNoon, tokens(100, 0, 0)),
      row("y", "early", kNoon - 10, tokens(100, 0, 0)),
      row("x", "same-end-1", kNoon - 20, tokens(50, 0, 0)),
      row("w", "same-end-2", kNoon - 20, tokens(50, 0, 0)),
  };
  rows[0].usage->cost_micros = 1;
  auto r = build(rows, kNoon, 3, 1);
  ASSERT_EQ(r.threads.size(), 3u);  // equal totals: the later last_ms first, then the id
  EXPECT_EQ(r.threads[0].id, "z");
  EXPECT_EQ(r.threads[1].id, "y");
  EXPECT_EQ(r.threads[2].id, "w");
  ASSERT_EQ(r.top.size(), 3u);
  EXPECT_EQ(r.top[0].message_id, "late");
  EXPECT_EQ(r.top[2].message_id, "same-end-1");  // equal rows keep their received order
  EXPECT_EQ(r.recent.back().message_id, "same-end-1");
  EXPECT_EQ(r.daily.size(), 1u);
}

}  // namespace
}  // namespace tavrel::domain::usage_report
