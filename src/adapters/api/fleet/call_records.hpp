#pragma once
// The body of a fleet call: the call's own keys with the node selector's keys flattened beside them,
// and the texts of the two answers that depend on whether the caller gave a request id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/fleet/access_json.hpp"
#include "domain/fleet/select.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_fleet::call {

using domain::fleet::Want;

struct Call {
  domain::fleet_access::Verb verb = domain::fleet_access::Verb::read;
  json::Value args;             // sent to the node; null when not given
  std::uint64_t wait_s = 30;    // how long to wait for a matching live node
  std::uint64_t timeout_s = 90;  // how long to wait for each node's answer
  bool all = false;             // call every matching node
  std::optional<std::string> request_id;  // the caller's id of this request, for de-duplication
  Want want;
  bool operator==(const Call&) const = default;
};

// The longest answer wait that counts, in seconds.
inline constexpr std::uint64_t max_timeout_s = 600;

// timeout_s as it is used: 0 counts as 1, more than 600 as 600.
std::uint64_t answer_timeout_s(const Call& call);

// The ending of the lost-line and no-answer texts of a single-node call: a warning that repeating the
// call without a request id (absent or empty) may run it twice; empty when the call has one.
std::string_view retry_hint(const Call& call);

// 502: the node's line closed while the hub waited for the answer.
std::string dropped_text(std::string_view node, std::string_view hint);
// 504: no answer within the answer time (in whole seconds).
std::string late_text(std::string_view node, std::uint64_t timeout_s, std::string_view hint);

}  // namespace tavrel::adapters::http_fleet::call

template <>
struct tavrel::json::Describe<tavrel::domain::fleet::Want> {
  using T = tavrel::domain::fleet::Want;
  static constexpr std::string_view name = "Want";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("requires", &T::requires_, json::with_default),
      json::field("os", &T::os),
      json::field("tolerate", &T::tolerate, json::with_default),
      json::field("cluster", &T::cluster),
      json::field("selector", &T::selector, json::with_default),
      json::field("endpoint", &T::endpoint),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet::Want)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_fleet::call::Call> {
  using T = tavrel::adapters::http_fleet::call::Call;
  static constexpr std::string_view name = "Call";
  static constexpr auto fields = std::tuple{
      json::field("verb", &T::verb),
      json::field("args", &T::args, json::with_default),
      json::field("wait_s", &T::wait_s, json::with_default),
      json::field("timeout_s", &T::timeout_s, json::with_default),
      json::field("all", &T::all, json::with_default),
      json::field("request_id", &T::request_id),
      json::field("want", &T::want, json::flatten),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_fleet::call::Call)
