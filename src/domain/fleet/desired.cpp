#include "domain/fleet/desired.hpp"

#include <algorithm>
#include <limits>

namespace tavrel::domain::fleet {

std::vector<DriftEntry> drift(const DesiredAttrs& desired, const json::Object& reported) {
  std::vector<DriftEntry> out;
  for (const auto& [key, want] : desired) {
    auto have = reported.find(key);
    if (have != reported.end() && have->second == want) continue;
    out.push_back(DriftEntry{key, want, have == reported.end() ? json::Value(nullptr) : have->second});
  }
  return out;
}

bool wants(const DesiredAttrs& desired, const std::string& key, const json::Value& value) {
  auto want = desired.find(key);
  return want != desired.end() && want->second == value;
}

json::Value to_value(const DriftEntry& entry) {
  return json::Value::object({{"have", entry.have}, {"key", entry.key}, {"want", entry.want}});
}

json::Value drift_value(const std::vector<DriftEntry>& entries) {
  json::Array list;
  list.reserve(entries.size());
  for (const auto& entry : entries) list.push_back(to_value(entry));
  return json::Value(std::move(list));
}

std::int64_t backoff_ms(std::uint32_t failures) {
  // The shift stops at 20 before the cap applies, so 64 bits never overflow.
  const std::uint32_t shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  return std::min(kBackoffBaseMs << shift, kBackoffCapMs);
}

std::int64_t next_try_ms(std::uint32_t previous, std::int64_t now_ms) {
  const std::uint32_t count = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
  return now_ms + backoff_ms(count);
}

ReconcileRetry failed_again(const ReconcileRetry* previous, std::int64_t now_ms) {
  const std::uint32_t before = previous ? previous->failures : 0;
  const std::uint32_t count = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  return ReconcileRetry{next_try_ms(before, now_ms), count};
}

}  // namespace tavrel::domain::fleet
