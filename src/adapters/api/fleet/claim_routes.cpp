#include "adapters/api/fleet/claim_routes.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/admin.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/call.hpp"
#include "adapters/api/fleet/claim_records.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "adapters/api/fleet/reply.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/hub_ports.hpp"
#include "adapters/http/sse.hpp"
#include "domain/fleet/select.hpp"

namespace tavrel::adapters::http_fleet::claim {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

constexpr std::uint64_t kDefaultAuditCount = 50;
constexpr std::uint64_t kMaxAuditCount = 1000;

}  // namespace

asio::awaitable<http::Response> post_claim(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto body = http_api::read_json<ClaimReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  std::string session;
  if (body->session) {
    session = *body->session;
  } else if (auto header = call::session_header(request.headers)) {
    session = std::move(*header);
  } else {
    co_return http_api::json_error(400, "세션 이름이 필요합니다(session 또는 X-Fleet-Session — CLI 는 TAVREL_SESSION)");
  }
  const app::fleet::ClaimService service(fleet::hub_ports(state.fleet, state.fleet_audit, state.clock));
  std::string who = call::who_header(request.headers);
  app::fleet::Reply reply = co_await service.claim(std::move(*body), std::move(session), std::move(who));
  co_return reply_answer(reply);
}

asio::awaitable<http::Response> list_claims(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const app::fleet::ClaimService service(fleet::hub_ports(state.fleet, state.fleet_audit, state.clock));
  const app::fleet::LiveClaims live = service.live_claims();
  json::Array claims;
  for (const auto& [node, claim] : live.claims) {
    json::Value view = df::claim_view(claim, live.at_ms);
    view["node"] = node;
    claims.push_back(std::move(view));
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"claims", json::Value(std::move(claims))}})));
}

asio::awaitable<http::Response> post_cordon(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  auto body = http_api::read_json<Cordon>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto held = co_await http_fleet::admin::admin_service(state).cordon(body->node, body->taint.value_or("cordon"), body->on);
  if (!held) co_return http_api::error_answer(held.error());
  json::Array list;
  for (const auto& t : *held) list.emplace_back(t);
  co_return http::json_answer(200, json::write(json::Value::object({{"held", json::Value(std::move(list))}, {"node", body->node}})));
}

asio::awaitable<http::Response> list_audit(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto query = http_api::read_query<AuditQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::size_t n = std::min(query->n.value_or(kDefaultAuditCount), kMaxAuditCount);
  std::optional<std::filesystem::path> path = state.fleet_audit_path;
  if (path && query->acts.value_or(false)) path = fleet::acts_path_of(*path);
  json::Array entries = co_await fleet::read_last_entries(std::move(path), n, query->node);
  co_return http::json_answer(200, json::write(json::Value::object({{"entries", json::Value(std::move(entries))}})));
}

asio::awaitable<http::Response> fleet_events(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto subscription = state.fleet->subscribe_bus();
  const app::fleet::NodeList live = http_fleet::line::board_service(state).live();
  std::vector<json::Value> nodes;
  for (const auto& listed : live.nodes) {
    const df::LiveNode& node = listed.node;
    nodes.push_back(json::Value::object({{"attrs", json::Value(node.attrs)},
                                         {"endpoints", df::endpoints_value(node.endpoints)},
                                         {"node", listed.name},
                                         {"reachable", node.beat_fresh(live.at_ms)}}));
  }
  auto executor = co_await http::producer_executor(request);
  auto stream = events::spawn_stream(std::move(executor), std::move(nodes), std::move(subscription));
  co_return http::sse_answer(std::move(stream), state.event_keep_alive, events::kKeepAliveText);
}

}  // namespace tavrel::adapters::http_fleet::claim
