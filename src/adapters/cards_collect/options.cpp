#include "adapters/cards_collect/options.hpp"

#include "adapters/cards_collect/text.hpp"

namespace tavrel::adapters::cards_collect {

bool filled(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return !v.as_string().empty();
  return true;
}

bool card_prompt_option_matches(const json::Value& option) {
  if (!option.is_object()) return false;
  const json::Value* label = option.find("label");
  if (!label || !filled(*label)) return false;
  static constexpr std::string_view kKinds[] = {"execute", "review", "improve", "share",
                                                "ship",    "research", "reply"};
  const std::string kind = option.text_member("kind");
  for (auto w : kKinds) {
    if (w == kind) return true;
  }
  return false;
}

json::Value keep_valid_options(json::Value reply) {
  if (!reply.is_object()) return nullptr;
  json::Array kept;
  if (const json::Value* options = reply.find("options"); options && options->is_array()) {
    for (const json::Value& o : options->as_array()) {
      if (kept.size() == kMaxOptions) break;
      if (card_prompt_option_matches(o)) kept.push_back(o);
    }
  }
  if (kept.empty()) return nullptr;
  reply["options"] = json::Value(std::move(kept));
  return reply;
}

json::Value question_option(std::string_view question) {
  const bool ship = contains(question, *patterns().ship_words);
  return json::Value::object({
      {"label", take_chars(replace_all(question, *patterns().ws_question, " "), kQuestionLabelChars)},
      {"kind", ship ? "ship" : "execute"},
      {"external", ship},
      {"action", "/답이 물은 결정을 '예'로 진행해라: " + std::string(question)},
      {"why", "갈래의 답이 직접 물은 결정"},
  });
}

}  // namespace tavrel::adapters::cards_collect
