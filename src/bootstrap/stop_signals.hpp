#pragma once
// The hub's stop signals (SIGINT, SIGTERM), from the first moment of the process to its last. They are blocked in
// every thread and taken by one thread of their own, so that no handler of the hub's ever runs for them (neither
// in the hub's threads nor in a child between its fork and its exec), and a stop signal is heard at any moment:
// while the hub starts, serves, stops or ends. The first is the stop: it is kept and handed to whoever waits for
// it. A second one is the forced stop: it is logged, the programs the hub started are ended, and the process exits
// at once with the status a kill by that signal would have given (128 + the signal).
#include <functional>
#include <thread>

namespace tavrel::bootstrap::stop_signals {

// The thread that takes the stop signals, with its owner. Made first in main, before any other thread exists, it
// blocks the stop signals in the calling thread (every thread made after inherits the block) and starts the
// thread. One at a time. Its end (once the process's services are gone) stops that thread and waits for it, and
// unblocks the stop signals in the ending thread: a stop signal from then on ends the process at once, without a
// word, as a kill by it does.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  int signals_ = -1;  // the stop signals, read as they come
  int wake_ = -1;     // written by the end, which the thread waits for beside the signals
  std::thread thread_;
};

// The first stop signal, 0 while none has come.
int first();

// Hands the first stop signal to `on_stop`, on the signals' thread: at once when it has come already, else when it
// comes. It replaces the one given before; none (an empty function) stops the handing. When this returns, a
// replaced function no longer runs.
void on_first(std::function<void(int)> on_stop);

}  // namespace tavrel::bootstrap::stop_signals
