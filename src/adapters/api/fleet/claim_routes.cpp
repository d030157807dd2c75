#include "adapters/api/fleet/claim_routes.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/admin.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/call.hpp"
#include "adapters/api/fleet/claim_records.hpp"
#include "adapters/api/fleet/reply.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/hub_ports.hpp"
#include "adapters/http/sse.hpp"
#include "domain/fleet/select.hpp"
#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::claim {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

constexpr std::uint64_t kDefaultAuditCount = 50;
constexpr std::uint64_t kMaxAuditCount = 1000;

void append_audit(const http_api::ApiState& state, const json::Value& entry) {
  if (state.fleet_audit) state.fleet_audit->append(entry);
}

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
  const std::int64_t now = state.now_ms();
  json::Array claims;
  {
    auto hs = state.fleet->lock_state();
    std::erase_if(hs->claims, [&](const auto& entry) { return !entry.second.is_live(now); });
    for (const auto& [node, claim] : hs->claims) {
      json::Value view = df::claim_view(claim, now);
      view["node"] = node;
      claims.push_back(std::move(view));
    }
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"claims", json::Value(std::move(claims))}})));
}

asio::awaitable<http::Response> post_cordon(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  auto body = http_api::read_json<Cordon>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string taint = body->taint.value_or("cordon");
  auto held = state.fleet->set_taint(body->node, taint, body->on);
  if (!held) co_return http_fleet::admin::taint_refused(body->node, held.error());
  json::Value line = json::Value::object({{"node", body->node},
                                          {"ok", true},
                                          {"status", "answer"},
                                          {"ts", static_cast<long long>(state.now_ms())},
                                          {"verb", "cordon"},
                                          {"what", json::Value::object({{"on", body->on}, {"taint", taint}})}});
  append_audit(state, line);
  state.fleet->publish("cordon", std::move(line));
  json::Array list;
  for (const auto& t : *held) list.emplace_back(t);
  co_return http::json_answer(200, json::write(json::Value::object({{"held", json::Value(std::move(list))}, {"node", body->node}})));
}

json::Array last_entries(std::string_view text, std::size_t n, const std::optional<std::string>& node) {
  json::Array taken;
  std::size_t end = text.size();
  while (taken.size() < n && end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The final line feed ends the last line; it does not open an empty one.
    auto parsed = json::parse(line);
    if (!parsed) continue;
    if (node) {
      const json::Value* who = parsed->find("node");
      if (!who || !who->is_string() || who->as_string() != *node) continue;
    }
    taken.push_back(std::move(*parsed));
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

asio::awaitable<http::Response> list_audit(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto query = http_api::read_query<AuditQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::size_t n = std::min(query->n.value_or(kDefaultAuditCount), kMaxAuditCount);
  std::string text;
  if (state.fleet_audit_path) {
    auto job = [path = *state.fleet_audit_path] { return read_whole_file(path); };
    auto content = co_await async::on_blocking_pool(std::move(job));
    if (content && text::valid_utf8(*content)) text = std::move(*content);
  }
  json::Array entries = last_entries(text, n, query->node);
  co_return http::json_answer(200, json::write(json::Value::object({{"entries", json::Value(std::move(entries))}})));
}

asio::awaitable<http::Response> fleet_events(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto subscription = state.fleet->subscribe_bus();
  const std::int64_t now = state.now_ms();
  std::vector<json::Value> nodes;
  {
    auto hs = state.fleet->lock_state();
    for (const auto& [name, node] : hs->nodes) {
      nodes.push_back(json::Value::object({{"attrs", json::Value(node.attrs)},
                                           {"endpoints", df::endpoints_value(node.endpoints)},
                                           {"node", name},
                                           {"reachable", node.beat_fresh(now)}}));
    }
  }
  auto executor = co_await http::producer_executor(request);
  auto stream = events::spawn_stream(std::move(executor), std::move(nodes), std::move(subscription));
  co_return http::sse_answer(std::move(stream), state.event_keep_alive, events::kKeepAliveText);
}

}  // namespace tavrel::adapters::http_fleet::claim
