#include "support/async/process/child_signals.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::async {

SignalsBlockedForFork::SignalsBlockedForFork() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before_);
}

SignalsBlockedForFork::~SignalsBlockedForFork() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

namespace {

// The kernel's own form of sigaction: straight to the kernel, since the C library refuses the signals it keeps for
// itself (32 and 33), and an ignored one of those would pass to the program.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

void set_all(void (*handler)(int)) {
  const KernelAction action{handler, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(unsigned long));
}

}  // namespace

void reset_signals_in_child() noexcept {
  // Ignoring a signal drops it where it is pending; SIGKILL and SIGSTOP refuse both and are never blocked anyway.
  set_all(SIG_IGN);
  set_all(SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace detail {

void hold_forked_child() noexcept {
  const ForkHold* hold = fork_hold.load();
  if (!hold) return;
  const pid_t self = ::getpid();
  (void)!::write(hold->ready, &self, sizeof self);
  char byte = 0;
  while (::read(hold->release, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

}  // namespace tavrel::async
