#pragma once
// Which nodes a fleet call goes to: the target selector (Want), the claims sessions hold on nodes and the turn
// queues of sessions waiting for one, the node test, the pick of a single target and the split of a fan-out,
// which commands are interactive, the grant test, and the short summary of call arguments for the audit log.
// Pure: the hub runs these under its lock with the time read once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/fleet/access.hpp"
#include "domain/fleet/node.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::domain::fleet {

// Which node a call is for. Every key may be left out.
struct Want {
  std::optional<std::string> node;
  std::vector<std::string> requires_;  // capabilities the node must all have (key "requires")
  std::optional<std::string> os;
  std::vector<std::string> tolerate;  // taints the caller accepts on the node
  std::optional<std::string> cluster;
  std::map<std::string, std::string> selector;  // labels the node must carry with these values
  std::optional<std::uint32_t> endpoint;
  bool operator==(const Want&) const = default;
};

// A session's hold on one node.
struct Claim {
  std::string session;
  std::string who;
  std::int64_t since_ms = 0;
  std::int64_t until_ms = 0;
  std::int64_t ttl_ms = 0;
  bool auto_ = false;  // taken by an interactive call

  // ttl_s below 6 counts as 5, above 3600 as 3600.
  static Claim make(std::string session, std::string who, std::int64_t ttl_s, std::int64_t now_ms);
  // 20 s, auto.
  static Claim make_auto(std::string session, std::string who, std::int64_t now_ms);
  bool is_live(std::int64_t now_ms) const { return now_ms < until_ms; }
  // until_ms becomes at least now + ttl_ms; the earlier until_ms.
  std::int64_t renew(std::int64_t now_ms);
  // Live, and no session given or another session's.
  bool blocks(std::optional<std::string_view> session, std::int64_t now_ms) const;
  bool operator==(const Claim&) const = default;
};

inline constexpr std::int64_t kAutoClaimSecs = 20;
// A turn-queue entry counts this long after it joined.
inline constexpr std::int64_t kTurnCountsMs = 900'000;

struct TurnEntry {
  std::string session;
  std::int64_t joined_ms = 0;
  bool operator==(const TurnEntry&) const = default;
};

using Nodes = std::map<std::string, LiveNode, std::less<>>;
using Claims = std::map<std::string, Claim, std::less<>>;
using TurnQueues = std::map<std::string, std::vector<TurnEntry>, std::less<>>;

// The claim view: {"auto", "left_s", "session", "since_ms", "who"}.
json::Value claim_view(const Claim& claim, std::int64_t now_ms);

// A session given, the node's claim live and that session's.
bool claim_held_by(const Claims& claims, std::string_view node, std::optional<std::string_view> session,
                   std::int64_t now_ms);
// The first counting entry of the node's queue is another session's (or any, without a session).
bool other_turn_first(const TurnQueues& queues, std::string_view node, std::optional<std::string_view> session,
                      std::int64_t now_ms);
// Whether an interactive call of `session` is kept off `node` by a claim or by another session's turn.
bool claim_conflict(const Claims& claims, const TurnQueues& queues, bool interactive,
                    std::optional<std::string_view> session, std::string_view node, std::int64_t now_ms);

// Joins the node's queue (dropping entries older than 15 minutes; an entry of the session keeps its place).
void join_turn(TurnQueues& queues, std::string_view node, std::string_view session, std::int64_t now_ms);
// Leaves it; an empty queue is removed.
void leave_turn(TurnQueues& queues, std::string_view node, std::string_view session);

// One selection: the want (already completed from the args), the caller's grant or none, and the call's kind.
struct Selection {
  const Want& want;
  const fleet_access::Grant* grant = nullptr;
  bool interactive = false;
  std::optional<std::string_view> session;
  std::int64_t now_ms = 0;
};

bool grant_covers(const fleet_access::Grant& grant, std::string_view node);
bool is_app_alias(const LiveNode& node, std::string_view wanted);
bool serves_cluster(const EndpointInfo& endpoint, std::string_view cluster);
bool node_serves(const LiveNode& node, std::uint32_t endpoint, const std::optional<std::string>& cluster);
bool selector_matches(const Want& want, const LiveNode& node);
bool untolerated_taint(const LiveNode& node, const Want& want);
// Grant scope, reachability, name, os, capabilities, endpoint and cluster, selector, taints.
bool node_matches(const LiveNode& node, const Want& want, const fleet_access::Grant* grant, std::int64_t now_ms);

// The node a single call goes to, or none.
const LiveNode* pick_target(const Nodes& nodes, const Claims& claims, const TurnQueues& queues, const Selection& s);

struct TargetSplit {
  std::vector<std::string> targets;
  std::vector<std::string> claimed;  // matching nodes another session holds
};
TargetSplit collect_targets(const Nodes& nodes, const Claims& claims, const Selection& s);

// Invoke of a command that drives a node's user interface.
bool is_interactive(fleet_access::Verb verb, const std::optional<std::string>& command);

// None when the grant allows the call, else the refusal text.
std::optional<std::string> grant_denial(const fleet_access::Grant& grant, fleet_access::Verb verb,
                                        const std::optional<std::string>& cluster, std::uint32_t endpoint,
                                        const std::optional<std::string>& node);

// The "what" of a call's audit line: listed keys kept as text (300 characters), other texts by length.
json::Value audit_summary(const json::Value& args);

}  // namespace tavrel::domain::fleet
