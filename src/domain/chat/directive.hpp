#pragma once
// The leading directive words of a user message ("!high", "!새로", "fable:" ...).
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::domain {

struct Directives {
  std::optional<std::string> effort;  // "low", "medium", "high", "xhigh" or "max"
  std::optional<std::string> model;   // the model for this one answer
  bool new_session = false;           // start a fresh engine session
  std::string text;                   // the message without its directives
  bool operator==(const Directives&) const = default;
};

namespace directive {

inline constexpr std::string_view kOneAnswerModel = "claude-fable-5-2";

// Reads the directives off the front of a message. With none found, text is the input unchanged.
Directives parse(std::string_view message);

// True when the word (without its "!") is an effort word, a model word or "새로", ASCII case folded.
bool is_bang_word(std::string_view word);
// True when the word, its trailing ",", "." and ":" stripped, is a bare model word (ASCII case folded).
bool is_bare_model_word(std::string_view word);

}  // namespace directive
}  // namespace tavrel::domain
