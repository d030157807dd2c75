#include "adapters/programs/site_check_timer.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "adapters/programs/owned_child.hpp"
#include "support/async/task.hpp"
#include "support/async/time_limit.hpp"
#include "support/core/file_read.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::site_check_timer {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "tavrel_server::adapters::site_check_timer";

}  // namespace

bool switched_on(const settings::EnvLookup& env) {
  const auto v = settings::env_var("TAVREL_SITE_CHECK", env);  // trimmed
  return v && (*v == "1" || *v == "on" || *v == "true");
}

void start(const asio::any_io_executor& ex) {
  if (!switched_on()) return;
  auto exe = own_executable();
  fs::path companion = companion_path(exe);
  log::info(target, "매시 현장 점검을 켠다", {{"kel", companion.string()}});
  async::Task::spawn(ex, run(std::move(companion), std::move(exe), std::make_shared<async::SystemClock>()),
                     "site_check_timer");
}

fs::path companion_path(const std::optional<fs::path>& exe_path) {
  const fs::path bare{std::string(companion_name)};
  if (!exe_path) return bare;
  const fs::path folder = exe_path->parent_path();
  // Two levels up from the program's path: the parent of its folder.
  if (folder.empty() || !folder.has_parent_path() || folder.parent_path() == folder) return bare;
  fs::path preferred = folder.parent_path() / "bin" / bare;
  return names_regular_file(preferred) ? preferred : bare;
}

std::optional<fs::path> resolve_companion(const fs::path& companion, const std::optional<fs::path>& exe_path,
                                          const settings::EnvLookup& env) {
  if (companion.has_parent_path()) return companion;
  if (exe_path) {
    fs::path beside = exe_path->parent_path() / companion;
    if (names_regular_file(beside)) return beside;
  }
  return find_executable(companion.string(), {}, env);
}

asio::awaitable<void> check_once(const fs::path& companion, const std::optional<fs::path>& exe_path,
                                 async::AsyncClock& clock, std::int64_t limit_ms, const settings::EnvLookup& env) {
  auto program = resolve_companion(companion, exe_path, env);
  if (!program) {
    log::warn(target, fmt::format("현장 점검을 못 띄웠다: {}", system_error_text(ENOENT)));
    co_return;
  }
  auto child = OwnedChild::spawn(ChildSpec{*program, {"site", "check", "--fix", "--quiet"}, {}, -1, -1});
  if (!child) {
    log::warn(target, fmt::format("현장 점검을 못 띄웠다: {}", child.error().text));
    co_return;
  }
  auto ended = co_await async::within_ms(clock, limit_ms, child->wait());
  if (!ended) {
    // The run is killed with its whole group and reaped here rather than in a blocking destructor.
    if (child->terminate()) (void)co_await child->wait();
    log::warn(target, "현장 점검이 15분을 넘겨 멈췄다");
    co_return;
  }
  if (!*ended) {
    log::warn(target, fmt::format("현장 점검을 못 띄웠다: {}", ended->error().text));
    co_return;
  }
  const ChildExit& exit = **ended;
  if (exit.code) {
    log::info(target, "현장 점검을 돌렸다", {{"code", *exit.code}});
  } else {
    log::info(target, "현장 점검을 돌렸다", {{"signal", exit.signal.value_or(0)}});
  }
}

asio::awaitable<void> run(fs::path companion, std::optional<fs::path> exe_path,
                          std::shared_ptr<async::AsyncClock> clock, Timings timings, settings::EnvLookup env) {
  co_await clock->sleep_ms(timings.first_delay_ms);
  while (true) {
    co_await check_once(companion, exe_path, *clock, timings.run_limit_ms, env);
    co_await clock->sleep_ms(timings.period_ms);
  }
}

}  // namespace tavrel::adapters::site_check_timer
