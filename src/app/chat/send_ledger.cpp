// The second step of a send: the client-id ledger. `send` answers a retry of a send that got through (or is under
// way here) as that send, claims the client id for a new one, and hands the message to `dispatch`
// (send_queue.cpp); what the send stored is recorded in the ledger as it returns. `sent_to` reads the ledger for
// the swipe's mend at start.
#include <algorithm>
#include <utility>

#include "app/chat/service.hpp"
#include "support/core/log.hpp"

namespace tavrel::app {

namespace {
// The ledger and the queue are one step of the send, logged under one target.
constexpr std::string_view kTarget = "tavrel_server::app::send_queue";
}  // namespace

asio::awaitable<Result<SendOutcome>> ChatService::send(SendRequest req, std::shared_ptr<SendCommit> commit) {
  if (!commit) commit = std::make_shared<SendCommit>();
  if (!req.client_id) co_return co_await dispatch(std::move(req), std::move(commit));
  const std::string client_id = *req.client_id;
  // A retry of a send this hub is making right now is the same message: it waits for that send's end and answers
  // as it ended, with its ids when it stored (or queued) the message. When it stored nothing, the retry sends the
  // message itself, unless another retry took that over first (it then waits for that one).
  for (;;) {
    auto under_way = sends_in_flight_.join(client_id);
    if (!under_way) break;
    log::info(kTarget, "같은 말을 보내는 중이라 그 끝을 기다린다", {{"client_id", client_id}});
    if (auto earlier = co_await under_way->ended()) co_return co_await duplicate_of(std::move(*earlier), client_id);
  }
  // Whatever way this send ends (a cancellation too), the retries waiting for it are told what it stored.
  struct Done {
    SendsInFlight& set;
    const std::string& id;
    std::optional<domain::ClientSend> sent;
    ~Done() { set.finish(id, std::move(sent)); }
  } done{sends_in_flight_, client_id, std::nullopt};
  auto claimed = co_await queue_store_->claim_client_send(client_id, clock_->now_ms());
  if (!claimed) co_return fail(claimed.error());
  if (*claimed) {
    auto earlier = co_await earlier_send(**claimed, client_id, req.thread_id);
    if (!earlier) co_return fail(earlier.error());
    if (*earlier) {
      done.sent = **earlier;
      co_return co_await duplicate_of(std::move(**earlier), client_id);
    }
    log::info(kTarget, "받았다던 말이 어디에도 없다 — 다시 보낸다", {{"client_id", client_id}});
  }
  // The ledger entry is filled in the transaction that stores the turn's messages: the store keeps both or neither.
  commit->client_id = client_id;
  auto out = co_await dispatch(std::move(req), commit);
  if (!out) {
    // An entry left behind names no stored message and is not in flight, so its retry is sent all the same.
    if (auto f = co_await queue_store_->forget_client_send(client_id); !f)
      log::warn(kTarget, "보내지 못한 말의 표시를 지우지 못했다", {{"client_id", client_id}, {"error", f.error().text}});
    co_return out;
  }
  domain::ClientSend sent;
  if (auto* s = std::get_if<Sent>(&*out)) {
    sent.thread_id = s->thread.id;
    sent.user_message_id = s->user_message.id;
    sent.agent_message_id = s->agent_message.id;
  } else if (auto* q = std::get_if<Enqueued>(&*out)) {
    sent.thread_id = q->thread.id;
  }
  done.sent = sent;
  if (commit->noted == sent) co_return out;  // the entry stored with the messages names them
  // The send has happened whatever the ledger says now: it answers as sent.
  if (auto r = co_await queue_store_->record_client_send(client_id, sent); !r)
    log::warn(kTarget, "보낸 말의 표시를 남기지 못했다", {{"client_id", client_id}, {"error", r.error().text}});
  co_return out;
}

asio::awaitable<Result<std::optional<std::string>>> ChatService::sent_to(std::string client_id) {
  auto claimed = co_await queue_store_->claim_client_send(client_id, clock_->now_ms());
  if (!claimed) co_return fail(claimed.error());
  if (!*claimed) {
    if (auto f = co_await queue_store_->forget_client_send(client_id); !f) co_return fail(f.error());
    co_return std::optional<std::string>{};
  }
  auto earlier = co_await earlier_send(**claimed, client_id, std::nullopt);
  if (!earlier) co_return fail(earlier.error());
  if (!*earlier) co_return std::optional<std::string>{};
  co_return (*earlier)->thread_id;
}

asio::awaitable<SendOutcome> ChatService::duplicate_of(domain::ClientSend earlier, const std::string& client_id) {
  log::info(kTarget, "이미 받은 말 — 다시 보내지 않는다", {{"client_id", client_id}});
  Duplicate duplicate{std::move(earlier), std::nullopt};
  if (duplicate.earlier.thread_id) {
    // A thread that is gone, or a failed look-up, leaves the thread out.
    auto thread = co_await this->thread(*duplicate.earlier.thread_id);
    if (thread && *thread) duplicate.thread = std::move(**thread);
  }
  co_return SendOutcome{std::move(duplicate)};
}

asio::awaitable<Result<std::optional<domain::ClientSend>>> ChatService::earlier_send(
    const domain::ClientSend& earlier, const std::string& client_id, const std::optional<std::string>& thread_id) {
  if (!earlier.thread_id) {
    // Claimed and never recorded: the send did not get through, unless it was queued and only its record failed.
    if (!thread_id) co_return std::nullopt;
    auto queue = co_await queue_store_->list(*thread_id);
    if (!queue) co_return fail(queue.error());
    if (std::none_of(queue->begin(), queue->end(), [&](const auto& q) { return q.client_id == client_id; }))
      co_return std::nullopt;
    domain::ClientSend queued;
    queued.thread_id = *thread_id;
    co_return queued;
  }
  if (!earlier.user_message_id || !earlier.agent_message_id) co_return earlier;  // queued: the item carries the id
  // A thread deleted since took its messages with it: the send had got through.
  auto thread = co_await thread_store_->get(*earlier.thread_id);
  if (!thread) co_return fail(thread.error());
  if (!*thread) co_return earlier;
  auto found = co_await message_store_->window(*earlier.thread_id, *earlier.user_message_id,
                                               *earlier.agent_message_id, 1);
  if (!found) co_return fail(found.error());
  if (!found->empty() && found->front().id == *earlier.user_message_id) co_return earlier;
  co_return std::nullopt;
}

}  // namespace tavrel::app
