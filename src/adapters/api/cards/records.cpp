#include "adapters/api/cards/records.hpp"

#include <algorithm>

TAVREL_JSON_DEFINE(tavrel::adapters::http_cards::SwipeBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_cards::ListQuery)

namespace tavrel::adapters {

namespace {

bool filled(const json::Value& v) {
  if (v.is_null()) return false;
  if (const bool* b = v.if_bool()) return *b;
  if (const std::string* s = v.if_string()) return !s->empty();
  return true;
}

}  // namespace

bool card_prompt_option_matches(std::span<const std::string_view> kinds, const json::Value& option) {
  if (!option.is_object()) return false;
  const json::Value* label = option.find("label");
  if (label == nullptr || !filled(*label)) return false;
  std::string_view kind;
  if (const json::Value* k = option.find("kind")) {
    if (const std::string* s = k->if_string()) kind = *s;
  }
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace tavrel::adapters
