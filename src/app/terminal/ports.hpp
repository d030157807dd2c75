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

// Ends every process of the session led by `pid`; returns at once (the kill runs on a thread of its own).
using Killer = std::function<void(std::uint32_t pid)>;

// Blocking reader of the terminal's output.
class OutputReader {
 public:
  virtual ~OutputReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the output or on an error.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// Blocking writer into the terminal's input.
class InputWriter {
 public:
  virtual ~InputWriter() = default;
  // Writes every byte and flushes; false on an error.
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
};

class PtyPort {
 public:
  virtual ~PtyPort() = default;
  // Starts the plan in a new pseudo-terminal; the error's text says what failed.
  virtual Result<PtyProcess> spawn(const LaunchPlan& plan) = 0;
};

}  // namespace tavrel::app::terminal
