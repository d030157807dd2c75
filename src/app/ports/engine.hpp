#pragma once
// The answer engine: turns one user message into an answer streamed into a TurnSink.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/turn_sink.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

// What a turn hands to Engine::run.
struct TurnRequest {
  std::string thread_id;
  std::string prompt;  // the user text with location and history lines already joined in
  std::vector<std::filesystem::path> attachments;  // absolute paths, in attachment order
  std::optional<std::string> resume;        // the engine session key stored for the thread
  std::optional<std::string> effort;        // low, medium, high, xhigh, max: for this one answer
  std::optional<std::string> model;         // a model for this one answer
  std::optional<std::string> session_name;  // the thread's short label
};

// How one engine turn ended.
class TurnOutcome {
 public:
  enum class Kind { answered, session_lost, failed };

  static TurnOutcome answered() { return TurnOutcome(Kind::answered, {}); }
  // The process continued a stored session that the program no longer knows.
  static TurnOutcome session_lost() { return TurnOutcome(Kind::session_lost, {}); }
  // A Korean text shown to the user in place of the rest of the answer.
  static TurnOutcome failed(std::string text) { return TurnOutcome(Kind::failed, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is_answered() const { return kind_ == Kind::answered; }
  bool is_session_lost() const { return kind_ == Kind::session_lost; }
  // The failure text; empty unless kind() is failed.
  const std::string& text() const { return text_; }
  bool operator==(const TurnOutcome&) const = default;

 private:
  TurnOutcome(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// A turn the engine's program opened by itself (after background work finished).
struct OpenedTurn {
  std::string thread_id;
  // Gives the engine the sink for the new turn; only the first call counts. The engine waits 10 s for it and
  // runs the turn with a discarding sink otherwise.
  std::function<void(std::shared_ptr<domain::TurnSink>)> reply;
  // Waits for the turn's outcome.
  std::function<boost::asio::awaitable<TurnOutcome>()> outcome;
};

// The receiving end of the engine's opened turns.
class OpenedTurnReceiver {
 public:
  virtual ~OpenedTurnReceiver() = default;
  // The next opened turn; none once the engine is gone.
  virtual boost::asio::awaitable<std::optional<OpenedTurn>> next() = 0;
};

// Implementations are shared by many tasks at once.
class Engine {
 public:
  virtual ~Engine() = default;

  // A static name ("claude-cli", "demo", "echo").
  virtual std::string_view name() const = 0;
  // Runs one turn; the outcome carries every failure the user should see. An error is an internal fault the
  // caller treats like a failed turn.
  virtual boost::asio::awaitable<Result<TurnOutcome>> run(TurnRequest request,
                                                          std::shared_ptr<domain::TurnSink> sink) = 0;
  // Asks the running turn of the thread to stop; it ends with its own outcome. Never waits.
  virtual void interrupt(const std::string& thread_id) { (void)thread_id; }
  // Lets an outside session take the thread over; false while the thread's turn is still busy.
  virtual bool release(const std::string& thread_id) {
    (void)thread_id;
    return true;
  }
  virtual void set_archived(const std::string& thread_id, bool archived) {
    (void)thread_id;
    (void)archived;
  }
  // The receiver of engine-opened turns: the first call gets it, later calls none (null).
  virtual std::shared_ptr<OpenedTurnReceiver> take_opened_turns() { return nullptr; }
  // Background tasks the engine's programs report as running.
  virtual std::size_t background_tasks() const { return 0; }
};

}  // namespace tavrel::app
