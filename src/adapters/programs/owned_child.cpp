#include "adapters/programs/owned_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace tavrel::adapters {

namespace asio = boost::asio;

struct OwnedChild::State {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the program has ended; -1 where the kernel has none
  std::mutex mu;
  std::optional<ChildExit> exit;  // set once reaped

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Records a wait status; with mu held.
  void reaped_locked(int status) {
    ChildExit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit = e;
  }
};

namespace {

// Frees the spawn attributes and file actions on every path out of spawn().
struct SpawnGuard {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnGuard() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

std::string system_error_text(int err) { return std::generic_category().message(err); }

OwnedChild::OwnedChild(std::unique_ptr<State> s) : s_(std::move(s)) {}
OwnedChild::OwnedChild(OwnedChild&&) noexcept = default;

Result<OwnedChild> OwnedChild::spawn(const ChildSpec& cmd) {
  SpawnGuard g;
  if (int rc = posix_spawn_file_actions_init(&g.actions); rc != 0) return fail(Error::upstream(system_error_text(rc)));
  g.have_actions = true;
  if (int rc = posix_spawnattr_init(&g.attr); rc != 0) return fail(Error::upstream(system_error_text(rc)));
  g.have_attr = true;

  int rc = posix_spawn_file_actions_addopen(&g.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = cmd.stdout_fd >= 0 ? posix_spawn_file_actions_adddup2(&g.actions, cmd.stdout_fd, 1)
                             : posix_spawn_file_actions_addopen(&g.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = cmd.stderr_fd >= 0 ? posix_spawn_file_actions_adddup2(&g.actions, cmd.stderr_fd, 2)
                             : posix_spawn_file_actions_addopen(&g.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A group of its own, so that a kill reaches whatever the program starts; signals as a fresh program has
  // them (the hub ignores SIGPIPE, its helpers should not inherit that).
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&g.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&g.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&g.attr, &defaults);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&g.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return fail(Error::upstream(system_error_text(rc)));

  const std::string program = cmd.program.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** p = environ; p && *p; ++p) {
    const std::string_view entry(*p);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : cmd.env_set) replaced = replaced || n == name;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [n, v] : cmd.env_set) env_text.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), &g.actions, &g.attr, argv.data(), envp.data());
  if (rc != 0) return fail(Error::upstream(system_error_text(rc)));

  auto s = std::make_unique<State>();
  s->pid = pid;
  s->pidfd = open_pidfd(pid);
  return OwnedChild(std::move(s));
}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    OwnedChild dropped(std::move(*this));  // kills what this handle held
    s_ = std::move(other.s_);
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->exit) return;
  ::kill(-s_->pid, SIGKILL);
  ::kill(s_->pid, SIGKILL);  // in case it left its group
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

pid_t OwnedChild::pid() const { return s_->pid; }

std::optional<ChildExit> OwnedChild::try_wait() {
  std::lock_guard lock(s_->mu);
  if (s_->exit) return s_->exit;
  int status = 0;
  const pid_t r = ::waitpid(s_->pid, &status, WNOHANG);
  if (r == s_->pid) {
    s_->reaped_locked(status);
    return s_->exit;
  }
  return std::nullopt;  // still running, or the question failed
}

bool OwnedChild::terminate() {
  std::lock_guard lock(s_->mu);
  if (s_->exit) return false;
  const bool group = ::kill(-s_->pid, SIGKILL) == 0;
  const bool leader = ::kill(s_->pid, SIGKILL) == 0;
  return group || leader;
}

asio::awaitable<Result<ChildExit>> OwnedChild::wait() {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->exit) co_return *s_->exit;
      int status = 0;
      const pid_t r = ::waitpid(s_->pid, &status, WNOHANG);
      if (r == s_->pid) {
        s_->reaped_locked(status);
        co_return *s_->exit;
      }
      if (r < 0 && errno != EINTR) co_return fail(Error::upstream(system_error_text(errno)));
    }
    const int fd = s_->pidfd >= 0 ? ::fcntl(s_->pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd >= 0) {
      asio::posix::stream_descriptor ready(ex, fd);
      co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      // No pidfd: look again shortly.
      asio::steady_timer timer(ex, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace tavrel::adapters
