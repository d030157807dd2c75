#include "adapters/host/access.hpp"

#include <algorithm>
#include <chrono>

#include "support/async/process/process.hpp"

namespace tavrel::adapters::host {

std::int64_t SteadyClock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

HostAccessOptions with_clock(HostAccessOptions options) {
  if (!options.monotonic) options.monotonic = std::make_shared<SteadyClock>();
  return options;
}

host_probe_mac::SamplerTimes sampler_times(const HostLimits& limits) {
  return {limits.cpu_line_fresh_ms, limits.sampler_idle_ms, limits.sampler_read_ms};
}

}  // namespace

HostAccess::HostAccess(HostAccessOptions options)
    : o_(with_clock(std::move(options))), sampler_(o_.tools, o_.monotonic, sampler_times(o_.limits)) {}

HostAccess::~HostAccess() { stop(); }

std::int64_t HostAccess::now_ms() const {
  if (o_.wall) return o_.wall->now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<host::HostStatus> HostAccess::cached_status() const {
  std::lock_guard lock(cache_mutex_);
  if (status_.value && o_.monotonic->now_ms() - status_.at_ms < o_.limits.status_cache_ms) return status_.value;
  return std::nullopt;
}

void HostAccess::store_status(const host::HostStatus& status) {
  const auto now = o_.monotonic->now_ms();
  std::lock_guard lock(cache_mutex_);
  status_ = {now, status};
}

std::optional<host::LimitsSummary> HostAccess::cached_limits() const {
  std::lock_guard lock(cache_mutex_);
  if (limits_.value && o_.monotonic->now_ms() - limits_.at_ms < o_.limits.limits_cache_ms) return limits_.value;
  return std::nullopt;
}

void HostAccess::store_limits(const host::LimitsSummary& summary) {
  const auto now = o_.monotonic->now_ms();
  std::lock_guard lock(cache_mutex_);
  limits_ = {now, summary};
}

void HostAccess::start_keeper(const boost::asio::any_io_executor& ex) {
  if (!o_.adb_keeper) return;
  auto cmd = o_.tools.command(o_.tools.zsh, {o_.adb_keeper->string()});
  auto body = [cmd = std::move(cmd)]() -> boost::asio::awaitable<void> {
    async::RunOptions options;
    options.stdout_limit = 0;
    options.stderr_limit = 0;
    async::Command run_cmd = cmd;
    co_await async::run(std::move(run_cmd), std::move(options));  // its end and its failures are nobody's business
  };
  std::lock_guard lock(keepers_mutex_);
  std::erase_if(keepers_, [](const async::Task& t) { return t.finished(); });
  keepers_.push_back(async::Task::spawn(ex, std::move(body), "adb keeper"));
}

std::size_t HostAccess::running_keepers() const {
  std::lock_guard lock(keepers_mutex_);
  return static_cast<std::size_t>(
      std::count_if(keepers_.begin(), keepers_.end(), [](const async::Task& t) { return !t.finished(); }));
}

void HostAccess::stop() {
  sampler_.stop();
  std::lock_guard lock(keepers_mutex_);
  for (const auto& t : keepers_) t.abort();
}

}  // namespace tavrel::adapters::host
