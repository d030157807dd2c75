#include "adapters/host/status.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::host {
namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

std::vector<std::string> names(const ProcList& l) {
  std::vector<std::string> out;
  for (const auto& p : l.procs) out.push_back(p.name);
  return out;
}

TEST(RankProcs, GroupsByExactNameAndKeepsFirstSeenOrderOnTies) {
  auto l = rank_procs({{"b", 100}, {"a", 300}, {"B", 50}, {"b", 200}, {"c", 300}}, 16384, 10);
  EXPECT_EQ(names(l), (std::vector<std::string>{"b", "a", "c", "B"}));
  EXPECT_EQ(l.mem_total_mb, std::optional<std::int64_t>(16384));
}

TEST(RankProcs, MegabytesAndSharesFollowTheCutFigure) {
  struct Case {
    std::int64_t kb;
    std::optional<std::int64_t> total_mb;
    std::int64_t mem_mb;
    double pct;
  };
  const std::vector<Case> cases = {
      {500 * 1024, 16384, 500, 3.1},
      {1536, 16384, 1, 0.0},           // 1 MB of 16 GB rounds to 0.0
      {1023, 16384, 0, 0.0},
      {8 * 1024 * 1024, 16384, 8192, 50.0},
      {500 * 1024, std::nullopt, 500, 0.0},  // unknown memory
      {500 * 1024, 0, 500, 0.0},
  };
  for (const auto& c : cases) {
    auto l = rank_procs({{"x", c.kb}}, c.total_mb, 5);
    ASSERT_EQ(l.procs.size(), 1u);
    EXPECT_EQ(l.procs[0].mem_mb, c.mem_mb) << c.kb;
    EXPECT_DOUBLE_EQ(l.procs[0].mem_pct, c.pct) << c.kb;
  }
}

TEST(RankProcs, KeepsOnlyTheTopGroups) {
  Pairs many;
  for (int i = 0; i < 100; ++i) many.emplace_back("p" + std::to_string(i), i);
  auto l = rank_procs(many, std::nullopt, 15);
  ASSERT_EQ(l.procs.size(), 15u);
  EXPECT_EQ(l.procs.front().name, "p99");
  EXPECT_EQ(json::to_json_text(rank_procs({}, std::nullopt, 5)), R"({"procs":[]})");
}

TEST(HostStatusJson, LeavesAbsentFiguresOut) {
  HostStatus s;
  s.os = "linux";
  EXPECT_EQ(json::to_json_text(s), R"({"os":"linux"})");
  s.mem_total_mb = 100;
  s.disks = std::vector<DiskEntry>{{"/", 1, 2, 3}};
  EXPECT_EQ(json::to_json_text(s),
            R"({"os":"linux","mem_total_mb":100,"disks":[{"mount":"/","total_gb":1,"free_gb":2,"used_pct":3}]})");
}

TEST(NumberReaders, RefuseAnythingButTheWholeNumber) {
  EXPECT_EQ(read_unsigned("+17179869184"), std::optional<std::uint64_t>(17179869184ull));
  EXPECT_EQ(read_unsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(read_unsigned("-1"), std::nullopt);
  EXPECT_EQ(read_unsigned("12a"), std::nullopt);
  EXPECT_EQ(read_signed("-42"), std::optional<std::int64_t>(-42));
  EXPECT_EQ(read_signed("--4"), std::nullopt);
  EXPECT_EQ(read_double("84.62"), std::optional<double>(84.62));
  EXPECT_EQ(read_double("nan"), std::nullopt);
  EXPECT_EQ(read_double(""), std::nullopt);
  EXPECT_EQ(round_saturating(245.5), 246);
  EXPECT_EQ(round_saturating(-0.5), -1);
  EXPECT_EQ(round_saturating(1e300), INT64_MAX);
}

}  // namespace
}  // namespace tavrel::adapters::host
