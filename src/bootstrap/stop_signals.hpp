#pragma once
// The hub's stop signals (SIGINT, SIGTERM), from the first moment of the process to its last. They are blocked in
// every thread and taken by one thread of their own, so that no handler of the hub's ever runs for them (neither
// in the hub's threads nor in a child between its fork and its exec), and a stop signal is heard at any moment:
// while the hub starts, serves, stops or ends. The first is the stop: it is kept and handed to whoever waits for
// it. A second one is the forced stop: it is logged, the programs the hub started are ended, and the process exits
// at once with the status a kill by that signal would have given (128 + the signal).
#include <functional>

namespace tavrel::bootstrap::stop_signals {

// Blocks the stop signals in the calling thread and starts the thread that takes them. Call it first in main,
// before any other thread exists, so that every thread inherits the block. Once.
void take();

// The first stop signal, 0 while none has come.
int first();

// Hands the first stop signal to `on_stop`, on the signals' thread: at once when it has come already, else when it
// comes. It replaces the one given before; none (an empty function) stops the handing. When this returns, a
// replaced function no longer runs.
void on_first(std::function<void(int)> on_stop);

// The process is leaving (its services are gone): a stop signal from here on ends it at once, without a word.
void leaving();

}  // namespace tavrel::bootstrap::stop_signals
