#include "domain/chat/turn.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

struct WindowCase {
  std::string model;
  bool known;
  std::uint32_t tokens;
};

class ContextWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ContextWindow, Window) {
  auto w = turn::context_window(GetParam().model);
  EXPECT_EQ(w.known, GetParam().known) << GetParam().model;
  EXPECT_EQ(w.tokens, GetParam().tokens) << GetParam().model;
}

INSTANTIATE_TEST_SUITE_P(Models, ContextWindow,
                         ::testing::Values(WindowCase{"DeepSeek-V3", true, 128'000},
                                           WindowCase{"claude-sonnet-4-5[1m]", true, 1'000'000},
                                           WindowCase{"claude-3-5-sonnet-20241022", true, 200'000},
                                           WindowCase{"claude-opus-4-7", true, 1'000'000},
                                           WindowCase{"claude-opus-4-6", true, 200'000},
                                           WindowCase{"claude-opus-4-20250514", true, 200'000},
                                           WindowCase{"claude-opus-5", true, 1'000'000},
                                           WindowCase{"claude-sonnet-4-5", true, 200'000},
                                           WindowCase{"claude-sonnet-5", true, 1'000'000},
                                           WindowCase{"claude-haiku-4-5", true, 200'000},
                                           WindowCase{"claude-haiku-5-5", true, 1'000'000},
                                           WindowCase{"claude-haiku-5-4", true, 200'000},
                                           WindowCase{"claude-opus", true, 1'000'000},
                                           WindowCase{"Claude-Opus 4.8", true, 1'000'000},
                                           WindowCase{"opus-+4.+7", true, 1'000'000},
                                           WindowCase{"opus-x", true, 1'000'000},
                                           WindowCase{"claude-fable-5-2", true, 1'000'000},
                                           WindowCase{"my-claude", true, 200'000},
                                           WindowCase{"gpt-4o", false, 200'000}));

TEST(ContextPct, RoundsDownAndCaps) {
  EXPECT_EQ(turn::context_pct(150'000, "claude-opus-4-6"), std::optional<std::uint8_t>(75));
  EXPECT_EQ(turn::context_pct(199'999, "claude-opus-4-6"), std::optional<std::uint8_t>(99));
  EXPECT_EQ(turn::context_pct(250'000, "claude-opus-4-6"), std::optional<std::uint8_t>(100));
  EXPECT_EQ(turn::context_pct(INT64_MAX, "claude-opus-4-6"), std::optional<std::uint8_t>(100));
  EXPECT_EQ(turn::context_pct(0, "claude-opus-4-6"), std::nullopt);
  EXPECT_EQ(turn::context_pct(-5, "claude-opus-4-6"), std::nullopt);
  EXPECT_EQ(turn::context_pct(100, std::nullopt), std::nullopt);
  EXPECT_EQ(turn::context_pct(100, "gpt-4o"), std::nullopt);
}

TEST(NeedsRollover, Cases) {
  EXPECT_FALSE(turn::needs_rollover(200'000, 100, 199'999, std::nullopt));
  EXPECT_TRUE(turn::needs_rollover(200'000, 100, 200'000, std::nullopt));
  EXPECT_TRUE(turn::needs_rollover(std::nullopt, 80, 160'000, "claude-opus-4-6"));
  EXPECT_FALSE(turn::needs_rollover(std::nullopt, 80, 159'999, "claude-opus-4-6"));
  EXPECT_FALSE(turn::needs_rollover(std::nullopt, 80, 1'000'000, "gpt-4o"));  // unknown window
  EXPECT_FALSE(turn::needs_rollover(std::nullopt, 80, 1'000'000, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(200'000, 0, 1'000'000, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(0, 80, 1'000'000, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(200'000, 80, std::nullopt, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(200'000, 80, 0, std::nullopt));
  // Products past 64 bits do not wrap.
  // 200 × (2^64 - 1) / 4 falls just below INT64_MAX × 100; both pass 64 bits.
  EXPECT_TRUE(turn::needs_rollover(UINT64_MAX / 4, 200, INT64_MAX, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(UINT64_MAX / 2, 200, INT64_MAX, std::nullopt));
  EXPECT_FALSE(turn::needs_rollover(UINT64_MAX, 255, INT64_MAX, std::nullopt));
}

}  // namespace
}  // namespace tavrel::domain
