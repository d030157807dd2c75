#pragma once
// A pseudo-terminal of the test's own: the test feeds the output, ends the program and reads what was typed and
// which sizes were set; the launcher and killer record their calls.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/terminal/ports.hpp"
#include "support/core/clock.hpp"
#include "support/process_watch.hpp"

namespace tavrel::testing {

class SetClock final : public Clock {
 public:
  explicit SetClock(std::int64_t start) : now_(start) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t ms) { now_ = ms; }
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_;
};

// One started program.
struct FakeProgram {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> output;  // chunks the reader hands out
  bool output_ended = false;
  std::optional<std::int32_t> exit_code;
  std::string typed;
  bool stopped = false;       // the terminal was stopped: reads end, writes fail
  bool deaf = false;          // the program does not read: writes wait (until the stop)
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;
  app::terminal::LaunchPlan plan;
  std::uint32_t pid = 0;

  void emit(std::string chunk) {
    std::lock_guard lock(mu);
    output.push_back(std::move(chunk));
    cv.notify_all();
  }
  void end(std::int32_t code) {
    std::lock_guard lock(mu);
    output_ended = true;
    exit_code = code;
    cv.notify_all();
  }
  // The program exits while something it left keeps the terminal open: the output does not end.
  void exit_holding(std::int32_t code) {
    std::lock_guard lock(mu);
    exit_code = code;
    cv.notify_all();
  }
  std::string typed_now() {
    std::lock_guard lock(mu);
    return typed;
  }
  bool drained() {
    std::lock_guard lock(mu);
    return output.empty();
  }
};

class FakePty final : public app::terminal::PtyPort {
 public:
  Result<app::terminal::PtyProcess> spawn(const app::terminal::LaunchPlan& plan) override {
    if (fail) return std::unexpected(Error::internal("exec: No such file or directory"));
    auto program = std::make_shared<FakeProgram>();
    program->plan = plan;
    program->pid = next_pid_;
    {
      std::lock_guard lock(mu_);
      programs_.push_back(program);
    }
    app::terminal::PtyProcess out;
    out.pid = next_pid_++;
    out.reader = std::make_unique<Reader>(program);
    out.writer = std::make_unique<Writer>(program);
    out.resize = std::make_shared<Resizer>(program);
    out.exit = std::make_unique<Waiter>(program);
    out.control = std::make_shared<Control>(program);
    return out;
  }

  std::shared_ptr<FakeProgram> program(std::size_t i) {
    std::lock_guard lock(mu_);
    return programs_.at(i);
  }
  // Kills the program of this pid (as the killer would), ending its output with code 137.
  void kill(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    for (auto& p : programs_) {
      if (p->pid == pid) p->end(137);
    }
  }
  // Ends every program, so that the session threads finish.
  void end_all() {
    std::lock_guard lock(mu_);
    for (auto& p : programs_) p->end(0);
  }
  ~FakePty() override { end_all(); }

  std::atomic<bool> fail{false};

 private:
  struct Reader final : app::terminal::OutputReader {
    explicit Reader(std::shared_ptr<FakeProgram> p) : p(std::move(p)) {}
    std::size_t read(char* buf, std::size_t n) override {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return !p->output.empty() || p->output_ended || p->stopped; });
      if (p->output.empty() || p->stopped) return 0;
      std::string chunk = std::move(p->output.front());
      p->output.pop_front();
      std::size_t k = std::min(n, chunk.size());
      std::copy_n(chunk.data(), k, buf);
      if (k < chunk.size()) p->output.push_front(chunk.substr(k));
      p->cv.notify_all();
      return k;
    }
    std::shared_ptr<FakeProgram> p;
  };
  struct Writer final : app::terminal::InputWriter {
    explicit Writer(std::shared_ptr<FakeProgram> p) : p(std::move(p)) {}
    bool write_all(std::string_view bytes) override {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return !p->deaf || p->stopped; });
      if (p->stopped) return false;
      p->typed += bytes;
      return true;
    }
    std::shared_ptr<FakeProgram> p;
  };
  struct Resizer final : app::terminal::ResizeHandle {
    explicit Resizer(std::shared_ptr<FakeProgram> p) : p(std::move(p)) {}
    Result<void> resize(std::uint16_t cols, std::uint16_t rows) override {
      std::lock_guard lock(p->mu);
      p->sizes.emplace_back(cols, rows);
      return ok();
    }
    std::shared_ptr<FakeProgram> p;
  };
  struct Waiter final : app::terminal::ExitWaiter {
    explicit Waiter(std::shared_ptr<FakeProgram> p) : p(std::move(p)) {}
    std::int32_t wait() override {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return p->exit_code.has_value(); });
      return *p->exit_code;
    }
    std::shared_ptr<FakeProgram> p;
  };

  struct Control final : app::terminal::PtyControl {
    explicit Control(std::shared_ptr<FakeProgram> p) : p(std::move(p)) {}
    void stop() override {
      std::lock_guard lock(p->mu);
      p->stopped = true;
      p->cv.notify_all();
    }
    void end_attached() override {}
    std::shared_ptr<FakeProgram> p;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<FakeProgram>> programs_;
  std::uint32_t next_pid_ = 4000;
};

// Records the pids it was asked to kill.
struct KillLog {
  std::mutex mu;
  std::vector<std::uint32_t> pids;
  std::vector<std::uint32_t> taken() {
    std::lock_guard lock(mu);
    return pids;
  }
};

}  // namespace tavrel::testing
