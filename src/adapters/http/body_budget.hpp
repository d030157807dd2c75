#pragma once
// The body budget: the bytes of request bodies being read or held across every connection of a server, HTTP/1.1
// and HTTP/2 alike (ServerOptions::body_budget), and the rate floor a body keeps to while it holds its room
// (ServerOptions::body_rate_floor).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::http {

// A request whose hold reached this much gives the memory freed with it back to the system when it goes
// (give_back_freed_memory): the allocator keeps freed small blocks in its per-thread arenas otherwise, so the
// memory of a large reading stays resident after it, and readings on other threads add theirs on top.
inline constexpr std::size_t kGiveBackAfter = 16 * 1024 * 1024;

// Returns the free pages of every arena to the system: this thread's own arena's at once, every arena's through a
// trim on the blocking pool (at most one at a time: skipped while one is under way), so that the loop that calls
// it never walks the allocator's arenas itself.
void give_back_freed_memory();
// Tests: run on the blocking pool in place of the trim.
inline std::atomic<void (*)()> trim_hook{nullptr};

// The body bytes one request holds of the server's budget, and the memory its readers build from the body (the
// request's json::BuildRoom); given back when it goes.
class BudgetHold final : public json::BuildRoom {
 public:
  BudgetHold(std::atomic<std::size_t>& used, std::size_t budget) : used_(&used), budget_(budget) {}
  ~BudgetHold() {
    // Most requests hold nothing: they leave the shared count alone.
    if (held_ > 0) *used_ -= held_;
    // Declared before what it holds for, the hold goes after it: the memory is free by now.
    if (held_ >= kGiveBackAfter) give_back_freed_memory();
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds `bytes` in all when the budget has room for the rest; false (holding what it held) otherwise.
  bool try_grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t more = bytes - held_;
    std::size_t now = used_->load();
    do {
      if (now + more > budget_) return false;
    } while (!used_->compare_exchange_weak(now, now + more));
    held_ = bytes;
    return true;
  }
  std::size_t held() const { return held_; }

  // `bytes` more for what a reader builds from the body: busy when the budget has no room for them now, never when
  // this request's hold would pass the whole budget.
  Grant take(std::size_t bytes) override {
    if (try_grow_to(held_ + bytes)) return Grant::yes;
    return held_ + bytes > budget_ ? Grant::never : Grant::busy;
  }

 private:
  std::atomic<std::size_t>* used_;
  std::size_t budget_;
  std::size_t held_ = 0;
};

// The rate floor of a body being read: the bytes that came in each window, windows one after another from when
// the body began.
class RateFloor {
 public:
  using Clock = std::chrono::steady_clock;
  RateFloor(std::chrono::milliseconds window, std::uint64_t floor, std::uint64_t received)
      : window_(window), floor_(floor), start_(Clock::now()), at_start_(received) {}

  // With the bytes received so far: none when a window ended below the floor. Otherwise how long from now the
  // body may go before it is to be looked at again: to the end of the window while it is below the floor, else
  // to the end of the window after it.
  std::optional<std::chrono::milliseconds> check(std::uint64_t received) {
    auto now = Clock::now();
    if (now >= start_ + window_) {
      if (received - at_start_ < floor_) return std::nullopt;
      start_ = now;
      at_start_ = received;
    }
    const auto end = received - at_start_ < floor_ ? start_ + window_ : start_ + 2 * window_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
  }

 private:
  std::chrono::milliseconds window_;
  std::uint64_t floor_;
  Clock::time_point start_;
  std::uint64_t at_start_;
};

}  // namespace tavrel::adapters::http
