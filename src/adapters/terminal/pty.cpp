#include "adapters/terminal/pty.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/async/threads.hpp"
#include "support/core/env_filter.hpp"
#include "support/core/find_executable.hpp"

extern char** environ;

namespace tavrel::adapters::terminal {
namespace {

namespace fs = std::filesystem;
using app::terminal::LaunchError;
using app::terminal::LaunchPlan;
using app::terminal::PtyProcess;

// The terminal's controlling end, shared by the reader, the writer and the resize handle; closed with the last.
struct Master {
  explicit Master(int f) : fd(f) {}
  ~Master() {
    if (fd >= 0) ::close(fd);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  int fd;
};

class Reader final : public app::terminal::OutputReader {
 public:
  explicit Reader(std::shared_ptr<Master> m) : master_(std::move(m)) {}
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(master_->fd, buf, n);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && errno == EINTR) continue;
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
    while (!bytes.empty()) {
      ssize_t put = ::write(master_->fd, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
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
  ::setsid();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(pipe_fd, 't');
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) child_fail(pipe_fd, 't');
  }
  // Every other descriptor closes at exec (the error pipe among them).
  if (pipe_fd > 3) ::close_range(3, static_cast<unsigned>(pipe_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(pipe_fd) + 1, ~0U, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Straight to the kernel: the C library refuses the signals it keeps for itself (32 and 33), and an ignored
  // one of those would pass to the program too.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};  // SIG_DFL, no flags, empty mask
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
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
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  auto shared_master = std::make_shared<Master>(master);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    int err = errno;
    ::close(slave);
    return std::unexpected(Error::internal(std::string("pipe: ") + std::strerror(err)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(slave);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::unexpected(Error::internal(std::string("fork: ") + std::strerror(err)));
  }
  if (pid == 0) child_main(slave, pipe_fds[1], cwd.c_str(), program.c_str(), argv.data(), envp.data());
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
  PtyProcess out;
  out.pid = static_cast<std::uint32_t>(pid);
  out.reader = std::make_unique<Reader>(shared_master);
  out.writer = std::make_unique<Writer>(shared_master);
  out.resize = std::make_shared<Resizer>(shared_master);
  out.exit = std::make_unique<Waiter>(pid);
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
  std::string base;
  if (settings.work_dir) {
    base = *settings.work_dir;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    base = *home;
  } else {
    base = "/";
  }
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

std::vector<SessionMember> session_members(std::uint32_t sid, const fs::path& proc) {
  std::vector<SessionMember> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string stat = buf.str();
    // The command name may hold blanks and parentheses: the fields start after the last ")".
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (session != static_cast<long long>(sid) || state == "Z") continue;  // a zombie waits only for its reaping
    out.push_back({static_cast<std::uint32_t>(std::stoul(name)), static_cast<std::uint32_t>(pgrp)});
  }
  return out;
}

void kill_session(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  // Twice: a process forked while the first pass ran joins a group that the second pass finds.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& m : session_members(pid)) {
      if (m.pgrp > 0) ::kill(-static_cast<pid_t>(m.pgrp), SIGKILL);
      ::kill(static_cast<pid_t>(m.pid), SIGKILL);
    }
  }
}

app::terminal::Killer make_killer() {
  // The killings run on threads of their own, owned here for the life of the process (each ends at once).
  static async::OwnedThreads killers;
  return [](std::uint32_t pid) {
    try {
      killers.spawn("term-kill", [pid] { kill_session(pid); });
    } catch (const std::system_error&) {
      // No thread: nothing happens, as the service expects of a killer.
    }
  };
}

}  // namespace tavrel::adapters::terminal
