#include "domain/search/find.hpp"

#include <algorithm>
#include <vector>

#include "support/core/text.hpp"

namespace tavrel::domain::find {

namespace {

// The first character of c's full lower-case mapping; the count of characters never changes.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // Hangul and the CJK ideographs have no case: skip the mapping for the bulk of Korean text.
  if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
      (c >= 0x4E00 && c <= 0x9FFF))
    return c;
  std::string one;
  text::append_utf8(one, c);
  auto lower = text::to_lower(one);
  std::size_t i = 0;
  return lower.empty() ? c : text::next_char(lower, i);
}

struct Decoded {
  std::vector<char32_t> folded;
  std::vector<std::size_t> offset;  // byte offset of each character, and the size at the end
};

Decoded decode(std::string_view s) {
  Decoded d;
  std::size_t i = 0;
  while (i < s.size()) {
    d.offset.push_back(i);
    d.folded.push_back(fold(text::next_char(s, i)));
  }
  d.offset.push_back(s.size());
  return d;
}

}  // namespace

std::string search_term(std::string_view raw) {
  std::string kept;
  kept.reserve(raw.size());
  for (char c : raw) {
    if (c != '\0') kept += c;
  }
  return std::string(text::trim(kept));
}

std::string snippet(std::string_view text, std::string_view query) {
  constexpr std::size_t kContext = 40;
  constexpr std::size_t kWithout = 80;
  auto t = decode(text);
  auto q = decode(query);
  const std::size_t n = t.folded.size();
  const std::size_t m = q.folded.size();

  std::size_t start = 0;
  std::size_t end = std::min(kWithout, n);
  if (m > 0 && m <= n) {
    for (std::size_t p = 0; p + m <= n; ++p) {
      if (std::equal(q.folded.begin(), q.folded.end(), t.folded.begin() + static_cast<std::ptrdiff_t>(p))) {
        start = p < kContext ? 0 : p - kContext;
        end = std::min(p + m + kContext, n);
        break;
      }
    }
  }
  std::string out;
  if (start > 0) out += "…";
  out += text.substr(t.offset[start], t.offset[end] - t.offset[start]);
  if (end < n) out += "…";
  return out;
}

}  // namespace tavrel::domain::find
