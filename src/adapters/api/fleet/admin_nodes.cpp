// Labels, drains, the node detail and the desired state (declared in admin.hpp).
#include "adapters/api/fleet/admin.hpp"

#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/kit.hpp"
#include "domain/fleet/board.hpp"
#include "domain/fleet/desired.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

json::Value attrs_value(const df::DesiredAttrs& attrs) {
  json::Object out;
  for (const auto& [key, value] : attrs) out.emplace(key, value);
  return json::Value(std::move(out));
}

json::Value detail_value(const app::fleet::NodeDetail& detail) {
  json::Value out = json::Value::object();
  json::Array conditions;
  for (const auto& condition : detail.conditions) conditions.push_back(df::to_value(condition));
  out["conditions"] = json::Value(std::move(conditions));
  out["desired"] = detail.desired ? attrs_value(*detail.desired) : json::Value(nullptr);
  out["drift"] = detail.desired ? df::drift_value(detail.drift) : json::Value(json::Array{});
  out["endpoints"] = detail.live ? df::endpoints_value(detail.live->endpoints) : json::Value(json::Array{});
  out["fabric"] = detail.fabric ? json::Value::object({{"joined_ms", static_cast<long long>(detail.fabric->joined_ms)},
                                                        {"os", detail.fabric->os}})
                                : json::Value(nullptr);
  out["held"] = json::to_value(detail.held);
  out["labels"] = json::to_value(detail.labels);
  out["live"] = detail.live ? df::node_view(*detail.live, detail.at_ms) : json::Value(nullptr);
  out["node"] = detail.node;
  return out;
}

}  // namespace

asio::awaitable<http::Response> set_label(const http_api::ApiState& state, http::Request& request,
                                          const http::PathParams&) {
  auto body = http_api::read_json<LabelReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto labelled = co_await admin_service(state).set_label(std::move(*body));
  if (!labelled) co_return http_api::error_answer(labelled.error());
  co_return http::json_answer(
      200, json::write(json::Value::object({{"labels", json::to_value(labelled->labels)}, {"node", labelled->node}})));
}

asio::awaitable<http::Response> drain(const http_api::ApiState& state, http::Request& request,
                                      const http::PathParams&) {
  auto body = http_api::read_json<DrainReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto drained = co_await admin_service(state).drain(std::move(*body));
  if (!drained) co_return http_api::error_answer(drained.error());
  co_return http::json_answer(200, json::write(json::Value::object({{"drained", drained->inflight == 0},
                                                                    {"held", json::to_value(drained->held)},
                                                                    {"inflight", drained->inflight},
                                                                    {"node", drained->node}})));
}

asio::awaitable<http::Response> node_detail(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto detail = admin_service(state).detail(std::string(path.get("node")));
  if (!detail) co_return http_api::error_answer(detail.error());
  co_return http::json_answer(200, json::write(detail_value(*detail)));
}

asio::awaitable<http::Response> list_desired(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  json::Value desired = json::Value::object();
  for (const auto& entry : admin_service(state).desired()) {
    desired[entry.node] =
        json::Value::object({{"attrs", attrs_value(entry.attrs)}, {"drift", df::drift_value(entry.drift)}});
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"desired", std::move(desired)}})));
}

asio::awaitable<http::Response> put_desired(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  auto body = http_api::read_json<DesiredReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  if (auto done = co_await admin_service(state).put_desired(node, body->attrs); !done) co_return http_api::error_answer(done.error());
  json::Value attrs = body->attrs ? attrs_value(*body->attrs) : json::Value(nullptr);
  co_return http::json_answer(200, json::write(json::Value::object({{"attrs", std::move(attrs)}, {"node", node}})));
}

}  // namespace tavrel::adapters::http_fleet::admin
