#pragma once
// A background program owned by one task: started with its standard streams on files (or the null device)
// rather than pipes, in a process group of its own, and killed with its group when the handle is dropped
// before it was reaped. Used for long-lived helpers whose output goes to a log file or nowhere.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::adapters {

// How a program ended.
struct ChildExit {
  std::optional<int> code;    // set when it exited by itself
  std::optional<int> signal;  // set when a signal ended it
};

struct ChildSpec {
  std::filesystem::path program;  // a path; it is not looked up on PATH
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the hub's own environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  int stdout_fd = -1;  // the child's standard output; -1: the null device
  int stderr_fd = -1;  // the child's standard error; -1: the null device
};

class OwnedChild {
 public:
  // Starts the program with standard input on the null device. The error carries the system's text.
  static Result<OwnedChild> spawn(const ChildSpec& cmd);

  OwnedChild(OwnedChild&&) noexcept;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  // Kills the group and reaps the program when it has not been reaped yet.
  ~OwnedChild();

  pid_t pid() const;
  // How it ended, without waiting; none while it runs, and none when the question itself fails.
  std::optional<ChildExit> try_wait();
  // Asks the whole group to end (SIGKILL); false when the request failed or the program was reaped.
  bool terminate();
  // Waits until the program has ended; an error (the system's text) when waiting fails. Cancelling the
  // waiter leaves the program running.
  boost::asio::awaitable<Result<ChildExit>> wait();

 private:
  struct State;
  explicit OwnedChild(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// "No such file or directory" and the like: the system's text for an errno value.
std::string system_error_text(int err);

}  // namespace tavrel::adapters
