#include "app/tunnel/state.hpp"

#include <tuple>

#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::app::TunnelStatus> {
  using S = tavrel::app::TunnelStatus;
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields = std::tuple{
      json::field("running", &S::running),
      json::field("error", &S::error, json::omit_empty),
      json::field("retry_s", &S::retry_s, json::omit_empty),
      json::field("bin", &S::bin, json::omit_empty),
      json::field("pq_strict", &S::pq_strict, json::omit_empty),
  };
};
TAVREL_JSON_DEFINE(tavrel::app::TunnelStatus)

namespace tavrel::app {

json::Value to_json(const TunnelStatus& status) { return json::to_value(status); }

}  // namespace tavrel::app
