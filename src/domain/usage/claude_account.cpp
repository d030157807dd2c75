#include "domain/usage/claude_account.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::claude_account {
namespace {

constexpr std::array<std::string_view, 3> limit_verbs = {"hit", "exceeded", "reached"};
constexpr std::array<std::string_view, 12> scope_words = {"usage",  "daily",   "weekly",  "hourly",
                                                          "5-hour", "five-hour", "session", "monthly",
                                                          "opus",   "sonnet",  "haiku",   "fable"};
constexpr std::array<std::string_view, 4> model_words = {"opus", "sonnet", "haiku", "fable"};
constexpr std::array<std::string_view, 11> excluded_words = {"token",   "tokens", "input",   "prompt",
                                                             "output",  "length", "context", "message",
                                                             "request", "file",   "size"};
constexpr std::array<std::string_view, 7> whole_text_phrases = {
    "rate_limit_error",     "out of usage",          "out of credits",    "upgrade to increase your usage limit",
    "usage limit reached", "usage limit exceeded", "usage limit hit"};

template <std::size_t N>
bool one_of(std::string_view w, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), w) != table.end();
}
bool is_limit_verb(std::string_view w) { return one_of(w, limit_verbs); }
bool is_scope_word(std::string_view w) { return one_of(w, scope_words); }
bool is_model_word(std::string_view w) { return one_of(w, model_words); }
bool is_excluded_word(std::string_view w) { return one_of(w, excluded_words); }

bool is_version_word(std::string_view w) {
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Byte offset where the last character of s begins.
std::size_t last_char_start(std::string_view s) {
  std::size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return k;
}

char32_t first_char(std::string_view s) {
  std::size_t i = 0;
  return text::next_char(s, i);
}

// Removes trailing characters that are not letters or digits.
std::string_view strip_trailing_non_alnum(std::string_view s) {
  while (!s.empty()) {
    std::size_t k = last_char_start(s);
    std::size_t i = k;
    if (is_letter_or_digit(text::next_char(s, i))) break;
    s = s.substr(0, k);
  }
  return s;
}

bool word_char(char32_t c) { return is_letter_or_digit(c) || c == '\'' || c == '-' || c == '.' || c == '_'; }

// The words of rules A and B.
std::vector<std::string_view> rule_words(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::string_view piece : scan::words(line)) {
    while (!piece.empty()) {
      std::size_t i = 0;
      char32_t c = text::next_char(piece, i);
      if (word_char(c)) break;
      piece.remove_prefix(i);
    }
    while (!piece.empty()) {
      std::size_t k = last_char_start(piece);
      std::size_t i = k;
      if (word_char(text::next_char(piece, i))) break;
      piece = piece.substr(0, k);
    }
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// "you have hit your weekly limit", "you've reached your limit".
bool rule_a(const std::vector<std::string_view>& w, std::size_t l) {
  for (std::size_t back = 1; back <= 4 && back <= l; ++back) {
    std::size_t y = l - back;
    if (w[y] != "your") continue;
    bool excluded = false;
    for (std::size_t k = y + 1; k < l; ++k) excluded = excluded || is_excluded_word(w[k]);
    if (excluded) continue;
    if (y < 1 || !is_limit_verb(w[y - 1])) continue;
    if (y >= 3 && w[y - 3] == "you" && w[y - 2] == "have") return true;
    if (y >= 2 && w[y - 2] == "you've") return true;
  }
  return false;
}

// "hit the weekly limit", "reached your opus 4.1 weekly limit", "run out of the session limits".
bool rule_b(const std::vector<std::string_view>& w, std::size_t l) {
  if (l < 2 || !is_scope_word(w[l - 1])) return false;
  std::size_t d = l - 1;
  if (is_version_word(w[l - 2]) && l >= 3 && is_model_word(w[l - 3])) {
    d = l - 3;
  } else if (is_model_word(w[l - 2]) && !is_model_word(w[l - 1])) {
    d = l - 2;
  }
  if (d == 0) return false;
  std::size_t p = d - 1;
  if (w[p] == "the" || w[p] == "your") {
    if (p == 0) return false;
    p -= 1;
  }
  if (w[p] == "hit" || w[p] == "reached" || w[p] == "exceeded") return true;
  if (w[p] == "up" && p >= 1 && w[p - 1] == "used") return true;
  if (w[p] == "of" && p >= 2 && w[p - 1] == "out" && w[p - 2] == "run") return true;
  return false;
}

bool is_leading_mark(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'>': case U'⎿': case U'●': case U'✗': case U'✘': case U'⚠': case U'"':
    case U'\uFE0F':
      return true;
    default:
      return false;
  }
}

// "5-hour limit reached ∙ resets 3pm", "⚠ Opus weekly limit reached", "API Error: weekly limit exceeded".
bool rule_c(std::string_view line) {
  while (!line.empty()) {
    std::size_t i = 0;
    if (!is_leading_mark(text::next_char(line, i))) break;
    line.remove_prefix(i);
  }
  if (auto at = line.rfind("\":\""); at != std::string_view::npos) line.remove_prefix(at + 3);
  std::size_t drop = 0;
  if (line.starts_with("api error:")) drop = 10;
  else if (line.starts_with("api error")) drop = 9;
  else if (line.starts_with("error:")) drop = 6;
  if (drop > 0) line = text::trim_start(line.substr(drop));

  std::vector<std::string_view> w = scan::words(line);
  std::size_t s = 0;
  if (w.size() >= 2 && is_model_word(w[0]) && is_version_word(w[1])) s = 2;
  if (s + 1 < w.size() && is_model_word(w[s]) && is_scope_word(w[s + 1])) s += 1;
  if (s + 2 >= w.size()) return false;
  if (!is_scope_word(w[s]) || w[s + 1] != "limit") return false;
  std::string_view verb = strip_trailing_non_alnum(w[s + 2]);
  if (!is_limit_verb(verb)) return false;
  if (verb.size() != w[s + 2].size()) return true;
  if (s + 3 == w.size()) return true;
  std::string_view next = w[s + 3];
  if (next.starts_with("reset")) return true;
  char32_t c = first_char(next);
  return !is_letter_or_digit(c) && !text::is_white_space(c);
}

}  // namespace

bool detect_limit(std::string_view input) {
  std::string lower = text::to_lower(input);
  std::string copy;
  copy.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    if (lower.compare(i, 3, "\xE2\x80\x99") == 0) {  // U+2019
      copy.push_back('\'');
      i += 3;
    } else {
      copy.push_back(lower[i++]);
    }
  }
  for (std::string_view phrase : whole_text_phrases) {
    if (copy.find(phrase) != std::string::npos) return true;
  }
  std::string_view rest = copy;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> w = rule_words(line);
    for (std::size_t l = 0; l < w.size(); ++l) {
      if (w[l] != "limit" && w[l] != "limits") continue;
      if (rule_a(w, l) || rule_b(w, l)) return true;
    }
    if (rule_c(line)) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

std::int64_t rest_until(std::int64_t now, bool has_reset, std::int64_t reset) {
  if (has_reset && now < reset) return reset;
  if (now > std::numeric_limits<std::int64_t>::max() - default_rest_s) return std::numeric_limits<std::int64_t>::max();
  return now + default_rest_s;
}

WindowKind window_kind(std::string_view name) {
  if (name == "five_hour") return {WindowKind::Kind::five_hour, std::string(name)};
  if (name == "seven_day") return {WindowKind::Kind::seven_day, std::string(name)};
  return {WindowKind::Kind::other, std::string(name)};
}

void sort_windows(std::vector<UsageWindow>& windows) {
  std::stable_sort(windows.begin(), windows.end(), [](const UsageWindow& a, const UsageWindow& b) {
    return window_kind(a.name) < window_kind(b.name);
  });
}

}  // namespace tavrel::domain::claude_account

TAVREL_JSON_DEFINE(tavrel::domain::UsageWindow)
TAVREL_JSON_DEFINE(tavrel::domain::AccountUsage)
TAVREL_JSON_DEFINE(tavrel::domain::AccountStatus)
