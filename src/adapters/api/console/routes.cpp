#include "adapters/api/console/routes.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/console/records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/http/identity.hpp"
#include "app/chat/service.hpp"
#include "support/async/blocking.hpp"

namespace tavrel::adapters::http_console {
namespace {

using http_api::error_answer;
using http_api::require_token;

json::Value or_null(const auto& optional) {
  if (!optional) return nullptr;
  return json::Value(*optional);
}

}  // namespace

boost::asio::awaitable<http::Response> console_me(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto identity = state.hub_identity();
  json::Value user = nullptr;
  if (const auto* u = http_api::console_user_of(request)) {
    user = json::Value::object({{"exp", u->exp},
                                {"id", u->id},
                                {"name", u->name},
                                {"role", domain::console::role_word(u->role)}});
  }
  json::Value body = json::Value::object({
      {"code", identity ? or_null(identity->office_code) : json::Value(nullptr)},
      {"office", identity ? or_null(identity->office) : json::Value(nullptr)},
      {"user", std::move(user)},
  });
  co_return http::json_answer(200, json::write(body));
}

boost::asio::awaitable<http::Response> console_files(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams&) {
  auto query = http_api::read_query<http_api::FilesQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  std::uint32_t limit = query->limit ? std::clamp(*query->limit, 1u, kMaxFilesLimit) : kDefaultFilesLimit;
  auto recent = co_await state.chat->recent_attachments(limit);
  if (!recent) co_return http_api::json_error(500, recent.error().text);
  json::Array items;
  for (const auto& [thread_id, a] : *recent) {
    items.push_back(json::Value::object({{"content_type", a.content_type},
                                         {"file_name", a.file_name},
                                         {"id", a.id},
                                         {"size_bytes", a.size_bytes},
                                         {"thread_id", thread_id}}));
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"items", std::move(items)}})));
}

boost::asio::awaitable<http::Response> console_audit(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  json::Value listed = json::Value::object({{"intact", true}, {"items", json::Array{}}, {"total", 0}});
  if (state.hub_identity() && state.console_audit) {
    auto job = [audit = state.console_audit] { return audit->list(kAuditListed); };
    listed = co_await async::on_blocking_pool(std::move(job));
  }
  co_return http::json_answer(200, json::write(listed));
}

}  // namespace tavrel::adapters::http_console
