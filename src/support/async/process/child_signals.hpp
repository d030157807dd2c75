#pragma once
// The signals of a child the hub forks. Until it has a process group and dispositions of its own, a child shares
// the hub's group and the hub's handlers: a stop signal sent to the group in that moment (a terminal's Ctrl-C, a
// service manager's stop) would run the hub's handler in the child, and the hub would hear it as a second stop.
// So the forking thread blocks every signal across the fork; the child starts with all of them blocked, leaves
// the hub's group, sets every disposition to the default (dropping what came while it was blocked: it was meant
// for the hub's group, whose stop ends the child anyway) and only then unblocks them.
#include <signal.h>

#include <atomic>

namespace tavrel::async {

// Blocks every signal in the calling thread while it lives; the mask it found comes back at its end. A child
// forked under it starts with every signal blocked.
class SignalsBlockedForFork {
 public:
  SignalsBlockedForFork();
  ~SignalsBlockedForFork();
  SignalsBlockedForFork(const SignalsBlockedForFork&) = delete;
  SignalsBlockedForFork& operator=(const SignalsBlockedForFork&) = delete;

 private:
  sigset_t before_;
};

// In a forked child, once it is out of the hub's process group: every signal to its default action (any that came
// meanwhile is dropped, the signals the C library keeps for itself among them), then none blocked.
// Async-signal-safe.
void reset_signals_in_child() noexcept;

namespace detail {

// Tests: while set, a forked child writes its pid (a pid_t) to `ready` and reads one byte from `release` first
// thing after the fork, before anything else: the moment it is still in the hub's process group.
// NOTE: process-wide on purpose, unlike the hooks handed to their components: it is read in a forked child, first
// thing and with async-signal-safe calls only, and the places that fork (the process runner, the terminal's
// pseudo-terminal) are free functions called from anywhere, with no owner that could hand a gate in.
struct ForkHold {
  int ready = -1;
  int release = -1;
};
inline std::atomic<const ForkHold*> fork_hold{nullptr};

// The child's side of fork_hold (nothing when unset). Async-signal-safe.
void hold_forked_child() noexcept;

}  // namespace detail

}  // namespace tavrel::async
