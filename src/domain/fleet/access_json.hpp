#pragma once
// JSON forms of the access vocabulary: a call verb and a privilege as their lower-case words, a grant, and the
// grant as lists and acts show it.
#include "domain/fleet/access.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::fleet_access::Verb> {
  static constexpr std::string_view name = "Verb";
  static constexpr std::string_view words[] = {"read", "write", "invoke", "subscribe"};
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet_access::Verb)

template <>
struct tavrel::json::Describe<tavrel::domain::fleet_access::Privilege> {
  static constexpr std::string_view name = "Privilege";
  static constexpr std::string_view words[] = {"view", "operate", "manage", "administer"};
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet_access::Privilege)

template <>
struct tavrel::json::Describe<tavrel::domain::fleet_access::Grant> {
  using T = tavrel::domain::fleet_access::Grant;
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields = std::tuple{
      json::field("subject", &T::subject),
      json::field("privilege", &T::privilege),
      json::field("nodes", &T::nodes),
      json::field("token_sha256", &T::token_sha256),
      json::field("created_ms", &T::created_ms),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet_access::Grant)

namespace tavrel::domain::fleet_access {

// {created_ms, nodes, privilege, subject}: never the token hash.
json::Value grant_view(const Grant& grant);

}  // namespace tavrel::domain::fleet_access
