#include "support/async/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/blocking.hpp"
#include "support/async/process/child_signals.hpp"
#include "support/async/process/children_record.hpp"
#include "support/async/detail/wait_queue.hpp"
#include "support/async/spawned.hpp"
#include "support/async/task.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/log.hpp"

extern char** environ;

namespace tavrel::async {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tavrel_server::support::async::process";
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;  // fewer wake-ups for long output lines; best effort

std::string system_text(int err) { return std::generic_category().message(err); }

Error start_error(int err, const Command& cmd) {
  Error e = Error::upstream(system_text(err));
  e.detail = "program=" + cmd.program + (cmd.cwd.empty() ? "" : " cwd=" + cmd.cwd);
  return e;
}

// A write to a pipe whose reader died must fail with EPIPE, not end the hub.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

const std::vector<std::string>& withheld_variables() {
  // The CORVESSA_ names are read as fall-backs of the TAVREL_ ones, so they are withheld too.
  static const std::vector<std::string> names = {"TAVREL_SCHEDULES",   "TAVREL_DB_URL",   "TAVREL_DB_OWNER",
                                                 "CORVESSA_SCHEDULES", "CORVESSA_DB_URL", "CORVESSA_DB_OWNER"};
  return names;
}

namespace {

std::vector<std::string> build_environment(const Environment& env) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (env.inherit) {
    for (char** p = environ; p && *p; ++p) {
      std::string_view entry(*p);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  auto drop = [&](const std::string& name) {
    std::erase_if(vars, [&](const auto& v) { return v.first == name; });
  };
  for (const auto& name : env.remove) drop(name);
  for (const auto& [name, value] : env.set) {
    drop(name);
    vars.emplace_back(name, value);
  }
  for (const auto& name : withheld_variables()) drop(name);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The file to execute: a name with "/" as given (posix_spawn reports what is wrong with it); a bare
// name looked up on the child's own PATH, as a shell would once that PATH is set. An errno otherwise.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& envp) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path(kProgramSearchPath);
  for (const auto& entry : envp) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  auto found = find_executable(program, {}, [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    return std::nullopt;
  });
  if (!found) return std::unexpected(ENOENT);
  return found->string();
}

// What the forked path sets up in a child before it runs the program.
struct ForkSetup {
  std::uint64_t file_size_limit = 0;  // 0: none
};

// What a child made by fork does before it runs the program: only async-signal-safe calls from here on. It starts
// with every signal blocked (child_signals.hpp) and unblocks them only in a process group of its own with the
// default dispositions. It asks for SIGKILL when its parent dies and then checks that the parent is still the hub
// (it may have died before the request took hold). A file size limit is set with SIGXFSZ ignored, so that a
// write past it fails (EFBIG) instead of killing the program. A failure is written as an errno to `report`, which
// closes on a successful exec.
[[noreturn]] void become_program(pid_t hub, int report, const char* path, char* const* argv, char* const* envp,
                                 int in, int out, int err, const char* cwd, ForkSetup setup) {
  auto fail_with = [report](int code) {
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  detail::hold_forked_child();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
  if (::getppid() != hub) ::_exit(127);
  ::setpgid(0, 0);
  reset_signals_in_child();
  if (setup.file_size_limit > 0) {
    const struct rlimit limit {static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail_with(errno);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, nullptr);
  }
  if (in < 0) in = ::open("/dev/null", O_RDONLY);
  if (out < 0) out = ::open("/dev/null", O_WRONLY);
  if (err < 0) err = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || err < 0) fail_with(errno);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail_with(errno);
  if (cwd && ::chdir(cwd) != 0) fail_with(errno);
  // Nothing of the hub's (listening sockets, database files) leaks into the program; `report` closes with exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  fail_with(errno);
  ::_exit(127);
}

// Starts a program by fork (posix_spawn cannot ask for the parent-death signal); the pid, or the errno of the
// failed start (the child is reaped).
std::expected<pid_t, int> spawn_forked(const std::string& path, char* const* argv, char* const* envp, int in,
                                       int out, int err, const std::string& cwd, ForkSetup setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t hub = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  {
    const SignalsBlockedForFork blocked;
    pid = ::fork();
    fork_error = errno;
    if (pid == 0)
      become_program(hub, report[1], path.c_str(), argv, envp, in, out, err, cwd.empty() ? nullptr : cwd.c_str(),
                     setup);
  }
  if (pid < 0) {
    const int e = fork_error;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;  // the pipe closed with the exec: running
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(code);
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) st.code = info.si_status;
  else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) st.signal = info.si_status;
  return st;
}

// The exit of `pid` if it has exited, without reaping it: the zombie keeps the process group id
// reserved, so a kill of the group can never reach a stranger's group.
std::optional<ExitStatus> peek_exit(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      return status_from(info);
    }
    if (errno == EINTR) continue;
    // ECHILD: it is not ours to wait for any more (SIGCHLD ignored elsewhere); treat it as gone.
    return ExitStatus{};
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
  int release_read() { return std::exchange(read, -1); }
  int release_write() { return std::exchange(write, -1); }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

}  // namespace

namespace detail {

struct ChildState : WaitQueue {
  ChildState(const asio::any_io_executor& e, pid_t p) : ex(e), pid(p) {}

  ~ChildState() override {
    if (unwatched_out >= 0) ::close(unwatched_out);
    std::lock_guard lock(mu);
    if (!reaped) {
      // The watcher never saw the end (its loop is gone): finish the job here.
      signal_group_locked(SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      children_record::reaped(pid);
    }
  }

  asio::any_io_executor ex;
  const pid_t pid;
  std::optional<asio::posix::stream_descriptor> in, out, err;  // each used by one flow only
  ChildOptions options;

  // Standard output buffer of the line reader.
  std::string out_buf;
  std::size_t out_start = 0;  // first unread byte
  std::size_t out_scan = 0;   // bytes before it hold no "\n"
  bool out_end = false;
  std::vector<char> chunk;
  std::size_t last_read = 0;  // bytes the last read brought
  // Standard output while out of the loop's watch (a pause, and the direct reads after it); -1 while `out` holds it.
  int unwatched_out = -1;

  // Guarded by mu.
  bool exited = false;
  ExitStatus status;
  bool reaped = false;
  bool detached = false;  // the Child handle is gone
  bool timed_out = false;
  bool err_done = false;
  std::string err_head;
  bool err_truncated = false;

  void signal_group_locked(int sig) {
    if (reaped) return;
    ::kill(-pid, sig);
    ::kill(pid, sig);  // in case it left its group
  }

  void reap_locked() {
    if (reaped) return;
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) < 0 && errno == EINTR) {
    }
    reaped = true;
    children_record::reaped(pid);
  }

  void record_exit(const ExitStatus& st) {
    std::lock_guard lock(mu);
    exited = true;
    status = st;
    if (detached) {
      // Nobody can ask for the group any more: end what is left of it, then let the zombie go.
      signal_group_locked(SIGKILL);
      reap_locked();
    }
    wake_all_locked();
  }

  bool has_exited() const {
    std::lock_guard lock(mu);
    return exited;
  }
};

// Every child started here whose state still exists, for end_children().
struct ChildRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<ChildState>> children;  // guarded by mu
};

ChildRegistry& child_registry() {
  static ChildRegistry* registry = new ChildRegistry;  // never destroyed: children may end during exit
  return *registry;
}

void register_child(const std::shared_ptr<ChildState>& s) {
  ChildRegistry& r = child_registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.children, [](const auto& w) { return w.expired(); });
  r.children.push_back(s);
}

namespace {

// Reads some bytes; {eof, 0} at the end. The end also comes once the program itself has exited and
// the pipe holds nothing more, so a process it left behind with the pipe open cannot hold us.
asio::awaitable<std::pair<error_code, std::size_t>> read_some(std::shared_ptr<ChildState> s,
                                                             asio::posix::stream_descriptor& d,
                                                             asio::mutable_buffer buf) {
  while (!s->has_exited()) {
    ChildState* raw = s.get();
    auto [order, read_ec, n, exit_ec] =
        co_await asio::experimental::make_parallel_group(
            d.async_read_some(buf, asio::deferred),
            s->async_wait([raw] { return raw->exited; }, 0, asio::bind_executor(s->ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (n > 0) co_return std::pair{error_code{}, n};
    if (read_ec == asio::error::operation_aborted && exit_ec == asio::error::operation_aborted)
      throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
    if (order[0] == 0) co_return std::pair{read_ec, n};
    // Woken by the queue: the loop condition tells whether it was the exit.
  }
  error_code ec;
  d.non_blocking(true, ec);
  std::size_t n = d.read_some(buf, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return std::pair{error_code(asio::error::eof), 0};
  co_return std::pair{ec, n};
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildState> s) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
  if (fd >= 0) {
    asio::posix::stream_descriptor pidfd(s->ex, fd);
    for (;;) {
      if (auto st = peek_exit(s->pid, false)) {
        s->record_exit(*st);
        co_return;
      }
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
          [&pidfd, fd](auto handler) {
            pidfd.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            // The reactor reports edges; one that came before the wait was queued would be lost.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) pidfd.cancel();
          },
          token);
      if (ec && ec != asio::error::operation_aborted) break;  // not pollable here: fall back below
    }
  }
  // No pidfd: wait on the blocking pool.
  pid_t pid = s->pid;
  ExitStatus st = *co_await on_blocking_pool([pid] { return peek_exit(pid, true); });
  s->record_exit(st);
}

asio::awaitable<void> collect_stderr(std::shared_ptr<ChildState> s) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await read_some(s, *s->err, asio::buffer(buf));
    if (n > 0) {
      std::lock_guard lock(s->mu);
      std::size_t room = s->options.stderr_keep - std::min(s->options.stderr_keep, s->err_head.size());
      s->err_head.append(buf.data(), std::min(room, n));
      if (n > room) s->err_truncated = true;
    }
    if (ec) break;
  }
  std::lock_guard lock(s->mu);
  s->err_done = true;
  s->wake_all_locked();
}

// Writes all of `data`. A program that has exited takes no more input, even when a process it left
// behind keeps the pipe open: that is the same error as a closed pipe.
asio::awaitable<Result<void>> write_all(std::shared_ptr<ChildState> s, std::string data) {
  if (!s->in || !s->in->is_open()) co_return fail(Error::upstream(system_text(EPIPE)));
  ChildState* raw = s.get();
  std::size_t done = 0;
  while (done < data.size()) {
    if (s->has_exited()) co_return fail(Error::upstream(system_text(EPIPE)));
    auto [order, write_ec, n, exit_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::async_write(*s->in, asio::buffer(data.data() + done, data.size() - done), asio::deferred),
            s->async_wait([raw] { return raw->exited; }, 0, asio::bind_executor(s->ex, asio::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    done += n;
    if (order[0] == 0 && write_ec != asio::error::operation_aborted) {
      if (write_ec) co_return fail(Error::upstream(write_ec.message()));
      break;
    }
    if (write_ec == asio::error::operation_aborted && exit_ec == asio::error::operation_aborted)
      throw boost::system::system_error(asio::error::operation_aborted);  // the caller was cancelled
    // Woken by the queue: the loop tells whether it was the exit.
  }
  co_return ok();
}

void close_input(ChildState& s) {
  if (s.in && s.in->is_open()) {
    error_code ignored;
    s.in->close(ignored);
  }
}

// A whole line already read, taken out of the buffer; none when the buffer holds no line end yet (or the line
// is over the limit, which next_line reports).
// Where the whole line already buffered ends (its "\n"); none when there is none yet or it is over the limit.
std::optional<std::size_t> buffered_line_end(const ChildState& s) {
  const std::size_t nl = s.out_buf.find('\n', s.out_scan);
  if (nl == std::string::npos || nl - s.out_start > s.options.max_line) return std::nullopt;
  return nl;
}

std::optional<std::string> take_buffered_line(ChildState& s) {
  std::string& b = s.out_buf;
  const std::optional<std::size_t> end = buffered_line_end(s);
  if (!end) return std::nullopt;
  const std::size_t nl = *end;
  std::string line = b.substr(s.out_start, nl - s.out_start);
  s.out_start = s.out_scan = nl + 1;
  if (s.out_start == b.size()) {
    b.clear();
    s.out_start = s.out_scan = 0;
  } else if (s.out_start > kReadChunk && s.out_start * 2 > b.size()) {
    b.erase(0, s.out_start);
    s.out_start = s.out_scan = 0;
  }
  return line;
}

// Puts standard output back in the loop's watch after a pause; a failure ends the output.
void rewatch(ChildState& s) {
  if (s.unwatched_out < 0) return;
  const int fd = std::exchange(s.unwatched_out, -1);
  error_code ec;
  s.out->assign(fd, ec);
  if (ec) {
    log::warn(kTarget, "출력을 다시 지켜보지 못했다", {{"pid", s.pid}, {"error", ec.message()}});
    ::close(fd);
    s.out_end = true;
  }
}

// After a pause: takes what waits in the pipe with one plain read, without the loop; true when it brought output.
// Nothing there, the end of the output or an error is left to the next watched read, which sees and reports it as
// always.
bool read_unwatched(ChildState& s) {
  if (s.unwatched_out < 0 || s.out_end) return false;
  s.chunk.resize(kReadChunk);
  ssize_t n = 0;
  do {
    n = ::read(s.unwatched_out, s.chunk.data(), s.chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  s.out_buf.append(s.chunk.data(), static_cast<std::size_t>(n));
  s.last_read = static_cast<std::size_t>(n);
  return true;
}

asio::awaitable<Result<std::optional<std::string>>> next_line(std::shared_ptr<ChildState> s) {
  std::string& b = s->out_buf;
  for (;;) {
    if (auto line = take_buffered_line(*s)) co_return std::move(line);
    std::size_t nl = b.find('\n', s->out_scan);
    std::size_t pending = (nl == std::string::npos ? b.size() : nl) - s->out_start;
    if (pending > s->options.max_line) {
      b.clear();
      s->out_start = s->out_scan = 0;
      s->out_end = true;
      co_return fail(Error::upstream("출력 한 줄이 " + std::to_string(s->options.max_line) + "바이트를 넘는다"));
    }
    s->out_scan = b.size();
    if (s->out_end) {
      if (s->out_start < b.size()) {
        std::string line = b.substr(s->out_start);
        b.clear();
        s->out_start = s->out_scan = 0;
        co_return std::optional<std::string>(std::move(line));
      }
      co_return std::optional<std::string>();
    }
    // Out of the watch after a pause: a plain read first, as the next line has often come meanwhile; the watch
    // (two changes of the loop's interest list) only when the pipe is empty.
    if (s->unwatched_out >= 0 && read_unwatched(*s)) continue;
    rewatch(*s);
    if (s->out_end) continue;
    s->chunk.resize(kReadChunk);
    auto [ec, n] = co_await read_some(s, *s->out, asio::buffer(s->chunk));
    b.append(s->chunk.data(), n);
    s->last_read = n;
    if (ec) {
      if (ec != asio::error::eof) log::debug(kTarget, "출력 읽기가 끝났다", {{"pid", s->pid}, {"error", ec.message()}});
      s->out_end = true;
    }
  }
}

asio::awaitable<ExitStatus> wait_exit(std::shared_ptr<ChildState> s) {
  ChildState* raw = s.get();
  co_await s->until([raw] { return raw->exited && raw->err_done; });
  std::lock_guard lock(s->mu);
  co_return s->status;
}

}  // namespace
}  // namespace detail

std::size_t end_children() {
  std::vector<std::shared_ptr<detail::ChildState>> live;
  {
    detail::ChildRegistry& r = detail::child_registry();
    std::lock_guard lock(r.mu);
    for (auto& w : r.children) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    r.children.clear();
  }
  std::size_t ended = 0;
  for (auto& s : live) {
    std::lock_guard lock(s->mu);
    if (s->reaped) continue;
    s->signal_group_locked(SIGKILL);
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->reaped = true;
    children_record::reaped(s->pid);
    ++ended;
  }
  return ended;
}

std::string ExitStatus::describe() const {
  if (code) return "exit code " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown";
}

Child::Child(std::shared_ptr<detail::ChildState> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child gone(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Child::~Child() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->detached = true;
  s_->signal_group_locked(SIGKILL);
  // Already exited: the watcher will not come back, so let the zombie go here.
  if (s_->exited) s_->reap_locked();
}

namespace {

// Every start goes through here: the environment less the withheld settings, the program looked up, a process
// group of its own, death with the hub, and the record. The pid or the error.
Result<pid_t> start_recorded(const Command& cmd, int in, int out, int err, ForkSetup setup) {
  ignore_sigpipe_once();
  std::vector<std::string> envs = build_environment(cmd.env);
  auto path = resolve_program(cmd.program, envs);
  if (!path) return fail(start_error(path.error(), cmd));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto spawned = spawn_forked(*path, argv.data(), envp.data(), in, out, err, cmd.cwd, setup);
  if (!spawned) return fail(start_error(spawned.error(), cmd));
  children_record::started(*spawned);
  return *spawned;
}

}  // namespace

Result<int> start_program(const Command& cmd, int stdout_fd, int stderr_fd) {
  auto pid = start_recorded(cmd, -1, stdout_fd, stderr_fd, ForkSetup{});
  if (!pid) return fail(pid.error());
  return static_cast<int>(*pid);
}

Result<Child> Child::start(const asio::any_io_executor& ex, const Command& cmd, ChildOptions options) {
  Pipe in, out, err;
  if ((options.stdin_pipe && !in.open()) || !out.open() || !err.open()) return fail(start_error(errno, cmd));
  ::fcntl(out.read, F_SETPIPE_SZ, kPipeSize);
  // Reads of standard output never block, also the plain ones after a pause (Child::pause_output).
  ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);

  const int stdin_fd = options.stdin_pipe ? in.read : -1;
  auto spawned = start_recorded(cmd, stdin_fd, out.write, err.write, ForkSetup{options.file_size_limit});
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;

  auto s = std::make_shared<detail::ChildState>(ex, pid);
  s->options = options;
  if (options.stdin_pipe) {
    ::close(in.release_read());
    s->in.emplace(ex, in.release_write());
  }
  ::close(out.release_write());
  ::close(err.release_write());
  s->out.emplace(ex, out.release_read());
  s->err.emplace(ex, err.release_read());
  log::debug(kTarget, "자식 프로세스를 띄웠다", {{"program", cmd.program}, {"pid", static_cast<long>(pid)}});

  detail::register_child(s);
  Task::spawn(ex, detail::watch_exit(s), "child exit watch");
  Task::spawn(ex, detail::collect_stderr(s), "child error output");
  return Child(std::move(s));
}

int Child::pid() const { return s_ ? s_->pid : -1; }

asio::awaitable<Result<void>> Child::write(std::string data) {
  if (!s_) return []() -> asio::awaitable<Result<void>> { co_return fail(Error::internal("no child")); }();
  return detail::write_all(s_, std::move(data));
}

void Child::close_stdin() {
  if (s_) detail::close_input(*s_);
}

asio::awaitable<Result<std::optional<std::string>>> Child::read_line() {
  if (!s_) {
    return []() -> asio::awaitable<Result<std::optional<std::string>>> { co_return std::optional<std::string>(); }();
  }
  return detail::next_line(s_);
}

std::optional<std::string> Child::buffered_line() {
  if (!s_) return std::nullopt;
  return detail::take_buffered_line(*s_);
}

asio::awaitable<bool> Child::pause_output(std::chrono::steady_clock::time_point until) {
  std::shared_ptr<detail::ChildState> s = s_;
  if (!s || s->out_end) co_return false;
  // Out of the loop's watch (the loop reports each write of a watched pipe, read or not). It stays out after the
  // pause while reading goes on with plain reads (pauses that follow each other cost no watch changes); the next
  // read that has to wait puts it back.
  if (s->unwatched_out < 0) {
    if (!s->out || !s->out->is_open()) co_return false;
    s->unwatched_out = s->out->release();
  }
  struct RewatchOnAbort {
    detail::ChildState* s;
    ~RewatchOnAbort() {
      if (s) detail::rewatch(*s);
    }
  } guard{s.get()};
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  co_await timer.async_wait(asio::use_awaitable);
  guard.s = nullptr;
  co_return detail::read_unwatched(*s);
}

bool Child::has_buffered_line() const {
  return s_ && detail::buffered_line_end(*s_).has_value();
}

std::size_t Child::last_read_size() const { return s_ ? s_->last_read : 0; }

asio::awaitable<ExitStatus> Child::wait() {
  if (!s_) return []() -> asio::awaitable<ExitStatus> { co_return ExitStatus{}; }();
  return detail::wait_exit(s_);
}

std::optional<ExitStatus> Child::try_wait() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  if (!s_->exited) return std::nullopt;
  return s_->status;
}

void Child::kill() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->signal_group_locked(SIGKILL);
}

std::string Child::stderr_head() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err_head;
}

bool Child::stderr_truncated() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->err_truncated;
}

namespace {

constexpr int kRunPipeBytes = 1 << 20;  // the stdout pipe and read size of run()

}  // namespace

asio::awaitable<Result<Output>> run(Command cmd, RunOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  ChildOptions copts;
  copts.stdin_pipe = options.input.has_value();
  copts.stderr_keep = options.stderr_limit;
  copts.file_size_limit = options.file_size_limit;
  auto started = Child::start(ex, cmd, copts);
  if (!started) co_return fail(started.error());
  Child child = std::move(*started);
  std::shared_ptr<detail::ChildState> s = child.s_;

  asio::steady_timer timer(ex);
  if (options.time_limit_ms > 0) {
    timer.expires_after(std::chrono::milliseconds(options.time_limit_ms));
    timer.async_wait([w = std::weak_ptr<detail::ChildState>(s)](error_code ec) {
      if (ec) return;
      auto st = w.lock();
      if (!st) return;
      std::lock_guard lock(st->mu);
      if (st->exited) return;
      st->timed_out = true;
      st->signal_group_locked(SIGKILL);
    });
  }

  Output result;
  auto feed = [&]() -> asio::awaitable<void> {
    // A program that does not read its input (or died) is not a failure of the run.
    if (options.input) (void)co_await detail::write_all(s, std::move(*options.input));
    detail::close_input(*s);
  };
  // A program with much to say (a download of hundreds of MiB) is read in large pieces: each read costs a
  // wake-up of the loop, and a default 64 KiB pipe made the download wait on those wake-ups, not the network.
  // The larger pipe is best effort (the system's pipe-max-size may refuse it).
  (void)::fcntl(s->out->native_handle(), F_SETPIPE_SZ, kRunPipeBytes);
  auto drain = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kRunPipeBytes);
    for (;;) {
      auto [ec, n] = co_await detail::read_some(s, *s->out, asio::buffer(buf));
      std::size_t room = options.stdout_limit - std::min(options.stdout_limit, result.out.size());
      result.out.append(buf.data(), std::min(room, n));
      if (n > room) {
        result.out_truncated = true;
        if (options.stop_past_stdout_limit) {
          std::lock_guard lock(s->mu);
          if (!s->exited) s->signal_group_locked(SIGKILL);
        }
      }
      if (ec) break;
    }
  };
  co_await (whole_body(feed()) && whole_body(drain()));
  result.status = co_await detail::wait_exit(s);
  timer.cancel();
  {
    std::lock_guard lock(s->mu);
    result.timed_out = s->timed_out;
    result.err = s->err_head;
    result.err_truncated = s->err_truncated;
  }
  co_return result;
}

}  // namespace tavrel::async
