// The program entry: the runtime, the start-up sequence, serving until a stop signal, and the shutdown.
#include <chrono>
#include <csignal>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/host/access.hpp"
#include "adapters/http/server.hpp"
#include "bootstrap/server_watch.hpp"
#include "adapters/schedules/json_schedules.hpp"
#include "adapters/programs/site_check_timer.hpp"
#include "adapters/http/token_guard.hpp"
#include "app/schedules/run_schedule.hpp"
#include "app/schedules/schedule_turns.hpp"
#include "bootstrap/assemble.hpp"
#include "bootstrap/listener.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/core/config.hpp"
#include "support/core/log.hpp"
#include "support/core/settings.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrel;

constexpr std::string_view kTarget = "tavrel_server";
// The queue sweeper's period.
constexpr std::int64_t kQueueSweepMs = 60'000;
// How long the stopped HTTP server is given to finish; open event streams are then left behind.
constexpr std::chrono::milliseconds kServerStopLimit{3000};

// A start-up step failed: the error on standard error, exit status 1.
int start_failed(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.text.c_str());
  return 1;
}

// Closes what the last run left behind: answers cut while streaming, threads cut at shutdown, queued messages,
// and (unless switched off) one auto-resume message per interrupted thread. Nothing here stops the start.
asio::awaitable<void> recover(std::shared_ptr<app::ChatService> chat) {
  std::vector<std::string> recovery = co_await chat->interrupted_threads();
  if (!recovery.empty()) log::info(kTarget, "지난 실행에서 끊긴 답을 닫았다", {{"thread", recovery.size()}});
  std::vector<std::string> cut = co_await chat->cut_threads();
  recovery.insert(recovery.end(), cut.begin(), cut.end());

  chat->spawn_queue_sweeper(kQueueSweepMs);
  auto queued = co_await chat->threads_with_queue();
  std::vector<std::string> with_queue = queued ? std::move(*queued) : std::vector<std::string>{};
  for (const auto& id : with_queue) co_await chat->resume_queue(id);
  if (!with_queue.empty()) log::info(kTarget, "지난 실행이 남긴 줄을 이어서 보냈다", {{"thread", with_queue.size()}});

  if (settings::env_var("TAVREL_AUTO_RESUME") != "0") {
    const std::size_t sent = co_await chat->auto_resume(std::move(recovery), app::kAutoResumeMaxAgeMs);
    if (sent > 0) log::info(kTarget, "끊긴 갈래에 이어서를 보냈다", {{"thread", sent}});
  }
}

// The stop: drain the running answers, then stop the HTTP server within its limit.
asio::awaitable<void> shut_down(std::shared_ptr<app::ChatService> chat, std::shared_ptr<adapters::http::HttpServer> server,
                                async::Task server_task, std::uint64_t grace_ms) {
  log::info(kTarget, "종료 신호를 받았다 — 달리는 답을 기다린다", {{"grace_ms", grace_ms}});
  const std::size_t cut = co_await chat->drain(grace_ms);
  if (cut > 0) {
    log::warn(kTarget, "유예 안에 못 끝낸 답을 끊고 사유를 남겼다", {{"thread", cut}});
  } else {
    log::info(kTarget, "잃은 답 없이 내려간다");
  }

  // The server stops accepting, lets requests in flight finish and closes idle connections; what is still open
  // when the limit has passed (event streams, in practice) is left to end with the process.
  const auto deadline = std::chrono::steady_clock::now() + kServerStopLimit;
  co_await server->stop(kServerStopLimit);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while ((!server_task.finished() || server->open_connections() > 0) && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!server_task.finished() || server->open_connections() > 0) log::info(kTarget, "열린 SSE 연결은 두고 내려간다");
  // Keeper scripts of the phone note still running end with the hub.
  adapters::host::installed()->stop();
  adapters::host::install(nullptr);
}

// The start-up sequence, serving, and the shutdown. Returns the exit status.
asio::awaitable<int> hub_main() {
  const auto ex = co_await asio::this_coro::executor;
  log::init_from_env();
  const Config config = Config::from_env();

  // Bound first, so that a busy port is reported before anything else; nothing is accepted until serving.
  auto listener = bootstrap::bind_listener(ex, config.bind);
  if (!listener) co_return start_failed(listener.error());
  if (auto refused = assemble::echo_guard(config)) co_return start_failed(*refused);
  auto built = co_await assemble::build_app(config);
  if (!built) co_return start_failed(built.error());
  std::shared_ptr<app::ChatService> chat = built->chat;

  chat->spawn_engine_turn_listener();
  co_await recover(chat);

  adapters::token_guard::load_marks(settings::data_dir(), config.token);
  adapters::site_check_timer::start(ex);
  if (auto source = adapters::schedules_from_config(config)) {
    log::info(kTarget, "예약을 켠다", {{"path", source->path().string()}});
    auto turns = std::make_shared<app::ChatScheduleTurns>(chat);
    auto sleeper = std::make_shared<async::SystemClock>();
    async::Task::spawn(ex, app::run_schedule::run(turns, source, chat->clock(), sleeper), "schedule runner");
  }

  log::info(kTarget, "tavrel 서버 시작",
            {{"bind", config.bind},
             {"engine", chat->engine_name()},
             {"auth", config.token.has_value()},
             {"db", config.db_url ? std::string("postgres") : config.db_path.string()}});

  // The stop signals are registered before the first request is answered, so that anyone who has seen the hub
  // answer can also stop it cleanly. Before this point a signal ends the process at once.
  asio::signal_set signals(ex);
  boost::system::error_code interrupt_error;
  boost::system::error_code terminate_error;
  signals.add(SIGINT, interrupt_error);
  signals.add(SIGTERM, terminate_error);

  auto server = std::make_shared<adapters::http::HttpServer>(std::move(*listener), built->router);
  // A server that ends without being asked must not leave the hub running without one: log it and take the
  // ordinary stop path (the signal below), then exit with status 1.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  auto server_failed = std::make_shared<std::atomic<bool>>(false);
  auto run_server = [server]() { return server->run(); };
  auto on_failure = [server_failed](std::string error) {
    log::error(kTarget, "HTTP 서버가 멈췄다", {{"error", error}});
    server_failed->store(true);
    ::kill(::getpid(), SIGTERM);
  };
  async::Task server_task = async::Task::spawn(
      ex, [run_server, stopping, on_failure]() { return bootstrap::watch_server(run_server, stopping, on_failure); },
      "http server");

  // Without SIGTERM the wait is for Ctrl-C alone; a failed Ctrl-C registration counts as the signal itself.
  if (!interrupt_error) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // From here a second signal gets the default handling: the process ends at once.
  signals.clear();
  stopping->store(true);

  co_await shut_down(chat, server, server_task, config.shutdown_grace_ms);
  co_return server_failed->load() ? 1 : 0;
}

}  // namespace

// Every event stream holds a socket: raise the open-file soft limit to the hard limit so thousands fit.
static void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int main() {
  // A write to a dead child's pipe or a closed socket must be an error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  int status = 1;
  asio::co_spawn(runtime->context(), hub_main(), [&](std::exception_ptr error, int code) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Error: unknown failure\n");
      }
      status = 1;
    } else {
      status = code;
    }
    runtime->stop();
  });
  runtime->run();
  // Jobs still on the blocking pool finish first and hand their results to the stopped loop; the loop is then
  // dropped with every task that still waits on it.
  async::blocking_pool().join();
  runtime.reset();
  return status;
}
