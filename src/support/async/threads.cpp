#include "support/async/threads.hpp"

#include <pthread.h>

namespace tavrel::async {

OwnedThreads::~OwnedThreads() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.ended.wait(lock, [&s] { return s.others_done_locked(); });
  for (auto& e : s.entries) {
    if (!e.done && e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
  }
  s.reap_locked();
}

void OwnedThreads::spawn(std::string name, std::function<void()> body) {
  std::lock_guard lock(state_->mu);
  state_->reap_locked();
  auto& entry = state_->entries.emplace_back();
  entry.name = std::move(name);
  Entry* self = &entry;  // list nodes keep their address
  try {
    entry.thread = std::thread([state = state_, self, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), self->name.substr(0, 15).c_str());
      body();
      std::lock_guard done_lock(state->mu);
      self->done = true;
      state->ended.notify_all();
    });
  } catch (...) {
    state_->entries.pop_back();
    throw;
  }
}

std::vector<std::string> OwnedThreads::wait_all(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.ended.wait_for(lock, limit, [&s] { return s.others_done_locked(); });
  s.reap_locked();
  std::vector<std::string> running;
  for (const auto& e : s.entries) running.push_back(e.name);
  return running;
}

std::vector<std::string> OwnedThreads::let_go_after(std::chrono::milliseconds limit) {
  std::vector<std::string> running = wait_all(limit);
  if (running.empty()) return running;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.reap_locked();
  for (auto& e : s.entries) {
    if (e.thread.joinable()) e.thread.detach();
  }
  // Each thread marks its own entry done through the state it shares: the entries move (list nodes keep their
  // address) to a list that is never reaped, and the state lives as long as the last thread.
  s.released.splice(s.released.end(), s.entries);
  return running;
}

std::size_t OwnedThreads::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void OwnedThreads::State::reap_locked() {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->done) {
      // The thread has only to return after marking itself done: a short join.
      if (it->thread.joinable()) it->thread.join();
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

bool OwnedThreads::State::others_done_locked() const {
  for (const auto& e : entries) {
    if (!e.done && e.thread.get_id() != std::this_thread::get_id()) return false;
  }
  return true;
}

}  // namespace tavrel::async
