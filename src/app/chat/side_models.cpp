#include "app/chat/side_models.hpp"

#include <algorithm>
#include <utility>

#include "support/async/task.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/history.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::app::side_models {

namespace {

constexpr std::string_view kTarget = "tavrel_server::app::side_models";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool has_hand_mark(std::string_view s) { return starts_with(text::trim_start(s), kHandMark); }

// The host of an http(s) link, or empty when there is none.
std::string host_of(std::string_view url) {
  std::string_view rest;
  if (starts_with(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with(url, "http://")) {
    rest = url.substr(7);
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return text::to_ascii_lower(rest);
}

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Characters of `s` as scalar values.
std::u32string chars_of(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(text::next_char(s, i));
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

}  // namespace

bool is_substantive(std::string_view t) { return text::char_count(text::trim(t)) >= 6; }

std::vector<std::string> request_lines(std::string_view t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = t.find('\n', start);
    std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!starts_with(text::trim_start(line), "[내 위치]")) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string retitle_input(std::string_view user_text, std::string_view answer) {
  std::string joined;
  const auto lines = request_lines(user_text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::string out = "요청:\n";
  out += text::take_chars(text::trim(joined), 300);
  out += "\n\n답 앞머리:\n";
  out += text::take_chars(answer, 500);
  return out;
}

std::vector<std::string> links_in(std::string_view t) {
  static constexpr std::u32string_view kLead = U"([{<\"'`\u300C\u300E";
  static constexpr std::u32string_view kTrail = U".,;:!?)]}>\"'`\u300D\u300F\u2026";
  std::vector<std::string> out;
  const std::u32string all = chars_of(t);
  std::size_t i = 0;
  while (i < all.size() && out.size() < 3) {
    while (i < all.size() && text::is_white_space(all[i])) ++i;
    std::size_t j = i;
    while (j < all.size() && !text::is_white_space(all[j])) ++j;
    std::u32string_view word(all.data() + i, j - i);
    i = j;
    while (!word.empty() && in_set(word.front(), kLead)) word.remove_prefix(1);
    while (!word.empty() && in_set(word.back(), kTrail)) word.remove_suffix(1);
    std::string w = utf8_of(word);
    if (!(starts_with(w, "https://") || starts_with(w, "http://")) || host_of(w).empty()) continue;
    if (std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

std::string annotate_links(std::string t, const std::map<std::string, std::string>& titles) {
  std::vector<std::pair<std::string, std::string>> pairs(titles.begin(), titles.end());
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [link, title] : pairs) {
    if (link.empty()) continue;
    const std::string repl = "[링크: " + title + "]";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const auto hit = t.find(link, pos);
      if (hit == std::string::npos) break;
      out.append(t, pos, hit - pos);
      out += repl;
      pos = hit + link.size();
    }
    out.append(t, pos, std::string::npos);
    t = std::move(out);
  }
  return t;
}

std::string keep_hand_mark(bool flag, std::string title) {
  if (flag && !starts_with(title, kHandMark)) return std::string(kHandMark) + title;
  return title;
}

bool is_automatic_title(std::string_view title) {
  std::string_view t = title;
  if (starts_with(t, kHandMark)) t.remove_prefix(kHandMark.size());
  return text::char_count(t) > 20 || (t.size() >= 3 && t.substr(t.size() - 3) == "…");
}

bool is_tagged_title(std::string_view title) {
  const auto t = text::trim_start(title);
  return starts_with(t, "[") && t.find(']', 1) != std::string_view::npos;
}

boost::asio::awaitable<void> apply_title(std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus,
                                         std::string thread_id, std::string title) {
  auto pinned = co_await threads->title_pinned(thread_id);
  if (pinned && *pinned) co_return;
  auto r = co_await threads->set_title(thread_id, std::move(title));
  if (!r) {
    log::warn(kTarget, "제목 갱신 실패", {{"error", r.error().text}});
    co_return;
  }
  if (*r) bus->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{**r}});
}

void title_for_request(const boost::asio::any_io_executor& ex, std::shared_ptr<Titler> titler,
                       std::shared_ptr<LinkTitles> link_titles, std::shared_ptr<ThreadStore> threads,
                       std::shared_ptr<EventBus> bus, std::string thread_id, std::string t) {
  if (!titler) return;
  const bool hand = has_hand_mark(t);
  async::Task::spawn(ex, [](std::shared_ptr<Titler> titler, std::shared_ptr<LinkTitles> links,
                            std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus, std::string id,
                            std::string t, bool hand) -> boost::asio::awaitable<void> {
    auto pinned = co_await threads->title_pinned(id);
    if (pinned && *pinned) co_return;
    std::string input = t;
    if (links) {
      auto found = links_in(t);
      if (!found.empty()) input = annotate_links(t, co_await links->titles(std::move(found)));
    }
    auto title = co_await titler->title(std::nullopt, std::move(input));
    if (!title) co_return;
    co_await apply_title(threads, bus, id, keep_hand_mark(hand, std::move(*title)));
  }(std::move(titler), std::move(link_titles), std::move(threads), std::move(bus), std::move(thread_id),
                           std::move(t), hand));
}

void suggest(const boost::asio::any_io_executor& ex, std::shared_ptr<Suggester> suggester,
             std::shared_ptr<EventBus> bus, std::string thread_id, std::string message_id, std::string user_text,
             std::string answer) {
  if (!suggester || text::trim(answer).empty()) return;
  async::Task::spawn(ex, [](std::shared_ptr<Suggester> s, std::shared_ptr<EventBus> bus, std::string tid,
                            std::string mid, std::string user, std::string answer) -> boost::asio::awaitable<void> {
    auto items = co_await s->suggest(std::move(user), std::move(answer));
    if (items.empty()) co_return;
    bus->publish(domain::ChatEvent{domain::chat_event::Suggested{std::move(tid), std::move(mid), std::move(items)}});
  }(std::move(suggester), std::move(bus), std::move(thread_id), std::move(message_id), std::move(user_text),
                           std::move(answer)));
}

void recap(const boost::asio::any_io_executor& ex, std::shared_ptr<Recapper> recapper,
           std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus, std::string thread_id,
           std::string answer) {
  if (!recapper || text::trim(answer).empty()) return;
  async::Task::spawn(ex, [](std::shared_ptr<Recapper> r, std::shared_ptr<ThreadStore> threads,
                            std::shared_ptr<EventBus> bus, std::string id,
                            std::string answer) -> boost::asio::awaitable<void> {
    auto got = co_await r->recap(answer);
    if (!got) co_return;
    if (text::char_count(text::trim(answer)) >= 200) {
      auto old = co_await threads->digest(id);
      std::optional<std::string_view> prev;
      if (old && *old) prev = **old;
      auto digest = domain::history::recent_text(prev, *got);
      if (auto w = co_await threads->set_digest(id, std::move(digest)); !w)
        log::warn(kTarget, "갈래 요지 갱신 실패", {{"error", w.error().text}});
    }
    auto t = co_await threads->set_preview(id, *got);
    if (!t) {
      log::warn(kTarget, "미리보기 갱신 실패", {{"error", t.error().text}});
      co_return;
    }
    if (*t) bus->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{**t}});
  }(std::move(recapper), std::move(threads), std::move(bus), std::move(thread_id), std::move(answer)));
}

void retitle_after_answer(const boost::asio::any_io_executor& ex, std::shared_ptr<Titler> titler,
                          std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus, std::string thread_id,
                          std::string user_text, std::string answer) {
  if (!titler || (text::trim(user_text).empty() && text::trim(answer).empty())) return;
  const bool substantive = is_substantive(user_text);
  std::string input = retitle_input(user_text, answer);
  async::Task::spawn(ex, [](std::shared_ptr<Titler> titler, std::shared_ptr<ThreadStore> threads,
                            std::shared_ptr<EventBus> bus, std::string id, std::string input,
                            bool substantive) -> boost::asio::awaitable<void> {
    auto thread = co_await threads->get(id);
    if (!thread || !*thread) co_return;
    const std::string current = (*thread)->title;
    if (is_tagged_title(current)) co_return;
    auto pinned = co_await threads->title_pinned(id);
    if (pinned && *pinned) co_return;
    std::optional<std::string> title;
    if (is_automatic_title(current)) {
      title = co_await titler->title(std::nullopt, std::move(input));
    } else if (substantive) {
      title = co_await titler->title(current, std::move(input));
    } else {
      co_return;
    }
    if (!title) co_return;
    co_await apply_title(threads, bus, id, keep_hand_mark(has_hand_mark(current), std::move(*title)));
  }(std::move(titler), std::move(threads), std::move(bus), std::move(thread_id), std::move(input), substantive));
}

}  // namespace tavrel::app::side_models
