#pragma once
// Turns the vendor's usage document into display buckets: label, used and remaining percent, reset time in
// Korean standard time and in Unix seconds, and the vendor's severity. Pure: no I/O, no state, no log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::claude_usage {

// One bucket per entry of the document's `limits` array that has an integer `percent`, in array order. Each is
// an object {label, left_pct, resets, resets_epoch, severity, used_pct}.
std::vector<json::Value> parse_limits(const json::Value& document);
// The bucket of one limit entry; none without an integer `percent`.
std::optional<json::Value> bucket(const json::Value& entry);
// "Current week (all models)", "Current week (Opus)", "Current week (scoped)", the kind itself, or "None".
std::string bucket_label(const json::Value& entry);

// "Resets 7/4 3:05pm (Asia/Seoul)" and the Unix seconds of an RFC 3339 date-time; none when it does not parse.
std::optional<std::pair<std::string, std::int64_t>> reset_text(std::string_view rfc3339);

}  // namespace tavrel::adapters::claude_usage
