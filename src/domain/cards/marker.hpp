#pragma once
// The submission marker: an answer that reports a finished submission says "제출상태:완료" (or with the full-width
// colon) near its end, spaces, asterisks and backquotes aside.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::domain::card {

// How many of an answer's last non-blank lines are searched for the marker.
inline constexpr std::size_t kMarkerLines = 6;

// The line without its spaces, asterisks and backquotes (other blanks stay).
std::string strip_marker_noise(std::string_view line);
// "제출상태:완료" (or with the full-width colon) among the last six non-blank lines.
bool has_submit_marker(std::string_view text);

}  // namespace tavrel::domain::card
