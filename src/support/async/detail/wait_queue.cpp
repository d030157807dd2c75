#include "support/async/detail/wait_queue.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

namespace tavrel::async::detail {

namespace asio = boost::asio;

namespace {

// Installed in a waiter's cancellation slot. It may outlive both the entry and the queue (a slot is
// cleared only when the next operation takes it), so it holds a weak reference and the entry's id.
struct CancelWaiter {
  std::weak_ptr<WaitQueue> queue;
  std::uint64_t id;
  void (*cancel)(WaitQueue&, std::uint64_t);

  void operator()(asio::cancellation_type_t) const {
    if (auto q = queue.lock()) cancel(*q, id);
  }
};

}  // namespace

WaitQueue::~WaitQueue() {
  // Nobody can wait on a queue that is going away; whoever still does is told it was aborted.
  std::lock_guard lock(mu);
  wake_all_locked(asio::error::operation_aborted);
}

void WaitQueue::start(WaitCompleter complete, asio::cancellation_slot slot, const std::function<bool()>& ready,
                      std::int64_t tag) {
  std::unique_lock lock(mu);
  if (ready && ready()) {
    lock.unlock();
    complete(boost::system::error_code{});
    return;
  }
  std::uint64_t id = next_id_++;
  if (slot.is_connected()) {
    slot.emplace<CancelWaiter>(CancelWaiter{weak_from_this(), id, [](WaitQueue& q, std::uint64_t i) { q.cancel(i); }});
  }
  entries_.push_back(Entry{id, tag, std::move(complete)});
  lock.unlock();
  queued_.notify_all();
}

void WaitQueue::cancel(std::uint64_t id) {
  std::unique_lock lock(mu);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      WaitCompleter complete = std::move(it->complete);
      entries_.erase(it);
      lock.unlock();
      complete(asio::error::operation_aborted);
      return;
    }
  }
  // Already woken: the wake-up stands.
}

bool WaitQueue::wake_one_locked(boost::system::error_code ec) {
  if (entries_.empty()) return false;
  WaitCompleter complete = std::move(entries_.front().complete);
  entries_.pop_front();
  complete(ec);
  return true;
}

std::size_t WaitQueue::wake_all_locked(boost::system::error_code ec) {
  std::size_t n = 0;
  while (wake_one_locked(ec)) ++n;
  return n;
}

std::size_t WaitQueue::wake_tags_upto_locked(std::int64_t tag) {
  std::size_t n = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->tag <= tag) {
      it->complete(boost::system::error_code{});
      it = entries_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

bool WaitQueue::wait_for_waiters(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return queued_.wait_for(lock, timeout, [&] { return entries_.size() >= n; });
}

}  // namespace tavrel::async::detail
