#pragma once
// Runs blocking work (SQLite calls, file I/O, pseudo-terminal reads) on the blocking pool and resumes the
// awaiting coroutine on its own executor.
//
// The job never sees the caller's cancellation: a cancellation is handled on the caller's side only. A job whose
// turn has not come yet does not run at all, and the caller resumes at once with operation_aborted. For a job
// already running there are two forms:
// - `on_blocking_pool`: the caller resumes at once with operation_aborted; the job runs to its end on the pool
//   and its result is dropped. For reads, and for jobs that own whatever they write under.
// - `on_blocking_pool_to_end`: the caller resumes with operation_aborted only once the job has ended. For writes
//   made while the caller holds a lock or a hold (a deck hold, a file's lock, a turn): the caller's guards are
//   let go only after the write, so no write runs after its lock is released.
// Nothing of the caller's frame is touched from a pool thread, so a caller that is cancelled (or ends) while its
// job runs leaves nothing behind that the pool could reach.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::async {

// The process-wide blocking pool (created on first use). It starts with two threads and grows, up to its size,
// when jobs posted through post_blocking (and on_blocking_pool) outnumber its threads; a job posted to it
// directly runs on the threads it has. Process-wide because it is shared: every loop of the process hands its
// blocking work to the same threads, so the threads waiting on disks and children are bounded for the process,
// not for each loop.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// Counts a job in, starting one more pool thread when the jobs in the pool outnumber its threads.
void blocking_job_posted();
// Counts a job out once it has run (or been skipped).
void blocking_job_done();

// Marks, while it lives, a pool thread that hands a result back to its caller. The hand-off holds copies of the
// caller's executor (a strand's share among them) until it has returned, which may be after the caller has
// resumed and its loop has ended: a loop's owner waits for the hand-offs under way before it destroys the loop.
// Counted for the whole pool, as the pool is one: the count is of its threads in a hand-off, whichever loop each
// hands to, so an owner that has no list of its loop's calls to wait on (a test's bare loop thread) waits on it.
struct HandingBack {
  HandingBack();
  ~HandingBack();
  HandingBack(const HandingBack&) = delete;
  HandingBack& operator=(const HandingBack&) = delete;
};
}  // namespace detail

// Waits (briefly: a hand-off is a post and the release of what it held) until no pool thread is handing a result
// back. For the owner of a loop, after its threads have left and before the loop is destroyed.
void wait_for_hand_backs();

// Ends the blocking pool for good, for a process about to leave: every job in it has run, and every one of its
// threads has ended, its thread-exit work included (the per-thread state that libraries such as the TLS one keep and
// free as a thread ends). A pool thread still ending as the process leaves would do that work after the libraries'
// own exit cleanup, and wait there forever on a lock that cleanup has taken away. Jobs posted after it never run.
void join_blocking_pool();

// Waits up to `limit` until no job posted through post_blocking (on_blocking_pool among them) waits or runs; false
// when some still do then. For a process that leaves without joining the pool.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

namespace detail {
struct CallList;  // the pool calls of one loop (blocking.cpp)
}  // namespace detail

// For the owner of a loop (its execution context), after its threads have left and before the loop is destroyed:
// ends every pool call whose caller waits on that loop. A call whose job has not begun is cut off (its job never
// runs, and what it held of the caller, the awaiting coroutine among it, goes to the loop to be destroyed with
// it); a job that runs is waited for until it has handed its result back and let go of the loop's executors.
// Without this, a job still running at the teardown (its caller not cancelled) would post into the destroyed loop.
// `waits` (tests) is called once what had not begun is cut off, with the number of running calls it waits for
// (only when there are some).
void end_pool_calls_of(boost::asio::execution_context& loop,
                       const std::function<void(std::size_t running)>& waits = {});

// The pool calls of one loop, kept by the loop itself: a service of its execution context, made by the first pool
// call of that loop (or by its owner, with a step) and destroyed with the loop, after its owner has ended them
// (end_pool_calls_of). A call finds the list through its caller's loop and holds a share of it: a call lets go of
// its caller's executor before it leaves the list, and a loop that nobody ends (a test's bare one) may be gone in
// between.
//
// Tests: an owner that makes it on its loop with a `hand_back_step` (boost::asio::make_service, before the loop's
// first pool call) has the step run on the pool side right after each pool call of that loop has handed its
// result back, while the caller's executor is still held. An empty step: nothing runs.
class LoopPoolCalls final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LoopPoolCalls(boost::asio::execution_context& loop, std::function<void()> hand_back_step = {});

  const std::shared_ptr<detail::CallList>& calls() const { return calls_; }

 private:
  // Nothing is left to end here: the loop's owner has ended its calls (end_pool_calls_of) before the loop goes.
  void shutdown() override {}

  const std::shared_ptr<detail::CallList> calls_;
};

// Runs `fn` on the blocking pool; nothing waits for it.
template <class F>
void post_blocking(F fn) {
  detail::blocking_job_posted();
  boost::asio::post(blocking_pool(), [fn = std::move(fn)]() mutable {
    struct Done {
      ~Done() { detail::blocking_job_done(); }
    } done;
    fn();
  });
}

namespace detail {

// A pool call seen from its caller's loop, for end_pool_calls_of.
struct PendingCall {
  virtual ~PendingCall() = default;
  // Drops what the call holds of its caller when its job has not begun; false when it has.
  virtual bool cut_off_unstarted() = 0;
};

// Lists a pool call under its caller's loop for as long as it lives (it lives as long as the call holds anything
// of the caller), and runs the loop's hand-back step if it has one. Moved, the list entry goes with it.
class CallTicket {
 public:
  CallTicket(std::shared_ptr<CallList> list, std::weak_ptr<PendingCall> call);
  CallTicket(CallTicket&& other) noexcept : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0)) {}
  CallTicket& operator=(CallTicket&&) = delete;
  CallTicket(const CallTicket&) = delete;
  ~CallTicket();

  // Runs the loop's hand-back step (tests), if it was made with one.
  void handed_back() const;

 private:
  std::shared_ptr<CallList> list_;
  std::uint64_t id_;
};

// Tests: the most threads the pool grows to, for a test that fills every thread it may have. A fact of the one
// process-wide pool, read and never set, so there is no hook to hand in.
unsigned blocking_pool_size();

// What a pool job hands back: its value (an empty stand-in for void), or the exception it threw.
template <class R>
using PoolValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

inline std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// What a cancellation does to a job that already runs.
enum class OnCancel {
  abandon,      // the caller resumes at once; the job runs on alone
  wait_for_job  // the caller resumes once the job has ended
};

// The meeting point of one blocking call. Whoever comes first, the job's end (on a pool thread) or the
// caller's cancellation (on the caller's side), takes `deliver` and completes the caller; the other finds
// it gone. A cancellation that must wait for a running job only marks the call, and the job's end then
// completes the caller with the cancellation.
template <class R>
struct PoolCall final : PendingCall {
  using Deliver = std::move_only_function<void(std::exception_ptr, std::optional<PoolValue<R>>)>;
  std::mutex mu;
  Deliver deliver;
  bool started = false;    // the job has begun on a pool thread
  bool cancelled = false;  // a cancellation came while the job ran (wait_for_job)

  bool cut_off_unstarted() override {
    Deliver dropped;
    {
      std::lock_guard lock(mu);
      if (started) return false;
      dropped = std::exchange(deliver, nullptr);
    }
    return true;
  }
};

// The caller's side of one call: its handler and the work it keeps on the caller's loop. The ticket is the first
// member, so it is destroyed last: the call is listed until the executors it holds are let go.
template <class R, class Handler, class Work>
struct Delivery {
  CallTicket ticket;
  Handler handler;
  Work work;

  void operator()(std::exception_ptr e, std::optional<PoolValue<R>> v) {
    // Always posted: the caller resumes on its own executor, never on a pool thread.
    boost::asio::post(boost::asio::append(std::move(handler), e, std::move(v)));
    // Tests: the moment after the caller has its result and before this side lets go of its executor.
    ticket.handed_back();
  }
};

template <class R>
struct StartPoolCall {
  OnCancel on_cancel;

  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    namespace asio = boost::asio;
    auto call = std::make_shared<PoolCall<R>>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The caller's loop must not run out of work while its handler waits here.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::execution_context& loop = asio::query(work, asio::execution::context);
    CallTicket ticket(asio::use_service<LoopPoolCalls>(loop).calls(), std::weak_ptr<PendingCall>(call));
    call->deliver = Delivery<R, Handler, decltype(work)>{std::move(ticket), std::move(handler), std::move(work)};
    if (slot.is_connected()) {
      // Runs where the caller's cancellation is emitted (the caller's side), and only until the caller resumes.
      slot.assign([weak = std::weak_ptr<PoolCall<R>>(call), on_cancel = on_cancel](asio::cancellation_type_t) {
        auto c = weak.lock();
        if (!c) return;
        typename PoolCall<R>::Deliver deliver;
        {
          std::lock_guard lock(c->mu);
          if (on_cancel == OnCancel::wait_for_job && c->started) {
            c->cancelled = true;  // the job's end completes the caller
            return;
          }
          deliver = std::exchange(c->deliver, nullptr);
        }
        if (deliver) deliver(aborted(), std::nullopt);
      });
    }
    post_blocking([call = std::move(call), fn = std::move(fn)]() mutable {
      {
        // The caller went before the job's turn came: nobody waits for it, so it does not run. (Under load
        // the pool's queue is long; a stopping hub would otherwise wait for every abandoned job in it.)
        std::lock_guard lock(call->mu);
        if (!call->deliver) return;
        call->started = true;
      }
      std::exception_ptr error;
      std::optional<PoolValue<R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // A caller that was cancelled meanwhile has gone (the result is dropped here), or waited for this end.
      const HandingBack handing_back;  // outlives `deliver` and the executors it holds
      typename PoolCall<R>::Deliver deliver;
      bool cancelled = false;
      {
        std::lock_guard lock(call->mu);
        deliver = std::exchange(call->deliver, nullptr);
        cancelled = call->cancelled;
      }
      if (!deliver) return;
      if (cancelled) deliver(aborted(), std::nullopt);
      else deliver(error, std::move(value));
    });
  }
};

template <class R, class F>
boost::asio::awaitable<std::optional<PoolValue<R>>> start_pool_call(F fn, OnCancel on_cancel) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(std::exception_ptr, std::optional<PoolValue<R>>)>(
      StartPoolCall<R>{on_cancel}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// NOTE: g++ 12 mishandles a lambda or an aggregate created inside a co_await expression (its
// captures are copied bitwise into the coroutine frame and destroyed twice). Name such objects in a
// statement of their own and move them into the call, as below; callers must do the same.
template <class F>
auto on_blocking_pool(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto op = detail::start_pool_call<R>(std::move(fn), detail::OnCancel::abandon);
  auto value = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The same for a job that must not be left running behind its caller: a cancellation that comes while the job
// runs takes effect (operation_aborted) once the job has ended. A job not yet begun is still dropped at once.
template <class F>
auto on_blocking_pool_to_end(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto op = detail::start_pool_call<R>(std::move(fn), detail::OnCancel::wait_for_job);
  auto value = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace tavrel::async
