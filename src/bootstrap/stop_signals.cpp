#include "bootstrap/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "bootstrap/leave_early.hpp"

namespace tavrel::bootstrap::stop_signals {

namespace {

struct State {
  std::atomic<int> first{0};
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

// Never destroyed: a process that leaves through exit() while the watch runs still has its thread reading it.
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
  leave_early(128 + sig, "종료 중에 다시 신호를 받았다 — 기다리지 않고 바로 내려간다", {{"signal", sig}});
}

// Takes the stop signals from `signals` until `wake` is written.
void watch(int signals, int wake) {
  State& s = state();
  pollfd ready[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (::poll(ready, 2, -1) < 0) continue;  // EINTR
    if (ready[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    int none = 0;
    if (!s.first.compare_exchange_strong(none, sig)) forced(sig);
    std::lock_guard lock(s.mu);
    hand_locked(s);
  }
}

}  // namespace

Watch::Watch() {
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (signals_ < 0 || wake_ < 0) {
    const int error = errno;
    if (signals_ >= 0) ::close(signals_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(error, std::generic_category(), "the stop signals cannot be watched");
  }
  thread_ = std::thread(watch, signals_, wake_);
}

Watch::~Watch() {
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(signals_);
  ::close(wake_);
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int first() { return state().first.load(); }

void on_first(std::function<void(int)> on_stop) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.on_stop = std::move(on_stop);
  s.handed = false;
  hand_locked(s);
}

}  // namespace tavrel::bootstrap::stop_signals
