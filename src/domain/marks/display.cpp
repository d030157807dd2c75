#include "domain/marks/display.hpp"

#include <algorithm>

#include "support/core/text.hpp"

namespace tavrel::domain::display {

Display apply_update(const DisplayUpdate& u, const Display& current, const std::vector<std::string>& known) {
  Display d = current;
  if (u.archived) d.archived = *u.archived;
  if (u.pinned) d.pinned = *u.pinned;

  using K = Patch<std::string>::Kind;
  if (u.channel.kind == K::clear) {
    d.channel.reset();
  } else if (u.channel.kind == K::set) {
    auto name = text::trim(u.channel.value);
    if (is_known_channel(name, known))
      d.channel = std::string(name);
    else
      d.channel.reset();
  }

  if (u.alias.kind == K::clear) {
    d.alias.reset();
  } else if (u.alias.kind == K::set) {
    auto a = text::trim(u.alias.value);
    if (a.empty())
      d.alias.reset();
    else
      d.alias = std::string(a);
  }

  using T = Patch<std::int64_t>::Kind;
  if (u.read_at_ms.kind == T::clear) d.read_at_ms.reset();
  if (u.read_at_ms.kind == T::set) d.read_at_ms = u.read_at_ms.value;

  if (u.unread)
    d.unread = *u.unread;
  else if (u.read_at_ms.kind == T::set)
    d.unread = false;
  return d;
}

bool visibly_differs(const Display& a, const Display& b, std::int64_t t) {
  bool a_read_before = a.read_at_ms.value_or(0) < t;
  bool b_read_before = b.read_at_ms.value_or(0) < t;
  return a.archived != b.archived || a.pinned != b.pinned || a.channel != b.channel || a.alias != b.alias ||
         a.unread != b.unread || a_read_before != b_read_before;
}

std::vector<std::string> built_in_channels() { return {"개발", "마케팅", "자유게시판", "공모전", "노을바다"}; }

bool is_known_channel(std::string_view name, const std::vector<std::string>& known) {
  return std::find(known.begin(), known.end(), name) != known.end();
}

std::optional<std::string> channel_of_title(std::string_view title, const std::vector<std::string>& known) {
  if (title.empty() || title[0] != '[') return std::nullopt;
  auto close = title.find(']');
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  auto name = title.substr(1, close - 1);
  if (!is_known_channel(name, known)) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> default_tabs(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string_view tab : {std::string_view("공모전"), std::string_view("노을바다")})
    if (std::find(names.begin(), names.end(), tab) != names.end()) out.emplace_back(tab);
  return out;
}

std::vector<std::string> clean_channels(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& raw : names) {
    const std::string_view name = text::trim(raw);
    if (name.empty()) continue;
    // Brackets would break the "[channel] title" form of thread titles.
    if (name.find_first_of("[]") != std::string_view::npos) continue;
    if (text::char_count(name) > max_channel_chars) continue;
    if (is_known_channel(name, kept)) continue;
    kept.emplace_back(name);
  }
  return kept;
}

}  // namespace tavrel::domain::display
