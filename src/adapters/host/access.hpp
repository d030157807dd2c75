#pragma once
// What the host routes share: the tools and their limits, the status and limits caches (on a monotonic clock
// that tests drive), the screen file counter, the phone note's file with its writer lock, and the keeper
// script runs, the macOS probe's processor sampler and the portable probe's /proc reader, which belong to this object and end with it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/host/cpu_sampler.hpp"
#include "adapters/host/limits.hpp"
#include "adapters/host/portable_probe.hpp"
#include "adapters/host/status.hpp"
#include "adapters/host/tools.hpp"
#include "app/ports/account_pool.hpp"
#include "app/ports/message_store.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"

namespace tavrel::adapters::host {

// Milliseconds of the steady clock: never goes back, unaffected by setting the time.
class SteadyClock final : public Clock {
 public:
  std::int64_t now_ms() const override;  // Clock
};

struct HostAccessOptions {
  HostTools tools;
  HostLimits limits;
  std::shared_ptr<const Clock> monotonic = std::make_shared<SteadyClock>();
  std::shared_ptr<app::AccountPool> accounts;           // none: the limits answer lists no accounts
  std::optional<std::filesystem::path> adb_file;        // none: the phone note routes answer 503
  std::optional<std::filesystem::path> adb_keeper;      // run by zsh after each stored note
  std::shared_ptr<app::MessageStore> messages;           // the usage report's answers; none: 503
  std::shared_ptr<const Clock> wall;                     // the hub clock (the note's time, the report's days)
};

class HostAccess {
 public:
  explicit HostAccess(HostAccessOptions options = {});
  ~HostAccess();
  HostAccess(const HostAccess&) = delete;
  HostAccess& operator=(const HostAccess&) = delete;

  const HostTools& tools() const { return o_.tools; }
  const HostLimits& limits() const { return o_.limits; }
  const std::shared_ptr<app::AccountPool>& accounts() const { return o_.accounts; }
  const std::optional<std::filesystem::path>& adb_file() const { return o_.adb_file; }
  const std::optional<std::filesystem::path>& adb_keeper() const { return o_.adb_keeper; }
  const std::shared_ptr<app::MessageStore>& messages() const { return o_.messages; }
  // Milliseconds since the epoch from the hub clock (the system time without one).
  std::int64_t now_ms() const;

  // The last status while younger than its limit.
  std::optional<host::HostStatus> cached_status() const;
  void store_status(const host::HostStatus& status);
  // The last good limits summary while younger than its limit.
  std::optional<host::LimitsSummary> cached_limits() const;
  void store_limits(const host::LimitsSummary& summary);

  // The next screen file number (0, 1, 2 …).
  std::uint64_t next_screen_number() { return screen_counter_.fetch_add(1); }
  // Held while the phone note is written.
  std::mutex& note_lock() { return note_mutex_; }

  // Starts one run of the keeper script on the executor, not awaited; its child is killed when this object
  // stops. Nothing without a keeper.
  void start_keeper(const boost::asio::any_io_executor& ex);
  // Keeper runs started so far that have not ended.
  std::size_t running_keepers() const;
  // The macOS probe's processor sampler.
  host_probe_mac::CpuSampler& cpu_sampler() { return sampler_; }
  // The portable probe's reader over /proc (its first sample waits to read the processor twice).
  host_probe_portable::SystemInfo& system_info() { return system_info_; }

  // Ends every keeper run and the processor sampler (their children are killed).
  void stop();

 private:
  template <class T>
  struct Slot {
    std::int64_t at_ms = 0;
    std::optional<T> value;
  };

  HostAccessOptions o_;
  mutable std::mutex cache_mutex_;
  Slot<host::HostStatus> status_;
  Slot<host::LimitsSummary> limits_;
  std::atomic<std::uint64_t> screen_counter_{0};
  std::mutex note_mutex_;
  mutable std::mutex keepers_mutex_;
  std::vector<async::Task> keepers_;
  host_probe_mac::CpuSampler sampler_;
  host_probe_portable::SystemInfo system_info_;
};

}  // namespace tavrel::adapters::host
