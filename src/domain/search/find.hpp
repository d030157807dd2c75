#pragma once
// Message search results and the piece of text each result shows.
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::domain {

struct SearchHit {
  std::string thread_id;
  std::string thread_title;
  std::string message_id;
  std::string author;  // "user", "agent" or "system"
  std::int64_t created_at_ms = 0;
  std::string snippet;  // find::snippet of the message text
  bool operator==(const SearchHit&) const = default;
};

namespace find {

// The term a search looks for: the caller's text without NUL characters (no store can match or even hold
// one: the full-text query syntax ends at it, PostgreSQL refuses it), then trimmed of white space.
std::string search_term(std::string_view raw);

// The longest term a search takes, in characters of the term as search_term leaves it; a longer one is refused
// with kTermTooLong. A search costs time in proportion to its term, and a term this long is a paragraph.
inline constexpr std::size_t max_term_chars = 1000;
inline constexpr std::string_view kTermTooLong = "검색어는 1000자까지 쓸 수 있어요";

// How long one search may run (milliseconds) before the store stops it and fails it with kSearchTooSlow.
inline constexpr long long search_time_limit_ms = 10'000;
inline constexpr std::string_view kSearchTooSlow = "검색이 너무 오래 걸려 멈췄어요. 검색어를 바꿔 다시 찾아 주세요";

// Up to 40 characters either side of the first case-folded match of query in text, each cut side
// marked with "…"; the first 80 characters when there is no match.
std::string snippet(std::string_view text, std::string_view query);

}  // namespace find
}  // namespace tavrel::domain
