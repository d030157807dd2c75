#pragma once
// The one waiting mechanism under the async mutex, the channels, the manual clock, the task handle and
// the child processes: a queue of suspended operations guarded by a std::mutex that also guards the
// state of the primitive built on it. Waking posts each completion to the waiter's own executor; a
// waiter whose cancellation slot fires while it is still queued leaves the queue and completes with
// operation_aborted. Like Asio's own operations, waiters still queued when their execution context
// shuts down are destroyed with it, so a loop torn down mid-wait leaks nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <type_traits>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace tavrel::async::detail {

// Completes one waiting operation: posts its handler, with the given code, to the handler's own
// executor. Never runs the handler inline (the caller may hold `mu`, or be inside a cancellation signal).
using WaitCompleter = std::move_only_function<void(boost::system::error_code)>;

// A waiter taken out of its queue to be woken later (take_all_locked, wake_taken): its completion, with the
// execution context and the executor its handler runs on.
struct TakenWaiter {
  boost::asio::execution_context* ctx = nullptr;
  boost::asio::any_io_executor executor;
  WaitCompleter complete;
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue();

  // Guards the queue and whatever state the owner keeps beside it. Never held across a suspension.
  mutable std::mutex mu;

  // Completes with success once woken, or at once when `ready` (run under `mu`) returns true;
  // with operation_aborted when cancelled while queued. `tag` rides with the entry (deadlines).
  // The handler must have an executor of its own: co_await it, or bind one (bind_executor) when it
  // goes into a parallel group.
  template <class Token>
  auto async_wait(std::function<bool()> ready, std::int64_t tag, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler, std::function<bool()> r, std::int64_t t) {
          static_assert(!std::is_same_v<boost::asio::associated_executor_t<decltype(handler)>,
                                        boost::asio::system_executor>,
                        "a wait must complete on an executor of its own (bind_executor)");
          boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          boost::asio::execution_context& ctx = boost::asio::query(executor, boost::asio::execution::context);
          self->start(
              [h = std::move(handler)](boost::system::error_code ec) mutable {
                boost::asio::post(boost::asio::append(std::move(h), ec));
              },
              slot, ctx, std::move(executor), r, t);
        },
        token, std::move(ready), tag);
  }

  // Suspends until `pred` (run under `mu`) holds. A wake-up is only a hint (the queue may serve several
  // conditions), so it checks again after each. Cancellation raises operation_aborted.
  boost::asio::awaitable<void> until(std::function<bool()> pred);

  // The calls below need `mu` held by the caller.
  // Wakes the oldest waiter with `ec`; false when none waits.
  bool wake_one_locked(boost::system::error_code ec = {});
  // Wakes every waiter with `ec`; the number woken.
  std::size_t wake_all_locked(boost::system::error_code ec = {});
  // Takes every waiter out of the queue without waking it; the caller wakes them with wake_taken after
  // releasing `mu`, so that the waiters it wakes do not pile up behind the lock it holds.
  std::vector<TakenWaiter> take_all_locked();
  // Wakes waiters taken by take_all_locked; called without `mu`. The waiters of one execution context are
  // handed to it at once: one post there wakes them all, each then posted to its own executor from that
  // context's thread (with many waiters on a few loops, a loop wakes once rather than once per waiter).
  static void wake_taken(std::vector<TakenWaiter>& taken, boost::system::error_code ec = {});
  // Wakes every waiter whose tag is at most `tag`.
  std::size_t wake_tags_upto_locked(std::int64_t tag);
  std::size_t size_locked() const { return entries_.size(); }

  // Blocks the calling thread (never a loop thread) until at least `n` operations wait or the time passes.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds timeout);

  // Destroys, without running them, the waiters that belong to `ctx` (it is shutting down).
  void drop_context(boost::asio::execution_context& ctx);

 private:
  struct Entry {
    std::uint64_t id;
    std::int64_t tag;
    boost::asio::execution_context* ctx;
    boost::asio::any_io_executor executor;
    WaitCompleter complete;
  };

  void start(WaitCompleter complete, boost::asio::cancellation_slot slot, boost::asio::execution_context& ctx,
             boost::asio::any_io_executor executor, const std::function<bool()>& ready, std::int64_t tag);
  void cancel(std::uint64_t id);

  std::list<Entry> entries_;
  std::vector<boost::asio::execution_context*> contexts_;  // those this queue is known to
  std::uint64_t next_id_ = 1;
  std::condition_variable queued_;
};

}  // namespace tavrel::async::detail
