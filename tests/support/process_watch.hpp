#pragma once
// Watching background work from a test: a short real wait for a condition, and whether a process runs.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tavrel::testing {

// Waits (really, in 10 ms steps, up to twenty seconds: the work watched runs elsewhere, on a machine that may be
// loaded) until the condition holds; its last answer.
template <class F>
bool eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Running (or stopped), not gone and not merely a zombie waiting for whoever adopted it to reap it.
inline bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace tavrel::testing
