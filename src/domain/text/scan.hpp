#pragma once
// Small scanning helpers shared by the text rules of the domain. Characters are Unicode scalar values;
// "white space" is the White_Space property.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::domain::scan {

// The pieces of s between runs of white space; empty pieces are dropped.
std::vector<std::string_view> words(std::string_view s);

// The pieces joined by one space: runs of white space collapse and both ends are trimmed.
std::string collapse_white(std::string_view s);

// The start of collapse_white(s): all of it, or a prefix of it longer than `enough` characters. Reads no further
// into s than that prefix needs.
std::string collapse_white_head(std::string_view s, std::size_t enough);

// s split at every line feed; empty pieces stay (so "" gives one empty line).
std::vector<std::string_view> lines(std::string_view s);

// The text up to the first white-space character, and the rest starting at that character.
std::pair<std::string_view, std::string_view> first_word(std::string_view s);

// Strips every leading / trailing character that is in set.
std::string_view trim_start_any(std::string_view s, std::u32string_view set);
std::string_view trim_end_any(std::string_view s, std::u32string_view set);
std::string_view trim_any(std::string_view s, std::u32string_view set);

bool is_ascii_alnum(char c);

}  // namespace tavrel::domain::scan
