#pragma once
// The text work of card collection: the transcript that goes into the card prompt, answer texts without tool
// lines, link labels, curl's header output, link addresses and the fixed patterns. Pure functions; the patterns
// are compiled once per process (RE2, with the Unicode classes spelled out, since RE2's \s, \w and \d are ASCII).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::cards_collect {

// Unicode white space, its complement, word characters and decimal digits, for building patterns.
inline constexpr std::string_view kWs = R"([\t\n\x0B\f\r\x{85}\p{Z}])";
inline constexpr std::string_view kNotWs = R"([^\t\n\x0B\f\r\x{85}\p{Z}])";
inline constexpr std::string_view kWordChars = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc})";
inline constexpr std::string_view kDigit = R"(\p{Nd})";

// The code host whose pull-request links get kind "pr".
inline constexpr std::string_view kCodeHost = "github.com";

// A pattern written with the placeholders \s, \S and \d (and \w inside or outside a class) turned into their
// Unicode forms, compiled; a pattern that does not compile stops the program ("고정 정규식").
std::unique_ptr<const re2::RE2> fixed_regex(std::string_view pattern);

// The fixed patterns, each compiled on first use and shared by every thread.
struct Patterns {
  std::unique_ptr<const re2::RE2> reply_object, pr_link, doc_ext, link_ext, bare_token, video_ext, parens,
      trailing_type, seg_ext, ws_label, ws_title, ws_question, title_tag, file_ext, filename_star, filename_quoted,
      question, image_ext, link, decision, label_link, open_bracket, entity, fallback_marks, fallback_marker,
      ship_words, tool_line;
  std::vector<std::pair<std::unique_ptr<const re2::RE2>, std::string>> label_rules;
};
const Patterns& patterns();

// Every match replaced (rewrite may use \1); a copy.
std::string replace_all(std::string_view text, const re2::RE2& re, std::string_view rewrite = {});
// The first match replaced.
std::string replace_first(std::string_view text, const re2::RE2& re, std::string_view rewrite = {});
bool contains(std::string_view text, const re2::RE2& re);

std::size_t char_count(std::string_view s);
std::string take_chars(std::string_view s, std::size_t n);

// Most recent whole messages, oldest first, "[사용자]"/"[Claude]" blocks joined by blank lines, at most
// `char_limit` characters of blocks; and, where the text that follows them is `byte_budget` bytes at most, no
// more bytes (separators counted) than that budget: a program argument has a size limit of its own.
std::string transcript(const std::vector<json::Value>& messages, std::size_t char_limit,
                       std::size_t byte_budget = static_cast<std::size_t>(-1));
// The text without tool lines, trimmed; "\r\n" line breaks lose their "\r".
std::string answer_text(std::string_view text);
std::string clean_label(std::string_view text);

struct HeaderSplit {
  std::string headers;  // the final response's header block
  std::string body;
};
HeaderSplit header_block(std::string_view output);
std::optional<std::string> header_value(std::string_view headers, std::string_view name);
std::string url_host(std::string_view link);
std::string last_segment(std::string_view link);

// The links of an answer in order of first appearance, trailing ",", "." and ";" removed, duplicates dropped.
std::vector<std::string> links_of(std::string_view text);
std::string strip_link_tail(std::string_view link);

}  // namespace tavrel::adapters::cards_collect
