#include "domain/chat/history.hpp"

#include <vector>

#include "domain/text/scan.hpp"
#include "domain/transcript/tool_line.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::history {

namespace {

constexpr std::string_view kOpening = "[이 갈래에서 앞서 나눈 대화 — 참고만 하고 다시 답하지 마라]";
constexpr std::string_view kDigestHeader = "[지금까지의 요지]";
constexpr std::string_view kRecentHeader = "[최근 대화]";
constexpr std::string_view kClosing = "[여기까지가 지난 대화. 아래가 지금 요청이다.]";

bool is_clear(const Message& m) {
  return m.author == Author::user && text::iequals_ascii(text::trim(m.text), "/clear");
}

}  // namespace

std::optional<std::string> build_preamble(std::optional<std::string_view> digest, std::span<const Message> messages) {
  std::optional<std::string_view> dg;
  if (digest) {
    auto t = text::trim(*digest);
    if (!t.empty()) dg = t;
  }

  std::vector<const Message*> cand;
  for (const auto& m : messages)
    if (m.author != Author::system && m.delivery != Delivery::streaming) cand.push_back(&m);

  std::size_t from = 0;
  for (std::size_t i = cand.size(); i-- > 0;) {
    if (is_clear(*cand[i])) {
      from = i + 1;
      if (from < cand.size() && cand[from]->author == Author::agent) ++from;
      break;
    }
  }
  std::size_t to = cand.size();
  if (to > from && cand[to - 1]->author == Author::user) --to;

  // Lines from the newest backwards.
  std::vector<std::string> lines;
  std::size_t examined = 0;
  for (std::size_t i = to; i-- > from && examined < kMessagesExamined;) {
    ++examined;
    const Message& m = *cand[i];
    std::string body = m.author == Author::agent ? strip_tool_lines(m.text) : m.text;
    auto t = text::trim(body);
    if (t.empty()) continue;
    std::string line = m.author == Author::user ? "사람: " : "나: ";
    line += text::cut(t, kCharsPerMessage);
    lines.push_back(std::move(line));
  }

  std::size_t total = 0;
  std::size_t keep = 0;
  for (; keep < lines.size(); ++keep) {
    total += text::char_count(lines[keep]) + 1;
    if (total > kCharsInAll) break;
  }
  lines.resize(keep);

  if (!dg && lines.empty()) return std::nullopt;
  std::string out(kOpening);
  if (dg) {
    out += '\n';
    out += kDigestHeader;
    out += '\n';
    out += *dg;
  }
  if (!lines.empty()) {
    out += '\n';
    out += kRecentHeader;
    out += '\n';
    for (std::size_t i = lines.size(); i-- > 0;) {
      out += lines[i];
      if (i > 0) out += '\n';
    }
  }
  out += '\n';
  out += kClosing;
  out += "\n\n";
  return out;
}

std::string recent_text(std::optional<std::string_view> digest, std::string_view recap) {
  std::vector<std::string> lines;
  if (digest) {
    for (auto l : scan::lines(*digest)) {
      auto t = text::trim(l);
      if (!t.empty()) lines.emplace_back(t);
    }
  }
  auto fresh = scan::collapse_white(recap);
  if (!fresh.empty()) lines.push_back("- " + fresh);

  std::size_t total = 0;
  for (const auto& l : lines) total += text::char_count(l) + 1;
  std::size_t first = 0;
  while (lines.size() - first >= 2 && total > kDigestChars) {
    total -= text::char_count(lines[first]) + 1;
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tavrel::domain::history
