#include "domain/fleet/desired.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::domain::fleet {
namespace {

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(FleetDrift, ValuesMatchOnlyAsTheSameJsonKind) {
  struct Case {
    const char* want;
    const char* have;  // nullptr: not reported
    bool drifts;
  };
  const std::vector<Case> cases = {
      {"1", "1", false},
      {"1", "1.0", true},
      {"1.0", "1", true},
      {"1", "\"1\"", true},
      {"-3", "-3", false},
      {"true", "true", false},
      {"true", "1", true},
      {"null", "null", false},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"b":"x"}]})", false},
      {R"({"a":[1,{"b":"x"}]})", R"({"a":[1,{"b":"y"}]})", true},
      {"[1,2]", "[2,1]", true},
      {"\"on\"", nullptr, true},
  };
  for (const auto& c : cases) {
    DesiredAttrs desired{{"k", parse(c.want)}};
    json::Object reported;
    if (c.have) reported.emplace("k", parse(c.have));
    auto entries = drift(desired, reported);
    ASSERT_EQ(entries.size(), c.drifts ? 1u : 0u) << c.want << " / " << (c.have ? c.have : "missing");
    if (c.drifts) {
      EXPECT_EQ(entries[0].want, parse(c.want));
      EXPECT_EQ(entries[0].have, c.have ? parse(c.have) : json::Value(nullptr));
    }
    // Whether a value is still the wanted one is the same comparison.
    if (c.have) {
      EXPECT_EQ(wants(desired, "k", parse(c.have)), !c.drifts) << c.want << " / " << c.have;
    }
    EXPECT_FALSE(wants(desired, "other", parse(c.want)));
  }
}

TEST(FleetDrift, OnlyWantedAttributesInNameOrder) {
  DesiredAttrs desired{{"vol", json::Value(5)}, {"mode", json::Value("eco")}, {"same", json::Value(true)}};
  json::Object reported{{"same", json::Value(true)}, {"extra", json::Value(1)}, {"vol", json::Value(4)}};
  auto entries = drift(desired, reported);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (DriftEntry{"mode", json::Value("eco"), json::Value(nullptr)}));
  EXPECT_EQ(entries[1], (DriftEntry{"vol", json::Value(5), json::Value(4)}));
  EXPECT_EQ(json::write(drift_value(entries)),
            R"([{"have":null,"key":"mode","want":"eco"},{"have":4,"key":"vol","want":5}])");
}

TEST(FleetBackoff, DoublesFromFiveSecondsUpToTenMinutes) {
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {0, 5'000},   {1, 5'000},   {2, 10'000},  {3, 20'000},  {4, 40'000},
      {5, 80'000},  {6, 160'000}, {7, 320'000}, {8, 600'000}, {9, 600'000},
      {21, 600'000}, {64, 600'000}, {std::numeric_limits<std::uint32_t>::max(), 600'000},
  };
  for (auto [failures, ms] : cases) EXPECT_EQ(backoff_ms(failures), ms) << failures;
}

TEST(FleetBackoff, RetryRecordsCountFailuresAndSaturate) {
  const std::int64_t now = 1'000'000;
  EXPECT_EQ(next_try_ms(0, now), now + 5'000);
  EXPECT_EQ(next_try_ms(2, now), now + 20'000);
  EXPECT_EQ(next_try_ms(std::numeric_limits<std::uint32_t>::max(), now), now + 600'000);

  ReconcileRetry first = failed_again(nullptr, now);
  EXPECT_EQ(first, (ReconcileRetry{now + 5'000, 1}));
  ReconcileRetry second = failed_again(&first, now + 5'000);
  EXPECT_EQ(second, (ReconcileRetry{now + 15'000, 2}));
  ReconcileRetry full{0, std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(failed_again(&full, now).failures, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace tavrel::domain::fleet
