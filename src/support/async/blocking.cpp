#include "support/async/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/detail/scheduler.hpp>

#include "support/core/log.hpp"

namespace tavrel::async {

namespace {

constexpr std::string_view kTarget = "tavrel_server::support::async::blocking";
// How long a loop's teardown waits for the pool calls of that loop before it says what it waits for.
constexpr std::chrono::seconds kSlowCallsNotice{5};

// Blocking jobs wait on disks and children, not on the CPU: the pool may grow beyond the core count. An idle hub
// needs few of its threads, so they start as the jobs come.
struct BlockingPool {
  static constexpr unsigned kFirstThreads = 2;  // two: with one, the pool's queue would run without its locks

  BlockingPool() : pool(kFirstThreads) {}
  ~BlockingPool() {
    pool.stop();
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mu);
      joining.swap(added);
    }
    for (auto& t : joining) t.join();
  }

  boost::asio::thread_pool pool;
  const unsigned size = std::max(8u, 4 * std::thread::hardware_concurrency());
  std::atomic<unsigned> threads{kFirstThreads};
  std::atomic<unsigned> jobs{0};  // posted through post_blocking and not yet run
  std::mutex mu;
  std::vector<std::thread> added;  // under mu
};

// One for the process, shared by every loop (blocking_pool).
BlockingPool& state() {
  static BlockingPool p;
  return p;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() { return state().pool; }

namespace detail {

void blocking_job_posted() {
  auto& p = state();
  const unsigned in = ++p.jobs;
  if (in <= p.threads.load()) return;
  std::lock_guard lock(p.mu);
  if (in <= p.threads.load() || p.threads.load() >= p.size) return;
  // An added thread runs the pool's queue as the first ones do, until the pool is joined or stopped, and like them
  // takes no signals (they go to the loops' threads).
  struct Mask {
    sigset_t before;
    ~Mask() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  } mask;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &mask.before);
  p.added.emplace_back([&p] {
    boost::system::error_code ignored;
    boost::asio::use_service<boost::asio::detail::scheduler>(p.pool).run(ignored);
  });
  ++p.threads;
}

void blocking_job_done() { --state().jobs; }

unsigned blocking_pool_size() { return state().size; }

namespace {
// The pool's threads in a hand-off, of every loop (HandingBack).
std::atomic<unsigned> hand_backs{0};
}  // namespace

// The pool calls of one loop that hold something of their caller.
struct CallList {
  explicit CallList(std::function<void()> step) : hand_back_step(std::move(step)) {}

  std::mutex mu;
  std::condition_variable gone;  // an entry left
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::weak_ptr<PendingCall>> entries;
  const std::function<void()> hand_back_step;  // the one its owner made the loop's list with (tests)
};

HandingBack::HandingBack() { ++hand_backs; }
HandingBack::~HandingBack() { --hand_backs; }

CallTicket::CallTicket(std::shared_ptr<CallList> list, std::weak_ptr<PendingCall> call) : list_(std::move(list)) {
  std::lock_guard lock(list_->mu);
  id_ = list_->next_id++;
  list_->entries.emplace(id_, std::move(call));
}

CallTicket::~CallTicket() {
  if (id_ == 0) return;
  {
    std::lock_guard lock(list_->mu);
    list_->entries.erase(id_);
  }
  list_->gone.notify_all();
}

void CallTicket::handed_back() const {
  if (list_ && list_->hand_back_step) list_->hand_back_step();
}

}  // namespace detail

LoopPoolCalls::LoopPoolCalls(boost::asio::execution_context& loop, std::function<void()> hand_back_step)
    : boost::asio::execution_context::service(loop),
      calls_(std::make_shared<detail::CallList>(std::move(hand_back_step))) {}

void join_blocking_pool() {
  auto& p = state();
  // Its own threads are joined here; the ones added as jobs came leave the pool's queue as it stops, and are joined
  // below, so that none is still in its thread-exit work when the process goes on to leave.
  p.pool.join();
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(p.mu);
    joining.swap(p.added);
  }
  for (auto& t : joining) t.join();
}

void wait_for_hand_backs() {
  while (detail::hand_backs.load() != 0) std::this_thread::yield();
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (state().jobs.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void end_pool_calls_of(boost::asio::execution_context& loop, const std::function<void(std::size_t)>& waits) {
  if (!boost::asio::has_service<LoopPoolCalls>(loop)) return;  // no pool call of that loop ever began
  detail::CallList& list = *boost::asio::use_service<LoopPoolCalls>(loop).calls();
  auto running = [&]() { return list.entries.size(); };
  std::vector<std::shared_ptr<detail::PendingCall>> listed;
  {
    std::lock_guard lock(list.mu);
    for (const auto& [id, weak] : list.entries) {
      if (auto call = weak.lock()) listed.push_back(std::move(call));
    }
  }
  // Outside the lock: a call cut off leaves the list as it lets go of its caller.
  for (const auto& call : listed) (void)call->cut_off_unstarted();
  listed.clear();
  std::unique_lock lock(list.mu);
  if (const std::size_t left = running(); left > 0) {
    if (waits) {
      lock.unlock();
      waits(left);
      lock.lock();
    }
  }
  bool told = false;
  while (running() > 0) {
    if (list.gone.wait_for(lock, kSlowCallsNotice) == std::cv_status::timeout && !std::exchange(told, true))
      log::warn(kTarget, "루프를 닫기 전에 블로킹 작업이 끝나기를 기다린다", {{"jobs", running()}});
  }
}

}  // namespace tavrel::async
