#pragma once
// A scripted engine: each run is answered by the script the test set, which talks to the sink and decides
// the result; runs are recorded. Gates let a test hold a run open.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ports/engine.hpp"
#include "app/fakes/gate.hpp"
#include "app/chat/turn_channel.hpp"

namespace tavrel::testing {

class ScriptedEngine final : public app::Engine {
 public:
  using Script = std::function<boost::asio::awaitable<app::TurnOutcome>(app::TurnRequest&, domain::TurnSink&)>;

  explicit ScriptedEngine(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::string_view name() const override { return "scripted"; }
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                    std::shared_ptr<domain::TurnSink> sink) override;
  void interrupt(const std::string& thread_id) override {
    std::lock_guard lk(mu_);
    interrupts.push_back(thread_id);
  }
  bool release(const std::string& thread_id) override {
    std::lock_guard lk(mu_);
    releases.push_back(thread_id);
    return release_answer;
  }
  void set_archived(const std::string& thread_id, bool archived) override {
    std::lock_guard lk(mu_);
    archived_calls.emplace_back(thread_id, archived);
  }
  std::shared_ptr<app::OpenedTurnReceiver> take_opened_turns() override;
  std::size_t background_tasks() const override { return background.load(); }

  // The script of the next runs, in order; when none is left `fallback` answers.
  void push_script(Script s) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
  }
  Script fallback;  // default: one piece "답" and done

  // Sends an engine-opened turn (only after take_opened_turns was called).
  void open_turn(app::OpenedTurn turn) { opened_tx_.send(std::move(turn)); }
  void close_opened() { opened_tx_.reset(); }

  std::vector<app::TurnRequest> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::vector<std::string> interrupts;
  std::vector<std::string> releases;
  std::vector<std::pair<std::string, bool>> archived_calls;
  bool release_answer = true;
  bool opens_turns = false;
  int run_errors = 0;  // the next n runs fail with an internal error instead of running a script
  std::atomic<std::size_t> background{0};

 private:
  boost::asio::any_io_executor ex_;
  std::deque<Script> scripts_;
  std::vector<app::TurnRequest> requests_;
  app::Mpsc<app::OpenedTurn>::Sender opened_tx_;
  bool taken_ = false;
};

// A script that streams the pieces (reporting the session key first) and ends with `result`.
ScriptedEngine::Script answer_with(std::vector<std::string> pieces,
                                   app::TurnOutcome result = app::TurnOutcome::answered(),
                                   std::string session = "s-1");
// An engine-opened turn whose sink arrives on `sinks` and whose outcome is the first value of `outcomes`
// (a failure when that channel closes empty).
app::OpenedTurn opened_turn(std::string thread_id, app::Mpsc<std::shared_ptr<domain::TurnSink>>::Sender sinks,
                            app::Mpsc<app::TurnOutcome>::Receiver outcomes);

// A script that streams `pieces`, then waits for the gate before ending with done.
ScriptedEngine::Script hold_until(std::shared_ptr<Gate> gate, std::vector<std::string> pieces = {"부분 "});

}  // namespace tavrel::testing
