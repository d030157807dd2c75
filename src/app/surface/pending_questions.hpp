#pragma once
// The browser-surface questions that wait for a client's answer. One table for the whole hub: a request id
// maps to the sending end of the question's one-shot channel. The lock is held for one insert or one removal,
// never across a wait.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/oneshot.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::surface {

// How long a question waits for its answer, counted from its publication.
inline constexpr std::chrono::milliseconds kSurfaceAnswerWait{15'000};

// Why a question asked of the client got no answer.
enum class AskMiss {
  thread_gone,  // the thread to ask in does not exist: nothing was published
  unanswered,   // no answer came within the wait
};
// The client's answer, or why none came.
using AskOutcome = std::expected<json::Value, AskMiss>;

class PendingQuestions {
 public:
  // Publishes the question of a request id; false when its thread is gone.
  using Publish = std::function<boost::asio::awaitable<Result<bool>>(std::string request_id)>;

  using Receiver = async::OneshotReceiver<json::Value>;

  // `wait` and the clock it is measured on are for tests.
  explicit PendingQuestions(std::chrono::milliseconds wait = kSurfaceAnswerWait,
                            std::shared_ptr<async::AsyncClock> clock = std::make_shared<async::SystemClock>());

  // Makes the entry of a new question (the id must be fresh); its answer arrives on the receiver.
  Receiver open(const std::string& request_id);
  // Removes the entry and hands the value to the question; false when no entry of that id exists. The value
  // is dropped when the asker has gone meanwhile.
  bool answer(std::string_view request_id, json::Value value);
  // Removes the entry without an answer; a receiver still waiting then learns that none will come.
  void drop(std::string_view request_id);
  // Entries now waiting.
  std::size_t size() const;

  // The answer, or none when the wait passed or the entry was dropped. The entry is gone afterwards, also when
  // the asking request is abandoned while it waits.
  boost::asio::awaitable<std::optional<json::Value>> wait_for(std::string request_id, Receiver receiver);

  // Asks the client a question under a fresh request id: the entry is made before `publish` sends it out (an
  // answer that comes back at once finds it), dropped when publishing fails or finds no thread, and the answer
  // is then waited for. A publishing failure is the error.
  boost::asio::awaitable<Result<AskOutcome>> ask(Publish publish);

 private:
  std::chrono::milliseconds wait_;
  std::shared_ptr<async::AsyncClock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, async::OneshotSender<json::Value>, std::less<>> waiting_;
};

}  // namespace tavrel::app::surface
