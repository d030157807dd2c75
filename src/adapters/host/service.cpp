#include "adapters/host/service.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "adapters/host/adb_note.hpp"
#include "adapters/host/mac_probe.hpp"
#include "adapters/host/portable_probe.hpp"
#include "adapters/host/power.hpp"
#include "adapters/host/screen.hpp"
#include "app/chat/service.hpp"
#include "support/async/blocking.hpp"
#include "support/async/process/process.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::host {
namespace {

constexpr std::uint64_t kDefaultProcs = 15;
constexpr std::uint64_t kMaxProcs = 60;
constexpr std::uint32_t kDefaultDays = 7;
constexpr std::uint32_t kMaxDays = 366;
constexpr std::uint64_t kDefaultReportTop = 40;
constexpr std::uint64_t kMaxReportTop = 200;

}  // namespace

bool use_portable_probe(const settings::EnvLookup& env) { return settings::env_var("TAVREL_HOST_PROBE", env) != "mac"; }

boost::asio::awaitable<HostStatus> probe_status(std::shared_ptr<HostAccess> host, const settings::EnvLookup& env,
                                                std::filesystem::path data_dir) {
  if (auto cached = host->cached_status()) co_return std::move(*cached);
  HostStatus status;
  if (use_portable_probe(env)) {
    auto job = [host, data = text::to_valid_utf8(data_dir.string())] {
      try {
        return host_probe_portable::status(host->system_info().sample(), data);
      } catch (const std::exception&) {
        return HostStatus{};
      }
    };
    status = co_await async::on_blocking_pool(std::move(job));
  } else {
    status = co_await host_probe_mac::status(host->tools(), host->limits().mac_probe_ms, host->cpu_sampler());
  }
  status.os = std::string(os_word());
  host->store_status(status);
  co_return status;
}

boost::asio::awaitable<ProcList> list_processes(std::shared_ptr<HostAccess> host, const settings::EnvLookup& env,
                                                std::optional<std::uint64_t> top) {
  const auto count = static_cast<std::size_t>(std::clamp<std::uint64_t>(top.value_or(kDefaultProcs), 1, kMaxProcs));
  if (!use_portable_probe(env)) co_return co_await host_probe_mac::procs(host->tools(), host->limits().mac_procs_ms, count);
  auto job = [host, count] {
    try {
      return host->system_info().procs(count);
    } catch (const std::exception&) {
      return ProcList{};
    }
  };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Result<json::Value>> power_state(std::shared_ptr<HostAccess> host,
                                                        const settings::EnvLookup& env,
                                                        std::filesystem::path data_dir, std::string word) {
  auto script = power_script(env, data_dir);
  co_return co_await run_power(host->tools(), host->limits().power_ms, std::move(script), std::move(word));
}

boost::asio::awaitable<Result<std::string>> capture_screen(std::shared_ptr<HostAccess> host,
                                                           std::optional<std::uint32_t> w) {
  const std::uint32_t width = capture_width(w);
  std::optional<std::string> bytes;
  {
    auto files = ScreenTempFiles::create(host->next_screen_number());
    if (!files) co_return fail(Error::internal(std::move(files.error().text)));
    bytes = co_await capture_jpeg(host->tools(), *files, width, host->limits().capture_ms);
  }  // the folder goes here, before the answer; a dropped request removes it all the same
  if (!bytes) co_return fail(Error::unavailable(std::string(kCaptureTimedOut)));
  if (bytes->empty()) co_return fail(Error::unavailable(std::string(kNoRecording)));
  co_return std::move(*bytes);
}

boost::asio::awaitable<Result<ClickPoint>> click_screen(std::shared_ptr<HostAccess> host,
                                                        std::optional<std::string> kind, double x, double y) {
  const auto& tools = host->tools();
  const auto limit = host->limits().shell_ms;
  auto bounds_run = co_await run_shell(tools, std::string(kBoundsCommand), limit);
  if (!bounds_run) co_return fail(Error::unavailable(std::string(kNoBounds)));
  auto size = parse_bounds(text::to_valid_utf8(bounds_run->out));
  if (!size) co_return fail(Error::unavailable(std::string(kNoBounds)));
  auto [px, py] = click_point(size->first, size->second, x, y);
  auto clicked = co_await run_shell(tools, click_command(kind, px, py), limit);
  if (!clicked || !clicked->status.success()) co_return fail(Error::unavailable(std::string(kNoAccessibility)));
  co_return ClickPoint{px, py};
}

boost::asio::awaitable<Result<void>> type_on_screen(std::shared_ptr<HostAccess> host, std::string text) {
  if (text.empty()) co_return ok();
  async::RunOptions options;
  options.input = type_commands(text);
  options.time_limit_ms = host->limits().type_ms;
  options.stdout_limit = 0;
  auto cmd = host->tools().command("cliclick", {"-"});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran) co_return fail(Error::unavailable(std::move(ran.error().text)));
  if (ran->timed_out || !ran->status.success()) co_return fail(Error::unavailable(std::string(kTypeFailed)));
  co_return ok();
}

boost::asio::awaitable<Result<void>> press_screen_key(std::shared_ptr<HostAccess> host, std::string key) {
  auto pressed = co_await run_shell(host->tools(), "cliclick kp:" + key, host->limits().shell_ms);
  if (!pressed || !pressed->status.success()) co_return fail(Error::unavailable(std::string(kKeyFailed)));
  co_return ok();
}

boost::asio::awaitable<Result<AdbDoor>> read_phone_note(std::shared_ptr<HostAccess> host) {
  const auto& file = host->adb_file();
  if (!file) co_return fail(Error::unavailable(std::string(kNoNoteFile)));
  auto job = [path = *file] { return read_note(path); };
  ReadNote note = co_await async::on_blocking_pool(std::move(job));
  if (std::holds_alternative<NoNote>(note)) co_return fail(Error::not_found(std::string(kNoNoteYet)));
  if (auto* bad = std::get_if<BadNote>(&note)) co_return fail(Error::internal(std::move(bad->text)));
  co_return std::move(std::get<AdbDoor>(note));
}

boost::asio::awaitable<Result<AdbDoor>> store_phone_note(std::shared_ptr<HostAccess> host, AdbDoor door,
                                                         std::int64_t at_ms) {
  door.at = at_ms;
  const auto& file = host->adb_file();
  if (!file) co_return fail(Error::unavailable(std::string(kNoNoteFile)));
  auto job = [owner = host, path = *file, door] {
    std::lock_guard lock(owner->note_lock());
    return write_note(path, door);
  };
  auto written = co_await async::on_blocking_pool(std::move(job));
  if (!written) co_return fail(Error::internal(std::move(written.error().text)));
  host->start_keeper(co_await boost::asio::this_coro::executor);
  co_return door;
}

boost::asio::awaitable<Profiles> browser_profiles(const settings::EnvLookup& env) {
  std::string text;
  if (auto home = env("HOME")) {
    auto job = [path = std::filesystem::path(*home) / kLocalState] {
      std::string bytes = read_whole_file(path).value_or(std::string());
      return text::valid_utf8(bytes) ? bytes : std::string();
    };
    text = co_await async::on_blocking_pool(std::move(job));
  }
  co_return Profiles{read_profiles(text)};
}

boost::asio::awaitable<LimitsSummary> account_limits(std::shared_ptr<HostAccess> host,
                                                     const settings::EnvLookup& env) {
  LimitsSummary summary;
  if (auto cached = host->cached_limits()) {
    summary = std::move(*cached);
  } else {
    if (auto script = settings::env_var("TAVREL_LIMITS_CMD", env)) {
      auto report = co_await script_report(host->tools(), std::move(*script), host->limits().limits_ms);
      if (report) summary = summarize(*report);
    } else {
      summary = summarize(co_await fetch_report(host->tools(), host->limits().limits_ms));
    }
    if (summary.ok) host->store_limits(summary);
  }
  if (const auto& pool = host->accounts()) {
    if (summary.weekly_left_pct.value_or(0) > 0) pool->refresh_rest();
    auto statuses = pool->statuses();
    if (statuses.size() >= 2) summary.accounts = std::move(statuses);
  }
  co_return summary;
}

boost::asio::awaitable<Result<domain::UsageReport>> usage_report(std::shared_ptr<HostAccess> host,
                                                                 std::optional<std::uint32_t> days,
                                                                 std::optional<std::uint64_t> top) {
  namespace report = domain::usage_report;
  const auto& messages = host->messages();
  if (!messages) co_return fail(Error::unavailable(std::string(app::kNoChatService)));
  const auto window = std::clamp<std::uint32_t>(days.value_or(kDefaultDays), 1, kMaxDays);
  const auto count =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(top.value_or(kDefaultReportTop), 1, kMaxReportTop));
  const std::int64_t now = host->now_ms();
  const std::int64_t since = report::day_start_ms(report::day_number(now) - (window - 1));
  auto rows = co_await messages->turns_since(since);
  if (!rows) co_return fail(Error::internal(std::move(rows.error().text)));
  co_return report::build(*rows, now, count, window);
}

}  // namespace tavrel::adapters::host
