#include "adapters/api/fleet/line_routes.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/hub_ports.hpp"
#include "adapters/fleet/line.hpp"
#include "adapters/http/websocket/accept.hpp"
#include "app/fleet/board.hpp"
#include "domain/fleet/board.hpp"

namespace tavrel::adapters::http_fleet::line {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

// Whether one of the header's values lists the token (ASCII case ignored).
bool header_has_token(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (auto value : headers.get_all(name)) {
    if (http::lists_token(value, token)) return true;
  }
  return false;
}

// The refusal of a request that is not a WebSocket upgrade, in plain text; none for a valid one.
std::optional<http::Response> upgrade_refusal(const http::Request& request) {
  if (request.method != "GET") return http::text_answer(405, "Request method must be `GET`");
  if (!header_has_token(request.headers, "connection", "upgrade"))
    return http::text_answer(400, "Connection header did not include 'upgrade'");
  if (!header_has_token(request.headers, "upgrade", "websocket"))
    return http::text_answer(400, "`Upgrade` header did not include 'websocket'");
  if (!header_has_token(request.headers, "sec-websocket-version", "13"))
    return http::text_answer(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.headers.has("sec-websocket-key")) return http::text_answer(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

// Takes the upgraded connection: answers the handshake (from the request as it was read) and runs the line.
class LineUpgrade final : public http::UpgradeHandler {
 public:
  LineUpgrade(std::shared_ptr<fleet::FleetHub> hub, std::shared_ptr<const Clock> clock, std::optional<std::string> fixed)
      : hub_(std::move(hub)), clock_(std::move(clock)), fixed_(std::move(fixed)) {}

  asio::awaitable<void> take_over(asio::ip::tcp::socket socket, std::string read_ahead, http::Request request) override {
    fleet::WebSocket ws(std::move(socket));
    ws.read_message_max(fleet::kMaxHello);
    // Held by what the access guard watches it by (none for a device key or the hub token), taken before the
    // handshake: a taking back that comes while the 101 goes out is then this line's to end with its close frame.
    auto revocable = token_guard::take_revocable(request);
    if (auto ec = co_await http::accept_upgrade(ws, request, read_ahead)) co_return;
    co_await fleet::run_line(ws, hub_, clock_, fixed_, std::move(request.new_build_room), std::move(revocable));
  }

 private:
  std::shared_ptr<fleet::FleetHub> hub_;
  std::shared_ptr<const Clock> clock_;
  std::optional<std::string> fixed_;
};

}  // namespace

app::fleet::BoardService board_service(const http_api::ApiState& state) {
  return app::fleet::BoardService(fleet::admin_ports(state.fleet, state.fleet_audit, state.clock));
}

json::Value status_entry(std::string_view node, std::string_view os, bool up,
                         const std::map<std::string, std::string>& labels) {
  json::Value v = json::Value::object({{"node", node}, {"os", os}, {"up", up}});
  if (auto name = labels.find("name"); name != labels.end()) v["name"] = name->second;
  if (auto order = labels.find("order"); order != labels.end()) {
    if (auto n = df::label_order(order->second)) v["order"] = static_cast<long long>(*n);
  }
  return v;
}

asio::awaitable<http::Response> fleet_ws(const http_api::ApiState& state, http::Request& request,
                                         const http::PathParams&) {
  if (auto refused = upgrade_refusal(request)) co_return std::move(*refused);
  std::optional<std::string> fixed;
  bool passed = false;
  if (http_api::hq_ops_matches(state, request.headers) || http_api::loopback_outside_tunnel(request)) {
    passed = static_cast<bool>(http_api::require_token(state, request.headers, std::nullopt, http_api::QueryToken::view,
                                                       http_api::verified_credential(state, request)));
  }
  if (!passed) {
    fixed = auth::verify_device_key(auth::load_fleet_keys(state), *state.fleet,
                                    http_api::bearer_value(request.headers).value_or(""));
    if (!fixed) {
      http_api::record_denial(state, request.headers, "ws: 모르는 열쇠");
      co_return http_api::json_error(401, "기기 열쇠가 필요합니다");
    }
  }
  // A line let in by a signed token is held by it (the access guard watches it).
  http::Response response = http::empty_answer(101);
  response.upgrade = std::make_shared<LineUpgrade>(state.fleet, state.clock, std::move(fixed));
  co_return response;
}

asio::awaitable<http::Response> list_nodes(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const app::fleet::NodeList list = board_service(state).nodes();
  json::Array items;
  for (const auto& listed : list.nodes) {
    json::Value item = df::node_view(listed.node, list.at_ms);
    if (listed.claim) item["claim"] = df::claim_view(*listed.claim, list.at_ms);
    items.push_back(std::move(item));
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"nodes", json::Value(std::move(items))}})));
}

asio::awaitable<http::Response> fleet_status(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  const app::fleet::StatusBoard board = board_service(state).status();
  json::Array entries;
  for (const auto& entry : board.entries) entries.push_back(status_entry(entry.node, entry.os, entry.up, entry.labels));
  json::Array removed;
  for (const auto& name : board.removed) removed.emplace_back(name);
  co_return http::json_answer(200, json::write(json::Value::object(
                                        {{"nodes", json::Value(std::move(entries))}, {"removed", json::Value(std::move(removed))}})));
}

}  // namespace tavrel::adapters::http_fleet::line
