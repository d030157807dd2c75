#pragma once
// A slow disk for one file: while a hold is in place, the first rewrite of the target (through
// support/core/atomic_file) waits, its bytes in the temporary file and before the rename, until the test releases
// it. The test hands pause() to the component whose writes it slows (its options or hooks); rewrites outside a hold
// go on at once.
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "support/core/atomic_file.hpp"

namespace tavrel::testing {

class SlowWrites {
  struct State {
    explicit State(std::filesystem::path t) : target(std::move(t)) {}
    const std::filesystem::path target;
    std::mutex mu;
    std::atomic<int>* writes = nullptr;  // the hold's count; none without a hold. Under mu, with `released`.
    std::shared_future<void> released;
  };

 public:
  explicit SlowWrites(std::filesystem::path target) : state_(std::make_shared<State>(std::move(target))) {}
  SlowWrites(const SlowWrites&) = delete;
  SlowWrites& operator=(const SlowWrites&) = delete;

  // A hold, from now until it goes (one at a time): every rewrite of the target counts in `writes`; the first waits
  // for `released`.
  class Hold {
   public:
    Hold(std::shared_ptr<State> state, std::atomic<int>& writes, std::shared_future<void> released)
        : state_(std::move(state)) {
      std::lock_guard lock(state_->mu);
      state_->writes = &writes;
      state_->released = std::move(released);
    }
    Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->writes = nullptr;
    }

   private:
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Hold hold(std::atomic<int>& writes, std::shared_future<void> released) {
    return Hold(state_, writes, std::move(released));
  }

  FileWritePause pause() const {
    return [state = state_](const std::filesystem::path& p) {
      if (p != state->target) return;
      std::shared_future<void> wait_for;
      {
        std::lock_guard lock(state->mu);
        if (state->writes == nullptr || state->writes->fetch_add(1) != 0) return;
        wait_for = state->released;
      }
      wait_for.wait();
    };
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::testing
