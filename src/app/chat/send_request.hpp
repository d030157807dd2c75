#pragma once
// The send seam of the chat service: a message entering it, what became of it, and why one was refused. The
// API's send routes and the card swipe send through `ChatService::send_message`, which checks the request before
// anything is stored and answers with the typed outcome or a refusal; the refusal's error carries the kind the
// API maps to a status and the text the user reads.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/chat/client_send.hpp"
#include "domain/chat/location.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/queue.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

// ---- limits and user texts of a checked send ----
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxClientIdChars = 128;  // characters
inline constexpr std::string_view kEmptyMessage = "보낼 말이 비었어요. 글이나 첨부를 넣어 주세요";
inline constexpr std::string_view kClientIdTooLong = "client_id 는 128자까지 쓸 수 있어요";
inline constexpr std::string_view kUnknownAttachment = "없는 첨부입니다: ";
inline constexpr std::string_view kThreadGone = "갈래가 없어졌어요. 목록을 새로 고쳐 주세요";
inline constexpr std::string_view kSendFailed = "보내지 못했어요. 다시 보내 주세요";

// "첨부는 20개까지 넣을 수 있어요".
std::string too_many_attachments_text();

// A message entering the chat service.
struct SendRequest {
  std::optional<std::string> thread_id;  // none opens a new thread
  std::string text;
  std::vector<std::string> attachments;  // attachment ids
  std::optional<domain::Location> location;
  bool queue = false;  // queue behind a running answer instead of cutting it
  std::optional<std::string> client_id;
};

// A turn was started: the thread, the stored user message and the opened agent message.
struct Sent {
  domain::Thread thread;
  domain::Message user_message;
  domain::Message agent_message;
};
// The message waits in the thread's queue.
struct Enqueued {
  domain::Thread thread;
  domain::Queued item;
  std::vector<domain::Queued> queue;  // the whole queue after the push, in id order
};
// The client id was seen before: what the earlier send produced.
struct Duplicate {
  domain::ClientSend earlier;
  std::optional<domain::Thread> thread;  // the earlier send's thread as it reads now; none when gone or unreadable
};
using SendOutcome = std::variant<Sent, Enqueued, Duplicate>;

// The thread a send went to, as the outcome holds it; none for a duplicate whose thread is gone.
const domain::Thread* thread_of(const SendOutcome& outcome);

// Why a checked send was not taken. The request's own refusals (the first four) come before anything is stored;
// the others are those of the send itself.
enum class SendRefusalKind {
  empty_message,         // neither text nor attachments
  too_many_attachments,  // more than kMaxAttachments
  client_id_too_long,    // a client id of more than kMaxClientIdChars characters
  unknown_attachment,    // a named attachment has no record
  thread_missing,        // the thread does not exist (or went while the message was sent)
  queue_full,            // the thread's queue is full
  failed,                // the stores or the engine failed
};

struct SendRefusal {
  SendRefusalKind kind = SendRefusalKind::failed;
  Error error;  // its kind is the refusal's status at the API; its text is what the user reads
};

using SendAnswer = std::expected<SendOutcome, SendRefusal>;

}  // namespace tavrel::app
