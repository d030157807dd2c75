#include "adapters/programs/owned_child.hpp"

#include <fcntl.h>
#include <signal.h>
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

#include "support/async/process/children_record.hpp"
#include "support/async/process/process.hpp"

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
    async::children_record::reaped(pid);
    ChildExit e;
    if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    exit = e;
  }
};

namespace {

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
  // Through the one runner of programs: a group of its own, default signals, death with the hub, the record.
  async::Command program;
  program.program = cmd.program.string();
  // A bare name is a file in the hub's folder, never looked up on PATH.
  if (program.program.find('/') == std::string::npos) program.program = "./" + program.program;
  program.args = cmd.args;
  program.env.set = cmd.env_set;
  auto pid = async::start_program(program, cmd.stdout_fd, cmd.stderr_fd);
  if (!pid) return fail(Error::upstream(pid.error().text));
  auto s = std::make_unique<State>();
  s->pid = *pid;
  s->pidfd = open_pidfd(*pid);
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
  async::children_record::reaped(s_->pid);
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
