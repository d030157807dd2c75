#include "domain/starter/office.hpp"

#include <algorithm>

#include "support/core/text.hpp"

namespace tavrel::domain::starter {

std::string office_markdown(const std::vector<OfficeField>& fields, const Persona& persona, const json::Value& answers) {
  std::string out =
      "# 사용자 사무실 정보\n\n"
      "타브렐 온보딩에서 사용자가 직접 적은 값이다. 양식 채우기, 문서 작성, 연락에 먼저 쓰고, 여기 없는 것만 짧게 "
      "묻는다.\n\n"
      "- 업종: ";
  out += persona.label;
  out += '\n';
  if (!answers.is_object()) return out;
  for (const auto& field : fields) {
    const json::Value* member = answers.find(field.key);
    const std::string* given = member != nullptr ? member->if_string() : nullptr;
    if (given == nullptr) continue;
    std::string answer(text::trim(*given));
    if (answer.empty()) continue;
    std::ranges::replace(answer, '\n', ' ');
    out += "- " + field.label + ": " + answer + '\n';
  }
  return out;
}

}  // namespace tavrel::domain::starter
