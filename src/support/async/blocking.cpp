#include "support/async/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

#include <boost/asio/detail/scheduler.hpp>

namespace tavrel::async {

namespace {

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

namespace {
std::atomic<unsigned> hand_backs{0};
}  // namespace

HandingBack::HandingBack() { ++hand_backs; }
HandingBack::~HandingBack() { --hand_backs; }

}  // namespace detail

void wait_for_hand_backs() {
  while (detail::hand_backs.load() != 0) std::this_thread::yield();
}

}  // namespace tavrel::async
