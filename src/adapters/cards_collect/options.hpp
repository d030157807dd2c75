#pragma once
// The options of a card plan: the check that keeps a model reply's usable options, and the option made from a
// decision the answer asked the user directly.
#include <string_view>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::cards_collect {

inline constexpr std::size_t kMaxOptions = 4;
inline constexpr std::size_t kQuestionLabelChars = 70;

// Null, false and "" are empty; every other value is filled.
bool filled(const json::Value& v);
// An object with a filled label and one of the seven kinds a model may use.
bool card_prompt_option_matches(const json::Value& option);
// The reply with its first four usable options, or null when it is no object or has none.
json::Value keep_valid_options(json::Value reply);
json::Value question_option(std::string_view question);

}  // namespace tavrel::adapters::cards_collect
