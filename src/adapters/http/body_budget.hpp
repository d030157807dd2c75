#pragma once
// The body budget: the bytes of request bodies being read or held across every connection of a server, HTTP/1.1
// and HTTP/2 alike (ServerOptions::body_budget), shared out among callers (BudgetShares), and the rate floor a body
// keeps to while it holds its room (ServerOptions::body_rate_floor).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "adapters/http/caps/budget_shares.hpp"
#include "support/async/allocator.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http {

// A request whose hold reached this much gives the memory freed with it back to the system when it goes
// (async::give_back_freed_memory): the allocator keeps freed small blocks in its per-thread arenas otherwise, so
// the memory of a large reading stays resident after it, and readings on other threads add theirs on top.
inline constexpr std::size_t kGiveBackAfter = 16 * 1024 * 1024;

// The body bytes one request holds of the server's budget, and the memory its readers build from the body (the
// request's json::BuildRoom), counted for its caller (BudgetShares); given back when it goes.
class BudgetHold final : public json::BuildRoom {
 public:
  explicit BudgetHold(BudgetShares& shares) : shares_(&shares) {}
  ~BudgetHold() {
    // Most requests hold nothing: they leave the shared count alone.
    const std::size_t held = account_.held;
    if (held > 0) shares_->give_back(account_);
    // Declared before what it holds for, the hold goes after it: the memory is free by now.
    if (held >= kGiveBackAfter) async::give_back_freed_memory();
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Whom the room is counted for; set before the hold takes any. Until then a caller nobody named (BodyCaller{}).
  void count_for(BodyCaller caller) {
    if (account_.held == 0) account_.caller = std::move(caller);
  }

  // Holds `bytes` in all when the budget has room for the rest now; false (holding what it held) otherwise.
  bool try_grow_to(std::size_t bytes) {
    return bytes <= account_.held || shares_->take_now(account_, bytes - account_.held) == BudgetShares::Answer::yes;
  }
  // The same, waiting in turn for the room until `until`.
  boost::asio::awaitable<bool> grow_to(std::size_t bytes, std::chrono::steady_clock::time_point until) {
    if (bytes <= account_.held) co_return true;
    co_return co_await shares_->take_in_turn(account_, bytes - account_.held, until);
  }
  std::size_t held() const { return account_.held; }

  // `bytes` more for what a reader builds from the body: busy when the budget has no room for them now, never when
  // this request's hold could never grow that far.
  Grant take(std::size_t bytes) override {
    switch (shares_->take_now(account_, bytes)) {
      case BudgetShares::Answer::yes: return Grant::yes;
      case BudgetShares::Answer::never: return Grant::never;
      case BudgetShares::Answer::busy: break;
    }
    return Grant::busy;
  }

 private:
  BudgetShares* shares_;
  BudgetShares::Account account_;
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
