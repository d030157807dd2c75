#pragma once
// The desired attributes of a node against what it reports (the drift), and the back-off of the attempts that
// apply them. Pure.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain::fleet {

// One attribute whose reported value is not the wanted one; `have` is null when the node does not report it.
struct DriftEntry {
  std::string key;
  json::Value want;
  json::Value have;
  bool operator==(const DriftEntry&) const = default;
};

// The wanted attributes of one node, by name (the form the fleet state keeps).
using DesiredAttrs = std::map<std::string, json::Value>;

// Every wanted attribute, in name order, that is missing from `reported` or holds another value. Values are
// equal only as JSON values of the same kind (an integer never equals a floating-point number).
std::vector<DriftEntry> drift(const DesiredAttrs& desired, const json::Object& reported);
// Whether `desired` wants `value` for `key`, equal as drift compares.
bool wants(const DesiredAttrs& desired, const std::string& key, const json::Value& value);
json::Value to_value(const DriftEntry& entry);
json::Value drift_value(const std::vector<DriftEntry>& entries);

// The back-off record of one (node, attribute) pair.
struct ReconcileRetry {
  std::int64_t next_ms = 0;     // not tried again before this time
  std::uint32_t failures = 0;   // consecutive failed attempts, saturating
  bool operator==(const ReconcileRetry&) const = default;
};

// The first retry delay and the longest one.
inline constexpr std::int64_t kBackoffBaseMs = 5'000;
inline constexpr std::int64_t kBackoffCapMs = 600'000;

// The delay after `failures` consecutive failures: 5,000 ms doubled per further failure, at most 600,000 ms; 0
// counts as 1.
std::int64_t backoff_ms(std::uint32_t failures);
// The time of the next attempt after one more failure than `previous`.
std::int64_t next_try_ms(std::uint32_t previous, std::int64_t now_ms);
// The retry record after one more failure at `now_ms`.
ReconcileRetry failed_again(const ReconcileRetry* previous, std::int64_t now_ms);

}  // namespace tavrel::domain::fleet
