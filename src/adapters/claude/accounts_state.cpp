// The JSON form of claude-accounts.json.
#include "adapters/claude/accounts.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::SavedAccounts)

namespace tavrel::adapters {

std::string encode_saved(const SavedAccounts& saved) { return json::to_json_text(saved); }

std::optional<SavedAccounts> decode_saved(std::string_view text) {
  auto saved = json::from_json_text<SavedAccounts>(text);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

}  // namespace tavrel::adapters
