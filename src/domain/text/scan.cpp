#include "domain/text/scan.hpp"

#include "support/core/text.hpp"

namespace tavrel::domain::scan {

namespace {

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Byte offset where the character that ends at `end` starts.
std::size_t last_char_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t j = start;
  text::next_char(s, j);
  return j == end ? start : end - 1;
}

// Hands each piece of s between runs of white space to `take`, in order, until it returns false.
template <class Take>
void each_word(std::string_view s, Take take) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = text::next_char(s, i);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos && !take(s.substr(start, at - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) take(s.substr(start));
}

}  // namespace

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  each_word(s, [&out](std::string_view w) {
    out.push_back(w);
    return true;
  });
  return out;
}

std::string collapse_white(std::string_view s) {
  std::string out;
  for (auto w : words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string collapse_white_head(std::string_view s, std::size_t enough) {
  std::string out;
  std::size_t chars = 0;
  each_word(s, [&](std::string_view w) {
    if (!out.empty()) {
      out += ' ';
      ++chars;
    }
    out += w;
    chars += text::char_count(w);
    return chars <= enough;
  });
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (text::is_white_space(text::next_char(s, i))) return {s.substr(0, at), s.substr(at)};
  }
  return {s, {}};
}

std::string_view trim_start_any(std::string_view s, std::u32string_view set) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!in_set(text::next_char(s, j), set)) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end_any(std::string_view s, std::u32string_view set) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = last_char_start(s, end);
    std::size_t j = start;
    char32_t c = text::next_char(s, j);
    if (j != end || !in_set(c, set)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_any(std::string_view s, std::u32string_view set) {
  return trim_end_any(trim_start_any(s, set), set);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace tavrel::domain::scan
