#include "adapters/cards_collect/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::cards_collect {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::cards_collect";

// Rewrites \s \S \d \w to Unicode forms; everything else is copied, escapes included.
std::string unicode_classes(std::string_view p) {
  constexpr std::string_view ws_in = R"(\t\n\x0B\f\r\x{85}\p{Z})";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[++i];
      if (in_class && n == 's') out += ws_in;
      else if (in_class && n == 'w') out += kWordChars;
      else if (in_class && n == 'd') out += R"(\p{Nd})";
      else if (!in_class && n == 's') out += kWs;
      else if (!in_class && n == 'S') out += kNotWs;
      // Appended piece by piece: g++ 12 warns (-Wstringop-overflow) on a text put in front of a temporary string.
      else if (!in_class && (n == 'd' || n == 'w')) {
        out += '[';
        out += n == 'd' ? kDigit : kWordChars;
        out += ']';
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

Patterns build() {
  Patterns p;
  const std::string host = replace_all(kCodeHost, re2::RE2(R"(\.)"), R"(\\.)");
  p.reply_object = fixed_regex(R"((?s)\{.*\})");
  p.pr_link = fixed_regex(host + R"(/.+/pull/\d+)");
  p.doc_ext = fixed_regex(R"((?i)\.(html|pdf|md|docx?|hwpx?)(\?|$))");
  p.link_ext = fixed_regex(R"((?i)\.([a-z0-9]{2,5})(\?|$))");
  p.bare_token = fixed_regex(R"(^[a-z0-9]{1,12}$)");
  p.video_ext = fixed_regex(R"((?i)\.(mp4|mov|webm)(\?|$))");
  p.parens = fixed_regex(R"(\(.*?\))");
  p.trailing_type = fixed_regex(R"((?i)\s*[:·]\s*(pdf|hwp|html|word|링크)$)");
  p.seg_ext = fixed_regex(R"(\.[a-z0-9]+$)");
  p.ws_label = fixed_regex(R"(\s+)");
  p.ws_title = fixed_regex(R"(\s+)");
  p.ws_question = fixed_regex(R"(\s+)");
  p.title_tag = fixed_regex(R"((?is)<title[^>]*>(.*?)</title>)");
  p.file_ext = fixed_regex(R"((?i)\.[a-z0-9]+$)");
  p.filename_star = fixed_regex(R"(filename\*=UTF-8''([^;]+))");
  p.filename_quoted = fixed_regex(R"re(filename="([^"]+)")re");
  p.question = fixed_regex(R"((까요|\?)\s*(\(.*\))?\s*$)");
  p.image_ext = fixed_regex(R"((?i)\.(png|jpe?g|gif|webp|avif)(\?|$))");
  p.link = fixed_regex(R"(https?://[^\s<>"'`)\]]+)");
  p.decision = fixed_regex(R"((필요|결정|확인|여부|남아 있|남았|승인))");
  p.label_link = fixed_regex(R"(https?://\S+)");
  p.open_bracket = fixed_regex(R"([\[(<]\s*$)");
  p.entity = fixed_regex(R"(&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);)");
  const std::pair<std::string_view, std::string_view> rules[] = {
      {R"(https?://\S+)", ""},
      {R"(\*\*|`|^#+\s*|^\s*>\s*)", ""},
      {R"(\[([^\]]*)\]\([^)]*\))", R"(\1)"},
      {R"(^\s*([-•*]|\d+[.)])\s+)", ""},
      {R"(^[^\w가-힣$₩]+)", ""},
      {R"((?i)\s*\((pdf|html|hwp|docx?|md|mp4)[^)]*\)\s*$)", ""},
      {R"(\s*\([^)]*$)", ""},
      {R"((?i)\s*[:：]\s*(pdf|hwp|html|docx?|word)?\s*$)", ""},
  };
  for (auto& [re, with] : rules) p.label_rules.emplace_back(fixed_regex(re), std::string(with));
  p.fallback_marks = fixed_regex(R"(\*\*|`|#+)");
  p.fallback_marker = fixed_regex(R"(^\s*([-•*>]|\d+\.)\s+)");
  p.ship_words = fixed_regex(R"(커밋|푸시|배포|머지|제출|발송)");
  p.tool_line = fixed_regex(R"(^\s*(⏺|⎿|…\+))");
  return p;
}

}  // namespace

std::unique_ptr<const re2::RE2> fixed_regex(std::string_view pattern) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(unicode_classes(pattern), o);
  if (!re->ok()) {
    log::error(kTarget, "고정 정규식", {{"pattern", pattern}, {"error", re->error()}});
    std::abort();
  }
  return re;
}

const Patterns& patterns() {
  static const Patterns p = build();
  return p;
}

std::string replace_all(std::string_view text, const re2::RE2& re, std::string_view rewrite) {
  std::string s(text);
  re2::RE2::GlobalReplace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return s;
}

std::string replace_first(std::string_view text, const re2::RE2& re, std::string_view rewrite) {
  std::string s(text);
  re2::RE2::Replace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return s;
}

bool contains(std::string_view text, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::size_t char_count(std::string_view s) { return text::char_count(s); }
std::string take_chars(std::string_view s, std::size_t n) { return std::string(text::take_chars(s, n)); }

std::string transcript(const std::vector<json::Value>& messages, std::size_t char_limit, std::size_t byte_budget) {
  std::vector<std::string> blocks;  // newest first
  std::size_t chars = 0;
  std::size_t bytes = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string text = answer_text(it->text_member("text"));
    if (text.empty()) continue;
    std::string block = it->text_member("author") == "user" ? "[사용자]\n" : "[Claude]\n";
    block += text;
    chars += char_count(block);
    bytes += block.size() + (blocks.empty() ? 0 : 2);
    if (chars > char_limit || bytes > byte_budget) break;
    blocks.push_back(std::move(block));
  }
  std::string out;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += *it;
  }
  return out;
}

std::string answer_text(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!contains(line, *patterns().tool_line)) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (last) break;
    start = end + 1;
  }
  return std::string(text::trim(out));
}

std::string clean_label(std::string_view text) {
  std::string s(text);
  for (auto& [re, with] : patterns().label_rules) s = replace_all(s, *re, with);
  s = replace_all(s, *patterns().ws_label, " ");
  static constexpr std::u32string_view kEdge = U" :·-—→|,";
  auto is_edge = [](char32_t c) { return kEdge.find(c) != std::u32string_view::npos; };
  // Trim both ends by whole characters.
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    if (!is_edge(text::next_char(s, j))) break;
    b = j;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    if (!is_edge(text::next_char(s, j))) break;
    e = k;
  }
  return s.substr(b, e - b);
}

HeaderSplit header_block(std::string_view output) {
  HeaderSplit out{"", std::string(output)};
  std::string_view rest = output;
  for (;;) {
    const std::size_t cut = rest.find("\r\n\r\n");
    if (cut == std::string_view::npos) break;
    out.headers = std::string(rest.substr(0, cut));
    rest = rest.substr(cut + 4);
    out.body = std::string(rest);
    if (!rest.starts_with("HTTP/")) break;
  }
  return out;
}

std::optional<std::string> header_value(std::string_view headers, std::string_view name) {
  std::size_t start = 0;
  while (start <= headers.size()) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (text::iequals_ascii(text::trim(line.substr(0, colon)), name)) {
        return std::string(text::trim(line.substr(colon + 1)));
      }
    }
    if (end == headers.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string url_host(std::string_view link) {
  if (const std::size_t p = link.find("://"); p != std::string_view::npos) link = link.substr(p + 3);
  return std::string(link.substr(0, link.find_first_of("/?#")));
}

std::string last_segment(std::string_view link) {
  const std::size_t p = link.rfind('/');
  return std::string(p == std::string_view::npos ? link : link.substr(p + 1));
}

std::string strip_link_tail(std::string_view link) {
  while (!link.empty() && (link.back() == ',' || link.back() == '.' || link.back() == ';')) link.remove_suffix(1);
  return std::string(link);
}

std::vector<std::string> links_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    re2::StringPiece match;
    if (!patterns().link->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                re2::RE2::UNANCHORED, &match, 1)) {
      break;
    }
    std::string link = strip_link_tail(std::string_view(match.data(), match.size()));
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
    if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
  }
  return out;
}

}  // namespace tavrel::adapters::cards_collect
