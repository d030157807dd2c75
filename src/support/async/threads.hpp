#pragma once
// Plain threads with an owner: for blocking work that lives as long as something outside the event loop (a
// terminal's reads, writes and exit wait). The owner joins each thread once it has ended, and at shutdown waits
// for all of them within a bound; one that will not end is named, so nothing runs unaccounted for.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::async {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  // Waits (without a bound) for the threads still running: their work must end by itself. Called on one of its
  // own threads (its body dropped the last owner), that thread is let go instead: it is returning already.
  ~OwnedThreads();

  // Starts `body` on a new thread named `name` (at most 15 bytes reach the system). Threads that have ended are
  // joined first. Throws std::system_error when no thread can be started.
  void spawn(std::string name, std::function<void()> body);

  // Waits up to `limit` for every thread to end and joins those that did; the names of those still running.
  std::vector<std::string> wait_all(std::chrono::milliseconds limit);

  // For the owner's end: waits up to `limit` like wait_all, then lets go of the threads still running (they keep
  // their shared handles and may still end; nothing waits for them any more, so the owner's destruction does not)
  // and gives their names, for the owner to name in a warning.
  std::vector<std::string> let_go_after(std::chrono::milliseconds limit);

  // The threads not yet joined (running, or ended and waiting to be joined).
  std::size_t size() const;

 private:
  struct Entry {
    std::string name;
    std::thread thread;
    bool done = false;
  };
  // Shared with the threads, which mark themselves done in it even after the owner is gone.
  struct State {
    std::mutex mu;
    std::condition_variable ended;
    std::list<Entry> entries;
    std::list<Entry> released;  // let go by let_go_after: still marked done by their threads, never joined
    // Joins the entries whose thread has ended; needs `mu`.
    void reap_locked();
    // Whether every entry but the calling thread's own has ended; needs `mu`.
    bool others_done_locked() const;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavrel::async
