#pragma once
// The office profile: what the user told the onboarding about their office, as the Markdown the engine adds
// to the system prompt of every process it starts.
#include <string>
#include <vector>

#include "domain/starter/starter.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::domain::starter {

// The heading, the intro and the persona's trade, then one "- label: answer" line per office question in
// catalog order whose answer (a member of the answers object) is a text that is not blank once trimmed; line
// feeds inside an answer become blanks. Lines end in "\n".
std::string office_markdown(const std::vector<OfficeField>& fields, const Persona& persona, const json::Value& answers);

}  // namespace tavrel::domain::starter
