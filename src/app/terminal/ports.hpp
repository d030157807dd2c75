#pragma once
// What the terminal service needs of the machine: a pseudo-terminal that starts a launch plan, the launcher that
// turns an open request into a plan, and the killer that ends a session's processes. The production forms live in
// adapters/terminal; tests give fakes.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/terminal/terminal.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::terminal {

using domain::TermKind;

// What a session runs: the program (a path), its arguments, working folder, its whole environment and the size.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

enum class LaunchError {
  bad_cwd,    // the requested folder is not an absolute path of an existing folder
  no_claude,  // the claude program was not found
};

// The launcher: (kind, requested folder, cols, rows) → plan. May touch the file system.
using Launcher = std::function<std::expected<LaunchPlan, LaunchError>(TermKind, const std::optional<std::string>&,
                                                                      std::uint16_t, std::uint16_t)>;

// The terminal itself, beyond its first program: a process that left the program's session (`setsid sleep &`)
// may hold it long after the program has ended. Safe from any thread.
class PtyControl {
 public:
  virtual ~PtyControl() = default;
  // Ends the reader's and the writer's waits for good, at once: from now on read gives 0 and write_all false,
  // whatever the programs on the terminal do.
  virtual void stop() = 0;
  // Kills every process still attached to the terminal: the members of the program's session and their process
  // groups, and every process that has the terminal as its controlling terminal or holds it open. A process that
  // only took over the pid of one of them is never touched. Blocking.
  virtual void end_attached() = 0;
};

// Ends every process of the session led by `pid` and whatever is still attached to its terminal (`terminal`,
// when the port gave one); returns at once (the kill runs on a thread of its own).
using Killer = std::function<void(std::uint32_t pid, std::shared_ptr<PtyControl> terminal)>;

// Blocking reader of the terminal's output.
class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the output, on an error, or once the terminal is stopped.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// Blocking writer into the terminal's input.
class InputWriter {
 public:
  virtual ~InputWriter() = default;
  // Writes every byte and flushes; false on an error, or once the terminal is stopped (a program that does not
  // read cannot hold it).
  virtual bool write_all(std::string_view bytes) = 0;
};

// The terminal's size control; safe from any thread.
class ResizeHandle {
 public:
  virtual ~ResizeHandle() = default;
  virtual Result<void> resize(std::uint16_t cols, std::uint16_t rows) = 0;
};

// Waits once for the program's end.
class ExitWaiter {
 public:
  virtual ~ExitWaiter() = default;
  // Blocks until the program ends: its exit code (128 + n for signal n), capped at 2147483647; -1 when waiting
  // fails.
  virtual std::int32_t wait() = 0;
};

struct PtyProcess {
  std::optional<std::uint32_t> pid;
  std::unique_ptr<OutputReader> reader;
  std::unique_ptr<InputWriter> writer;
  std::shared_ptr<ResizeHandle> resize;
  std::unique_ptr<ExitWaiter> exit;
  std::shared_ptr<PtyControl> control;  // none: the port can neither stop nor end what holds the terminal
};

class PtyPort {
 public:
  virtual ~PtyPort() = default;
  // Starts the plan in a new pseudo-terminal; the error's text says what failed.
  virtual Result<PtyProcess> spawn(const LaunchPlan& plan) = 0;
};

}  // namespace tavrel::app::terminal
