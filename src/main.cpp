// The program entry: the runtime, the start-up sequence, serving until a stop signal, and the shutdown.

#include <chrono>
#include <csignal>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/server.hpp"

#include "bootstrap/server_watch.hpp"
#include "adapters/schedules/json_schedules.hpp"
#include "adapters/programs/site_check_timer.hpp"
#include "app/schedules/run_schedule.hpp"
#include "app/schedules/schedule_turns.hpp"
#include "bootstrap/assemble.hpp"
#include "bootstrap/data_lock.hpp"
#include "bootstrap/leave_early.hpp"
#include "bootstrap/listener.hpp"
#include "bootstrap/startup_checks.hpp"
#include "bootstrap/stop_sequence.hpp"
#include "bootstrap/stop_signals.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/async/process/children_record.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/core/config.hpp"
#include "support/core/log.hpp"
#include "support/core/log_setup.hpp"
#include "support/core/settings.hpp"
#include "support/core/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrel;

constexpr std::string_view kTarget = "tavrel_server";
// The queue sweeper's period.
constexpr std::int64_t kQueueSweepMs = 60'000;
// How long the tasks still running after the server stop are given to end once aborted. Aborted tasks end
// at their next wait, so this is only reached by a task that does not heed its abort.
constexpr std::chrono::milliseconds kTaskStopLimit{2000};

// The HTTP server's settings: the defaults, with the body budget of TAVREL_BODY_BUDGET_MB (MiB, at least 1) and
// the connections one peer address may hold of TAVREL_MAX_CONNECTIONS_PER_PEER (at least 1); an unusable value
// keeps the default. Without a token the owner is the hub's own user, known from a connection's first moment (the
// start checks that the kernel can tell it, with a WARN when it cannot).
adapters::http::ServerOptions server_options(const Config& config) {
  adapters::http::ServerOptions options;
  if (!config.token) {
    options.owner_uid = static_cast<std::uint32_t>(::geteuid());
    options.owner_lookup_fails = !bootstrap::owner_recognisable(config);
  }
  if (auto mib = settings::env_var("TAVREL_BODY_BUDGET_MB")) {
    if (auto n = parse_unsigned(text::trim(*mib), 1024 * 1024); n && *n > 0) options.body_budget = *n * 1024 * 1024;
  }
  if (auto per_peer = settings::env_var("TAVREL_MAX_CONNECTIONS_PER_PEER")) {
    if (auto n = parse_unsigned(text::trim(*per_peer), 1 << 20); n && *n > 0) options.connections_per_peer = *n;
  }
  return options;
}

// How long a start cut by a stop signal gives the blocking jobs it leaves (a connection attempt, a wait for the
// migration lock, a store file that another program holds) before the process leaves without them. Each of them
// stops the start at any moment as a crash would, and the next start begins from what is stored.
constexpr std::chrono::milliseconds kCutStartJobLimit{300};

// A start-up step failed: the error on standard error, exit status 1.
int start_failed(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.text.c_str());
  return 1;
}

// Closes what the last run left behind: answers cut while streaming, threads cut at shutdown, queued messages,
// and (unless switched off) one auto-resume message per thread whose answer the hub's stop or crash cut, as the
// store keeps it (never one that ended, failed by itself or was stopped by the user). Nothing here stops the start.
asio::awaitable<void> recover(std::shared_ptr<app::ChatService> chat) {
  const std::vector<std::string> closed = co_await chat->interrupted_threads();
  if (!closed.empty()) log::info(kTarget, "지난 실행에서 끊긴 답을 닫았다", {{"thread", closed.size()}});
  std::vector<std::string> recovery = co_await chat->cut_threads();

  chat->spawn_queue_sweeper(kQueueSweepMs);
  auto queued = co_await chat->threads_with_queue();
  std::vector<std::string> with_queue = queued ? std::move(*queued) : std::vector<std::string>{};
  for (const auto& id : with_queue) co_await chat->resume_queue(id);
  if (!with_queue.empty()) log::info(kTarget, "지난 실행이 남긴 줄을 이어서 보냈다", {{"thread", with_queue.size()}});

  if (settings::env_var("TAVREL_AUTO_RESUME") != "0") {
    const std::size_t sent = co_await chat->auto_resume(std::move(recovery), app::kAutoResumeMaxAgeMs);
    if (sent > 0) log::info(kTarget, "끊긴 갈래에 이어서를 보냈다", {{"thread", sent}});
  } else {
    co_await chat->leave_cuts(std::move(recovery));
  }
}

// The start-up sequence up to serving: the listener bound, the data folder locked, the services built and the
// last run's work recovered. None when it went through; else the failure that ends the start. The assembled
// services are left in `services` (so that they outlive the tasks that use them), the data folder's lock in
// `folder_lock`, the listener in `listener`.
asio::awaitable<std::optional<Error>> start_hub(const Config& config, std::optional<assemble::App>& services,
                                              std::optional<bootstrap::DataFolderLock>& folder_lock,
                                              std::optional<asio::ip::tcp::acceptor>& listener,
                                              std::vector<asio::any_io_executor> http_loops) {
  const auto ex = async::loop_executor(co_await asio::this_coro::executor);
  // Bound first, so that a busy port is reported before anything else; nothing is accepted until serving.
  auto bound = bootstrap::bind_listener(ex, config.bind);
  if (!bound) co_return bound.error();
  listener.emplace(std::move(*bound));
  if (auto refused = assemble::echo_guard(config)) co_return *refused;
  // One hub per data folder, from here to the exit. Then the engine programs a crashed last run left running end,
  // before recovery resumes their threads.
  const std::filesystem::path data_dir = settings::data_dir();
  auto locked = bootstrap::DataFolderLock::acquire(data_dir);
  if (!locked) co_return locked.error();
  folder_lock.emplace(std::move(*locked));
  const std::filesystem::path children_file = data_dir / async::children_record::kFile;
  auto end_survivors = [children_file] { return async::children_record::end_survivors(children_file); };
  (void)co_await async::on_blocking_pool(std::move(end_survivors));
  // From here every program the hub starts is recorded, for the next start to end what a crash leaves.
  async::children_record::record_in(children_file);
  auto built = co_await assemble::build_app(config, settings::process_env, http_loops);
  if (!built) co_return built.error();
  services = *built;
  std::shared_ptr<app::ChatService> chat = built->chat;

  chat->spawn_engine_turn_listener();
  co_await recover(chat);

  adapters::site_check_timer::start(ex);
  // The terminal sweep (every 30 s) runs for as long as the hub serves; the shutdown ends it.
  if (built->terminal) built->terminal->start_sweeper(ex);
  // The watch over what signed tokens hold open likewise.
  if (built->held) built->held->start(ex);
  // The fleet membership watch likewise.
  if (built->start_fleet_watch) built->start_fleet_watch();
  if (built->start_cards_worker) built->start_cards_worker();
  if (auto source = adapters::schedules_from_config(config)) {
    log::info(kTarget, "예약을 켠다", {{"path", source->path().string()}});
    auto turns = std::make_shared<app::ChatScheduleTurns>(chat);
    auto sleeper = std::make_shared<async::SystemClock>();
    async::Task::spawn(ex, app::run_schedule::run(turns, source, chat->clock(), sleeper), "schedule runner");
  }
  co_return std::nullopt;
}

// start_hub, with an exception that escapes it (a cancellation aside) taken as the start's failure.
asio::awaitable<std::optional<Error>> start_or_failure(const Config& config, std::optional<assemble::App>& services,
                                                       std::optional<bootstrap::DataFolderLock>& folder_lock,
                                                       std::optional<asio::ip::tcp::acceptor>& listener,
                                                       std::vector<asio::any_io_executor> http_loops) {
  std::exception_ptr escaped;
  try {
    co_return co_await start_hub(config, services, folder_lock, listener, std::move(http_loops));
  } catch (...) {
    escaped = std::current_exception();
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(escaped);
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    co_return Error::internal(e.what());
  } catch (...) {
    co_return Error::internal("unknown failure");
  }
}

// How the hub's run ended.
struct HubEnd {
  int status = 0;
  bool start_cut = false;  // a stop signal ended the start: blocking jobs of it may still run
};

// The start-up sequence, serving, and the shutdown. The first stop signal (noted from the first moment of the
// process, stop_signals.hpp) ends whatever step the start is at (the waits of the start are cancelled), and the
// hub then stops as it does from serving; a second one is the forced stop at any moment.
asio::awaitable<HubEnd> hub_main(std::optional<assemble::App>& services,
                                 std::optional<bootstrap::DataFolderLock>& folder_lock,
                                 const std::vector<asio::any_io_executor>& http_loops) {
  using namespace asio::experimental::awaitable_operators;
  // What it starts spreads over the whole loop; hub_main itself runs on a strand of it.
  const auto ex = async::loop_executor(co_await asio::this_coro::executor);
  const std::optional<std::string> rejected_log_filter = log::init_from_env_checked();
  const Config config = Config::from_env();
  bootstrap::warn_about_settings(config, rejected_log_filter, ::geteuid() == 0);

  // The first stop signal, whenever it comes (it may have come already).
  auto [stop_sender, stop_signal] = async::oneshot<int>();
  auto sender = std::make_shared<async::OneshotSender<int>>(std::move(stop_sender));
  bootstrap::stop_signals::on_first([sender](int sig) { sender->send(sig); });
  struct Unwatch {
    ~Unwatch() { bootstrap::stop_signals::on_first(nullptr); }
  } unwatch;

  std::optional<asio::ip::tcp::acceptor> listener;
  auto started = co_await (start_or_failure(config, services, folder_lock, listener, http_loops) || stop_signal.recv());
  if (started.index() == 1) {
    // The start's waits are cancelled by now, and what it built is left as it is: the last run's work stays for the
    // next start as this one found it, or as far as its recovery got.
    co_await bootstrap::stop_hub(bootstrap::stop_parts(services ? &*services : nullptr, nullptr),
                                 config.shutdown_grace_ms);
    co_return HubEnd{0, true};
  }
  if (const std::optional<Error>& failed = std::get<0>(started)) co_return HubEnd{start_failed(*failed)};

  log::info(kTarget, "tavrel 서버 시작",
            {{"bind", config.bind},
             {"engine", services->chat->engine_name()},
             {"auth", config.token.has_value()},
             {"db", config.db_url ? std::string("postgres") : config.db_path.string()}});

  auto server = std::make_shared<adapters::http::HttpServer>(std::move(*listener), services->router, server_options(config),
                                                             http_loops);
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

  (void)co_await stop_signal.recv();
  stopping->store(true);

  co_await bootstrap::stop_hub(bootstrap::stop_parts(&*services, bootstrap::stop_server_of(server, server_task)),
                               config.shutdown_grace_ms);
  co_return HubEnd{server_failed->load() ? 1 : 0};
}

// Aborts every task still running on the loop and on the HTTP loops (event streams, the sweeper, the schedule
// runner, the site check, the tunnel supervisor, queue workers, engine readers, what handlers started) and waits
// for their ends, so that no coroutine frame is left to be destroyed with a loop. False when some did not end in
// time.
asio::awaitable<bool> stop_tasks(std::vector<asio::any_io_executor> http_loops) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::TaskGroup*> groups{&async::loop_tasks(ex)};
  for (const auto& loop : http_loops) groups.push_back(&async::loop_tasks(loop));
  // All are aborted at once, then waited for within the one limit.
  for (auto* tasks : groups) {
    tasks->close();
    tasks->abort_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + kTaskStopLimit;
  std::string names;
  for (auto* tasks : groups) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (co_await tasks->stop(std::max(left, std::chrono::milliseconds(0)))) continue;
    for (const auto& name : tasks->running_names()) names += (names.empty() ? "" : ", ") + name;
  }
  if (names.empty()) co_return true;
  log::warn(kTarget, "멈추지 않은 작업을 두고 내려간다", {{"tasks", names}});
  co_return false;
}

// The hub's whole run: start-up, serving, shutdown, then the end of every task it started (also after a failed
// start, whose assembly may have started some). The services go after their tasks and before the loop. The data
// folder's lock is left in `folder_lock`, which the process holds until it leaves.
asio::awaitable<HubEnd> run_hub(std::shared_ptr<std::atomic<bool>> tasks_ended,
                                std::vector<asio::any_io_executor> http_loops,
                                std::optional<bootstrap::DataFolderLock>& folder_lock) {
  std::optional<assemble::App> services;
  const HubEnd end = co_await hub_main(services, folder_lock, http_loops);
  tasks_ended->store(co_await stop_tasks(http_loops));
  services.reset();
  co_return end;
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
  // Ended once the services are gone (below); the exits that leave at once take its thread with them.
  std::optional<bootstrap::stop_signals::Watch> stop_watch;
  stop_watch.emplace();
  // A write to a dead child's pipe or a closed socket must be an error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  std::optional<async::Runtime> runtime;
  try {
    // The HTTP connections get loops of their own, one thread each and one per core: a connection's reads,
    // handlers and writes then stay on one thread, with no hand-off between threads on the request path.
    runtime.emplace(0, std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  // Released last, when the process leaves: blocking jobs still at work (a cut start leaves some behind) may write
  // in the data folder until then.
  std::optional<bootstrap::DataFolderLock> folder_lock;
  int status = 1;
  bool start_cut = false;
  auto tasks_ended = std::make_shared<std::atomic<bool>>(false);
  // On a strand, like every task: helpers that run work side by side (time limits, parallel waits) rely on it.
  asio::co_spawn(asio::make_strand(runtime->context()), run_hub(tasks_ended, runtime->side_loops(), folder_lock), [&](std::exception_ptr error, HubEnd end) {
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
      status = end.status;
      start_cut = end.start_cut;
    }
    runtime->stop();
  });
  runtime->run();
  // Programs still running now belong to nobody any more: their groups are killed and they are reaped, which also
  // ends any pool job that waits on one.
  async::end_children();
  if (start_cut && !async::wait_for_blocking_jobs(kCutStartJobLimit)) {
    // A wait of the cut start that no stop can end (a connection attempt, a lock held elsewhere) still runs:
    // the process leaves without it, as a crash at that moment would.
    bootstrap::leave_early(status, "시작을 멈추며 끝나지 않은 블로킹 작업을 두고 내려간다");
  }
  // Jobs still on the blocking pool finish first; their callers are gone, so their results are dropped. Its threads
  // end here too, each with its thread-exit work, not behind the exit handlers that tear the libraries down.
  async::join_blocking_pool();
  if (!tasks_ended->load()) {
    // Some task did not end: its frame still waits on the loop, and destroying the loop under it would crash.
    // Everything the stores were given is written by now, so leave without tearing the loop down (stop_tasks has
    // said which tasks).
    bootstrap::leave_early(status, {});
  }
  runtime.reset();
  stop_watch.reset();
  // A loop's teardown may have posted a job (and so started a pool thread) after the join above.
  async::join_blocking_pool();
  return status;
}
