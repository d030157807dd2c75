#pragma once
// A signal sent to a child at the moment right after its fork, while it is still in its parent's process group:
// whether a handler of the parent's ran for it in the child. The test process takes the place of the hub: its
// handler writes the signal's number to a pipe, as the hub's does, so a handler run in the child is heard here.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/async/process/child_signals.hpp"

namespace tavrel::testing {

struct HeldSignal {
  bool relayed = false;  // a handler of the parent's ran for the signal (in the child)
  int status = -1;       // what `run` gave back: the program's end
};

namespace fork_hold_detail {
inline int heard = -1;  // the write end of the pipe the handler writes to
inline void note(int sig) {
  const unsigned char byte = static_cast<unsigned char>(sig);
  (void)!::write(heard, &byte, 1);
}
}  // namespace fork_hold_detail

// Runs `run` on a thread of its own, which forks one child (start it, wait for its program's end, give back its
// exit status). The child is held right after its fork and sent `sig` there, then let go. Afterwards this process
// sends itself SIGUSR2: when the first signal its handler hears is that one, no handler ran in the child.
template <class Run>
HeldSignal signal_held_child(int sig, Run run) {
  int heard[2], ready[2], release[2];
  if (::pipe2(heard, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(ready, O_CLOEXEC) != 0 ||
      ::pipe2(release, O_CLOEXEC) != 0)
    return {};
  fork_hold_detail::heard = heard[1];
  struct sigaction note {};
  note.sa_handler = fork_hold_detail::note;
  sigemptyset(&note.sa_mask);
  struct sigaction old_sig {}, old_marker {};
  ::sigaction(sig, &note, &old_sig);
  ::sigaction(SIGUSR2, &note, &old_marker);

  const async::detail::ForkHold hold{ready[1], release[0]};
  async::detail::fork_hold.store(&hold);
  HeldSignal out;
  std::thread runner([&] { out.status = run(); });
  pid_t child = -1;
  const bool held = ::read(ready[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  async::detail::fork_hold.store(nullptr);
  if (held) ::kill(child, sig);
  // The signal is queued before the child can read this byte, so a handler of its own runs before it goes on.
  (void)!::write(release[1], "x", 1);
  runner.join();

  ::raise(SIGUSR2);
  unsigned char first = 0;
  out.relayed = !held || ::read(heard[0], &first, 1) != 1 || first != SIGUSR2;
  ::sigaction(sig, &old_sig, nullptr);
  ::sigaction(SIGUSR2, &old_marker, nullptr);
  for (int fd : {heard[0], heard[1], ready[0], ready[1], release[0], release[1]}) ::close(fd);
  return out;
}

}  // namespace tavrel::testing
