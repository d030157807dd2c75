#pragma once
// JSON form of a call verb: its lower-case word.
#include "domain/fleet/access.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::fleet_access::Verb> {
  static constexpr std::string_view name = "Verb";
  static constexpr std::string_view words[] = {"read", "write", "invoke", "subscribe"};
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet_access::Verb)
