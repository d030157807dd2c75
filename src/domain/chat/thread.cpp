#include "domain/chat/thread.hpp"

#include <array>

#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::thread {

namespace {

constexpr std::u32string_view kMarkdownLead = U" #*+->";
constexpr std::u32string_view kRecapLead = U"#*+->\u2022\u00B7";
constexpr std::u32string_view kQuotes = U"`\"'\u201C\u201D\u300C\u300D";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A word such as "/clear" or "!high": longer than one character, "/" or "!" first, then only
// ASCII letters, digits, "-" and "_".
bool is_command_word(std::string_view w) {
  if (text::char_count(w) <= 1) return false;
  if (w[0] != '/' && w[0] != '!') return false;
  for (char c : w.substr(1))
    if (!scan::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

std::optional<std::string> pinned_title(const std::optional<std::string>& asked) {
  if (!asked) return std::nullopt;
  std::string trimmed(text::trim(*asked));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return text::cut(text, n); }

Thread new_thread(std::string_view text, std::int64_t now_ms, std::string id, const std::vector<std::string>& channels) {
  Thread t;
  t.id = std::move(id);
  t.title = title_from_text(text);
  t.marks.channel = display::channel_of_title(t.title, channels);
  t.preview = preview_of(text);
  t.state = ThreadState::running;
  t.message_count = 0;
  t.updated_at_ms = now_ms;
  return t;
}

std::string title_from_text(std::string_view text) {
  std::string_view line;
  for (auto l : scan::lines(text)) {
    auto t = text::trim(l);
    if (!t.empty() && t != "```") {
      line = t;
      break;
    }
  }
  line = scan::trim_start_any(line, kMarkdownLead);
  std::string_view base = text::trim(scan::trim_any(line, U"`"));

  std::string_view rest = base;
  for (;;) {
    auto [word, after] = scan::first_word(rest);
    if (word.empty() || !is_command_word(word)) break;
    rest = text::trim_start(after);
  }
  std::string_view candidate = (!rest.empty() && rest[0] != '[') ? rest : base;
  if (candidate.empty()) return "새 대화";
  return truncate_chars(candidate, 40);
}

std::string preview_of(std::string_view text) {
  // A preview reads only the head of a long answer.
  constexpr std::size_t preview_chars = 80;
  return truncate_chars(scan::collapse_white_head(text, preview_chars), preview_chars);
}

std::string answer_preview(std::string_view answer) {
  return text::trim(answer).empty() ? std::string("답변 완료") : preview_of(answer);
}

std::string strip_channel_tag(std::string_view title) {
  auto t = text::trim_start(title);
  if (starts_with(t, "[")) {
    auto close = t.find(']', 1);
    if (close != std::string_view::npos) {
      auto after = text::trim_start(t.substr(close + 1));
      if (!after.empty()) return std::string(after);
    }
  }
  return std::string(t);
}

std::string label(const Thread& t) {
  std::string_view name = t.title;
  if (t.marks.alias && !text::trim(*t.marks.alias).empty()) name = *t.marks.alias;
  auto stripped = strip_channel_tag(name);
  return std::string(text::trim(text::take_chars(stripped, 24)));
}

bool starts_with_tag(std::string_view text) {
  auto t = text::trim_start(text);
  return t.size() >= 2 && t[0] == '[' && t.find(']', 1) != std::string_view::npos;
}

std::string strip_title_label(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kLabels = {"새 제목:", "새제목:", "새 제목：", "제목:"};
  std::string_view cur = line;
  for (auto l : kLabels) {
    auto at = cur.rfind(l);
    if (at != std::string_view::npos && at > 0) cur = cur.substr(at);
  }
  return std::string(cur);
}

std::optional<std::string> parse_title_reply(std::string_view line) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {"제목:",       "새 제목:", "새제목:", "태스크 제목:",
                                                                "대화 제목:", "Task:",    "Title:"};
  static constexpr std::array<std::string_view, 9> kHeadWords = {"제목", "주제", "바뀌", "바꿔", "변경",
                                                                 "유지", "새로", "task", "title"};
  static constexpr std::array<std::string_view, 20> kEndings = {
      "니다", "세요", "어요", "아요", "에요", "예요", "습니까", "십시오", "없다", "있다",
      "한다", "된다", "않다", "이다", "했다", "였다", "갔다",   "왔다",   "었다", "았다"};
  static constexpr std::array<std::string_view, 5> kRefusals = {"지금 제목", "대표하", "맨 앞에", "유지한다",
                                                                "바꿔야"};
  static constexpr std::array<std::string_view, 8> kRefusalsFolded = {
      "불명확", "모호", "죄송", "말씀해", "알려주", "무엇을 원하", "sorry", "can't"};

  std::string_view t = scan::trim_start_any(line, kMarkdownLead);
  t = text::trim(scan::trim_any(t, kQuotes));

  for (bool changed = true; changed;) {
    changed = false;
    for (auto p : kPrefixes) {
      auto before = t;
      while (starts_with(t, p)) t.remove_prefix(p.size());
      t = text::trim_start(t);
      if (t != before) changed = true;
    }
  }

  if (!starts_with(t, "[")) {
    auto a = t.find(':');
    auto b = t.find("：");
    auto at = std::min(a, b);
    if (at != std::string_view::npos) {
      auto head = t.substr(0, at);
      auto rest = text::trim_start(scan::trim_start_any(t.substr(at), U":\uFF1A"));
      if (text::char_count(head) <= 15 && !rest.empty()) {
        auto folded = text::to_lower(head);
        for (auto w : kHeadWords) {
          if (contains(folded, w)) {
            t = rest;
            break;
          }
        }
      }
    }
  }

  t = scan::trim_any(t, kQuotes);
  t = text::trim(scan::trim_end_any(t, U".\u3002"));

  if (t.empty() || text::char_count(t) > 60 || starts_with(t, "[")) return std::nullopt;
  auto folded = text::to_lower(t);
  if (starts_with(folded, "task:")) return std::nullopt;
  if (ends_with(t, "?") || contains(t, "？")) return std::nullopt;
  for (auto e : kEndings)
    if (ends_with(t, e)) return std::nullopt;
  for (auto r : kRefusals)
    if (contains(t, r)) return std::nullopt;
  for (auto r : kRefusalsFolded)
    if (contains(folded, r)) return std::nullopt;
  return truncate_chars(t, 40);
}

std::optional<std::string> recap_text(std::string_view reply) {
  std::string out;
  int kept = 0;
  for (auto raw : scan::lines(reply)) {
    auto t = text::trim(raw);
    t = text::trim_start(scan::trim_start_any(t, kRecapLead));
    std::size_t digits = 0;
    while (digits < t.size() && digits < 3 && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if ((digits == 1 || digits == 2) && digits < t.size()) {
      char c = t[digits];
      if (c == '.' || c == ')' || c == ']' || c == ':') t = text::trim_start(t.substr(digits + 1));
    }
    t = text::trim(scan::trim_any(t, kQuotes));
    if (t.empty()) continue;
    if (kept > 0) out += '\n';
    out += truncate_chars(t, 44);
    if (++kept == 2) break;
  }
  if (kept == 0) return std::nullopt;
  return out;
}

}  // namespace tavrel::domain::thread
