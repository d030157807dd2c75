#pragma once
// The body of a fleet call: the call's own keys with the node selector's keys flattened beside them.
#include "app/fleet/call.hpp"
#include "domain/fleet/access_json.hpp"
#include "domain/fleet/select.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_fleet::call {

// The call itself and its answer texts belong to the call service.
using app::fleet::answer_timeout_s;
using app::fleet::Call;
using app::fleet::dropped_text;
using app::fleet::late_text;
using app::fleet::retry_hint;
using domain::fleet::Want;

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
