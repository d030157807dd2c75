#pragma once
// The body of the power route.
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_power {

struct PowerReq {
  std::string action;  // which power action; checked by the handler
  bool operator==(const PowerReq&) const = default;
};

}  // namespace tavrel::adapters::http_power

template <>
struct tavrel::json::Describe<tavrel::adapters::http_power::PowerReq> {
  using T = tavrel::adapters::http_power::PowerReq;
  static constexpr std::string_view name = "PowerReq";
  static constexpr auto fields = std::tuple{json::field("action", &T::action)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_power::PowerReq)
