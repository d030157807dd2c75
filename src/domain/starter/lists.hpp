#pragma once
// List merges of the onboarding: the browse order and the chips a persona adds to the default chip set.
#include <optional>
#include <string>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain::starter {

// The preferred entries that are keys, in preferred order (as often as given), then the keys not among them, in
// their order.
std::vector<std::string> union_strings(const std::vector<std::string>& keys, const std::vector<std::string>& preferred);

// The stored chips (none unless an array) followed by each added chip whose name ("이름" when it is a text, else
// the empty name) no chip in the result has yet.
std::vector<json::Value> merge_named(const std::optional<json::Value>& existing, const std::vector<json::Value>& added);

}  // namespace tavrel::domain::starter
