#pragma once
// A slow disk for one file: the first rewrite of the target (through support/core/atomic_file) waits, its bytes in
// the temporary file and before the rename, until the test releases it. Undone when it goes.
#include <atomic>
#include <filesystem>
#include <future>
#include <utility>

#include "support/core/atomic_file.hpp"

namespace tavrel::testing {

class SlowWrites {
 public:
  // Every rewrite of `target` counts in `writes`; the first waits for `released`.
  SlowWrites(std::filesystem::path target, std::atomic<int>& writes, std::shared_future<void> released) {
    previous_ = set_file_write_pause_for_tests([target, &writes, released](const std::filesystem::path& p) {
      if (p == target && writes.fetch_add(1) == 0) released.wait();
    });
  }
  ~SlowWrites() { set_file_write_pause_for_tests(std::move(previous_)); }
  SlowWrites(const SlowWrites&) = delete;
  SlowWrites& operator=(const SlowWrites&) = delete;

 private:
  FileWritePause previous_;
};

}  // namespace tavrel::testing
