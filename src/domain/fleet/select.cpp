#include "domain/fleet/select.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "support/core/text.hpp"

namespace tavrel::domain::fleet {
namespace {

namespace fa = fleet_access;

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 14> kInteractive = {
    "emu.tap",    "emu.key",     "emu.type",  "emu.swipe",  "clip.set",   "app.stop",   "open",
    "power.lock", "power.wake",  "sim.launch", "sim.openurl", "kakao.open", "kakao.send", "kakao.close"};
constexpr std::array<std::string_view, 5> kQuietScreens = {"vscreen.ls", "vscreen.shot", "vscreen.ping",
                                                          "vscreen.windows", "vscreen.chrome_profiles"};
constexpr std::array<std::string_view, 24> kSummaryKeys = {
    "w",    "x",     "y",     "cmd",   "url",    "app",    "key",    "pin",     "cwd",     "avd",  "path",   "keys",
    "attr", "udid",  "pane",  "title", "shell",  "min_s",  "max_s",  "device",  "bundle",  "serial", "cluster",
    "endpoint"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string length_text(const std::string& s) {
  std::string out = "<";  // appended, not concatenated: g++ 12 warns falsely about `"<" + string` in Release
  out += std::to_string(text::char_count(s));
  out += "자>";
  return out;
}

}  // namespace

Claim Claim::make(std::string session, std::string who, std::int64_t ttl_s, std::int64_t now_ms) {
  const std::int64_t secs = ttl_s < 6 ? 5 : std::min<std::int64_t>(ttl_s, 3600);
  Claim c;
  c.session = std::move(session);
  c.who = std::move(who);
  c.ttl_ms = secs * 1000;
  c.since_ms = now_ms;
  c.until_ms = now_ms + c.ttl_ms;
  return c;
}

Claim Claim::make_auto(std::string session, std::string who, std::int64_t now_ms) {
  Claim c = make(std::move(session), std::move(who), kAutoClaimSecs, now_ms);
  c.auto_ = true;
  return c;
}

std::int64_t Claim::renew(std::int64_t now_ms) {
  const std::int64_t before = until_ms;
  until_ms = std::max(until_ms, now_ms + ttl_ms);
  return before;
}

bool Claim::blocks(std::optional<std::string_view> s, std::int64_t now_ms) const {
  return is_live(now_ms) && (!s || *s != session);
}

json::Value claim_view(const Claim& claim, std::int64_t now_ms) {
  const std::int64_t left = claim.until_ms - now_ms;
  return json::Value::object({{"auto", claim.auto_},
                              {"left_s", static_cast<long long>(left > 0 ? left / 1000 : 0)},
                              {"session", claim.session},
                              {"since_ms", static_cast<long long>(claim.since_ms)},
                              {"who", claim.who}});
}

bool claim_held_by(const Claims& claims, std::string_view node, std::optional<std::string_view> session,
                   std::int64_t now_ms) {
  if (!session) return false;
  auto it = claims.find(node);
  return it != claims.end() && it->second.is_live(now_ms) && it->second.session == *session;
}

bool other_turn_first(const TurnQueues& queues, std::string_view node, std::optional<std::string_view> session,
                      std::int64_t now_ms) {
  auto it = queues.find(node);
  if (it == queues.end()) return false;
  for (const auto& entry : it->second) {
    if (now_ms - entry.joined_ms >= kTurnCountsMs) continue;
    return !session || entry.session != *session;
  }
  return false;
}

bool claim_conflict(const Claims& claims, const TurnQueues& queues, bool interactive,
                    std::optional<std::string_view> session, std::string_view node, std::int64_t now_ms) {
  if (!interactive) return false;
  if (auto it = claims.find(node); it != claims.end() && it->second.blocks(session, now_ms)) return true;
  if (claim_held_by(claims, node, session, now_ms)) return false;
  return other_turn_first(queues, node, session, now_ms);
}

void join_turn(TurnQueues& queues, std::string_view node, std::string_view session, std::int64_t now_ms) {
  auto it = queues.find(node);
  if (it == queues.end()) it = queues.emplace(std::string(node), std::vector<TurnEntry>{}).first;
  auto& queue = it->second;
  std::erase_if(queue, [&](const TurnEntry& e) { return now_ms - e.joined_ms > kTurnCountsMs - 1; });
  if (std::none_of(queue.begin(), queue.end(), [&](const TurnEntry& e) { return e.session == session; }))
    queue.push_back(TurnEntry{std::string(session), now_ms});
}

void leave_turn(TurnQueues& queues, std::string_view node, std::string_view session) {
  auto it = queues.find(node);
  if (it == queues.end()) return;
  std::erase_if(it->second, [&](const TurnEntry& e) { return e.session == session; });
  if (it->second.empty()) queues.erase(it);
}

bool grant_covers(const fa::Grant& grant, std::string_view node) {
  return std::any_of(grant.nodes.begin(), grant.nodes.end(),
                     [&](const std::string& n) { return n == "*" || n == node; });
}

bool is_app_alias(const LiveNode& node, std::string_view wanted) {
  return node.os == "android" && node.node.size() == wanted.size() + 4 && node.node.starts_with(wanted) &&
         node.node.ends_with("-app");
}

bool serves_cluster(const EndpointInfo& endpoint, std::string_view cluster) {
  if (endpoint.clusters.empty()) return true;
  std::string_view family = cluster.substr(0, cluster.find('.'));
  return std::any_of(endpoint.clusters.begin(), endpoint.clusters.end(),
                     [&](const std::string& c) { return c == cluster || c == family; });
}

bool node_serves(const LiveNode& node, std::uint32_t endpoint, const std::optional<std::string>& cluster) {
  if (endpoint != 0) {
    const EndpointInfo* e = node.endpoint(endpoint);
    if (!e) return false;
    return !cluster || serves_cluster(*e, *cluster);
  }
  if (cluster) return node.clusters.empty() || contains(node.clusters, *cluster);
  return true;
}

bool selector_matches(const Want& want, const LiveNode& node) {
  return std::all_of(want.selector.begin(), want.selector.end(), [&](const auto& kv) {
    auto it = node.labels.find(kv.first);
    return it != node.labels.end() && it->second == kv.second;
  });
}

bool untolerated_taint(const LiveNode& node, const Want& want) {
  auto bad = [&](const std::string& t) { return !contains(want.tolerate, t); };
  return std::any_of(node.taints.begin(), node.taints.end(), bad) || std::any_of(node.held.begin(), node.held.end(), bad);
}

namespace {

// Steps 2 to 8 of the node test (everything but the grant scope).
bool matches_after_scope(const LiveNode& node, const Want& want, std::int64_t now_ms) {
  if (!node.beat_fresh(now_ms)) return false;
  if (want.node && node.node != *want.node && !is_app_alias(node, *want.node)) return false;
  if (want.os && !text::iequals_ascii(*want.os, node.os)) return false;
  for (const auto& cap : want.requires_)
    if (!contains(node.caps, cap)) return false;
  if (!node_serves(node, want.endpoint.value_or(0), want.cluster)) return false;
  if (!selector_matches(want, node)) return false;
  return !untolerated_taint(node, want);
}

}  // namespace

bool node_matches(const LiveNode& node, const Want& want, const fa::Grant* grant, std::int64_t now_ms) {
  if (grant && !grant_covers(*grant, node.node)) return false;
  return matches_after_scope(node, want, now_ms);
}

const LiveNode* pick_target(const Nodes& nodes, const Claims& claims, const TurnQueues& queues, const Selection& s) {
  const LiveNode* best = nullptr;
  std::tuple<bool, std::int64_t, std::int64_t> best_rank{};
  for (const auto& [name, node] : nodes) {
    if (s.grant && !grant_covers(*s.grant, name)) continue;
    if (claim_conflict(claims, queues, s.interactive, s.session, name, s.now_ms)) continue;
    if (!matches_after_scope(node, s.want, s.now_ms)) continue;
    std::tuple<bool, std::int64_t, std::int64_t> rank{s.want.node && is_app_alias(node, *s.want.node),
                                                      -static_cast<std::int64_t>(node.inflight), node.beat_ms};
    if (!best || rank >= best_rank) {
      best = &node;
      best_rank = rank;
    }
  }
  return best;
}

TargetSplit collect_targets(const Nodes& nodes, const Claims& claims, const Selection& s) {
  TargetSplit split;
  for (const auto& [name, node] : nodes) {
    if (!node_matches(node, s.want, s.grant, s.now_ms)) continue;
    auto claim = claims.find(name);
    if (s.interactive && claim != claims.end() && claim->second.blocks(s.session, s.now_ms)) {
      split.claimed.push_back(name);
    } else {
      split.targets.push_back(name);
    }
  }
  return split;
}

bool is_interactive(fa::Verb verb, const std::optional<std::string>& command) {
  if (verb != fa::Verb::invoke || !command) return false;
  const std::string& c = *command;
  if (c.starts_with("input.") || listed(kInteractive, c)) return true;
  return c.starts_with("vscreen.") && !listed(kQuietScreens, c);
}

std::optional<std::string> grant_denial(const fa::Grant& grant, fa::Verb verb, const std::optional<std::string>& cluster,
                                        std::uint32_t endpoint, const std::optional<std::string>& node) {
  std::optional<std::string_view> command;
  if (cluster) command = *cluster;
  const fa::Privilege needed = fa::required_privilege(verb, command, endpoint);
  if (grant.privilege < needed) {
    std::string what(fa::verb_word(verb));
    if (cluster) what += " " + *cluster;
    return grant.subject + ": " + std::string(fa::privilege_word(grant.privilege)) + " 권한으로는 " + what +
           " 를 못 합니다(" + std::string(fa::privilege_word(needed)) + " 필요)";
  }
  if (node && !grant_covers(grant, *node)) return grant.subject + ": " + *node + " 에 대한 권한이 없습니다";
  return std::nullopt;
}

json::Value audit_summary(const json::Value& args) {
  json::Object out;
  const json::Object* in = args.if_object();
  if (!in) return json::Value(std::move(out));
  for (const auto& [key, value] : *in) {
    if (listed(kSummaryKeys, key)) {
      std::string shown = value.is_string() ? value.as_string() : json::write(value);
      out.emplace(key, json::Value(std::string(text::take_chars(shown, 300))));
    } else if (key == "value") {
      if (value.is_bool() || value.is_number()) {
        out.emplace(key, value);
      } else if (value.is_string()) {
        out.emplace(key, json::Value(length_text(value.as_string())));
      }
    } else if (value.is_string()) {
      out.emplace(key, json::Value(length_text(value.as_string())));
    }
  }
  return json::Value(std::move(out));
}

}  // namespace tavrel::domain::fleet
