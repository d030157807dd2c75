#pragma once
// The node list and the status board: how long a node that went down stays on them, which records are forgotten,
// a node's list entry, the "order" label's number, and which fleet events change the membership the chat
// clients are told of. Pure: callers hold the hub lock and pass the time in.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/fleet/node.hpp"
#include "domain/fleet/select.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::domain::fleet {

// A node whose line ended more than this long ago leaves the status board.
inline constexpr std::int64_t kDownShownMs = 86'400'000;

// When each node's line went down, by node.
using DownTimes = std::map<std::string, std::int64_t, std::less<>>;

// Whether the node's line has not been down for more than a day.
bool down_within_day(const DownTimes& down_since, std::int64_t now_ms, std::string_view node);
// Forgets the records and down times of nodes whose line ended more than a day ago, unless a line is open again
// (`has_line`) or the hub holds a taint on them.
void forget_stale(Nodes& nodes, DownTimes& down_since, const std::function<bool(std::string_view)>& has_line,
                  std::int64_t now_ms);
// The node list's entry: the record's JSON with "reachable" and "beat_ago_s"; "beat_ms" and "beat_ago_s" give the
// last beat the hub saw (kept after the line ended), both null when it never saw one.
json::Value node_view(const LiveNode& node, std::int64_t now_ms);
// The number an "order" label gives (optional sign, decimal digits, within 64 bits); none otherwise.
std::optional<std::int64_t> label_order(std::string_view text);
// Whether a fleet event text is a membership change: up, down, label, forget, enroll, decommission.
bool is_membership_event(std::string_view text);

}  // namespace tavrel::domain::fleet
