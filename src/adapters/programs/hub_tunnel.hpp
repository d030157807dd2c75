#pragma once
// The tunnel supervisor: while the hub holds a tunnel token it keeps exactly one `cloudflared` child
// running, looks at it every 5 s, restarts it after it stops with a delay that grows with each quick
// failure, stops it when the token is changed or withdrawn, and publishes a small status about it. Its whole
// contact with `cloudflared` is the command line, the TUNNEL_TOKEN variable, the log file and the exit status.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/programs/owned_child.hpp"
#include "app/tunnel/state.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::hub_tunnel {

// The pause between two ticks, ms; it starts after the previous tick's work.
inline constexpr std::int64_t tick_ms = 5'000;
// The wait before looking for the program again after it was not found, ms.
inline constexpr std::int64_t not_found_retry_ms = 60'000;
// A run longer than this many whole seconds counts as healthy and resets the failure count to 1.
inline constexpr std::uint64_t healthy_run_s = 59;
// From this many consecutive failures on, the child starts without the post-quantum flags.
inline constexpr std::uint32_t pq_failure_limit = 3;

// The program's file name on this platform.
#ifdef _WIN32
inline constexpr std::string_view program_name = "cloudflared.exe";
#else
inline constexpr std::string_view program_name = "cloudflared";
#endif
inline constexpr std::string_view log_file_name = "cloudflared.log";
inline constexpr std::string_view pid_file_name = "cloudflared.pid";

// What the supervisor works with; tests pass their own clock, folders and variables.
struct Context {
  std::shared_ptr<app::TunnelState> state;
  // Measures runs and delays; a monotonic clock in production.
  std::shared_ptr<async::AsyncClock> clock;
  std::filesystem::path data_dir;
  // Settings (TAVREL_CLOUDFLARED, TAVREL_TUNNEL_PQ) and raw variables (PATH, ProgramFiles...).
  settings::EnvLookup env = settings::process_env;
  // The running program's own path; none when it cannot be had.
  std::optional<std::filesystem::path> exe_path;
};

// False when TAVREL_TUNNEL is "off" in any ASCII case, or exactly "0".
bool switched_on(const settings::EnvLookup& env = settings::process_env);

// Spawns the supervisor as a detached task unless the tunnel is switched off. Logs nothing.
void start(std::shared_ptr<app::TunnelState> state, const boost::asio::any_io_executor& ex);

// The task body; loops until the runtime ends (the child is then killed with its handle).
boost::asio::awaitable<void> supervise(Context ctx);

// The first existing file of: TAVREL_CLOUDFLARED; next to the running program; <data>/bin; each folder of
// PATH; the "cloudflared" folders of ProgramFiles(x86) and ProgramFiles. None when none exists.
std::optional<std::filesystem::path> find_cloudflared(const Context& ctx);

// Starts `program tunnel --no-autoupdate [--protocol quic --post-quantum] run` with TUNNEL_TOKEN set, its
// output going to a freshly emptied cloudflared.log. The token appears nowhere else.
Result<OwnedChild> spawn_cloudflared(const std::filesystem::path& program, const std::string& token, bool post_quantum,
                                     const std::filesystem::path& data_dir);

// False when TAVREL_TUNNEL_PQ is "off" (any ASCII case) or "0"; otherwise true below 3 failures.
bool post_quantum(std::uint32_t restarts, const settings::EnvLookup& env = settings::process_env);

// None while the child runs (or when the question fails); else its exit text.
std::optional<std::string> check_exit(OwnedChild& child);

// "exit code: 1"; a code with bit 31 set in lower-case hex ("exit code: 0xc000013a"); "signal: 9" for a
// program a signal ended.
std::string exit_text(const ChildExit& exit);

// min(5 x 2^min(n, 6), 300) seconds.
std::uint64_t restart_delay(std::uint32_t n);

// Deletes cloudflared.pid when it holds a 32-bit unsigned number followed by another word; ignores errors.
void sweep_pid_file(const std::filesystem::path& data_dir);
// Deletes cloudflared.pid; ignores errors.
void remove_pid_file(const std::filesystem::path& data_dir);

}  // namespace tavrel::adapters::hub_tunnel
