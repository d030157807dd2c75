#include "adapters/api/fleet/line_routes.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/line.hpp"
#include "adapters/http/websocket/accept.hpp"
#include "domain/chat/event.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::line {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

// Whether a comma-separated header value holds the token (ASCII case ignored).
bool header_has_token(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (auto value : headers.get_all(name)) {
    std::size_t start = 0;
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto part = text::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (text::iequals_ascii(part, token)) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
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
    if (auto ec = co_await http::accept_upgrade(ws, request, read_ahead)) co_return;
    co_await fleet::run_line(ws, hub_, clock_, fixed_);
  }

 private:
  std::shared_ptr<fleet::FleetHub> hub_;
  std::shared_ptr<const Clock> clock_;
  std::optional<std::string> fixed_;
};

std::optional<std::int64_t> order_of(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t n = 0;
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), n);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kMembership[] = {"up", "down", "label", "forget", "enroll", "decommission"};

}  // namespace

json::Value node_view(const df::LiveNode& node, std::int64_t now_ms) {
  json::Value v = df::to_value(node);
  v["reachable"] = now_ms - node.beat_ms < df::kLeaseMs;
  v["beat_ago_s"] = static_cast<long long>((now_ms - node.beat_ms) / 1000);
  return v;
}

json::Value status_entry(std::string_view node, std::string_view os, bool up,
                         const std::map<std::string, std::string>& labels) {
  json::Value v = json::Value::object({{"node", node}, {"os", os}, {"up", up}});
  if (auto name = labels.find("name"); name != labels.end()) v["name"] = name->second;
  if (auto order = labels.find("order"); order != labels.end()) {
    if (auto n = order_of(order->second)) v["order"] = static_cast<long long>(*n);
  }
  return v;
}

void forget_stale(fleet::HubState& state, std::int64_t now_ms) {
  for (auto it = state.down_since.begin(); it != state.down_since.end();) {
    const std::string& name = it->first;
    auto node = state.nodes.find(name);
    const bool keep = now_ms - it->second <= fleet::kDownShownMs || state.lines.contains(name) ||
                      (node != state.nodes.end() && !node->second.held.empty());
    if (keep) {
      ++it;
      continue;
    }
    if (node != state.nodes.end()) state.nodes.erase(node);
    it = state.down_since.erase(it);
  }
}

bool is_membership_event(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* type = parsed->find("type");
  if (!type || !type->is_string()) return false;
  return std::find(std::begin(kMembership), std::end(kMembership), type->as_string()) != std::end(kMembership);
}

asio::awaitable<void> membership_watch(async::BroadcastReceiver<std::string> events, std::shared_ptr<app::EventBus> bus,
                                       std::shared_ptr<const Clock> clock, std::chrono::milliseconds quiet) {
  for (;;) {
    auto item = co_await events.recv();
    if (item.is_closed()) co_return;
    if (item.is_value() && !is_membership_event(*item.value)) continue;
    asio::steady_timer pause(co_await asio::this_coro::executor, quiet);
    co_await pause.async_wait(asio::use_awaitable);
    for (;;) {
      auto more = events.try_recv();
      if (!more || !more->is_value()) break;
    }
    if (bus) bus->publish(domain::ChatEvent{domain::chat_event::FleetUpdated{clock->now_ms()}});
  }
}

async::Task spawn_membership_watch(const asio::any_io_executor& executor, fleet::FleetHub& hub,
                                   std::shared_ptr<app::EventBus> bus, std::shared_ptr<const Clock> clock) {
  return async::Task::spawn(
      executor, membership_watch(hub.subscribe(), std::move(bus), std::move(clock), hub.timing().membership_quiet),
      "fleet membership watch");
}

asio::awaitable<http::Response> fleet_ws(const http_api::ApiState& state, http::Request& request,
                                         const http::PathParams&) {
  if (auto refused = upgrade_refusal(request)) co_return std::move(*refused);
  std::optional<std::string> fixed;
  bool passed = false;
  if (http_api::hq_ops_matches(state, request.headers) || http_api::loopback_outside_tunnel(request)) {
    passed = static_cast<bool>(http_api::require_token(state, request.headers, std::nullopt));
  }
  if (!passed) {
    fixed = auth::verify_device_key(auth::load_fleet_keys(state), *state.fleet,
                                    http_api::bearer_value(request.headers).value_or(""));
    if (!fixed) {
      http_api::record_denial(state, request.headers, "ws: 모르는 열쇠");
      co_return http_api::json_error(401, "기기 열쇠가 필요합니다");
    }
  }
  http::Response response = http::empty_answer(101);
  response.upgrade = std::make_shared<LineUpgrade>(state.fleet, state.clock, std::move(fixed));
  co_return response;
}

asio::awaitable<http::Response> list_nodes(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::int64_t now = state.now_ms();
  json::Array items;
  {
    auto hs = state.fleet->lock_state();
    forget_stale(*hs, now);
    for (const auto& [name, node] : hs->nodes) {
      json::Value item = node_view(node, now);
      if (auto claim = hs->claims.find(name); claim != hs->claims.end() && claim->second.is_live(now))
        item["claim"] = df::claim_view(claim->second, now);
      items.push_back(std::move(item));
    }
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"nodes", json::Value(std::move(items))}})));
}

asio::awaitable<http::Response> fleet_status(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  const std::int64_t now = state.now_ms();
  json::Array entries;
  json::Array removed;
  {
    auto hs = state.fleet->lock_state();
    for (const auto& [name, node] : hs->nodes) {
      if (!fleet::down_within_day(hs->down_since, now, name)) continue;
      const bool up = now - node.beat_ms <= df::kLeaseMs - 1 && !node.has_tag("unreachable");
      entries.push_back(status_entry(name, node.os, up, node.labels));
    }
    for (const auto& [name, labels] : hs->fleet.labels) {
      if (hs->nodes.contains(name) || df::is_removed(hs->fleet, name) || !labels.contains("name")) continue;
      auto fabric = hs->fleet.fabric.find(name);
      entries.push_back(status_entry(name, fabric == hs->fleet.fabric.end() ? "" : fabric->second.os, false, labels));
    }
    for (const auto& name : hs->fleet.removed) removed.emplace_back(name);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json::Value& a, const json::Value& b) {
    return a.get("node").as_string() < b.get("node").as_string();
  });
  co_return http::json_answer(200, json::write(json::Value::object(
                                        {{"nodes", json::Value(std::move(entries))}, {"removed", json::Value(std::move(removed))}})));
}

}  // namespace tavrel::adapters::http_fleet::line
