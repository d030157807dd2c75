#pragma once
// The answer engine: runs one turn for a thread and reports the answer through a TurnSink.
// NOTE: provisional shape used by the turn pipeline until the engine port lands on main.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/task_kit.hpp"
#include "domain/turn_sink.hpp"

namespace tavrel::app {

struct TurnRequest {
  std::string thread_id;
  std::string prompt;
  std::vector<std::filesystem::path> attachments;  // absolute paths of the attached files
  std::optional<std::string> resume;              // stored session key; none for a fresh session
  std::optional<std::string> effort;
  std::optional<std::string> model;
  std::optional<std::string> session_name;
};

// How an engine turn ended.
struct RunResult {
  enum class Kind { done, failed, session_lost };
  Kind kind = Kind::done;
  std::string text;  // the user text of a failure

  static RunResult done() { return {}; }
  static RunResult failed(std::string t) { return {Kind::failed, std::move(t)}; }
  static RunResult session_lost() { return {Kind::session_lost, {}}; }
};

// A turn the engine opened by itself: it waits on `sink` for the sink of the turn and reports the end
// on `result`.
struct OpenedTurn {
  std::string thread_id;
  Mpsc<std::shared_ptr<domain::TurnSink>>::Sender sink;
  Mpsc<RunResult>::Receiver result;
};
using OpenedTurnReceiver = Mpsc<OpenedTurn>::Receiver;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string_view name() const = 0;
  virtual boost::asio::awaitable<RunResult> run(TurnRequest request, std::shared_ptr<domain::TurnSink> sink) = 0;
  virtual void interrupt(const std::string& /*thread_id*/) {}
  virtual bool release(const std::string& /*thread_id*/) { return true; }
  virtual void set_archived(const std::string& /*thread_id*/, bool /*archived*/) {}
  virtual std::optional<OpenedTurnReceiver> take_opened_turns() { return std::nullopt; }
  virtual std::size_t background_tasks() const { return 0; }
};

}  // namespace tavrel::app
