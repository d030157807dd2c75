// The first step of a send: taking the request. `send_message` checks it before anything is stored, hands it to a
// task of the service's that runs `send` (send_ledger.cpp), and tells its end as the outcome or a refusal.
#include "app/chat/send_request.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "app/chat/service.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::app {

namespace {
constexpr std::string_view kTarget = "tavrel_server::app::send_request";

std::unexpected<SendRefusal> refuse(SendRefusalKind kind, Error error) {
  return std::unexpected(SendRefusal{kind, std::move(error)});
}

std::unexpected<SendRefusal> invalid(SendRefusalKind kind, std::string text) {
  return refuse(kind, Error::invalid(std::move(text)));
}

// A request that cannot be sent whatever the stores hold.
std::optional<std::unexpected<SendRefusal>> shape_refusal(const SendRequest& req) {
  if (text::trim(req.text).empty() && req.attachments.empty())
    return invalid(SendRefusalKind::empty_message, std::string(kEmptyMessage));
  if (req.attachments.size() > kMaxAttachments)
    return invalid(SendRefusalKind::too_many_attachments, too_many_attachments_text());
  if (req.client_id && text::char_count(*req.client_id) > kMaxClientIdChars)
    return invalid(SendRefusalKind::client_id_too_long, std::string(kClientIdTooLong));
  return std::nullopt;
}

// A failed send as the user is told of it: a thread that is not there, a full queue with its own text, or the
// fixed text of any other failure (whose own text goes to the log).
std::unexpected<SendRefusal> refusal_of(const Error& e) {
  if (e.kind == ErrorKind::not_found) return refuse(SendRefusalKind::thread_missing, Error::not_found(std::string(kThreadGone)));
  if (e.kind == ErrorKind::too_many) return refuse(SendRefusalKind::queue_full, Error::too_many(e.text));
  log::error(kTarget, "보내기 실패", {{"error", e.text}});
  return refuse(SendRefusalKind::failed, Error::internal(std::string(kSendFailed)));
}

}  // namespace

std::string too_many_attachments_text() {
  return "첨부는 " + std::to_string(kMaxAttachments) + "개까지 넣을 수 있어요";
}

const domain::Thread* thread_of(const SendOutcome& outcome) {
  if (const auto* sent = std::get_if<Sent>(&outcome)) return &sent->thread;
  if (const auto* queued = std::get_if<Enqueued>(&outcome)) return &queued->thread;
  const auto& duplicate = std::get<Duplicate>(outcome);
  return duplicate.thread ? &*duplicate.thread : nullptr;
}

asio::awaitable<SendAnswer> ChatService::send_message(SendRequest req) {
  if (auto refused = shape_refusal(req)) co_return std::move(*refused);

  // Every named attachment must exist; where it was uploaded does not matter. A failed look-up is told with its
  // own text.
  auto found = co_await attachment_store_->get_many(req.attachments);
  if (!found) co_return refuse(SendRefusalKind::failed, Error::internal(found.error().text));
  std::set<std::string, std::less<>> known;
  for (const auto& a : *found) known.insert(a.id);
  for (const auto& id : req.attachments) {
    if (!known.contains(id)) co_return invalid(SendRefusalKind::unknown_attachment, std::string(kUnknownAttachment) + id);
  }

  if (req.client_id && text::trim(*req.client_id).empty()) req.client_id.reset();
  auto outcome = co_await send_handed_over(std::move(req));
  if (!outcome) co_return refusal_of(outcome.error());
  co_return std::move(*outcome);
}

asio::awaitable<Result<SendOutcome>> ChatService::send_handed_over(SendRequest req) {
  auto commit = std::make_shared<SendCommit>(req.client_id);
  // The send's end, handed to its caller; once the caller has gone nobody reads it, and a failure of the hub's own
  // send goes to the log instead (refusal_of logs it for a caller that is there).
  struct Handover {
    std::mutex mu;
    std::optional<Result<SendOutcome>> out;  // under mu
    bool caller_gone = false;                // under mu
    static void log_unheard(const Result<SendOutcome>& r, const SendCommit& commit) {
      if (r || commit.called_off() || r.error().kind == ErrorKind::not_found || r.error().kind == ErrorKind::too_many)
        return;
      log::error(kTarget, "보낸 쪽이 떠난 뒤 보내기가 실패했다", {{"error", r.error().text}});
    }
  };
  auto handover = std::make_shared<Handover>();
  auto self = weak_self_.lock();
  if (!self) co_return fail(Error::unavailable(std::string(kNoChatService)));
  // The caller waits for the task and holds it until it goes; after that the loop's group of tasks owns it.
  const async::Task task = async::Task::spawn(
      executor_,
      [self = std::move(self), req = std::move(req), commit, handover]() mutable -> asio::awaitable<void> {
        auto r = co_await self->send(std::move(req), commit);
        std::lock_guard lk(handover->mu);
        if (handover->caller_gone) {
          Handover::log_unheard(r, *commit);
        } else {
          handover->out.emplace(std::move(r));
        }
      },
      "send");
  // However the wait ends (the caller's cancellation too), a send that has not begun to write is called off: it stops
  // where it waits, and stores nothing. One that has goes on to its end.
  struct CallOff {
    SendCommit& commit;
    const async::Task& task;
    Handover& handover;
    ~CallOff() {
      if (!task.finished()) commit.call_off([this] { task.abort(); });
      std::lock_guard lk(handover.mu);
      if (std::exchange(handover.caller_gone, true)) return;
      if (handover.out) Handover::log_unheard(*handover.out, commit);  // ended as its caller went
    }
  } call_off{*commit, task, *handover};
  const async::TaskEnd end = co_await task.join();
  std::optional<Result<SendOutcome>> out;
  {
    std::lock_guard lk(handover->mu);
    handover->caller_gone = true;
    out = std::exchange(handover->out, std::nullopt);
  }
  if (!out) {
    // The task ended without an answer: it threw (the task's log has what), or it was aborted with the loop it ran
    // on, which stops.
    if (end == async::TaskEnd::failed) co_return fail(Error::internal("보내기 작업이 예외로 끝났다"));
    co_return fail(Error::unavailable("서버가 내려가는 중이라 말을 받지 못했다"));
  }
  co_return std::move(*out);
}

}  // namespace tavrel::app
