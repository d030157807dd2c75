#include "adapters/api/attachments/routes.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/attachments/records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/http/download.hpp"
#include "adapters/http/multipart_form.hpp"
#include "adapters/programs/relay_claim.hpp"
#include "adapters/programs/s3_relay.hpp"
#include "app/chat/service.hpp"
#include "domain/attachments/attachment_json.hpp"
#include "support/core/json/json.hpp"
#include "support/core/log.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::http_attachments {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http_attachments";

constexpr std::string_view kNoBoundary = "Invalid `boundary` for `multipart/form-data` request";
constexpr std::string_view kHeadUnreadable = "올린 파일을 읽지 못했어요. 다시 올려 주세요";
constexpr std::string_view kContentUnreadable = "파일 내용을 읽지 못했어요. 다시 올려 주세요";
constexpr std::string_view kNoFiles = "올린 파일이 없어요. 파일을 골라 다시 올려 주세요";
constexpr std::string_view kNoRecord = "첨부가 없어졌어요";
constexpr std::string_view kNoBody = "파일이 사라졌어요";

// The 413 of a form the body limit cut inside a part (or before its head): the part runs to the end of the body, so
// its size is the body's whole length (where the transport knows it, else what came: at least that) from where
// the part begins, less the form's closing line. A part the limit cut is over the file limit whatever that says:
// the limit is what the body could hold at most (many parts sharing the body still get the 413).
http::Response cut_part_answer(const http::Request& request, const multipart::Reader& reader) {
  const std::uint64_t whole = std::max<std::uint64_t>(request.body_length.value_or(0), request.body.size());
  const std::uint64_t from = std::min<std::uint64_t>(reader.part_from(), whole);
  std::uint64_t size = whole - from;
  if (size > reader.closing_bytes()) size -= reader.closing_bytes();
  size = std::max<std::uint64_t>(size, settings::upload_limit_bytes + 1);
  return http_api::json_error(413, *settings::upload_too_large_text(size));
}

}  // namespace

boost::asio::awaitable<http::Response> upload(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path) {
  // The form reader refuses a request without a multipart boundary before the token is looked at.
  auto type = request.headers.get("content-type");
  auto boundary = type ? multipart::boundary_of(*type) : std::nullopt;
  if (!boundary) co_return http::text_answer(400, std::string(kNoBoundary));
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  std::string thread_id(path.get("id"));

  // Bytes past the body limit are never read: the form then fails where they begin.
  std::string_view body = request.body;
  bool cut = request.body_too_large();
  if (body.size() > request.body_limit) body = body.substr(0, request.body_limit);
  multipart::Reader reader(body, std::move(*boundary), cut);

  json::Array records;
  for (;;) {
    auto head = reader.next_part();
    if (!head && reader.cut()) co_return cut_part_answer(request, reader);
    if (!head) {
      log::warn(kTarget, "업로드를 읽지 못했다", {{"error", head.error().text}});
      co_return http_api::json_error(400, kHeadUnreadable);
    }
    if (!*head) break;
    auto content = reader.content();
    if (!content && reader.cut()) co_return cut_part_answer(request, reader);
    if (!content) {
      log::warn(kTarget, "업로드 본문을 읽지 못했다", {{"error", content.error().text}});
      co_return http_api::json_error(400, kContentUnreadable);
    }
    if (auto too_large = settings::upload_too_large_text(content->size())) {
      co_return http_api::json_error(413, *too_large);
    }
    // The field name is not looked at: every part is a file.
    std::string file_name = (*head)->file_name.value_or("file");
    std::string declared = (*head)->content_type.value_or("");
    auto saved = co_await state.chat->save_upload(thread_id, std::move(file_name), std::move(declared),
                                                  std::string(*content));
    if (!saved) co_return http_api::json_error(500, saved.error().text);
    records.push_back(json::to_value(*saved));
  }
  if (records.empty()) co_return http_api::json_error(400, kNoFiles);
  json::Value answer = json::Value::object({{"attachments", json::Value(std::move(records))}});
  co_return http::json_answer(200, json::write(answer));
}

boost::asio::awaitable<http::Response> get_attachment(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path) {
  auto query = http_api::read_query<TokenQuery>(request);
  if (!query) co_return std::move(query.error());
  std::optional<std::string_view> query_token;
  if (query->token) query_token = *query->token;
  if (auto ok = http_api::require_token(state, request.headers, query_token); !ok) {
    co_return http_api::error_answer(ok.error());
  }
  auto record = co_await state.chat->attachment(std::string(path.get("id")));
  if (!record) co_return http_api::json_error(500, record.error().text);
  if (!*record) co_return http_api::json_error(404, kNoRecord);
  auto bytes = co_await state.chat->read_blob((*record)->stored_name);
  if (!bytes) co_return http_api::json_error(500, bytes.error().text);
  if (!*bytes) co_return http_api::json_error(404, kNoBody);

  http::Response answer;
  answer.status = 200;
  for (auto& [name, value] : http::download_headers(**record)) answer.headers.add(std::move(name), std::move(value));
  answer.body = http::Body(std::move(**bytes));
  co_return answer;
}

boost::asio::awaitable<http::Response> upload_ticket(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams&) {
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  auto relay = require_relay(state.relay.get());
  if (!relay) co_return http_api::error_answer(relay.error());
  std::string key = s3_relay::new_upload_key();
  auto url = s3_relay::presign(**relay, "PUT", key, s3_relay::kPutLifetimeS);
  if (!url) co_return http_api::json_error(503, url.error().text);
  json::Value answer = json::Value::object({
      {"key", json::Value(std::move(key))},
      {"max_bytes", json::Value(relay_limit_bytes)},
      {"put_url", json::Value(std::move(*url))},
  });
  co_return http::json_answer(200, json::write(answer));
}

boost::asio::awaitable<http::Response> claim_s3_upload(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path) {
  auto body = http_api::read_json<ClaimBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  auto relay = require_relay(state.relay.get());
  if (!relay) co_return http_api::error_answer(relay.error());
  if (!s3_relay::upload_key_ok(body->key)) co_return http_api::json_error(400, relay_bad_key_text);

  // A named local: g++ 12 destroys a braced temporary of a co_await expression twice when the call is cut off.
  s3_relay::UploadClaim claim{std::string(path.get("id")), std::move(body->key), std::move(body->name),
                              std::move(body->content_type)};
  auto answer = co_await s3_relay::claim_upload(**relay, *state.chat, std::move(claim), relay_limit_bytes);
  if (!answer) co_return http_api::error_answer(answer.error());
  co_return http::json_answer(200, std::move(*answer));
}

}  // namespace tavrel::adapters::http_attachments
