#include "adapters/api/host/routes.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/host/power_records.hpp"
#include "adapters/api/host/records.hpp"
#include "adapters/api/host/screen_records.hpp"
#include "adapters/api/host/usage_records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/host/access.hpp"
#include "adapters/host/adb_note.hpp"
#include "adapters/host/chrome.hpp"
#include "adapters/host/limits.hpp"
#include "adapters/host/mac_probe.hpp"
#include "adapters/host/portable_probe.hpp"
#include "adapters/host/power.hpp"
#include "adapters/host/screen.hpp"
#include "domain/usage/usage_report.hpp"
#include "domain/usage/usage_report_json.hpp"
#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

constexpr std::string_view kNoChat = "대화 서비스가 없습니다";  // no message store to report on

using http_api::refused;

Response ok_answer() { return http::json_answer(200, R"({"ok":true})"); }

}  // namespace

// ---- status and processes ----

namespace host {

constexpr std::uint64_t kDefaultTop = 15;
constexpr std::uint64_t kMaxTop = 60;

bool use_portable_probe(const settings::EnvLookup& env) { return settings::env_var("TAVREL_HOST_PROBE", env) != "mac"; }

Awaitable host_status(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  if (auto cached = host->cached_status()) co_return http::json_answer(200, json::to_json_text(*cached));
  HostStatus status;
  if (use_portable_probe(state.env)) {
    auto job = [host, data = text::to_valid_utf8(state.data_dir.string())] {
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
  co_return http::json_answer(200, json::to_json_text(status));
}

Awaitable host_procs(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto query = http_api::read_query<ListQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const auto top = static_cast<std::size_t>(std::clamp<std::uint64_t>(query->top.value_or(kDefaultTop), 1, kMaxTop));
  ProcList list;
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  if (use_portable_probe(state.env)) {
    auto job = [host, top] {
      try {
        return host->system_info().procs(top);
      } catch (const std::exception&) {
        return ProcList{};
      }
    };
    list = co_await async::on_blocking_pool(std::move(job));
  } else {
    list = co_await host_probe_mac::procs(host->tools(), host->limits().mac_procs_ms, top);
  }
  co_return http::json_answer(200, json::to_json_text(list));
}

}  // namespace host

// ---- power ----

namespace http_power {
namespace {

Awaitable power_answer(const http_api::ApiState& state, std::string word) {
  auto script = host::power_script(state.env, state.data_dir);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  auto ran = co_await host::run_power(host->tools(), host->limits().power_ms, std::move(script), std::move(word));
  if (!ran) co_return http_api::error_answer(ran.error());
  co_return http::json_answer(200, json::write(*ran));
}

}  // namespace

Awaitable power_status(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  co_return co_await power_answer(state, "status");
}

Awaitable power_action(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<PowerReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (body->action != "on" && body->action != "off") co_return http_api::json_error(400, host::kBadAction);
  co_return co_await power_answer(state, std::move(body->action));
}

}  // namespace http_power

// ---- screen ----

namespace http_screen {

Awaitable screenshot(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto query = http_api::read_query<ScreenQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request, query->token, http_api::QueryToken::hub)) co_return std::move(*refusal);
  const std::uint32_t width = host::capture_width(query->w);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  std::optional<std::string> bytes;
  {
    auto files = host::ScreenTempFiles::create(host->next_screen_number());
    if (!files) co_return http_api::json_error(500, files.error().text);
    bytes = co_await host::capture_jpeg(host->tools(), *files, width, host->limits().capture_ms);
  }  // the folder goes here, before the answer; a dropped request removes it all the same
  if (!bytes) co_return http_api::json_error(503, host::kCaptureTimedOut);
  if (bytes->empty()) co_return http_api::json_error(503, host::kNoRecording);
  Response r;
  r.status = 200;
  r.headers.set("content-type", "image/jpeg");
  r.headers.set("cache-control", "no-store");
  r.body = http::Body(std::move(*bytes));
  co_return r;
}

Awaitable click(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<ClickBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  const auto& tools = host->tools();
  const auto limit = host->limits().shell_ms;
  auto bounds_run = co_await host::run_shell(tools, std::string(host::kBoundsCommand), limit);
  if (!bounds_run) co_return http_api::json_error(503, host::kNoBounds);
  auto size = host::parse_bounds(text::to_valid_utf8(bounds_run->out));
  if (!size) co_return http_api::json_error(503, host::kNoBounds);
  auto [px, py] = host::click_point(size->first, size->second, body->x, body->y);
  auto clicked = co_await host::run_shell(tools, host::click_command(body->kind, px, py), limit);
  if (!clicked || !clicked->status.success()) co_return http_api::json_error(503, host::kNoAccessibility);
  json::Value answer = json::Value::object({{"ok", true}, {"x", px}, {"y", py}});
  co_return http::json_answer(200, json::write(answer));
}

Awaitable type_text(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<TypeBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (body->text.empty()) co_return ok_answer();
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  async::RunOptions options;
  options.input = host::type_commands(body->text);
  options.time_limit_ms = host->limits().type_ms;
  options.stdout_limit = 0;
  auto cmd = host->tools().command("cliclick", {"-"});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran) co_return http_api::json_error(503, ran.error().text);
  if (ran->timed_out || !ran->status.success()) co_return http_api::json_error(503, host::kTypeFailed);
  co_return ok_answer();
}

Awaitable press_key(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<KeyBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (!host::key_allowed(body->key)) co_return http_api::json_error(400, host::kUnknownKey);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  auto pressed = co_await host::run_shell(host->tools(), "cliclick kp:" + body->key, host->limits().shell_ms);
  if (!pressed || !pressed->status.success()) co_return http_api::json_error(503, host::kKeyFailed);
  co_return ok_answer();
}

}  // namespace http_screen

// ---- phone debugging port ----

namespace host {

Awaitable get_adb_port(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  const auto& file = host->adb_file();
  if (!file) co_return http_api::json_error(503, kNoNoteFile);
  auto job = [path = *file] { return read_note(path); };
  ReadNote note = co_await async::on_blocking_pool(std::move(job));
  if (std::holds_alternative<NoNote>(note)) co_return http_api::json_error(404, kNoNoteYet);
  if (auto* bad = std::get_if<BadNote>(&note)) co_return http_api::json_error(500, bad->text);
  co_return http::json_answer(200, json::to_json_text(std::get<AdbDoor>(note)));
}

Awaitable put_adb_port(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<AdbDoor>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (body->port == 0) co_return http_api::json_error(400, kPortZero);
  AdbDoor door = std::move(*body);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  door.at = state.now_ms();
  const auto& file = host->adb_file();
  if (!file) co_return http_api::json_error(503, kNoNoteFile);
  auto job = [owner = host, path = *file, door] {
    std::lock_guard lock(owner->note_lock());
    return write_note(path, door);
  };
  auto written = co_await async::on_blocking_pool(std::move(job));
  if (!written) co_return http_api::json_error(500, written.error().text);
  host->start_keeper(co_await boost::asio::this_coro::executor);
  co_return http::json_answer(200, json::to_json_text(door));
}

}  // namespace host

// ---- browser profiles ----

namespace http_chrome {

Awaitable list_profiles(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  std::string text;
  if (auto home = state.env("HOME")) {
    auto job = [path = std::filesystem::path(*home) / host::kLocalState] {
      std::string bytes = read_whole_file(path).value_or(std::string());
      return text::valid_utf8(bytes) ? bytes : std::string();
    };
    text = co_await async::on_blocking_pool(std::move(job));
  }
  host::Profiles answer{host::read_profiles(text)};
  co_return http::json_answer(200, json::to_json_text(answer));
}

}  // namespace http_chrome

// ---- account limits ----

namespace host {

Awaitable get_limits(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  LimitsSummary summary;
  if (auto cached = host->cached_limits()) {
    summary = std::move(*cached);
  } else {
    if (auto script = settings::env_var("TAVREL_LIMITS_CMD", state.env)) {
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
  co_return http::json_answer(200, json::to_json_text(summary));
}

}  // namespace host

// ---- usage report ----

namespace http_usage {

constexpr std::uint32_t kDefaultDays = 7;
constexpr std::uint32_t kMaxDays = 366;
constexpr std::uint64_t kDefaultTop = 40;
constexpr std::uint64_t kMaxTop = 200;

Awaitable get_usage(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  namespace report = domain::usage_report;
  auto query = http_api::read_query<UsageQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::shared_ptr<host::HostAccess> host = state.host;  // held as long as the request runs
  const auto& messages = host->messages();
  if (!messages) co_return http_api::json_error(503, kNoChat);
  const auto days = std::clamp<std::uint32_t>(query->days.value_or(kDefaultDays), 1, kMaxDays);
  const auto top = static_cast<std::size_t>(std::clamp<std::uint64_t>(query->top.value_or(kDefaultTop), 1, kMaxTop));
  const std::int64_t now = host->now_ms();
  const std::int64_t since = report::day_start_ms(report::day_number(now) - (days - 1));
  auto rows = co_await messages->turns_since(since);
  if (!rows) co_return http_api::json_error(500, rows.error().text);
  co_return http::json_answer(200, json::to_json_text(report::build(*rows, now, top, days)));
}

}  // namespace http_usage

}  // namespace tavrel::adapters
