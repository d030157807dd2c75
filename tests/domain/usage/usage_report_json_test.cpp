#include "domain/usage/usage_report_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

constexpr const char* empty_totals =
    R"("count":0,"ok":0,"input":0,"cached":0,"output":0,"total":0,"hit_pct":null,"cost_usd":null,)"
    R"("cost_known":0,"avg_ms":0)";

TEST(UsageReportJson, AnEmptyReportStillWritesEveryKey) {
  UsageReport r;
  r.generated_ms = 1700000000000;
  r.days = 7;
  EXPECT_EQ(json::to_json_text(r), std::string(R"({"generated_ms":1700000000000,"days":7,"totals":{)") +
                                       empty_totals +
                                       R"(},"daily":[],"threads":[],"top":[],"recent":[],"flags":[]})");
}

TEST(UsageReportJson, RowsCarryTheirOwnKeysThenTheTotals) {
  UsageTotals t{3, 2, 1200, 900, 300, 1500, std::uint8_t{75}, 0.5, 2, 4200};
  const std::string totals =
      R"("count":3,"ok":2,"input":1200,"cached":900,"output":300,"total":1500,"hit_pct":75,"cost_usd":0.5,)"
      R"("cost_known":2,"avg_ms":4200)";

  UsageReport r;
  r.generated_ms = 5;
  r.days = 1;
  r.totals = t;
  r.daily = {UsageDay{"2024-03-09", t}, UsageDay{"2024-03-10", {}}};
  r.threads = {UsageThread{"t1", "제목", 1700000000999, t}};
  UsageTurn turn;
  turn.thread_id = "t1";
  turn.title = "제목";
  turn.message_id = "m1";
  turn.ended_ms = 1700000000999;
  turn.prompt = "빌드 고쳐 줘…";
  turn.ok = true;
  turn.elapsed_ms = 61000;
  turn.input = 1000;
  turn.cached = 0;
  turn.output = 200;
  turn.total = 1200;
  turn.hit_pct = 0;
  turn.context_tokens = 150000;
  turn.context_pct = 75;
  turn.tool_turns = 12;
  turn.cost_usd = 2.0;
  turn.flags = {UsageAdvice{"cache_miss", "캐시 놓침", "같은 갈래에서 이어 보내기"}};
  UsageTurn bare;
  bare.thread_id = "t2";
  bare.message_id = "m2";
  r.top = {turn};
  r.recent = {bare, turn};
  r.flags = {UsageFlag{"cache_miss", "캐시 놓침", 1}};

  const std::string turn_text =
      R"({"thread_id":"t1","title":"제목","message_id":"m1","ended_ms":1700000000999,"prompt":"빌드 고쳐 줘…",)"
      R"("ok":true,"elapsed_ms":61000,"input":1000,"cached":0,"output":200,"total":1200,"hit_pct":0,)"
      R"("context_tokens":150000,"context_pct":75,"tool_turns":12,"cost_usd":2.0,)"
      R"("flags":[{"key":"cache_miss","label":"캐시 놓침","hint":"같은 갈래에서 이어 보내기"}]})";
  const std::string bare_text =
      R"({"thread_id":"t2","title":"","message_id":"m2","ended_ms":0,"prompt":"","ok":false,"elapsed_ms":0,)"
      R"("input":0,"cached":0,"output":0,"total":0,"hit_pct":null,"context_tokens":null,"context_pct":null,)"
      R"("tool_turns":null,"cost_usd":null,"flags":[]})";
  EXPECT_EQ(json::to_json_text(r),
            R"({"generated_ms":5,"days":1,"totals":{)" + totals + R"(},"daily":[{"day":"2024-03-09",)" + totals +
                R"(},{"day":"2024-03-10",)" + empty_totals + R"(}],"threads":[{"id":"t1","title":"제목",)"
                R"("last_ms":1700000000999,)" + totals + R"(}],"top":[)" + turn_text + R"(],"recent":[)" +
                bare_text + "," + turn_text +
                R"(],"flags":[{"key":"cache_miss","label":"캐시 놓침","count":1}]})");
}

TEST(UsageReportJson, CostsInShortestFormAndNonFiniteAsNull) {
  struct Case {
    double cost;
    const char* written;
  };
  const Case cases[] = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {0.000123, "0.000123"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    UsageTotals t;
    t.cost_usd = c.cost;
    const std::string text = json::to_json_text(t);
    EXPECT_NE(text.find(std::string(R"("cost_usd":)") + c.written + ","), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavrel::domain
