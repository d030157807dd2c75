#include "support/async/detail/wait_queue.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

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

// Per execution context: the queues that hold its waiters, told to let them go when it shuts down.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static inline asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<WaitQueue> q) {
    std::lock_guard lock(mu_);
    if (queues_.size() >= 2 * kept_) {
      std::erase_if(queues_, [](const auto& w) { return w.expired(); });
      kept_ = std::max<std::size_t>(queues_.size(), 16);
    }
    queues_.push_back(std::move(q));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitQueue>> queues;
    {
      std::lock_guard lock(mu_);
      queues.swap(queues_);
    }
    for (auto& w : queues) {
      if (auto q = w.lock()) q->drop_context(context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<WaitQueue>> queues_;
  std::size_t kept_ = 16;
};

}  // namespace

WaitQueue::~WaitQueue() {
  // Nobody can wait on a queue that is going away; whoever still does is told it was aborted.
  std::lock_guard lock(mu);
  wake_all_locked(asio::error::operation_aborted);
}

void WaitQueue::start(WaitCompleter complete, asio::cancellation_slot slot, asio::execution_context& ctx,
                      asio::any_io_executor executor, const std::function<bool()>& ready, std::int64_t tag) {
  std::unique_lock lock(mu);
  if (ready && ready()) {
    lock.unlock();
    complete(boost::system::error_code{});
    return;
  }
  if (std::find(contexts_.begin(), contexts_.end(), &ctx) == contexts_.end()) {
    contexts_.push_back(&ctx);
    asio::use_service<WaitRegistry>(ctx).add(weak_from_this());
  }
  std::uint64_t id = next_id_++;
  if (slot.is_connected()) {
    slot.emplace<CancelWaiter>(CancelWaiter{weak_from_this(), id, [](WaitQueue& q, std::uint64_t i) { q.cancel(i); }});
  }
  entries_.push_back(Entry{id, tag, &ctx, std::move(executor), std::move(complete)});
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

void WaitQueue::drop_context(asio::execution_context& ctx) {
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mu);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->ctx == &ctx) dropped.splice(dropped.end(), entries_, it);
      it = next;
    }
    std::erase(contexts_, &ctx);
  }
  // Destroyed outside the lock: their coroutine frames may hold guards and receivers of this queue.
  dropped.clear();
}

asio::awaitable<void> WaitQueue::until(std::function<bool()> pred) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec] = co_await self->async_wait(pred, 0, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(self->mu);
    if (pred()) co_return;
  }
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

std::vector<TakenWaiter> WaitQueue::take_all_locked() {
  std::vector<TakenWaiter> taken;
  taken.reserve(entries_.size());
  for (auto& e : entries_) taken.push_back(TakenWaiter{e.ctx, std::move(e.executor), std::move(e.complete)});
  entries_.clear();
  return taken;
}

void WaitQueue::wake_taken(std::vector<TakenWaiter>& taken, boost::system::error_code ec) {
  struct Group {
    asio::execution_context* ctx;
    asio::any_io_executor executor;
    std::vector<WaitCompleter> members;
  };
  std::vector<Group> groups;  // few: one per loop
  for (auto& w : taken) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.ctx == w.ctx; });
    if (g == groups.end()) {
      groups.push_back(Group{w.ctx, std::move(w.executor), {}});
      g = std::prev(groups.end());
    }
    g->members.push_back(std::move(w.complete));
  }
  taken.clear();
  for (auto& g : groups) {
    if (g.members.size() == 1) {
      g.members.front()(ec);
      continue;
    }
    // Each completion posts its handler to the handler's own executor; run on the context's thread, those posts
    // stay on that thread. Dropped unrun with the context if it shuts down first, like any handler posted there.
    asio::post(g.executor, [members = std::move(g.members), ec]() mutable {
      for (auto& complete : members) complete(ec);
    });
  }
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
