#pragma once
// Request records of fleet administration: an enrolment, a grant, a label change, a drain and a node's desired
// state. Each reads from an object or from an array of its members in order.
#include <map>
#include <optional>
#include <string>

#include "app/fleet/admin.hpp"
#include "domain/fleet/access_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_fleet::admin {

// The administration service's orders.
using app::fleet::DrainReq;
using app::fleet::EnrollReq;
using app::fleet::GrantReq;
using app::fleet::LabelReq;

struct DesiredReq {
  // Attribute name to wanted value; none (missing or null) removes the node's desired state, while an empty
  // object keeps an entry that wants nothing.
  std::optional<std::map<std::string, json::Value>> attrs;
  bool operator==(const DesiredReq&) const = default;
};

}  // namespace tavrel::adapters::http_fleet::admin

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::admin::EnrollReq> {
  using T = tavrel::adapters::http_fleet::admin::EnrollReq;
  static constexpr std::string_view name = "EnrollReq";
  static constexpr auto fields = std::tuple{json::field("node", &T::node), json::field("os", &T::os, json::with_default)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::admin::EnrollReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::admin::GrantReq> {
  using T = tavrel::adapters::http_fleet::admin::GrantReq;
  static constexpr std::string_view name = "GrantReq";
  static constexpr auto fields = std::tuple{
      json::field("subject", &T::subject),
      json::field("privilege", &T::privilege),
      json::field("nodes", &T::nodes),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::admin::GrantReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::admin::LabelReq> {
  using T = tavrel::adapters::http_fleet::admin::LabelReq;
  static constexpr std::string_view name = "LabelReq";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("key", &T::key),
      json::field("value", &T::value),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::admin::LabelReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::admin::DrainReq> {
  using T = tavrel::adapters::http_fleet::admin::DrainReq;
  static constexpr std::string_view name = "DrainReq";
  static constexpr auto fields = std::tuple{json::field("node", &T::node), json::field("wait_s", &T::wait_s)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::admin::DrainReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::admin::DesiredReq> {
  using T = tavrel::adapters::http_fleet::admin::DesiredReq;
  static constexpr std::string_view name = "DesiredReq";
  static constexpr auto fields = std::tuple{json::field("attrs", &T::attrs)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::admin::DesiredReq)
