#include "adapters/host/cpu_sampler.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/process/process.hpp"
#include "support/async/time_limit.hpp"

namespace tavrel::adapters::host_probe_mac {

namespace asio = boost::asio;

// `top`'s lines are short; a longer one fails the read, which ends the sampler like any failed read.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct CpuSampler::State {
  host::HostTools tools;
  std::shared_ptr<const Clock> monotonic;
  SamplerTimes times;

  std::atomic<bool> started{false};  // a sampler task runs; cleared by the task as it ends
  std::atomic<bool> stopped{false};  // stop() was called: no task starts any more

  // The demand lock and the line lock are never held together.
  std::mutex demand_mutex;
  std::optional<std::int64_t> last_demand_ms;
  std::mutex line_mutex;
  std::optional<std::string> line;  // the latest "CPU usage" line
  std::int64_t line_at_ms = 0;      // when it was read

  std::mutex task_mutex;
  async::Task task;

  // Stores a processor line read now. False when, after it, the sampler should end: no probe has asked since it
  // started, or the last demand is older than idle_ms.
  bool store(std::string text) {
    const std::int64_t now = monotonic->now_ms();
    {
      std::lock_guard lock(line_mutex);
      line = std::move(text);
      line_at_ms = now;
    }
    std::lock_guard lock(demand_mutex);
    return last_demand_ms && now - *last_demand_ms <= times.idle_ms;
  }
};

namespace {

// Keeps `top` running and stores its processor lines; the first one (a sample over no interval) is dropped.
asio::awaitable<void> cpu_sampler(std::shared_ptr<CpuSampler::State> s) {
  struct ClearStarted {
    CpuSampler::State& s;
    ~ClearStarted() { s.started = false; }
  } clear{*s};

  async::ChildOptions options;
  options.stdin_pipe = false;
  options.stderr_keep = 0;
  options.max_line = kMaxLineBytes;
  auto cmd = s->tools.command(s->tools.top, {"-l", "0", "-n", "0", "-s", "5"});
  auto child = async::Child::start(co_await asio::this_coro::executor, cmd, options);
  if (!child) co_return;

  async::SystemClock timer;
  bool first = true;
  for (;;) {
    auto read = co_await async::within_ms(timer, s->times.read_ms, child->read_line());
    if (!read || !*read || !**read) break;  // stalled, failed, or the output ended
    std::string line = std::move(***read);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.starts_with("CPU usage")) continue;
    if (first) {
      first = false;
      continue;
    }
    if (!s->store(std::move(line))) break;
  }
  child->kill();
  co_await child->wait();
}

}  // namespace

CpuSampler::CpuSampler(host::HostTools tools, std::shared_ptr<const Clock> monotonic, SamplerTimes times)
    : state_(std::make_shared<State>()) {
  state_->tools = std::move(tools);
  state_->monotonic = std::move(monotonic);
  state_->times = times;
}

CpuSampler::~CpuSampler() { stop(); }

void CpuSampler::ensure_sampler(const asio::any_io_executor& ex) {
  if (state_->stopped || state_->started.exchange(true)) return;
  std::lock_guard lock(state_->task_mutex);
  if (state_->stopped) {
    state_->started = false;
    return;
  }
  state_->task = async::Task::spawn(ex, [s = state_] { return cpu_sampler(s); }, "processor sampler");
}

std::optional<std::string> CpuSampler::recent_cpu_line() {
  const std::int64_t now = state_->monotonic->now_ms();
  {
    std::lock_guard lock(state_->demand_mutex);
    state_->last_demand_ms = now;
  }
  std::lock_guard lock(state_->line_mutex);
  if (state_->line && now - state_->line_at_ms < state_->times.fresh_ms) return state_->line;
  return std::nullopt;
}

bool CpuSampler::running() const { return state_->started; }

void CpuSampler::stop() {
  state_->stopped = true;
  std::lock_guard lock(state_->task_mutex);
  state_->task.abort();
}

}  // namespace tavrel::adapters::host_probe_mac
