#pragma once
// The macOS probe's processor sampler: one `top` kept sampling every 5 s in the background, its latest
// "CPU usage" line stored with the instant it was read, so that a status run within a short while of that line
// leaves out the script's own `top` run (two samples a second apart). The first probe run starts it; it ends by
// itself when `top` stalls, ends or fails, or when no probe has asked for a while after a stored line, and the
// next probe run starts another. At most one runs at a time; stop() ends it with the hub (its `top` is killed
// and reaped).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/host/tools.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"

namespace tavrel::adapters::host_probe_mac {

// The sampler's delays in milliseconds (tests shorten them).
struct SamplerTimes {
  std::int64_t fresh_ms = 15'000;  // a stored line younger than this stands in for the script's `top`
  std::int64_t idle_ms = 60'000;   // after a stored line, a last demand older than this ends the sampler
  std::int64_t read_ms = 20'000;   // the longest wait for one line of `top`'s output
};

class CpuSampler {
 public:
  // `monotonic` gives the instants of demands and lines (milliseconds that never go back).
  CpuSampler(host::HostTools tools, std::shared_ptr<const Clock> monotonic, SamplerTimes times = {});
  ~CpuSampler();
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Starts the sampler task on `ex` unless one runs (or stop() was called); does not wait for it.
  void ensure_sampler(const boost::asio::any_io_executor& ex);
  // Records a demand now, then gives the latest processor line while it is younger than `fresh_ms`.
  std::optional<std::string> recent_cpu_line();
  // Whether a sampler task runs (its started flag).
  bool running() const;
  // Ends the sampler task, if any, and starts no other.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::adapters::host_probe_mac
