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
std::atomic<unsigned> hand_backs{0};

// The pool calls that hold something of their caller, by the caller's loop.
struct CallList {
  struct Entry {
    const boost::asio::execution_context* loop;
    std::weak_ptr<PendingCall> call;
  };
  std::mutex mu;
  std::condition_variable gone;  // an entry left
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Entry> entries;
  // The HandBackSteps their owners gave the loops (tests).
  std::unordered_map<const boost::asio::execution_context*, std::shared_ptr<const std::function<void()>>> steps;
};

CallList& calls() {
  static CallList list;
  return list;
}
}  // namespace

HandingBack::HandingBack() { ++hand_backs; }
HandingBack::~HandingBack() { --hand_backs; }

CallTicket::CallTicket(const boost::asio::execution_context* loop, std::weak_ptr<PendingCall> call) {
  CallList& list = calls();
  std::lock_guard lock(list.mu);
  id_ = list.next_id++;
  list.entries.emplace(id_, CallList::Entry{loop, std::move(call)});
  if (auto step = list.steps.find(loop); step != list.steps.end()) hand_back_step_ = step->second;
}

CallTicket::~CallTicket() {
  if (id_ == 0) return;
  CallList& list = calls();
  {
    std::lock_guard lock(list.mu);
    list.entries.erase(id_);
  }
  list.gone.notify_all();
}

}  // namespace detail

HandBackStep::HandBackStep(const boost::asio::execution_context& loop, std::function<void()> step) {
  if (!step) return;
  detail::CallList& list = detail::calls();
  std::lock_guard lock(list.mu);
  list.steps[&loop] = std::make_shared<const std::function<void()>>(std::move(step));
  loop_ = &loop;
}

HandBackStep::~HandBackStep() {
  if (loop_ == nullptr) return;
  detail::CallList& list = detail::calls();
  std::lock_guard lock(list.mu);
  list.steps.erase(loop_);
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

void end_pool_calls_of(const boost::asio::execution_context& loop, const std::function<void(std::size_t)>& waits) {
  detail::CallList& list = detail::calls();
  auto running = [&]() {
    std::size_t n = 0;
    for (const auto& [id, entry] : list.entries) n += entry.loop == &loop ? 1 : 0;
    return n;
  };
  std::vector<std::shared_ptr<detail::PendingCall>> listed;
  {
    std::lock_guard lock(list.mu);
    for (const auto& [id, entry] : list.entries) {
      if (entry.loop != &loop) continue;
      if (auto call = entry.call.lock()) listed.push_back(std::move(call));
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
