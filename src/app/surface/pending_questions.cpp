#include "app/surface/pending_questions.hpp"

#include <utility>

#include "support/async/time_limit.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app::surface {

PendingQuestions::PendingQuestions(std::chrono::milliseconds wait, std::shared_ptr<async::AsyncClock> clock)
    : wait_(wait), clock_(std::move(clock)) {}

PendingQuestions::Receiver PendingQuestions::open(const std::string& request_id) {
  auto [sender, receiver] = async::oneshot<json::Value>();
  std::lock_guard lock(mu_);
  waiting_.insert_or_assign(request_id, std::move(sender));
  return std::move(receiver);
}

bool PendingQuestions::answer(std::string_view request_id, json::Value value) {
  async::OneshotSender<json::Value> sender;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(request_id);
    if (it == waiting_.end()) return false;
    sender = std::move(it->second);
    waiting_.erase(it);
  }
  (void)sender.send(std::move(value));  // dropped when the asker has gone
  return true;
}

void PendingQuestions::drop(std::string_view request_id) {
  async::OneshotSender<json::Value> sender;  // dropped outside the lock: that wakes the receiver
  std::lock_guard lock(mu_);
  auto it = waiting_.find(request_id);
  if (it == waiting_.end()) return;
  sender = std::move(it->second);
  waiting_.erase(it);
}

std::size_t PendingQuestions::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

boost::asio::awaitable<std::optional<json::Value>> PendingQuestions::wait_for(std::string request_id,
                                                                             Receiver receiver) {
  // Removes the entry on every way out, the abandoned request (the frame destroyed while it waits) included.
  struct DropOnExit {
    PendingQuestions& table;
    const std::string& id;
    ~DropOnExit() { table.drop(id); }
  } drop_on_exit{*this, request_id};
  auto answer = co_await async::within_ms(*clock_, wait_.count(), receiver.recv());
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

boost::asio::awaitable<Result<AskOutcome>> PendingQuestions::ask(Publish publish) {
  std::string request_id = new_uuid_v4();
  auto receiver = open(request_id);
  auto asked = co_await publish(request_id);
  if (!asked) {
    drop(request_id);
    co_return std::unexpected(std::move(asked.error()));
  }
  if (!*asked) {
    drop(request_id);
    co_return AskOutcome(std::unexpected(AskMiss::thread_gone));
  }
  auto answer = co_await wait_for(std::move(request_id), std::move(receiver));
  if (!answer) co_return AskOutcome(std::unexpected(AskMiss::unanswered));
  co_return AskOutcome(std::move(*answer));
}

}  // namespace tavrel::app::surface
