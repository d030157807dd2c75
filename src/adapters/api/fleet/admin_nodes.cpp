// Labels, drains, the node detail and the desired state (declared in admin.hpp).
#include "adapters/api/fleet/admin.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/hub.hpp"
#include "domain/fleet/desired.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fa = domain::fleet_access;

json::Value attrs_value(const df::DesiredAttrs& attrs) {
  json::Object out;
  for (const auto& [key, value] : attrs) out.emplace(key, value);
  return json::Value(std::move(out));
}

// The drift of a node's desired state against what its live record reports (nothing without a record).
json::Value drift_of(const fleet::HubState& state, const std::string& node, const df::DesiredAttrs& desired) {
  static const json::Object kNothing;
  auto live = state.nodes.find(node);
  return df::drift_value(df::drift(desired, live == state.nodes.end() ? kNothing : live->second.attrs));
}

}  // namespace

bool label_value_ok(std::string_view value) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size();) {
    const auto lead = static_cast<unsigned char>(value[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead < 0x20 || lead == 0x7F || lead == '=') return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (lead == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) < 0xA0) return false;
    if (++count > 128) return false;
    i += width;
  }
  return true;
}

asio::awaitable<http::Response> set_label(const http_api::ApiState& state, http::Request& request,
                                          const http::PathParams&) {
  auto body = http_api::read_json<LabelReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const LabelReq& req = *body;
  if (!fa::valid_label_name(req.node) || !fa::valid_label_name(req.key))
    co_return http_api::json_error(400, "노드·라벨 이름은 영문·숫자·.-_ 64자까지입니다");
  if (req.value && !label_value_ok(*req.value))
    co_return http_api::json_error(400, "라벨 값은 128자까지, 조종 문자·= 없이");
  std::map<std::string, std::string> labels;
  {
    auto hs = state.fleet->lock_state();
    std::optional<std::map<std::string, std::string>> before;
    if (auto it = hs->fleet.labels.find(req.node); it != hs->fleet.labels.end()) before = it->second;
    labels = before.value_or(std::map<std::string, std::string>{});
    hs->fleet.labels.erase(req.node);
    if (req.value) {
      labels[req.key] = *req.value;
    } else {
      labels.erase(req.key);
    }
    if (!labels.empty()) hs->fleet.labels[req.node] = labels;
    if (!state.fleet->save_state(*hs)) {
      hs->fleet.labels.erase(req.node);
      if (before) hs->fleet.labels[req.node] = std::move(*before);
      co_return http_api::json_error(500, kNotSaved);
    }
    if (auto live = hs->nodes.find(req.node); live != hs->nodes.end()) live->second.labels = labels;
  }
  audit_act(state, "label", req.node,
            json::Value::object({{"key", req.key}, {"value", req.value ? json::Value(*req.value) : json::Value(nullptr)}}));
  co_return http::json_answer(200, json::write(json::Value::object({{"labels", json::to_value(labels)}, {"node", req.node}})));
}

asio::awaitable<http::Response> drain(const http_api::ApiState& state, http::Request& request,
                                      const http::PathParams&) {
  auto body = http_api::read_json<DrainReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto hub = state.fleet;
  auto held = hub->set_taint(body->node, "drain", true);
  if (!held) co_return taint_refused(body->node, held.error());
  audit_act(state, "drain", body->node,
            json::Value::object({{"wait_s", body->wait_s ? json::Value(*body->wait_s) : json::Value(nullptr)}}));
  const auto budget = hub->timing().second * static_cast<std::int64_t>(std::min(body->wait_s.value_or(0), kMaxDrainWaitS));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::uint32_t inflight = 0;
  for (;;) {
    inflight = hub->inflight_of(body->node);
    if (inflight == 0 || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, hub->timing().drain_pass);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"drained", inflight == 0},
                                                                    {"held", json::to_value(*held)},
                                                                    {"inflight", inflight},
                                                                    {"node", body->node}})));
}

asio::awaitable<http::Response> node_detail(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  const std::int64_t now = state.now_ms();
  json::Value detail = json::Value::object();
  {
    auto hs = state.fleet->lock_state();
    if (!hs->is_known_node(node)) co_return no_such_node(node);
    const df::FleetState& fleet = hs->fleet;
    auto live = hs->nodes.find(node);
    const df::LiveNode* record = live == hs->nodes.end() ? nullptr : &live->second;
    json::Array conditions;
    if (record) {
      for (const auto& condition : df::node_conditions(*record, now)) conditions.push_back(df::to_value(condition));
    }
    auto desired = fleet.desired.find(node);
    auto fabric = fleet.fabric.find(node);
    auto held = fleet.held.find(node);
    auto labels = fleet.labels.find(node);
    detail["conditions"] = json::Value(std::move(conditions));
    detail["desired"] = desired == fleet.desired.end() ? json::Value(nullptr) : attrs_value(desired->second);
    detail["drift"] = desired == fleet.desired.end() ? json::Value(json::Array{}) : drift_of(*hs, node, desired->second);
    detail["endpoints"] = record ? df::endpoints_value(record->endpoints) : json::Value(json::Array{});
    detail["fabric"] = fabric == fleet.fabric.end()
                           ? json::Value(nullptr)
                           : json::Value::object({{"joined_ms", static_cast<long long>(fabric->second.joined_ms)},
                                                  {"os", fabric->second.os}});
    detail["held"] = held == fleet.held.end() ? json::Value(json::Array{}) : json::to_value(held->second);
    detail["labels"] = labels == fleet.labels.end() ? json::Value::object() : json::to_value(labels->second);
    detail["live"] = record ? line::node_view(*record, now) : json::Value(nullptr);
    detail["node"] = node;
  }
  co_return http::json_answer(200, json::write(detail));
}

asio::awaitable<http::Response> list_desired(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  json::Value desired = json::Value::object();
  {
    auto hs = state.fleet->lock_state();
    for (const auto& [node, attrs] : hs->fleet.desired) {
      desired[node] = json::Value::object({{"attrs", attrs_value(attrs)}, {"drift", drift_of(*hs, node, attrs)}});
    }
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"desired", std::move(desired)}})));
}

asio::awaitable<http::Response> put_desired(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  auto body = http_api::read_json<DesiredReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  if (!fa::valid_label_name(node)) co_return http_api::json_error(400, "노드 이름은 영문·숫자·.-_ 64자까지입니다");
  {
    auto hs = state.fleet->lock_state();
    auto& desired = hs->fleet.desired;
    std::optional<df::DesiredAttrs> before;
    if (auto it = desired.find(node); it != desired.end()) before = it->second;
    if (body->attrs) {
      desired[node] = *body->attrs;
    } else {
      desired.erase(node);
    }
    if (!state.fleet->save_state(*hs)) {
      desired.erase(node);
      if (before) desired[node] = std::move(*before);
      co_return http_api::json_error(500, kNotSaved);
    }
    hs->clear_retries(node);
  }
  state.fleet->signal_reconcile();
  json::Array keys;
  if (body->attrs) {
    for (const auto& [key, value] : *body->attrs) keys.emplace_back(key);
  }
  audit_act(state, "desired", node, json::Value::object({{"keys", json::Value(std::move(keys))}}));
  json::Value attrs = body->attrs ? attrs_value(*body->attrs) : json::Value(nullptr);
  co_return http::json_answer(200, json::write(json::Value::object({{"attrs", std::move(attrs)}, {"node", node}})));
}

}  // namespace tavrel::adapters::http_fleet::admin
