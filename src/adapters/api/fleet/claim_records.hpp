#pragma once
// Request records of the claim routes: taking or releasing a node, cordoning it, and the audit query.
#include <cstdint>
#include <optional>
#include <string>

#include "app/fleet/claim.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_fleet::claim {

using app::fleet::ClaimReq;  // the claim service's order

struct Cordon {
  std::string node;
  std::optional<std::string> taint;  // the held taint to set or clear; the route picks when none
  bool on = true;                    // set (true) or clear (false)
  bool operator==(const Cordon&) const = default;
};

struct AuditQuery {
  std::optional<std::uint64_t> n;  // how many entries
  std::optional<std::string> node;
  std::optional<bool> acts;  // true: from the log of the acts
  bool operator==(const AuditQuery&) const = default;
};

}  // namespace tavrel::adapters::http_fleet::claim

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::claim::ClaimReq> {
  using T = tavrel::adapters::http_fleet::claim::ClaimReq;
  static constexpr std::string_view name = "ClaimReq";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("session", &T::session),
      json::field("ttl_s", &T::ttl_s),
      json::field("wait_s", &T::wait_s, json::with_default),
      json::field("release", &T::release, json::with_default),
      json::field("force", &T::force, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::claim::ClaimReq)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::claim::Cordon> {
  using T = tavrel::adapters::http_fleet::claim::Cordon;
  static constexpr std::string_view name = "Cordon";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("taint", &T::taint),
      json::field("on", &T::on, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::claim::Cordon)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::claim::AuditQuery> {
  using T = tavrel::adapters::http_fleet::claim::AuditQuery;
  static constexpr std::string_view name = "AuditQuery";
  static constexpr auto fields = std::tuple{json::field("n", &T::n), json::field("node", &T::node),
                                            json::field("acts", &T::acts)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::claim::AuditQuery)
