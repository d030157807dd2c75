#include "support/async/pending_pieces.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/runtime.hpp"
#include "support/core/log.hpp"

namespace tavrel::async {
namespace {
constexpr std::string_view kTarget = "tavrel_server::async::pending_pieces";

std::string* find(PendingPieces::Batch& batch, std::string_view key) {
  for (auto& [k, text] : batch)
    if (k == key) return &text;
  return nullptr;
}
}  // namespace

void PendingPieces::add(const boost::asio::any_io_executor& ex, std::string_view key, std::string_view text) {
  {
    std::lock_guard lk(waits_->mu);
    if (auto* waiting = find(waiting_, key)) {
      waiting->append(text);
    } else {
      waiting_.emplace_back(std::string(key), std::string(text));
    }
    if (writing_) return;  // the writer in flight takes it with its next write
    writing_ = true;
    ++started_;
  }
  // Outside the lock: the writer may start at once on this thread.
  Task::spawn(ex, [self = shared_from_this()]() { return self->write_all(); }, "answer pieces");
}

bool PendingPieces::add_here(std::string_view key, std::string_view text) {
  const std::optional<boost::asio::any_io_executor> loop = this_thread_loop();
  if (!loop) return false;
  if (!text.empty()) add(*loop, key, text);
  return true;
}

void PendingPieces::hurry_locked() {
  hurry_ = true;
  if (cut_rest_) std::exchange(cut_rest_, nullptr)();
}

boost::asio::awaitable<bool> PendingPieces::rest() {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lk(waits_->mu);
    if (hurry_ || spacing_.count() <= 0 || !last_start_) co_return true;
    const auto until = *last_start_ + spacing_;
    if (until <= std::chrono::steady_clock::now()) co_return true;
    timer->expires_at(until);
    // Runs under the lock from another thread: the timer is cancelled on its own executor.
    cut_rest_ = [timer] { boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  }
  // An abort (the hub stops) during the rest ends the writer as if it had written nothing.
  struct EndOnAbort {
    PendingPieces* self;
    ~EndOnAbort() {
      if (!self) return;
      std::lock_guard lk(self->waits_->mu);
      self->cut_rest_ = nullptr;
      ++self->ended_;
      self->writing_ = false;
      self->waits_->wake_all_locked();
    }
  } guard{this};
  (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A cut rest and an abort both end the wait early; only the abort leaves a cancelled state behind.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
    co_return false;
  guard.self = nullptr;
  std::lock_guard lk(waits_->mu);
  cut_rest_ = nullptr;
  co_return true;
}

boost::asio::awaitable<void> PendingPieces::write_all() {
  for (;;) {
    if (!co_await rest()) co_return;
    Batch batch;
    {
      // Taken when the write begins, not when it was asked for: what came meanwhile goes along.
      std::lock_guard lk(waits_->mu);
      last_start_ = std::chrono::steady_clock::now();
      hurry_ = false;
      batch = std::move(waiting_);
      waiting_.clear();
      in_flight_.clear();
      for (const auto& [key, text] : batch) in_flight_.push_back(key);
      batch_taken_ = true;
    }
    Result<void> written = ok();
    if (!batch.empty()) {
      // An abort (the hub stops) in the middle of a write keeps its pieces for a close.
      struct KeepOnAbort {
        PendingPieces& self;
        Batch* batch;
        ~KeepOnAbort() {
          if (!batch) return;
          std::lock_guard lk(self.waits_->mu);
          for (auto it = batch->rbegin(); it != batch->rend(); ++it)
            self.put_front_locked(it->first, std::move(it->second));
          self.in_flight_.clear();
          self.batch_taken_ = false;
          ++self.ended_;
          self.writing_ = false;
          self.waits_->wake_all_locked();
        }
      } keep{*this, &batch};
      written = co_await write_(batch);
      keep.batch = nullptr;
    }
    std::lock_guard lk(waits_->mu);
    if (!written) {
      log::warn(kTarget, "조각을 쓰지 못해 다음 쓰기로 미룬다", {{"error", written.error().text}});
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) put_front_locked(it->first, std::move(it->second));
    }
    in_flight_.clear();
    ++ended_;
    waits_->wake_all_locked();
    // After a failure the next piece (or a close) tries again; a store that is down is not hammered meanwhile.
    batch_taken_ = false;
    if (!written || waiting_.empty()) {
      writing_ = false;
      co_return;
    }
    ++started_;
  }
}

void PendingPieces::put_front_locked(std::string_view key, std::string text) {
  if (auto* waiting = find(waiting_, key)) {
    waiting->insert(0, text);
  } else {
    waiting_.insert(waiting_.begin(), {std::string(key), std::move(text)});
  }
}

bool PendingPieces::in_flight_locked(std::string_view key) const {
  return std::find(in_flight_.begin(), in_flight_.end(), key) != in_flight_.end();
}

boost::asio::awaitable<void> PendingPieces::settle() {
  std::uint64_t target = 0;
  {
    std::lock_guard lk(waits_->mu);
    // What waits now goes with the write after the one in flight (or with the one about to begin).
    if (!writing_) co_return;
    target = started_ + (batch_taken_ && !waiting_.empty() ? 1 : 0);
    hurry_locked();
  }
  co_await waits_->until([this, target] { return !writing_ || ended_ >= target; });
}

boost::asio::awaitable<std::string> PendingPieces::take(std::string key) {
  for (;;) {
    co_await waits_->until([this, &key] { return !(writing_ && in_flight_locked(key)); });
    std::lock_guard lk(waits_->mu);
    if (writing_ && in_flight_locked(key)) continue;  // a newer write took it meanwhile
    std::string text;
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != waiting_.end()) {
      text = std::move(it->second);
      waiting_.erase(it);
    }
    co_return text;
  }
}

void PendingPieces::restore(std::string_view key, std::string text) {
  if (text.empty()) return;
  std::lock_guard lk(waits_->mu);
  put_front_locked(key, std::move(text));
}

std::uint64_t PendingPieces::writes() const {
  std::lock_guard lk(waits_->mu);
  return started_;
}

}  // namespace tavrel::async
