#include "adapters/programs/hub_tunnel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "domain/text/scan.hpp"
#include "support/async/task.hpp"
#include "support/core/config.hpp"
#include "support/core/file_read.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::hub_tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "tavrel_server::adapters::hub_tunnel";

bool is_off(std::string_view v) { return text::iequals_ascii(v, "off") || v == "0"; }

// A steady clock for run lengths and restart delays: a wall-clock step must not stall or hurry restarts.
class SteadyClock final : public async::AsyncClock {
 public:
  std::int64_t now_ms() const override {  // Clock
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  asio::awaitable<void> sleep_ms(std::int64_t ms) override {  // AsyncClock
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0)));
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) override {  // AsyncClock
    co_await sleep_ms(deadline_ms - now_ms());
  }
};

// The running child with what it was started with.
struct Running {
  OwnedChild process;
  std::string token;
  std::int64_t started_ms = 0;
};

std::uint32_t saturating_next(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

app::TunnelStatus stopped(std::string error, std::optional<std::uint64_t> retry_s = std::nullopt) {
  app::TunnelStatus s;
  s.running = false;
  s.error = std::move(error);
  s.retry_s = retry_s;
  return s;
}

}  // namespace

bool switched_on(const settings::EnvLookup& env) {
  const auto v = settings::env_var("TAVREL_TUNNEL", env);
  return !(v && is_off(*v));
}

void start(std::shared_ptr<app::TunnelState> state, const asio::any_io_executor& ex) {
  if (!switched_on()) return;
  Context ctx{std::move(state), std::make_shared<SteadyClock>(), settings::data_dir(), settings::process_env,
              own_executable()};
  // The handle is not kept: the supervisor lives until the runtime ends.
  async::Task::spawn(ex, supervise(std::move(ctx)), "hub_tunnel");
}

std::optional<fs::path> find_cloudflared(const Context& ctx) {
  const std::string name(program_name);
  std::vector<fs::path> candidates;
  if (auto set = settings::env_var("TAVREL_CLOUDFLARED", ctx.env)) candidates.emplace_back(*set);
  if (ctx.exe_path) candidates.push_back(ctx.exe_path->parent_path() / name);
  candidates.push_back(ctx.data_dir / "bin" / name);
  if (auto path = ctx.env("PATH")) {
#ifdef _WIN32
    constexpr char sep = ';';
#else
    constexpr char sep = ':';
#endif
    std::string_view rest = *path;
    while (true) {
      const auto at = rest.find(sep);
      candidates.push_back(fs::path(std::string(rest.substr(0, at))) / name);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    if (auto dir = ctx.env(var); dir && text::valid_utf8(*dir)) candidates.push_back(fs::path(*dir) / "cloudflared" / name);
  }
  for (auto& c : candidates) {
    if (names_regular_file(c)) return std::move(c);
  }
  return std::nullopt;
}

Result<OwnedChild> spawn_cloudflared(const fs::path& program, const std::string& token, bool post_quantum,
                                     const fs::path& data_dir) {
  const fs::path log_path = data_dir / log_file_name;
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return fail(Error::upstream(system_error_text(errno)));
  const int out_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
  if (out_fd < 0) {
    const int err = errno;
    ::close(log_fd);
    return fail(Error::upstream(system_error_text(err)));
  }

  ChildSpec cmd;
  cmd.program = program;
  cmd.args = {"tunnel", "--no-autoupdate"};
  if (post_quantum) cmd.args.insert(cmd.args.end(), {"--protocol", "quic", "--post-quantum"});
  cmd.args.emplace_back("run");
  cmd.env_set = {{"TUNNEL_TOKEN", token}};
  cmd.stdout_fd = out_fd;
  cmd.stderr_fd = log_fd;
  auto child = OwnedChild::spawn(cmd);
  ::close(out_fd);
  ::close(log_fd);
  return child;
}

bool post_quantum(std::uint32_t restarts, const settings::EnvLookup& env) {
  if (auto v = settings::env_var("TAVREL_TUNNEL_PQ", env); v && is_off(*v)) return false;
  return restarts < pq_failure_limit;
}

std::string exit_text(const ChildExit& exit) {
  if (exit.code) {
    const auto bits = static_cast<std::uint32_t>(*exit.code);
    if (bits & 0x8000'0000U) return fmt::format("exit code: {:#x}", bits);
    return fmt::format("exit code: {}", *exit.code);
  }
  if (exit.signal) return fmt::format("signal: {}", *exit.signal);
  return "exit code: unknown";
}

std::optional<std::string> check_exit(OwnedChild& child) {
  auto exit = child.try_wait();
  if (!exit) return std::nullopt;
  return exit_text(*exit);
}

std::uint64_t restart_delay(std::uint32_t n) {
  const std::uint64_t d = 5ULL << std::min<std::uint32_t>(n, 6);
  return std::min<std::uint64_t>(d, 300);
}

void sweep_pid_file(const fs::path& data_dir) {
  const auto content = read_whole_file(data_dir / pid_file_name);
  if (!content) return;
  const auto w = domain::scan::words(*content);
  if (w.size() >= 2 && parse_unsigned(w[0], UINT32_MAX)) {
    std::error_code ec;
    fs::remove(data_dir / pid_file_name, ec);
  }
}

void remove_pid_file(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / pid_file_name, ec);
}

asio::awaitable<void> supervise(Context ctx) {
  auto& clock = *ctx.clock;
  sweep_pid_file(ctx.data_dir);
  // A child an earlier run left behind is never adopted.
  std::optional<Running> child;
  std::uint32_t restarts = 0;
  std::int64_t next_start = clock.now_ms();

  while (true) {
    const auto token = ctx.state->token();
    if (child) {
      if (auto exit = check_exit(child->process)) {
        remove_pid_file(ctx.data_dir);
        const std::int64_t ran_s = (clock.now_ms() - child->started_ms) / 1000;
        restarts = ran_s > static_cast<std::int64_t>(healthy_run_s) ? 1 : saturating_next(restarts);
        const std::uint64_t delay = restart_delay(restarts);
        next_start = clock.now_ms() + static_cast<std::int64_t>(delay) * 1000;
        log::warn(target, fmt::format("cloudflared 가 멈췄다({}). {}초 뒤 다시 띄운다", *exit, delay));
        ctx.state->set_status(stopped("cloudflared 가 멈췄다(" + *exit + ")", delay));
        child.reset();
      } else if (!token || *token != child->token) {
        if (child->process.terminate()) (void)co_await child->process.wait();
        remove_pid_file(ctx.data_dir);
        child.reset();
        restarts = 0;
        log::info(target, "본사 터널 토큰이 바뀌었거나 거둬져 cloudflared 를 껐다");
        ctx.state->set_status(app::TunnelStatus{});
        // next_start already lies in the past: a changed token gets its child below, in this same tick.
      }
    }

    const std::int64_t now = clock.now_ms();
    if (!child && token && now >= next_start) {
      if (auto program = find_cloudflared(ctx); !program) {
        ctx.state->set_status(
            stopped("cloudflared 를 찾지 못했다. 설치 스크립트를 다시 돌리거나 TAVREL_CLOUDFLARED 로 자리를 알려 주세요"));
        next_start = now + not_found_retry_ms;
      } else {
        const bool pq = post_quantum(restarts, ctx.env);
        auto started = spawn_cloudflared(*program, *token, pq, ctx.data_dir);
        if (!started) {
          restarts = saturating_next(restarts);
          next_start = now + static_cast<std::int64_t>(restart_delay(restarts)) * 1000;
          ctx.state->set_status(stopped("cloudflared 를 띄우지 못했다: " + started.error().text));
        } else {
          log::info(target, fmt::format("본사 터널 cloudflared 를 띄웠다({}, 양자 내성 엄격 {})", program->string(),
                                        pq ? "true" : "false"));
          app::TunnelStatus s;
          s.running = true;
          s.bin = program->string();
          s.pq_strict = pq;
          ctx.state->set_status(std::move(s));
          child.emplace(Running{std::move(*started), *token, now});
        }
      }
    }

    co_await clock.sleep_ms(tick_ms);
  }
}

}  // namespace tavrel::adapters::hub_tunnel
