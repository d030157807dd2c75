#include "domain/cards/marker.hpp"

#include "support/core/text.hpp"

namespace tavrel::domain::card {

std::string strip_marker_noise(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != ' ' && c != '*' && c != '`') out += c;
  }
  return out;
}

bool has_submit_marker(std::string_view text) {
  // The last kMarkerLines lines that are not blank, read from the end: an answer's length costs nothing here.
  std::size_t counted = 0;
  std::size_t end = text.size();
  while (counted < kMarkerLines) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) {
      ++counted;
      const std::string bare = strip_marker_noise(line);
      if (bare.find("제출상태:완료") != std::string::npos || bare.find("제출상태：완료") != std::string::npos) return true;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return false;
}

}  // namespace tavrel::domain::card
