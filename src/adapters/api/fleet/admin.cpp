#include "adapters/api/fleet/admin.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::admin {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fa = domain::fleet_access;

// The body of enrolment and grants: read here from the raw bytes, whatever the content type.
template <class T>
std::expected<T, http::Response> read_body(const http::Request& request) {
  if (request.body_too_large()) return std::unexpected(http_api::body_too_large_answer());
  auto read = json::from_json_text<T>(request.body);
  if (!read) return std::unexpected(http_api::json_error(400, "본문을 읽지 못했습니다: " + read.error().text_with_path()));
  return std::move(*read);
}

http::Response removed_answer(std::string_view key, std::string_view name) {
  return http::json_answer(200, json::write(json::Value::object({{std::string(key), name}, {"removed", true}})));
}

// The taints or held taints of a live record name "unreachable".
bool up_at(const fleet::HubState& state, const std::string& node, std::int64_t now_ms) {
  auto live = state.nodes.find(node);
  return live != state.nodes.end() && live->second.beat_fresh(now_ms) && !live->second.has_tag("unreachable");
}

// Takes a removed or forgotten node off the live tables: its line (with "down" when it had one), waiting calls,
// record, line-down time and back-off records.
void take_off_live_tables(fleet::FleetHub& hub, fleet::HubState& state, const std::string& node, std::int64_t now_ms) {
  hub.drop_line(state, node, now_ms);
  std::erase_if(state.pending, [&](const auto& entry) { return entry.second.node == node; });
  state.nodes.erase(node);
  state.down_since.erase(node);
  state.clear_retries(node);
}

}  // namespace

void audit_act(const http_api::ApiState& state, std::string_view act, std::string_view node, json::Value what) {
  json::Value line = json::Value::object({{"node", node},
                                          {"ok", true},
                                          {"status", "answer"},
                                          {"ts", static_cast<long long>(state.now_ms())},
                                          {"verb", act}});
  line["what"] = std::move(what);
  if (state.fleet_audit) state.fleet_audit->append(line);
  state.fleet->publish(act, std::move(line));
}

http::Response no_such_node(std::string_view node) {
  return http_api::json_error(404, fmt::format("{}: 그런 노드가 없습니다", node));
}

http::Response taint_refused(std::string_view node, fleet::FleetHub::TaintRefusal why) {
  if (why == fleet::FleetHub::TaintRefusal::unknown_node) return no_such_node(node);
  return http_api::json_error(500, kNotSaved);
}

std::string random_key() { return crypto::new_secret_token(); }

json::Value grant_view(const fa::Grant& grant) {
  return json::Value::object({{"created_ms", static_cast<long long>(grant.created_ms)},
                              {"nodes", json::to_value(grant.nodes)},
                              {"privilege", fa::privilege_word(grant.privilege)},
                              {"subject", grant.subject}});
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
  const std::string& node = body->node;
  if (!fa::valid_node_name(node)) co_return http_api::json_error(400, "노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)");
  std::string os = "unknown";
  if (!text::trim(body->os).empty()) {
    auto word = fa::parse_os(body->os);
    if (!word || word->empty()) co_return http_api::json_error(400, "os 는 영문 64자까지입니다");
    os = std::move(*word);
  }
  if (auth::keys_file_has(state, node)) {
    co_return http_api::json_error(
        409, fmt::format("{}: fleet-keys.json 에 이미 있는 이름입니다(그 줄을 지우거나 다른 이름을 쓰세요)", node));
  }
  const std::string token = node + "." + random_key();
  const std::int64_t now = state.now_ms();
  bool rotated = false;
  {
    auto hs = state.fleet->lock_state();
    auto& fabric = hs->fleet.fabric;
    std::optional<df::FabricEntry> replaced;
    if (auto it = fabric.find(node); it != fabric.end()) replaced = it->second;
    rotated = replaced.has_value();
    fabric[node] = df::FabricEntry{crypto::sha256_hex(token), os, now};
    if (!state.fleet->save_state(*hs)) {
      if (replaced) {
        fabric[node] = std::move(*replaced);
      } else {
        fabric.erase(node);
      }
      co_return http_api::json_error(500, kKeyNotSaved);
    }
    // The line that came in on the earlier credential ends like any other: its waiting calls learn at once,
    // and the node goes down until it attaches with the new token.
    state.fleet->drop_line(*hs, node, now);
  }
  audit_act(state, "enroll", node, json::Value::object({{"os", os}, {"rotated", rotated}}));
  co_return http::json_answer(200, json::write(json::Value::object({{"node", node}, {"rotated", rotated}, {"token", token}})));
}

asio::awaitable<http::Response> list_fabric(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::int64_t now = state.now_ms();
  json::Array items;
  {
    auto hs = state.fleet->lock_state();
    for (const auto& [node, entry] : hs->fleet.fabric) {
      items.push_back(json::Value::object({{"joined_ms", static_cast<long long>(entry.joined_ms)},
                                           {"node", node},
                                           {"os", entry.os},
                                           {"up", up_at(*hs, node, now)}}));
    }
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"nodes", json::Value(std::move(items))}})));
}

asio::awaitable<http::Response> decommission(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  const std::int64_t now = state.now_ms();
  {
    auto hs = state.fleet->lock_state();
    auto entry = hs->fleet.fabric.find(node);
    if (entry == hs->fleet.fabric.end()) co_return no_such_node(node);
    // The credential is withdrawn only once that is on disk; until then nothing else changes.
    df::FabricEntry withdrawn = std::move(entry->second);
    hs->fleet.fabric.erase(entry);
    const bool was_removed = df::is_removed(hs->fleet, node);
    df::mark_removed(hs->fleet, node);
    if (!state.fleet->save_state(*hs)) {
      hs->fleet.fabric[node] = std::move(withdrawn);
      if (!was_removed) df::unmark_removed(hs->fleet, node);
      co_return http_api::json_error(500, kNotSaved);
    }
    take_off_live_tables(*state.fleet, *hs, node, now);
  }
  audit_act(state, "decommission", node, json::Value::object());
  co_return removed_answer("node", node);
}

asio::awaitable<http::Response> forget_node(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string node(path.get("node"));
  const std::int64_t now = state.now_ms();
  {
    auto hs = state.fleet->lock_state();
    if (!hs->is_known_node(node)) co_return no_such_node(node);
    if (hs->lines.contains(node))
      co_return http_api::json_error(409, fmt::format("{}: 아직 붙어 있습니다 — 기기 agent 를 먼저 내리세요", node));
    df::FleetState& fleet = hs->fleet;
    const df::FleetState before = fleet;
    fleet.labels.erase(node);
    fleet.held.erase(node);
    fleet.desired.erase(node);
    df::mark_removed(fleet, node);
    if (!state.fleet->save_state(*hs)) {
      fleet = before;
      co_return http_api::json_error(500, kNotSaved);
    }
    take_off_live_tables(*state.fleet, *hs, node, now);
    hs->claims.erase(node);
    state.fleet->publish("down", json::Value::object({{"node", node}}));
  }
  audit_act(state, "forget", node, json::Value::object());
  co_return removed_answer("node", node);
}

// ---- grants ----

asio::awaitable<http::Response> create_grant(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  auto body = read_body<GrantReq>(request);
  if (!body) co_return std::move(body.error());
  if (!fa::valid_node_name(body->subject))
    co_return http_api::json_error(400, "주체 이름은 영문·숫자·-_ 64자까지입니다(점 없이)");
  const bool nodes_ok =
      !body->nodes.empty() && std::ranges::all_of(body->nodes, [](const std::string& n) {
        return n == "*" || fa::valid_node_name(n);
      });
  if (!nodes_ok) co_return http_api::json_error(400, R"(nodes 는 ["*"] 또는 노드 이름 목록이어야 합니다)");
  const std::string token = random_key();
  fa::Grant grant{body->subject, body->privilege, std::move(body->nodes), crypto::sha256_hex(token), state.now_ms()};
  json::Value view = grant_view(grant);
  {
    auto hs = state.fleet->lock_state();
    auto& grants = hs->fleet.grants;
    // A grant that is not on disk would vanish at the next start while its holder thinks it works.
    std::optional<fa::Grant> replaced;
    if (auto it = grants.find(grant.subject); it != grants.end()) replaced = it->second;
    const std::string subject = grant.subject;
    grants.insert_or_assign(subject, std::move(grant));
    if (!state.fleet->save_state(*hs)) {
      if (replaced) {
        grants.insert_or_assign(subject, std::move(*replaced));
      } else {
        grants.erase(subject);
      }
      co_return http_api::json_error(500, kNotSaved);
    }
  }
  audit_act(state, "grant", "-", view);
  view["token"] = token;
  co_return http::json_answer(200, json::write(view));
}

asio::awaitable<http::Response> list_grants(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  json::Array views;
  {
    auto hs = state.fleet->lock_state();
    for (const auto& [subject, grant] : hs->fleet.grants) views.push_back(grant_view(grant));
  }
  co_return http::json_answer(200, json::write(json::Value::object({{"grants", json::Value(std::move(views))}})));
}

asio::awaitable<http::Response> revoke_grant(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refused = auth::require_op_key(state, request)) co_return std::move(*refused);
  const std::string subject(path.get("subject"));
  {
    auto hs = state.fleet->lock_state();
    auto found = hs->fleet.grants.find(subject);
    if (found == hs->fleet.grants.end())
      co_return http_api::json_error(404, fmt::format("{}: 그런 주체가 없습니다", subject));
    // A revoked grant must not come back at the next start: it goes only once that is on disk.
    fa::Grant revoked = std::move(found->second);
    hs->fleet.grants.erase(found);
    if (!state.fleet->save_state(*hs)) {
      hs->fleet.grants.emplace(subject, std::move(revoked));
      co_return http_api::json_error(500, kNotSaved);
    }
  }
  audit_act(state, "revoke", "-", json::Value::object({{"subject", subject}}));
  co_return removed_answer("subject", subject);
}

}  // namespace tavrel::adapters::http_fleet::admin
