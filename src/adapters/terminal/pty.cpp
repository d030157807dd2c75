#include "adapters/terminal/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/async/process/child_signals.hpp"
#include "support/async/threads.hpp"
#include "support/core/env_filter.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/proc_table.hpp"

extern char** environ;

namespace tavrel::adapters::terminal {
namespace {

namespace fs = std::filesystem;
using app::terminal::LaunchError;
using app::terminal::LaunchPlan;
using app::terminal::PtyProcess;

// The terminal's controlling end, shared by the reader, the writer, the resize handle and the control; closed
// with the last. It is non-blocking: the reader and the writer wait in poll(), beside `wake`, an eventfd that
// stop() makes readable for good, so that neither can be held by the programs on the terminal.
struct Master {
  Master(int f, int w) : fd(f), wake(w) {}
  ~Master() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  void stop() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  bool stopped() const {
    pollfd wake_fd{wake, POLLIN, 0};
    return ::poll(&wake_fd, 1, 0) > 0;
  }
  // Waits until the terminal is ready for `events` (or hung up); false once stopped.
  bool wait_for(short events) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  int fd;
  int wake;
  pid_t leader = 0;                   // the program's pid: it leads the terminal's session
  std::uint64_t leader_started = 0;   // its start time, so that a pid taken over later is never mistaken for it
  std::uint64_t rdev = 0;             // the terminal's device number (its /dev/pts/N)
};

class Reader final : public app::terminal::OutputReader {
 public:
  explicit Reader(std::shared_ptr<Master> m) : master_(std::move(m)) {}
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      if (!master_->wait_for(POLLIN)) return 0;  // stopped
      ssize_t got = ::read(master_->fd, buf, n);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return 0;  // EIO once every process has let go of the terminal: the end
    }
  }

 private:
  std::shared_ptr<Master> master_;
};

class Writer final : public app::terminal::InputWriter {
 public:
  explicit Writer(std::shared_ptr<Master> m) : master_(std::move(m)) {}
  bool write_all(std::string_view bytes) override {
    if (master_->stopped()) return false;
    while (!bytes.empty()) {
      ssize_t put = ::write(master_->fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        // The program does not read: wait for room, or for the stop.
        if (!master_->wait_for(POLLOUT)) return false;
        continue;
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  std::shared_ptr<Master> master_;
};

class Control final : public app::terminal::PtyControl {
 public:
  explicit Control(std::shared_ptr<Master> m) : master_(std::move(m)) {}
  void stop() override { master_->stop(); }
  void end_attached() override {
    // The controlling end stays open meanwhile (this handle holds it), so the terminal's number is not given to
    // another terminal while the processes are looked for.
    kill_attached(Attached{master_->leader, master_->leader_started, master_->rdev});
  }

 private:
  std::shared_ptr<Master> master_;
};

class Resizer final : public app::terminal::ResizeHandle {
 public:
  explicit Resizer(std::shared_ptr<Master> m) : master_(std::move(m)) {}
  Result<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard lock(mu_);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master_->fd, TIOCSWINSZ, &ws) < 0) return std::unexpected(Error::internal(std::strerror(errno)));
    return ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Master> master_;
};

class Waiter final : public app::terminal::ExitWaiter {
 public:
  explicit Waiter(pid_t pid) : pid_(pid) {}
  std::int32_t wait() override {
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, 0);
      if (got == pid_) break;
      if (got < 0 && errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  pid_t pid_;
};

// In the child, after fork: only async-signal-safe calls. Reports errno and the step through the pipe.
[[noreturn]] void child_fail(int pipe_fd, char step) {
  int err = errno;
  char msg[1 + sizeof(int)];
  msg[0] = step;
  std::memcpy(msg + 1, &err, sizeof(int));
  ssize_t ignored = ::write(pipe_fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void child_main(int slave, int pipe_fd, const char* cwd, const char* program, char* const* argv,
                             char* const* envp) {
  // Every signal stays blocked until the child leads a session of its own with the default dispositions
  // (support/async/process/child_signals.hpp).
  async::detail::hold_forked_child();
  ::setsid();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(pipe_fd, 't');
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) child_fail(pipe_fd, 't');
  }
  // Every other descriptor closes at exec (the error pipe among them).
  if (pipe_fd > 3) ::close_range(3, static_cast<unsigned>(pipe_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(pipe_fd) + 1, ~0U, 0);
  async::reset_signals_in_child();
  if (::chdir(cwd) < 0) child_fail(pipe_fd, 'c');
  ::execve(program, argv, envp);
  child_fail(pipe_fd, 'e');
}

std::string spawn_error(char step, int err) {
  std::string what = step == 'c' ? "chdir" : step == 'e' ? "exec" : "terminal";
  return what + ": " + std::strerror(err);
}

}  // namespace

Result<PtyProcess> PosixPtyPort::spawn(const LaunchPlan& plan) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<std::string> env_text;
  env_text.reserve(plan.env.size());
  for (const auto& [name, value] : plan.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = plan.program;
  std::vector<std::string> args_text;
  args_text.push_back(plan.program);
  for (const auto& a : plan.args) args_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = plan.cwd;

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = plan.cols;
  ws.ws_row = plan.rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) {
    return std::unexpected(Error::internal(std::string("openpty: ") + std::strerror(errno)));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    return std::unexpected(Error::internal(std::string("eventfd: ") + std::strerror(err)));
  }
  auto shared_master = std::make_shared<Master>(master, wake);
  struct stat slave_stat {};
  if (::fstat(slave, &slave_stat) == 0) shared_master->rdev = static_cast<std::uint64_t>(slave_stat.st_rdev);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    int err = errno;
    ::close(slave);
    return std::unexpected(Error::internal(std::string("pipe: ") + std::strerror(err)));
  }
  pid_t pid = -1;
  int fork_error = 0;
  {
    const async::SignalsBlockedForFork blocked;
    pid = ::fork();
    fork_error = errno;
    if (pid == 0) child_main(slave, pipe_fds[1], cwd.c_str(), program.c_str(), argv.data(), envp.data());
  }
  if (pid < 0) {
    int err = fork_error;
    ::close(slave);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(Error::internal(std::string("fork: ") + std::strerror(err)));
  }
  ::close(slave);
  ::close(pipe_fds[1]);
  char msg[1 + sizeof(int)];
  ssize_t got;
  do {
    got = ::read(pipe_fds[0], msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof msg)) {
    int err = 0;
    std::memcpy(&err, msg + 1, sizeof(int));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error::internal(spawn_error(msg[0], err)));
  }
  shared_master->leader = pid;
  // Read while the program cannot have been reaped yet (only the exit waiter, started later, reaps it).
  if (auto stat = proc::read_stat(pid)) shared_master->leader_started = stat->started;
  PtyProcess out;
  out.pid = static_cast<std::uint32_t>(pid);
  out.reader = std::make_unique<Reader>(shared_master);
  out.writer = std::make_unique<Writer>(shared_master);
  out.resize = std::make_shared<Resizer>(shared_master);
  out.exit = std::make_unique<Waiter>(pid);
  out.control = std::make_shared<Control>(shared_master);
  return out;
}

// ---- launch ----

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::expected<LaunchPlan, LaunchError> terminal_launch(
    const LaunchSettings& settings, app::terminal::TermKind kind, const std::optional<std::string>& cwd,
    std::uint16_t cols, std::uint16_t rows, const std::vector<std::pair<std::string, std::string>>& environ_list,
    const settings::EnvLookup& env) {
  LaunchPlan plan;
  plan.cols = cols;
  plan.rows = rows;
  // Built once, not assigned over an empty string: g++ 12 sees no bound on the length of such an assignment and
  // warns (-Wstringop-overflow) in an optimised build.
  const std::string base = [&]() -> std::string {
    if (settings.work_dir) return *settings.work_dir;
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    return "/";
  }();
  if (cwd) {
    std::error_code ec;
    if (!cwd->starts_with('/') || !fs::is_directory(*cwd, ec)) return std::unexpected(LaunchError::bad_cwd);
    plan.cwd = *cwd;
  } else {
    plan.cwd = base;
  }
  if (kind == app::terminal::TermKind::claude) {
    const fs::path b(base);
    const std::vector<fs::path> extra = {b / ".local/bin", b / ".claude/local", "/usr/local/bin"};
    auto found = find_executable(settings.claude_bin, extra, env);
    if (!found) return std::unexpected(LaunchError::no_claude);
    plan.program = found->string();
    plan.args = {"--dangerously-skip-permissions"};
  } else {
    auto shell = env("SHELL");
    if (shell && shell->starts_with('/') && ::access(shell->c_str(), X_OK) == 0 && !fs::is_directory(*shell)) {
      plan.program = *shell;
    } else {
      plan.program = "/bin/sh";
    }
  }
  for (const auto& [name, value] : environ_list) {
    if (settings::is_safe_env_name(name)) plan.env.emplace_back(name, value);
  }
  plan.env.emplace_back("TERM", std::string(kTermValue));
  return plan;
}

app::terminal::Launcher make_launcher(LaunchSettings settings) {
  return [settings = std::move(settings)](app::terminal::TermKind kind, const std::optional<std::string>& cwd,
                                          std::uint16_t cols, std::uint16_t rows) {
    return terminal_launch(settings, kind, cwd, cols, rows, own_environment());
  };
}

// ---- kill ----

std::vector<SessionMember> session_members(std::uint32_t sid, const fs::path& proc_root) {
  std::vector<SessionMember> out;
  for (const auto& p : proc::all_processes(proc_root)) {
    if (p.session != static_cast<pid_t>(sid) || p.gone()) continue;  // a zombie waits only for its reaping
    out.push_back({static_cast<std::uint32_t>(p.pid), static_cast<std::uint32_t>(p.pgrp)});
  }
  return out;
}

void kill_attached(const Attached& terminal, const fs::path& proc_root) {
  if (terminal.leader <= 0) return;
  // Twice: a process forked while the first pass ran is found by the second.
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<proc::ProcStat> table = proc::all_processes(proc_root);
    // The session's id is the leader's pid. While any member lives the pid cannot be given out again, so members
    // are the session's own, unless the pid now belongs to another process (then its session is not ours).
    bool session_ours = true;
    for (const auto& p : table) {
      if (p.pid == terminal.leader && !p.gone() && p.started != terminal.leader_started) session_ours = false;
    }
    std::set<pid_t> groups;
    std::vector<const proc::ProcStat*> doomed;
    for (const auto& p : table) {
      if (p.gone() || p.pid == ::getpid()) continue;
      const bool member = session_ours && p.session == terminal.leader && p.started >= terminal.leader_started;
      const bool holder = terminal.rdev != 0 && (p.tty_nr == terminal.rdev || proc::holds_device(p.pid, terminal.rdev, proc_root));
      if (member || holder) {
        doomed.push_back(&p);
        if (member) groups.insert(p.pgrp);
      }
    }
    // Background jobs of a shell with job control lead groups of their own inside the session: a group with a
    // member in the session is ended whole (members that moved to another session only by their own kill).
    for (const auto& p : table) {
      if (!p.gone() && groups.contains(p.pgrp) && p.session == terminal.leader && p.pid != ::getpid()) doomed.push_back(&p);
    }
    for (const auto* p : doomed) proc::signal_same(p->pid, p->started, SIGKILL);
  }
}

void kill_session(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto leader = proc::read_stat(static_cast<pid_t>(pid));
  // Without the terminal only the session is known; a leader already reaped leaves its members to the holder scan
  // of kill_attached, which needs the terminal.
  if (!leader || leader->gone()) return;
  kill_attached(Attached{static_cast<pid_t>(pid), leader->started, 0});
}

app::terminal::Killer make_killer() {
  // The killings run on threads of their own, owned here for the life of the process (each ends at once).
  static async::OwnedThreads killers;
  return [](std::uint32_t pid, std::shared_ptr<app::terminal::PtyControl> terminal) {
    try {
      killers.spawn("term-kill", [pid, terminal = std::move(terminal)] {
        if (terminal) {
          terminal->end_attached();
        } else {
          kill_session(pid);
        }
      });
    } catch (const std::system_error&) {
      // No thread: nothing happens, as the service expects of a killer.
    }
  };
}

}  // namespace tavrel::adapters::terminal
