#include "app/chat/answer_closes.hpp"

#include <algorithm>
#include <utility>

#include "domain/chat/event.hpp"
#include "domain/chat/notice.hpp"
#include "support/core/log.hpp"

namespace tavrel::app {

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::answer_closes";
// The writer's wait between tries when no retry schedule is given.
constexpr std::int64_t kDefaultRetryMs = 1000;

domain::ChatEvent ev(auto v) { return domain::ChatEvent{std::move(v)}; }

bool has_tail(const AnswerClose& c) { return c.tail && !c.tail->empty(); }
}  // namespace

std::shared_ptr<AnswerCloses> AnswerCloses::create(std::shared_ptr<MessageStore> messages,
                                                   std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus,
                                                   std::shared_ptr<async::AsyncClock> clock,
                                                   asio::any_io_executor executor, std::vector<std::int64_t> retry_ms,
                                                   std::int64_t probe_ms) {
  return std::shared_ptr<AnswerCloses>(new AnswerCloses(std::move(messages), std::move(threads), std::move(bus),
                                                        std::move(clock), std::move(executor), std::move(retry_ms),
                                                        probe_ms));
}

AnswerCloses::AnswerCloses(std::shared_ptr<MessageStore> messages, std::shared_ptr<ThreadStore> threads,
                           std::shared_ptr<EventBus> bus, std::shared_ptr<async::AsyncClock> clock,
                           asio::any_io_executor executor, std::vector<std::int64_t> retry_ms,
                           std::int64_t probe_ms)
    : messages_(std::move(messages)),
      threads_(std::move(threads)),
      bus_(std::move(bus)),
      clock_(std::move(clock)),
      executor_(std::move(executor)),
      retry_ms_(std::move(retry_ms)),
      probe_ms_(probe_ms) {}

void AnswerCloses::publish_end(const AnswerClose& c) const {
  if (has_tail(c)) {
    bus_->publish(ev(domain::chat_event::MessageDelta{c.thread_id, c.message_id,
                                                      domain::notice_addition(!c.shown.empty(), *c.tail)}));
  }
  bus_->publish(ev(domain::chat_event::MessageEnded{c.thread_id, c.message_id, c.end == StreamEnd::done, c.turn}));
}

asio::awaitable<bool> AnswerCloses::close(AnswerClose c) {
  const std::string thread_id = c.thread_id;
  bool tell_now = false;
  {
    std::lock_guard lk(mu_);
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const auto& e) { return e->close.message_id == c.message_id; });
    if (same != entries_.end()) {
      // The answer's first close has not reached the store: this one says how it ends.
      AnswerClose& waiting = (*same)->close;
      if (!c.turn) c.turn = waiting.turn;
      if (c.shown.empty()) c.shown = waiting.shown;
      waiting = c;
      tell_now = (*same)->told;
    } else {
      auto entry = std::make_shared<Entry>();
      entry->close = c;
      entries_.push_back(std::move(entry));
    }
  }
  // Live clients heard of the first close already; this one they hear now. Otherwise the write tells them.
  if (tell_now) publish_end(c);
  auto written = co_await flush(thread_id);
  co_return written.has_value();
}

asio::awaitable<bool> AnswerCloses::stop_waiting(std::string thread_id, std::string notice) {
  bool found = false;
  std::optional<AnswerClose> stopped;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      Entry& e = **it;
      if (e.close.thread_id != thread_id) continue;
      found = true;
      if (e.close.end == StreamEnd::done && !e.closed) {
        e.close.end = StreamEnd::stopped;
        e.close.tail = notice;
        e.close.thread = ThreadAfter{domain::ThreadState::failed, notice, clock_->now_ms()};
        e.told = true;
        stopped = e.close;
      }
      break;
    }
  }
  if (!found) co_return false;
  if (stopped) publish_end(*stopped);
  (void)co_await flush(std::move(thread_id));
  co_return true;
}

asio::awaitable<async::AsyncMutex::Guard> AnswerCloses::hold() { co_return co_await hold_.lock(); }

asio::awaitable<Result<void>> AnswerCloses::flush_held(std::string thread_id) {
  co_return co_await write_waiting(std::move(thread_id));
}

asio::awaitable<Result<void>> AnswerCloses::flush(std::string thread_id) {
  // The writes run in a task of their own: a caller that is cancelled stops waiting, never a write under the hold.
  auto out = std::make_shared<Result<void>>(ok());
  auto write = [self = shared_from_this(), thread_id = std::move(thread_id), out]() -> asio::awaitable<void> {
    auto held = co_await self->hold_.lock();
    *out = co_await self->write_waiting(thread_id);
  };
  (void)co_await async::Task::spawn(executor_, std::move(write), "answer close").join();
  co_return *out;
}

asio::awaitable<void> AnswerCloses::flush_all() {
  auto held = co_await hold_.lock();
  (void)co_await write_waiting(std::nullopt);
}

void AnswerCloses::thread_moved_on(const std::string& thread_id, const std::string& newest_message_id) {
  std::lock_guard lk(mu_);
  std::string& newest = newest_opened_[thread_id];
  if (newest < newest_message_id) newest = newest_message_id;
  if (std::any_of(entries_.begin(), entries_.end(),
                  [&](const auto& e) { return e->refused && e->close.thread_id == thread_id; }))
    ++changes_;
}

void AnswerCloses::forget(const std::string& thread_id) {
  std::lock_guard lk(mu_);
  newest_opened_.erase(thread_id);
}

std::size_t AnswerCloses::guarded_threads() const {
  std::lock_guard lk(mu_);
  return newest_opened_.size();
}

std::uint64_t AnswerCloses::changes() const {
  std::lock_guard lk(mu_);
  return changes_;
}

bool AnswerCloses::waiting() const {
  std::lock_guard lk(mu_);
  return !entries_.empty();
}

bool AnswerCloses::refused() const {
  std::lock_guard lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e->refused; });
}

bool AnswerCloses::waiting(const std::string& thread_id) const {
  std::lock_guard lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e->close.thread_id == thread_id; });
}

asio::awaitable<Result<void>> AnswerCloses::write_waiting(std::optional<std::string> thread_id) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
      if (!thread_id || e->close.thread_id == *thread_id) due.push_back(e);
  }
  for (auto& e : due) {
    auto written = co_await write(e);
    if (written) continue;
    std::lock_guard lk(mu_);
    start_writer_locked();
    co_return written;
  }
  co_return ok();
}

asio::awaitable<Result<void>> AnswerCloses::write(std::shared_ptr<Entry> entry) {
  AnswerClose c;
  bool turn_written = false;
  bool closed = false;
  bool split = false;
  bool touch = false;
  {
    std::lock_guard lk(mu_);
    if (entry->written) co_return ok();
    c = entry->close;
    turn_written = entry->turn_written;
    closed = entry->closed;
    split = entry->split;
    // Under the hold no newer turn of the thread can be opened meanwhile.
    auto newer = newest_opened_.find(c.thread_id);
    touch = c.thread && (newer == newest_opened_.end() || newer->second <= c.message_id);
  }
  // Live clients hear of the end once: when the message's close is stored, or when the store first refuses it.
  auto tell = [&] {
    std::optional<AnswerClose> told;
    {
      std::lock_guard lk(mu_);
      if (!std::exchange(entry->told, true)) told = entry->close;
    }
    if (!told) return;
    publish_end(*told);
    if (told->end == StreamEnd::done && told->on_told) told->on_told();
  };
  // Said once per close; the writer's later tries are DEBUG lines of their own.
  auto refused = [&](const Error& error) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !std::exchange(entry->refused, true);
    }
    if (first)
      log::warn(kTarget, "답을 닫지 못해 저장소가 받을 때까지 미룬다",
                {{"thread_item", c.thread_id}, {"error", error.text}});
    tell();
  };
  if (c.turn && !turn_written) {
    if (auto r = co_await messages_->set_turn(c.message_id, *c.turn); !r) {
      refused(r.error());
      co_return r;
    }
    std::lock_guard lk(mu_);
    entry->turn_written = true;
  }
  auto message_closed = [&] {
    std::lock_guard lk(mu_);
    entry->closed = true;
    if (entry->refused) ++changes_;
  };
  if (!closed) {
    // The answer as live clients saw it is stored whole, whatever pieces the store kept of it.
    std::optional<std::string> whole;
    if (!c.shown.empty()) whole = c.shown;
    if (touch && !split) {
      // The answer's end and its thread's state in one write: a crash cannot keep the one without the other.
      auto both = co_await messages_->close_with_thread(c.message_id, c.end, c.tail, whole, c.thread_id, *c.thread);
      if (both) {
        message_closed();
        closed = true;
        tell();
        if (*both) bus_->publish(ev(domain::chat_event::ThreadUpdated{**both}));
        touch = false;
      } else {
        // From here the two are written apart, the answer's end first: a store that refuses only the thread's
        // write still keeps the answer as it ended (and a start gives a thread left running its answer's end).
        std::lock_guard lk(mu_);
        entry->split = true;
      }
    }
    if (!closed) {
      if (auto r = co_await messages_->finish_stream(c.message_id, c.end, c.tail, std::move(whole)); !r) {
        refused(r.error());
        co_return r;
      }
      message_closed();
    }
  }
  tell();
  if (touch) {
    auto touched = co_await threads_->touch(c.thread_id, c.thread->state, c.thread->preview, c.thread->at_ms);
    if (!touched) {
      refused(touched.error());
      co_return fail(std::move(touched).error());
    }
    if (*touched) bus_->publish(ev(domain::chat_event::ThreadUpdated{**touched}));
  }
  std::lock_guard lk(mu_);
  entry->written = true;
  std::erase(entries_, entry);
  if (entry->refused) ++changes_;
  // The newest turn of the thread has closed and nothing older waits: no close left can be older than it.
  const bool thread_waits = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const auto& e) { return e->close.thread_id == c.thread_id; });
  if (auto newest = newest_opened_.find(c.thread_id);
      newest != newest_opened_.end() && !thread_waits && newest->second <= c.message_id)
    newest_opened_.erase(newest);
  // The store took this close: a writer waiting out its back-off tries the others now.
  if (!entries_.empty()) wake_ = true;
  co_return ok();
}

void AnswerCloses::start_writer_locked() {
  if (writer_running_ || entries_.empty()) return;
  writer_running_ = true;
  wake_ = false;
  async::Task::spawn(executor_, writer(weak_from_this(), clock_, retry_ms_, probe_ms_), "answer closes");
}

asio::awaitable<bool> AnswerCloses::answers() {
  std::string thread_id;
  {
    std::lock_guard lk(mu_);
    if (entries_.empty()) co_return true;
    thread_id = entries_.front()->close.thread_id;
  }
  co_return (co_await threads_->get(std::move(thread_id))).has_value();
}

asio::awaitable<bool> AnswerCloses::back_off(std::weak_ptr<AnswerCloses> weak,
                                             std::shared_ptr<async::AsyncClock> clock, std::int64_t wait_ms,
                                             std::int64_t probe_ms, bool& away) {
  const std::int64_t until = clock->now_ms() + wait_ms;
  for (;;) {
    const std::int64_t now = clock->now_ms();
    if (now >= until) co_return true;
    co_await clock->sleep_until_ms(probe_ms > 0 ? std::min(until, now + probe_ms) : until);
    auto self = weak.lock();
    if (!self) co_return false;
    {
      std::lock_guard lk(self->mu_);
      if (std::exchange(self->wake_, false)) co_return true;
    }
    if (probe_ms <= 0 || clock->now_ms() >= until) continue;
    // A store that was away and answers again takes the closes now, not at the end of the wait.
    if (!co_await self->answers()) {
      away = true;
    } else if (std::exchange(away, false)) {
      co_return true;
    }
  }
}

asio::awaitable<void> AnswerCloses::writer(std::weak_ptr<AnswerCloses> weak, std::shared_ptr<async::AsyncClock> clock,
                                           std::vector<std::int64_t> retry_ms, std::int64_t probe_ms) {
  std::size_t attempt = 0;
  bool away = false;
  for (;;) {
    const std::int64_t wait =
        retry_ms.empty() ? kDefaultRetryMs : retry_ms[std::min(attempt, retry_ms.size() - 1)];
    if (!co_await back_off(weak, clock, wait, probe_ms, away)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    Result<void> written = ok();
    {
      auto held = co_await self->hold_.lock();
      written = co_await self->write_waiting(std::nullopt);
    }
    std::lock_guard lk(self->mu_);
    self->wake_ = false;  // its own writes are no news to it
    if (self->entries_.empty()) {
      self->writer_running_ = false;
      log::info(kTarget, "미뤄 둔 답 닫기를 모두 썼다");
      co_return;
    }
    if (written) {
      attempt = 0;
    } else {
      log::debug(kTarget, "저장 재시도", {{"error", written.error().text}, {"what", "닫기"}});
      ++attempt;
    }
  }
}

void AnswerCloses::overlay(std::vector<domain::Message>& messages) const {
  std::lock_guard lk(mu_);
  if (entries_.empty()) return;
  for (auto& m : messages) {
    for (const auto& e : entries_) {
      if (e->close.message_id != m.id || !e->refused || e->closed) continue;
      const AnswerClose& c = e->close;
      m.delivery = c.end == StreamEnd::done ? domain::Delivery::done : domain::Delivery::failed;
      if (!c.shown.empty()) m.text = c.shown;
      if (has_tail(c)) m.text += domain::notice_addition(!m.text.empty(), *c.tail);
      if (c.turn) m.turn = c.turn;
    }
  }
}

void AnswerCloses::overlay(domain::Thread& thread) const {
  std::lock_guard lk(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const AnswerClose& c = (*it)->close;
    if (c.thread_id != thread.id || !c.thread || !(*it)->refused) continue;
    auto newer = newest_opened_.find(c.thread_id);
    if (newer != newest_opened_.end() && newer->second > c.message_id) return;
    thread.state = c.thread->state;
    thread.preview = c.thread->preview;
    thread.updated_at_ms = std::max(thread.updated_at_ms, c.thread->at_ms);
    return;
  }
}

void AnswerCloses::overlay(std::vector<domain::Thread>& threads) const {
  if (!waiting()) return;
  for (auto& t : threads) overlay(t);
}

}  // namespace tavrel::app
