#include "adapters/programs/relay_claim.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "app/chat/service.hpp"
#include "domain/attachments/attachment_json.hpp"
#include "support/core/json/json.hpp"
#include "support/core/log.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::s3_relay {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::s3_relay";

// {"attachments":[record]}: the answer of a claim.
std::string claim_answer(const domain::Attachment& attachment) {
  json::Array records;
  records.push_back(json::to_value(attachment));
  return json::write(json::Value::object({{"attachments", json::Value(std::move(records))}}));
}

// The answer of a claim whose key's object became `attachment`: kept for the key while the object may be in the
// bucket, whose removal starts now.
std::string taken_answer(const Relay& relay, const std::string& key, const domain::Attachment& attachment) {
  std::string answer = claim_answer(attachment);
  relay.claims->remember(key, answer);
  relay.claims->record_taken(key, attachment.id);
  remove_claimed(relay, key);
  return answer;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> claim_upload(const Relay& relay, app::ChatService& chat, UploadClaim claim,
                                                         std::uint64_t limit_bytes) {
  // One key makes at most one attachment: claims of a key take turns, and one that comes while the object of a
  // stored claim may still be in the bucket (its removal runs, or failed) gets that claim's answer instead of
  // storing the object a second time, and removes the object again when no removal runs.
  const auto& claims = relay.claims;
  auto turn = co_await claims->take(claim.key);
  if (auto answered = claims->answered(claim.key)) {
    remove_claimed(relay, claim.key);
    co_return std::move(*answered);
  }
  // The object has left the bucket as an attachment of this hub: a download would only find it gone.
  if (auto taken = claims->taken(claim.key)) {
    std::vector<std::string> ids{std::move(*taken)};
    auto found = co_await chat.attachments(std::move(ids));
    if (!found) co_return fail(Error::internal(std::move(found.error().text)));
    if (found->empty()) co_return fail(Error::conflict(std::string(kTakenAndGoneText)));
    co_return claim_answer(found->front());
  }

  // The key's attachment in the store: a claim stored before a restart, whose object may still be in the bucket
  // (the hub went down before the removal ended).
  auto stored = co_await chat.keyed_upload(claim.key);
  if (!stored) co_return fail(Error::internal(std::move(stored.error().text)));
  if (*stored) co_return taken_answer(relay, claim.key, **stored);

  // The object is downloaded straight into a file beside the stored bodies, which then becomes the body by a
  // rename: its bytes are written once and never held in memory. The file goes with every failure below.
  auto incoming = co_await chat.incoming_upload();
  if (!incoming) co_return fail(Error::internal(std::move(incoming.error().text)));
  auto started = std::chrono::steady_clock::now();
  auto size = co_await fetch_object(relay, claim.key, limit_bytes, incoming->path());
  if (!size) co_return fail(Error::upstream(std::move(size.error().text)));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kTarget, "S3 경유 첨부", {{"bytes", *size}, {"ms", ms.count()}});

  if (auto too_large = settings::upload_too_large_text(*size, limit_bytes)) {
    delete_object(relay, claim.key);
    co_return fail(Error::too_large(std::move(*too_large)));
  }
  // The record names its key, so the key's attachment is this one (or one another hub on the same database
  // stored meanwhile) across any restart.
  auto saved = co_await chat.adopt_upload(std::move(claim.thread_id), std::move(claim.name),
                                          std::move(claim.content_type), std::move(*incoming), *size, claim.key);
  // The object leaves the bucket only once it is stored: after a store failure the client can claim it again.
  if (!saved) co_return fail(Error::internal(std::move(saved.error().text)));
  co_return taken_answer(relay, claim.key, *saved);
}

}  // namespace tavrel::adapters::s3_relay
