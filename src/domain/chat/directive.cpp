#include "domain/chat/directive.hpp"

#include <array>

#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::directive {

namespace {

constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};

bool is_effort(std::string_view folded) {
  for (auto e : kEfforts)
    if (folded == e) return true;
  return false;
}
bool is_model(std::string_view folded) { return folded == "fable" || folded == "페이블"; }

}  // namespace

bool is_bang_word(std::string_view word) {
  auto f = text::to_ascii_lower(word);
  return is_effort(f) || is_model(f) || f == "새로";
}

bool is_bare_model_word(std::string_view word) {
  return is_model(text::to_ascii_lower(scan::trim_end_any(word, U",.:")));
}

Directives parse(std::string_view message) {
  Directives d;
  std::string_view rest = text::trim_start(message);
  for (;;) {
    if (!rest.empty() && rest[0] == '!') {
      auto [word, after] = scan::first_word(rest.substr(1));
      if (word.empty() || !is_bang_word(word)) break;
      auto f = text::to_ascii_lower(word);
      if (is_effort(f))
        d.effort = f;
      else if (is_model(f))
        d.model = std::string(kOneAnswerModel);
      else
        d.new_session = true;
      rest = text::trim_start(after);
      continue;
    }
    if (d.model) break;
    auto [word, after] = scan::first_word(rest);
    if (word.empty() || !is_bare_model_word(word)) break;
    d.model = std::string(kOneAnswerModel);
    rest = text::trim_start(after);
  }
  if (!d.effort && !d.model && !d.new_session) {
    d.text = std::string(message);
    return d;
  }
  d.text = std::string(rest);
  if (d.model && !d.effort) d.effort = "medium";
  return d;
}

}  // namespace tavrel::domain::directive
