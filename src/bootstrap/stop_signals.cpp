#include "bootstrap/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "support/async/process.hpp"
#include "support/core/log.hpp"

namespace tavrel::bootstrap::stop_signals {

namespace {

constexpr std::string_view kTarget = "tavrel_server";

struct State {
  std::atomic<int> first{0};
  std::atomic<bool> leaving{false};
  std::mutex mu;
  std::function<void(int)> on_stop;  // under mu
  bool handed = false;               // under mu: on_stop has been given the first signal
};

// Under mu.
void hand_locked(State& s) {
  const int sig = s.first.load();
  if (sig == 0 || !s.on_stop || std::exchange(s.handed, true)) return;
  s.on_stop(sig);
}

// Never destroyed: the signals' thread may read it until the process is gone.
State& state() {
  static State* s = new State;
  return *s;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void forced(int sig) {
  log::warn(kTarget, "종료 중에 다시 신호를 받았다 — 기다리지 않고 바로 내려간다", {{"signal", sig}});
  async::end_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + sig);
}

void watch() {
  const sigset_t set = stop_set();
  State& s = state();
  for (;;) {
    const int sig = ::sigwaitinfo(&set, nullptr);
    if (sig < 0) continue;  // EINTR: another signal came first
    if (s.leaving.load()) std::_Exit(128 + sig);
    int none = 0;
    if (!s.first.compare_exchange_strong(none, sig)) forced(sig);
    std::lock_guard lock(s.mu);
    hand_locked(s);
  }
}

}  // namespace

void take() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch).detach();
}

int first() { return state().first.load(); }

void on_first(std::function<void(int)> on_stop) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.on_stop = std::move(on_stop);
  s.handed = false;
  hand_locked(s);
}

void leaving() { state().leaving.store(true); }

}  // namespace tavrel::bootstrap::stop_signals
