#include "domain/starter/starter.hpp"

#include <cstdio>
#include <cstdlib>

#include "domain/starter/starter_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::OfficeField)
TAVREL_JSON_DEFINE(tavrel::domain::SampleTurn)
TAVREL_JSON_DEFINE(tavrel::domain::Sample)
TAVREL_JSON_DEFINE(tavrel::domain::Persona)
TAVREL_JSON_DEFINE(tavrel::domain::Starter)

namespace tavrel::domain {

Starter Starter::builtin() {
  static const Starter catalog = [] {
    auto read = starter::validate(starter::builtin_text());
    if (!read) {
      std::fprintf(stderr, "internal error: the built-in catalog assets/starter.json does not read: %s\n",
                   read.error().c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return catalog;
}

const Persona& Starter::persona(std::string_view id) const {
  for (const auto& p : personas)
    if (p.id == id) return p;
  return personas.back();
}

std::vector<Sample> Starter::samples_for(std::string_view id) const {
  std::vector<Sample> out = common_samples;
  const auto& own = persona(id).samples;
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

namespace starter {

std::expected<Starter, std::string> validate(std::string_view text) {
  auto read = json::from_json_text<Starter>(text);
  if (!read) return std::unexpected(read.error().text());
  if (read->personas.empty()) return std::unexpected(std::string(kNoPersonas));
  return std::move(*read);
}

}  // namespace starter
}  // namespace tavrel::domain
