#pragma once
// The body budget: the bytes of request bodies being read or held across every connection of a server, HTTP/1.1
// and HTTP/2 alike (ServerOptions::body_budget).
#include <atomic>
#include <cstddef>

namespace tavrel::adapters::http {

// The body bytes one request holds of the server's budget; given back when it goes.
class BudgetHold {
 public:
  BudgetHold(std::atomic<std::size_t>& used, std::size_t budget) : used_(&used), budget_(budget) {}
  ~BudgetHold() {
    // Most requests hold nothing: they leave the shared count alone.
    if (held_ > 0) *used_ -= held_;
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

 private:
  std::atomic<std::size_t>* used_;
  std::size_t budget_;
  std::size_t held_ = 0;
};

}  // namespace tavrel::adapters::http
