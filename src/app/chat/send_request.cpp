#include "app/chat/send_request.hpp"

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
  auto commit = std::make_shared<SendCommit>();
  auto out = std::make_shared<std::optional<Result<SendOutcome>>>();
  auto self = weak_self_.lock();
  if (!self) co_return fail(Error::unavailable(std::string(kNoChatService)));
  // The caller waits for the task and holds it until it goes; after that the loop's group of tasks owns it.
  const async::Task task = async::Task::spawn(
      executor_,
      [self = std::move(self), req = std::move(req), commit, out]() mutable -> asio::awaitable<void> {
        out->emplace(co_await self->send(std::move(req), commit));
      },
      "send");
  // However the wait ends (the caller's cancellation too), a send that has not begun to write is called off: it stops
  // where it waits, and stores nothing. One that has goes on to its end.
  struct CallOff {
    SendCommit& commit;
    const async::Task& task;
    ~CallOff() {
      if (!task.finished()) commit.call_off([this] { task.abort(); });
    }
  } call_off{*commit, task};
  (void)co_await task.join();
  if (!*out) co_return fail(Error::unavailable("서버가 내려가는 중이라 말을 받지 못했다"));  // stopped with the loop
  co_return std::move(**out);
}

}  // namespace tavrel::app
