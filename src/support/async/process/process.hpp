#pragma once
// Outside programs, run by argument vector (never through a shell), each in a process group of its own
// so that a time limit or a kill reaches every process it started. Only the processes started here are
// ever waited for; nothing else is reaped.
//
// Every program started here dies with the hub, however the hub dies (a SIGKILL too): the kernel sends it SIGKILL
// once the hub is gone. Each is also in the children record while it runs (support/async/children_record), so
// that the next start ends what is left of its process group. No program gets the settings of
// withheld_variables(), whatever its environment says.
//
//   run(cmd, options)         one-shot: input given, output collected, optional time limit
//   Child::start(ex, cmd)     long-lived: write its input, read its output line by line, wait, kill
//   start_program(cmd, o, e)  a program the caller waits for itself (output to files)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::async {

// How the child's environment is made.
struct Environment {
  bool inherit = true;                                    // start from the hub's own (else from nothing)
  std::vector<std::string> remove;                        // names taken out of the inherited ones
  std::vector<std::pair<std::string, std::string>> set;   // names added or replaced, in order

  // Exactly these variables and no other.
  static Environment exactly(std::vector<std::pair<std::string, std::string>> vars) {
    return Environment{false, {}, std::move(vars)};
  }
};

// The hub's settings no child program is given: the schedules file and the database URL and owner (which would
// give a child the hub's database), under both their names.
const std::vector<std::string>& withheld_variables();

// Where a bare program name is looked up when the child's environment has no PATH.
inline constexpr std::string_view kProgramSearchPath = "/usr/local/bin:/usr/bin:/bin";

struct Command {
  std::string program;            // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;  // the arguments after the program name
  Environment env;
  std::string cwd;                // working folder; empty: the hub's own
};

struct ExitStatus {
  std::optional<int> code;    // set when it exited by itself
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit code 3", "signal 9" or "unknown", for logs.
  std::string describe() const;
};

struct RunOptions {
  std::optional<std::string> input;  // written to standard input, which then closes; none: /dev/null
  std::int64_t time_limit_ms = 0;    // 0: no limit; past it the whole group is killed
  std::size_t stdout_limit = std::numeric_limits<std::size_t>::max();  // bytes kept; the rest is dropped
  // Past stdout_limit the program's group is killed rather than read on: for callers that need only the head of
  // what it writes (a page's first bytes), so a program that writes without end costs neither memory nor time.
  bool stop_past_stdout_limit = false;
  std::size_t stderr_limit = std::numeric_limits<std::size_t>::max();
  // The largest file the program may write, in bytes (0: no limit): a write past it fails (EFBIG), so a download
  // into a file stops at the limit however much the server sends.
  std::uint64_t file_size_limit = 0;
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // the time limit passed and the group was killed (the caller words the text)
  std::string out;
  std::string err;
  bool out_truncated = false;  // more than stdout_limit bytes came
  bool err_truncated = false;
};

// Starts the program, feeds its input, collects its output until it exits, and returns how it ended.
// The error (kind upstream) carries the system's text when the program cannot be started.
// Cancelling the caller kills the group. Output stops being read once the program itself has exited
// and its pipes are drained, even if a process it left behind still holds them.
boost::asio::awaitable<Result<Output>> run(Command cmd, RunOptions options = {});

// Kills the process group of every program started here that has not been reaped yet, and reaps it. For
// the end of the hub, once no task runs any more; returns how many there were.
std::size_t end_children();

struct ChildOptions {
  bool stdin_pipe = true;                          // false: standard input is /dev/null
  std::size_t stderr_keep = 64 * 1024;             // bytes of standard error kept (the first ones)
  std::size_t max_line = 256 * 1024 * 1024;        // a longer output line is an error
  // The largest file the program may write, in bytes (0: no limit). A write past it fails with EFBIG (SIGXFSZ is
  // ignored in the program); the bytes up to the limit are written.
  std::uint64_t file_size_limit = 0;
};

// Starts a program with standard input on the null device and standard output and error on the given
// descriptors (-1: the null device), which the caller reaps itself (and then tells children_record::reaped). Like
// every program here it leads a process group of its own, dies with the hub and is recorded. The pid, or the
// error (kind upstream) with the system's text.
Result<int> start_program(const Command& cmd, int stdout_fd, int stderr_fd);

namespace detail {
struct ChildState;
}

// A running program. One coroutine writes and one reads at a time (any threads); pid(), kill(),
// try_wait() and stderr_head() are safe from anywhere. Destroying it kills the group if the program
// still runs; the program is reaped in the background.
class Child {
 public:
  static Result<Child> start(const boost::asio::any_io_executor& ex, const Command& cmd, ChildOptions options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const;
  // Writes all of `data` to standard input; an error (the system's text) once the program is gone.
  boost::asio::awaitable<Result<void>> write(std::string data);
  // Closes standard input (the program sees its end).
  void close_stdin();
  // The next line of standard output without its "\n"; nullopt at the end of the output (a last line
  // without "\n" comes first). The end comes when the program has exited and its pipe is drained.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line();
  // A whole line of standard output already read and buffered, taken without waiting; none when the next line
  // has not fully come yet (read_line then waits for it).
  std::optional<std::string> buffered_line();
  // Leaves standard output unwatched until `until`, so that what the program writes meanwhile waits in the pipe
  // and is taken by one read afterwards, instead of waking the loop at each write. Part of the reading flow: never
  // while a read_line waits. True when that read brought output (false also for an ended output).
  boost::asio::awaitable<bool> pause_output(std::chrono::steady_clock::time_point until);
  // True when a whole line is already buffered (buffered_line would give it).
  bool has_buffered_line() const;
  // The number of bytes the last read of standard output brought (0 before the first).
  std::size_t last_read_size() const;
  // Waits for the exit (and for standard error to be collected).
  boost::asio::awaitable<ExitStatus> wait();
  // The exit status once the program has exited.
  std::optional<ExitStatus> try_wait() const;
  // SIGKILL to the whole group; nothing once it has been reaped.
  void kill();
  // The first stderr_keep bytes of standard error read so far, and whether more came.
  std::string stderr_head() const;
  bool stderr_truncated() const;

 private:
  explicit Child(std::shared_ptr<detail::ChildState> s);
  friend boost::asio::awaitable<Result<Output>> run(Command, RunOptions);
  std::shared_ptr<detail::ChildState> s_;
};

}  // namespace tavrel::async
