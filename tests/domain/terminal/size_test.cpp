#include "domain/terminal/size.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

struct SizeCase {
  std::uint64_t cols, rows;
  bool in_bounds;
  std::uint16_t clamped_cols, clamped_rows;
};

TEST(TermSize, BoundsAreInclusiveAndClampMeetsThem) {
  const SizeCase cases[] = {
      {10, 4, true, 10, 4},
      {500, 200, true, 500, 200},
      {80, 24, true, 80, 24},
      {9, 24, false, 10, 24},
      {501, 24, false, 500, 24},
      {80, 3, false, 80, 4},
      {80, 201, false, 80, 200},
      {0, 0, false, 10, 4},
      // Far beyond 16 bits: clamped before narrowing, never wrapped.
      {65'546, 4'294'967'296, false, 500, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    EXPECT_EQ(term_size_in_bounds(c.cols, c.rows), c.in_bounds);
    const TermSize clamped = clamp_term_size(c.cols, c.rows);
    EXPECT_EQ(clamped.cols, c.clamped_cols);
    EXPECT_EQ(clamped.rows, c.clamped_rows);
  }
}

}  // namespace
}  // namespace tavrel::domain
