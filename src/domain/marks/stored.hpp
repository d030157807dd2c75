#pragma once
// What the marks preferences hold as text: a stored text read as one JSON value, the names of a chip set's
// chips and the ids of a composer definition's chips.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain::marks {

// The text as one JSON value, or none when it is not exactly one.
std::optional<json::Value> parse_json(std::string_view text);

// The "이름" texts of the chips of a chip set, in order.
std::vector<std::string> chip_names(const json::Value& macros);
// The `id` texts of the chips of a composer definition, in order.
std::vector<std::string> chip_ids(const json::Value& definition);

}  // namespace tavrel::domain::marks
