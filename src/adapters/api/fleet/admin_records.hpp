#pragma once
// Request records of fleet administration: a label change, a drain and a node's desired state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_fleet_admin {

struct LabelReq {
  std::string node;
  std::string key;
  std::optional<std::string> value;  // none removes the label
  bool operator==(const LabelReq&) const = default;
};

struct DrainReq {
  std::string node;
  std::optional<std::uint64_t> wait_s;  // how long to wait for running calls
  bool operator==(const DrainReq&) const = default;
};

struct DesiredReq {
  std::map<std::string, json::Value> attrs;  // attribute name to wanted value
  bool operator==(const DesiredReq&) const = default;
};

}  // namespace tavrel::adapters::http_fleet_admin

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet_admin::LabelReq> {
  using T = tavrel::adapters::http_fleet_admin::LabelReq;
  static constexpr std::string_view name = "LabelReq";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("key", &T::key),
      json::field("value", &T::value),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet_admin::LabelReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet_admin::DrainReq> {
  using T = tavrel::adapters::http_fleet_admin::DrainReq;
  static constexpr std::string_view name = "DrainReq";
  static constexpr auto fields = std::tuple{json::field("node", &T::node), json::field("wait_s", &T::wait_s)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet_admin::DrainReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet_admin::DesiredReq> {
  using T = tavrel::adapters::http_fleet_admin::DesiredReq;
  static constexpr std::string_view name = "DesiredReq";
  static constexpr auto fields = std::tuple{json::field("attrs", &T::attrs, json::with_default)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet_admin::DesiredReq)
