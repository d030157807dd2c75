#pragma once
// The hourly site check: when switched on, the companion program `kel` runs with "site check --fix --quiet"
// two minutes after start-up and then an hour after each run ended, each run limited to 15 minutes. The hub
// only starts it, bounds it and logs how it ended; it never reads its output.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::site_check_timer {

inline constexpr std::int64_t first_delay_ms = 120'000;    // after start-up
inline constexpr std::int64_t period_ms = 3'600'000;       // after each run ended
inline constexpr std::int64_t run_limit_ms = 900'000;      // per run, from the start attempt

#ifdef _WIN32
inline constexpr std::string_view companion_name = "kel.exe";
#else
inline constexpr std::string_view companion_name = "kel";
#endif

struct Timings {
  std::int64_t first_delay_ms = site_check_timer::first_delay_ms;
  std::int64_t period_ms = site_check_timer::period_ms;
  std::int64_t run_limit_ms = site_check_timer::run_limit_ms;
};

// True when TAVREL_SITE_CHECK, trimmed, is exactly "1", "on" or "true" (case-sensitive).
bool switched_on(const settings::EnvLookup& env = settings::process_env);

// When switched on: logs INFO "매시 현장 점검을 켠다" {kel} and spawns the check as a detached task.
void start(const boost::asio::any_io_executor& ex);

// <parent of the program's folder>/bin/kel when that file exists; else the bare name, looked up at each start.
std::filesystem::path companion_path(const std::optional<std::filesystem::path>& exe_path);

// The program a companion path names: a path as it is; a bare name from the running program's folder, else
// from PATH. None when it is nowhere.
std::optional<std::filesystem::path> resolve_companion(const std::filesystem::path& companion,
                                                       const std::optional<std::filesystem::path>& exe_path,
                                                       const settings::EnvLookup& env = settings::process_env);

// One run: starts the companion (all streams on the null device), waits at most run_limit_ms and logs the
// outcome; a run over the limit is killed.
boost::asio::awaitable<void> check_once(const std::filesystem::path& companion,
                                        const std::optional<std::filesystem::path>& exe_path,
                                        async::AsyncClock& clock, std::int64_t run_limit_ms,
                                        const settings::EnvLookup& env = settings::process_env);

// The task body: first wait, then runs and pauses forever.
boost::asio::awaitable<void> run(std::filesystem::path companion, std::optional<std::filesystem::path> exe_path,
                                 std::shared_ptr<async::AsyncClock> clock, Timings timings = {},
                                 settings::EnvLookup env = settings::process_env);

}  // namespace tavrel::adapters::site_check_timer
