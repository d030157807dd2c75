#include "app/chat/service.hpp"

#include <algorithm>
#include <utility>

#include "app/chat/upload_names.hpp"
#include "domain/chat/event.hpp"
#include "domain/marks/display.hpp"
#include "domain/search/find.hpp"
#include "support/core/text.hpp"

namespace tavrel::app {

Error thread_missing(const std::string& thread_id) { return Error::not_found("없는 갈래입니다: " + thread_id); }

Error queue_full() { return Error::too_many("줄이 꽉 찼습니다(" + std::to_string(kQueueLimit) + "개)"); }

PipelineTimings hold_closes(PipelineTimings timings) {
  // Longer than any test.
  constexpr std::int64_t held_close_wait_ms = 86'400'000;
  timings.close_retry_ms = {held_close_wait_ms};
  timings.close_probe_ms = 0;
  return timings;
}

std::shared_ptr<ChatService> ChatService::create(ChatServiceDeps deps) {
  // The weak self reference exists before any strong handle is handed out.
  std::shared_ptr<ChatService> svc(new ChatService(std::move(deps)));
  svc->weak_self_ = svc;
  return svc;
}

ChatService::ChatService(ChatServiceDeps deps)
    : compact_window_(deps.compact_window),
      rollover_pct_(deps.rollover_pct),
      thread_store_(std::move(deps.stores.threads)),
      message_store_(std::move(deps.stores.messages)),
      attachment_store_(std::move(deps.stores.attachments)),
      blob_store_(std::move(deps.blobs)),
      prefs_store_(std::move(deps.stores.prefs)),
      queue_store_(std::move(deps.stores.queue)),
      bus_(std::move(deps.bus)),
      engine_(std::move(deps.engine)),
      clock_(std::move(deps.clock)),
      channels_(std::move(deps.channels)),
      side_(std::move(deps.side)),
      executor_(std::move(deps.executor)),
      timings_(std::move(deps.timings)),
      closes_(AnswerCloses::create(message_store_, thread_store_, bus_, clock_, executor_,
                                    timings_.close_retry_ms.empty() ? timings_.store_retry_ms : timings_.close_retry_ms,
                                    timings_.close_probe_ms)),
      retry_scale_permille_(deps.retry_scale_permille) {}

std::string ChatService::engine_name() const { return std::string(engine_->name()); }

std::optional<ReportedLocation> ChatService::last_location() const {
  std::lock_guard lk(location_mu_);
  return last_location_;
}

asio::awaitable<void> ChatService::sleep(std::int64_t ms) const { co_await clock_->sleep_ms(ms); }

// ---- plain reads and writes for the API ----

namespace {

std::uint32_t clamp_limit(std::uint32_t limit) { return limit == 0 ? 1 : std::min(limit, kReadLimitMax); }

// A store read with the waiting closes laid over it. A close written while the read ran can leave the read with the
// state from before the write and the overlay without the close: the read is then taken again (a few times at
// most; the last one stands).
constexpr int kOverlaidReadTries = 4;

template <class Read, class Lay>
auto read_overlaid(const AnswerCloses& closes, Read read, Lay lay) -> decltype(read()) {
  for (int tries = 1;; ++tries) {
    const std::uint64_t before = closes.changes();
    auto got = co_await read();
    if (got && closes.changes() != before && tries < kOverlaidReadTries) continue;
    if (got) lay(*got);
    co_return got;
  }
}

}  // namespace

// Reads show answers whose close waits, and their threads, as live clients saw them (AnswerCloses::overlay); so do
// the threads that a change of display or title hands back and tells.

asio::awaitable<Result<std::vector<domain::Thread>>> ChatService::list_threads(std::uint32_t limit) {
  const std::uint32_t n = clamp_limit(limit);
  co_return co_await read_overlaid(
      *closes_, [&] { return thread_store_->list_recent(n); }, [&](auto& threads) { closes_->overlay(threads); });
}

asio::awaitable<Result<std::optional<domain::Thread>>> ChatService::thread(std::string thread_id) {
  co_return co_await read_overlaid(
      *closes_, [&] { return thread_store_->get(thread_id); },
      [&](auto& thread) {
        if (thread) closes_->overlay(*thread);
      });
}

asio::awaitable<Result<std::vector<domain::Message>>> ChatService::messages(std::string thread_id,
                                                                            std::optional<std::string> before,
                                                                            std::uint32_t limit) {
  const std::uint32_t n = clamp_limit(limit);
  co_return co_await read_overlaid(
      *closes_, [&] { return message_store_->page(thread_id, before, n); },
      [&](auto& page) { closes_->overlay(page); });
}

asio::awaitable<Result<std::vector<domain::SearchHit>>> ChatService::search(std::string query,
                                                                            std::optional<std::string> thread_id,
                                                                            std::uint32_t limit) {
  if (text::char_count(domain::find::search_term(query)) > domain::find::max_term_chars) {
    co_return fail(Error::invalid(std::string(domain::find::kTermTooLong)));
  }
  co_return co_await message_store_->search(std::move(query), std::move(thread_id), clamp_limit(limit));
}

asio::awaitable<Result<std::vector<domain::Attachment>>> ChatService::attachments(std::vector<std::string> ids) {
  co_return co_await attachment_store_->get_many(std::move(ids));
}

asio::awaitable<Result<std::optional<domain::Thread>>> ChatService::update_display(std::string thread_id,
                                                                                   domain::DisplayUpdate update) {
  auto before = co_await thread_store_->get(thread_id);
  if (!before) co_return fail(before.error());
  const bool names_archived = update.archived.has_value();
  auto after = co_await thread_store_->set_display(thread_id, std::move(update));
  if (!after) co_return fail(after.error());
  if (*after) {
    closes_->overlay(**after);
    const domain::Thread& t = **after;
    if (names_archived) engine_->set_archived(thread_id, t.marks.archived);
    if (!*before || domain::display::visibly_differs((*before)->marks, t.marks, t.updated_at_ms))
      bus_->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{t}});
  }
  co_return std::move(*after);
}

asio::awaitable<Result<std::vector<domain::Thread>>> ChatService::threads_page(std::optional<std::int64_t> before,
                                                                               std::optional<std::string> before_id,
                                                                               std::optional<bool> archived,
                                                                               std::uint32_t limit) {
  const std::uint32_t n = clamp_limit(limit);
  co_return co_await read_overlaid(
      *closes_, [&] { return thread_store_->list_page(archived, before, before_id, n); },
      [&](auto& threads) { closes_->overlay(threads); });
}

asio::awaitable<Result<std::vector<domain::Message>>> ChatService::messages_since(std::string thread_id,
                                                                                  std::string since,
                                                                                  std::optional<std::string> before,
                                                                                  std::uint32_t limit) {
  const std::uint32_t n = clamp_limit(limit);
  co_return co_await read_overlaid(
      *closes_, [&] { return message_store_->window(thread_id, since, before, n); },
      [&](auto& window) { closes_->overlay(window); });
}

asio::awaitable<Result<std::vector<domain::Thread>>> ChatService::thread_list(std::optional<std::int64_t> before,
                                                                              std::optional<std::string> before_id,
                                                                              std::optional<bool> archived,
                                                                              std::uint32_t limit) {
  if (!archived && !before) co_return co_await list_threads(limit);
  co_return co_await threads_page(before, std::move(before_id), archived, limit);
}

asio::awaitable<Result<MessagePage>> ChatService::message_page(std::string thread_id,
                                                               std::optional<std::string> since,
                                                               std::optional<std::string> before,
                                                               std::uint32_t limit) {
  Result<std::vector<domain::Message>> messages;
  if (since) {
    messages = co_await messages_since(std::move(thread_id), std::move(*since), std::move(before), limit);
  } else {
    messages = co_await this->messages(std::move(thread_id), std::move(before), limit);
  }
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.insert(ids.end(), m.attachments.begin(), m.attachments.end());
  auto attachments = co_await this->attachments(std::move(ids));
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));
  co_return MessagePage{std::move(*messages), std::move(*attachments)};
}

asio::awaitable<Result<std::vector<std::pair<std::string, domain::Attachment>>>> ChatService::recent_attachments(
    std::uint32_t limit) {
  co_return co_await attachment_store_->recent(limit);
}

asio::awaitable<Result<std::optional<domain::Thread>>> ChatService::rename_thread(std::string thread_id,
                                                                                  std::optional<std::string> title) {
  auto thread = co_await thread_store_->rename(thread_id, std::move(title));
  if (!thread) co_return fail(thread.error());
  if (*thread) {
    closes_->overlay(**thread);
    bus_->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{**thread}});
  }
  co_return std::move(*thread);
}

asio::awaitable<Result<bool>> ChatService::delete_thread(std::string thread_id) {
  (void)cancel_turn(thread_id, std::string(notice::kThreadDeleted));
  auto removed = co_await thread_store_->remove(thread_id);
  if (removed && *removed) {
    closes_->forget(thread_id);
    // Queued messages the store refused to take back went with their thread's queue.
    std::lock_guard lk(held_back_mu_);
    held_back_.erase(thread_id);
  }
  co_return removed;
}

asio::awaitable<Result<Handoff>> ChatService::handoff(std::string thread_id) {
  auto thread = co_await thread_store_->get(thread_id);
  if (!thread) co_return fail(thread.error());
  if (!*thread) co_return fail(thread_missing(thread_id));
  Handoff h;
  h.thread = std::move(**thread);
  h.released = is_running(thread_id) ? false : engine_->release(thread_id);
  auto key = co_await thread_store_->session_key(thread_id);
  if (!key) co_return fail(key.error());
  h.session_key = std::move(*key);
  co_return h;
}

asio::awaitable<void> ChatService::continue_queue(std::string thread_id) { co_await resume_queue(std::move(thread_id)); }

asio::awaitable<Result<std::vector<domain::Queued>>> ChatService::queue(std::string thread_id) {
  co_return co_await queue_store_->list(std::move(thread_id));
}

asio::awaitable<Result<std::vector<domain::Queued>>> ChatService::all_queues() {
  auto ids = co_await queue_store_->threads_with_queue();
  if (!ids) co_return fail(ids.error());
  std::vector<domain::Queued> all;
  for (auto& id : *ids) {
    auto items = co_await queue_store_->list(std::move(id));
    if (!items) co_return fail(items.error());
    for (auto& q : *items) all.push_back(std::move(q));
  }
  co_return all;
}

asio::awaitable<Result<std::vector<domain::Queued>>> ChatService::clear_queue(std::string thread_id) {
  auto removed = co_await queue_store_->drain(thread_id);
  if (!removed) co_return fail(removed.error());
  if (!removed->empty()) publish_queue(thread_id, {});
  co_return std::move(*removed);
}

asio::awaitable<Result<bool>> ChatService::remove_queued(std::string thread_id, std::string item_id) {
  auto removed = co_await queue_store_->remove(thread_id, std::move(item_id));
  if (!removed) co_return fail(removed.error());
  if (!*removed) co_return false;
  auto left = co_await queue_store_->list(thread_id);
  if (!left) co_return fail(left.error());
  publish_queue(thread_id, std::move(*left));
  co_return true;
}

asio::awaitable<Result<std::optional<std::string>>> ChatService::pref(std::string key) {
  co_return co_await prefs_store_->get(std::move(key));
}

asio::awaitable<Result<std::optional<std::pair<std::string, std::int64_t>>>> ChatService::pref_with_rev(
    std::string key) {
  auto r = co_await prefs_store_->get_rev(std::move(key));
  if (!r) co_return fail(r.error());
  if (!*r) co_return std::optional<std::pair<std::string, std::int64_t>>{};
  co_return std::optional<std::pair<std::string, std::int64_t>>{std::pair{std::move((*r)->value), (*r)->rev}};
}

asio::awaitable<Result<void>> ChatService::set_pref(std::string key, std::string value) {
  auto r = co_await put_pref(std::move(key), std::move(value), std::nullopt);
  if (!r) co_return fail(r.error());
  co_return ok();
}

asio::awaitable<Result<void>> ChatService::delete_threads_with(std::vector<std::string> thread_ids,
                                                             std::vector<std::pair<std::string, std::string>> prefs) {
  for (const auto& id : thread_ids) (void)cancel_turn(id, std::string(notice::kThreadDeleted));
  ThreadsWrite write;
  write.removed = thread_ids;
  write.prefs = prefs;
  auto revs = co_await thread_store_->write_threads(std::move(write));
  if (!revs) co_return fail(revs.error());
  for (const auto& id : thread_ids) {
    closes_->forget(id);
    std::lock_guard lk(held_back_mu_);
    held_back_.erase(id);
  }
  for (std::size_t i = 0; i < prefs.size() && i < revs->size(); ++i) {
    bus_->publish(domain::ChatEvent{
        domain::chat_event::PrefsUpdated{std::move(prefs[i].first), std::move(prefs[i].second), (*revs)[i]}});
  }
  co_return ok();
}

asio::awaitable<Result<void>> ChatService::write_tabs(TabsWrite change) {
  auto keys = change.prefs;
  auto written = co_await thread_store_->write_tabs(std::move(change));
  if (!written) co_return fail(written.error());
  // Told in the order the change reads: the known channels, the threads moved onto them, and the tabs last, which
  // a client takes as the change's end.
  const std::size_t prefs = std::min(keys.size(), written->revs.size());
  auto publish_pref = [&](std::size_t i) {
    bus_->publish(domain::ChatEvent{
        domain::chat_event::PrefsUpdated{std::move(keys[i].first), std::move(keys[i].second), written->revs[i]}});
  };
  for (std::size_t i = 0; i + 1 < prefs; ++i) publish_pref(i);
  for (auto& thread : written->moved) {
    closes_->overlay(thread);
    bus_->publish(domain::ChatEvent{domain::chat_event::ThreadUpdated{std::move(thread)}});
  }
  if (prefs > 0) publish_pref(prefs - 1);
  co_return ok();
}

asio::awaitable<Result<PrefWrite>> ChatService::put_pref(std::string key, std::string value,
                                                         std::optional<std::int64_t> expected) {
  auto r = co_await prefs_store_->put_if_rev(key, value, expected);
  if (!r) co_return fail(r.error());
  if (auto* w = std::get_if<RevWritten>(&*r)) {
    bus_->publish(domain::ChatEvent{domain::chat_event::PrefsUpdated{std::move(key), std::move(value), w->rev}});
    co_return PrefWrite{PrefWritten{w->rev}};
  }
  auto& c = std::get<RevConflict>(*r);
  co_return PrefWrite{PrefConflict{std::move(c.value), c.rev}};
}

}  // namespace tavrel::app
