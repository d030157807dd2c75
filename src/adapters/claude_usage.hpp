#pragma once
// Turns the vendor's usage document into display buckets: label, used and remaining percent, reset time in
// Korean standard time and in Unix seconds, and the vendor's severity. Pure: no I/O, no state, no log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::adapters::claude_usage {

// "Resets 7/4 3:05pm (Asia/Seoul)" and the Unix seconds of an RFC 3339 date-time; none when it does not parse.
std::optional<std::pair<std::string, std::int64_t>> reset_text(std::string_view rfc3339);

}  // namespace tavrel::adapters::claude_usage
