#pragma once
// Onboarding and channel names shared by every writer of channel lists.
#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::adapters::http_onboarding {

// The longest channel name kept, in characters.
inline constexpr std::size_t max_channel_chars = 12;

// The channel names that may be stored, in input order: each trimmed of white space; empty names, names
// holding "[" or "]", names longer than 12 characters and repeats (exact comparison after trimming) are
// dropped. Never fails.
std::vector<std::string> clean_channels(const std::vector<std::string>& names);

}  // namespace tavrel::adapters::http_onboarding
