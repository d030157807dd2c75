#include "domain/chat/queue.hpp"

#include <algorithm>

#include "domain/chat/directive.hpp"
#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::queue {

namespace {

constexpr std::string_view kNewSession = "!새로";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_skill_line(std::string_view line) {
  if ((starts_with(line, "타브렐 스킬로 ") || starts_with(line, "플릿 스킬로 ")) && ends_with(line, "노드에서 해줘."))
    return true;
  return starts_with(line, "크롬 프로필은 ");
}

bool has_new_session(std::string_view prefix) {
  for (auto w : scan::words(prefix))
    if (w == kNewSession) return true;
  return false;
}

void push_unique(std::vector<std::string>& out, std::string_view v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
}

}  // namespace

DirectiveSplit split_directives(std::string_view text) {
  std::string_view rest = text::trim_start(text);
  std::string prefix;
  bool any = false;
  bool bare_taken = false;
  for (;;) {
    auto [word, after] = scan::first_word(rest);
    if (word.empty()) break;
    bool ok = false;
    if (word[0] == '!') {
      ok = directive::is_bang_word(word.substr(1));
    } else if (!bare_taken) {
      ok = directive::is_bare_model_word(word);
      bare_taken = ok;
    }
    if (!ok) break;
    if (any) prefix += ' ';
    prefix += word;
    any = true;
    rest = text::trim_start(after);
  }
  if (!any) return {{}, std::string(text)};
  return {std::move(prefix), std::string(rest)};
}

SkillSplit skill_prompt(std::string_view text) {
  SkillSplit out;
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a last line is never peeled
    auto line = rest.substr(0, nl);
    if (!is_skill_line(line)) break;
    out.lines.emplace_back(line);
    rest = rest.substr(nl + 1);
  }
  out.rest = std::string(rest);
  return out;
}

std::optional<Merged> merge_queued(std::span<const Queued> items) {
  if (items.empty()) return std::nullopt;
  if (items.size() == 1) return Merged{items[0].text, items[0].attachments};

  std::vector<DirectiveSplit> splits;
  splits.reserve(items.size());
  for (const auto& q : items) splits.push_back(split_directives(q.text));

  std::string prefix = splits.back().prefix;
  if (!has_new_session(prefix)) {
    bool wanted = std::any_of(splits.begin(), splits.end(), [](const auto& s) { return has_new_session(s.prefix); });
    if (wanted) prefix = prefix.empty() ? std::string(kNewSession) : std::string(kNewSession) + " " + prefix;
  }

  std::vector<std::string> skills;
  std::string bodies;
  for (const auto& s : splits) {
    auto peeled = skill_prompt(text::trim(s.rest));
    for (const auto& l : peeled.lines) push_unique(skills, l);
    auto body = text::trim(peeled.rest);
    if (body.empty()) continue;
    if (!bodies.empty()) bodies += "\n\n";
    bodies += body;
  }

  std::string merged;
  if (!skills.empty()) {
    for (const auto& l : skills) {
      merged += l;
      merged += '\n';
    }
  }
  merged += bodies;

  Merged out;
  out.text = prefix;
  if (!merged.empty()) {
    if (!out.text.empty()) out.text += ' ';
    out.text += merged;
  }
  for (const auto& q : items)
    for (const auto& a : q.attachments) push_unique(out.attachments, a);
  return out;
}

std::uint64_t retry_delay_ms(std::uint32_t failures) {
  std::uint64_t d = std::uint64_t{5000} << std::min<std::uint32_t>(failures, 4);
  return std::min<std::uint64_t>(d, 60000);
}

}  // namespace tavrel::domain::queue
