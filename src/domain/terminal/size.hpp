#pragma once
// A terminal's size and its bounds: every size a session takes lies within 10x4 and 500x200.
#include <algorithm>
#include <cstdint>

namespace tavrel::domain {

// A terminal's size in columns and rows.
struct TermSize {
  std::uint16_t cols, rows;
};

inline constexpr std::uint64_t kMinTermCols = 10;
inline constexpr std::uint64_t kMaxTermCols = 500;
inline constexpr std::uint64_t kMinTermRows = 4;
inline constexpr std::uint64_t kMaxTermRows = 200;

// Whether an asked size lies within the bounds (an open request outside them is refused).
constexpr bool term_size_in_bounds(std::uint64_t cols, std::uint64_t rows) {
  return cols >= kMinTermCols && cols <= kMaxTermCols && rows >= kMinTermRows && rows <= kMaxTermRows;
}

// An asked size brought within the bounds (a viewer's wish is clamped, never refused).
constexpr TermSize clamp_term_size(std::uint64_t cols, std::uint64_t rows) {
  return TermSize{static_cast<std::uint16_t>(std::clamp(cols, kMinTermCols, kMaxTermCols)),
                  static_cast<std::uint16_t>(std::clamp(rows, kMinTermRows, kMaxTermRows))};
}

}  // namespace tavrel::domain
