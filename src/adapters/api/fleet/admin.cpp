#include "adapters/api/fleet/admin.hpp"

#include <expected>
#include <utility>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/hub_ports.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

namespace asio = boost::asio;
namespace fa = domain::fleet_access;

// The body of enrolment and grants: read here from the raw bytes, whatever the content type.
template <class T>
std::expected<T, http::Response> read_body(const http::Request& request) {
  if (request.body_too_large()) return std::unexpected(http_api::body_too_large_answer());
  auto read = json::from_json_text<T>(request.body, request.build_room);
  if (!read && read.error().is_room()) return std::unexpected(http_api::refusal_answer(json::body_refusal(read.error())));
  if (!read) return std::unexpected(http_api::json_error(400, "본문을 읽지 못했습니다: " + read.error().text_with_path()));
  return std::move(*read);
}

http::Response removed_answer(std::string_view key, std::string_view name) {
  return http::json_answer(200, json::write(json::Value::object({{std::string(key), name}, {"removed", true}})));
}

}  // namespace

app::fleet::AdminService admin_service(const http_api::ApiState& state) {
  return app::fleet::AdminService(fleet::admin_ports(state.fleet, state.fleet_audit, state.clock));
}

// ---- enrolment and fabric ----

asio::awaitable<http::Response> enroll(const http_api::ApiState& state, http::Request& request,
                                       const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  if (!state.hub_token) {
    http_api::record_denial(state, request.headers, "enroll: 토큰 없는 허브");
    co_return http_api::json_error(403, "TAVREL_TOKEN 이 없는 허브는 기기 열쇠를 짓지 않습니다");
  }
  auto body = read_body<EnrollReq>(request);
  if (!body) co_return std::move(body.error());
  auto in_keys_file = [&state](std::string_view node) { return auth::keys_file_has(state, node); };
  auto enrolled = co_await admin_service(state).enroll(std::move(*body), in_keys_file);
  if (!enrolled) co_return http_api::error_answer(enrolled.error());
  co_return http::json_answer(200, json::write(json::Value::object(
                                        {{"node", enrolled->node}, {"rotated", enrolled->rotated}, {"token", enrolled->token}})));
}

asio::awaitable<http::Response> list_fabric(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  json::Array items;
  for (const auto& node : admin_service(state).fabric()) {
    items.push_back(json::Value::object({{"joined_ms", static_cast<long long>(node.joined_ms)},
                                         {"node", node.node},
                                         {"os", node.os},
                                         {"up", node.up}}));
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"nodes", json::Value(std::move(items))}})));
}

asio::awaitable<http::Response> decommission(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  if (auto done = co_await admin_service(state).decommission(node); !done) co_return http_api::error_answer(done.error());
  co_return removed_answer("node", node);
}

asio::awaitable<http::Response> forget_node(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  if (auto done = co_await admin_service(state).forget(node); !done) co_return http_api::error_answer(done.error());
  co_return removed_answer("node", node);
}

// ---- grants ----

asio::awaitable<http::Response> create_grant(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto body = read_body<GrantReq>(request);
  if (!body) co_return std::move(body.error());
  auto granted = co_await admin_service(state).grant(std::move(*body));
  if (!granted) co_return http_api::error_answer(granted.error());
  json::Value view = fa::grant_view(granted->grant);
  view["token"] = granted->token;
  co_return http::json_answer(200, json::write(view));
}

asio::awaitable<http::Response> list_grants(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  json::Array views;
  for (const auto& grant : admin_service(state).grants()) views.push_back(fa::grant_view(grant));
  co_return http::json_answer(200, json::write(json::Value::object({{"grants", json::Value(std::move(views))}})));
}

asio::awaitable<http::Response> revoke_grant(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string subject(path.get("subject"));
  if (auto done = co_await admin_service(state).revoke(subject); !done) co_return http_api::error_answer(done.error());
  co_return removed_answer("subject", subject);
}

}  // namespace tavrel::adapters::http_fleet::admin
