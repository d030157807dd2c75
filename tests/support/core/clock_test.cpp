#include "support/core/clock.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(EpochMs, WholeMillisecondsSince1970AndZeroBefore) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::duration since;
    std::int64_t ms;
  };
  const Case cases[] = {
      {duration_cast<system_clock::duration>(nanoseconds{1'999'999}), 1},
      {duration_cast<system_clock::duration>(milliseconds{1'700'000'000'123}), 1'700'000'000'123},
      {system_clock::duration::zero(), 0},
      {duration_cast<system_clock::duration>(microseconds{-1}), 0},
      {duration_cast<system_clock::duration>(milliseconds{-1'500}), 0},
      {duration_cast<system_clock::duration>(hours{-24 * 365}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_ms(epoch + c.since), c.ms) << c.since.count();
}

}  // namespace
}  // namespace tavrel
