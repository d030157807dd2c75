#include "domain/fleet/board.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace tavrel::domain::fleet {
namespace {

constexpr std::string_view kMembership[] = {"up", "down", "label", "forget", "enroll", "decommission"};

}  // namespace

bool down_within_day(const DownTimes& down_since, std::int64_t now_ms, std::string_view node) {
  auto it = down_since.find(node);
  return it == down_since.end() || now_ms - it->second < kDownShownMs + 1;
}

void forget_stale(Nodes& nodes, DownTimes& down_since, const std::function<bool(std::string_view)>& has_line,
                  std::int64_t now_ms) {
  for (auto it = down_since.begin(); it != down_since.end();) {
    const std::string& name = it->first;
    auto node = nodes.find(name);
    const bool keep = now_ms - it->second <= kDownShownMs || has_line(name) ||
                      (node != nodes.end() && !node->second.held.empty());
    if (keep) {
      ++it;
      continue;
    }
    if (node != nodes.end()) nodes.erase(node);
    it = down_since.erase(it);
  }
}

json::Value node_view(const LiveNode& node, std::int64_t now_ms) {
  json::Value v = to_value(node);
  v["reachable"] = node.beat_fresh(now_ms);
  // A node whose line has ended shows the last beat the hub saw, or none; never an age counted from 0.
  if (const std::int64_t beat = node.last_beat_ms(); beat != 0) {
    v["beat_ms"] = static_cast<long long>(beat);
    v["beat_ago_s"] = static_cast<long long>((now_ms - beat) / 1000);
  } else {
    v["beat_ms"] = nullptr;
    v["beat_ago_s"] = nullptr;
  }
  return v;
}

std::optional<std::int64_t> label_order(std::string_view text) {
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

bool is_membership_event(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* type = parsed->find("type");
  if (!type || !type->is_string()) return false;
  return std::find(std::begin(kMembership), std::end(kMembership), type->as_string()) != std::end(kMembership);
}

}  // namespace tavrel::domain::fleet
