#pragma once
// Request records of the knowledge inbox: the decision body and the inbox query.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::kg {

// Accepts or rejects inbox items.
struct Decision {
  std::vector<std::int64_t> ids;
  bool ok = false;
  std::optional<std::string> why;
  bool operator==(const Decision&) const = default;
};

struct InboxQuery {
  std::optional<std::string> proj;  // only this project's items
  bool operator==(const InboxQuery&) const = default;
};

}  // namespace tavrel::adapters::kg

template <>
struct tavrel::json::Describe<tavrel::adapters::kg::Decision> {
  using T = tavrel::adapters::kg::Decision;
  static constexpr std::string_view name = "Decision";
  static constexpr auto fields = std::tuple{
      json::field("ids", &T::ids),
      json::field("ok", &T::ok),
      json::field("why", &T::why),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::kg::Decision)

template <>
struct tavrel::json::Describe<tavrel::adapters::kg::InboxQuery> {
  using T = tavrel::adapters::kg::InboxQuery;
  static constexpr std::string_view name = "InboxQuery";
  static constexpr auto fields = std::tuple{json::field("proj", &T::proj)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::kg::InboxQuery)
