// Who sent a request, as the access checks read it: the Bearer value, a query token standing in for it, the client
// address of the console audit, the token the access guard presents, the console-token shape and the role table,
// and the hub token check over all of them (a hub with a token, the committed vectors' identity and one replaced
// token). The input is a request head: "METHOD target" on the first line, then "name: value" header lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/api/access/callers.hpp"
#include "adapters/api/access/tokens.hpp"
#include "adapters/http/console_roles.hpp"
#include "adapters/http/identity.hpp"
#include "adapters/http/guard/token_guard.hpp"
#include "domain/fleet/access.hpp"
#include "quiet_log.hpp"
#include "request_head.hpp"
#include "support/core/text.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::adapters;

using fuzz::kHubToken;

const http_api::ApiState& hub() {
  static const http_api::ApiState state = fuzz::token_hub();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using domain::console::Role;
  const http::Request request = fuzz::request_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto& state = hub();

  const auto bearer = http_api::bearer_value(request.headers);
  const std::string presented = http_api::presented_token(request);
  if (bearer && presented != *bearer) __builtin_trap();

  // The query's token standing in for a missing Bearer header: the request it gives carries exactly that value.
  std::optional<std::string> query_token;
  if (!bearer && !presented.empty()) query_token = presented;
  if (auto judged = http_api::with_query_bearer(request, query_token)) {
    if (bearer || http_api::bearer_value(judged->headers) != query_token) __builtin_trap();
  }

  if (text::char_count(http_api::client_ip(request.headers)) > 64) __builtin_trap();
  (void)http_api::denial_reason(request.headers, "fuzz");
  (void)http_api::refusal_address(request.headers);
  (void)http_api::unproxied_loopback(request);

  (void)http::console_shaped(presented);
  for (Role role : {Role::owner, Role::staff, Role::support, Role::ops}) {
    (void)http::role_allows(role, request.method, request.path);
  }

  const std::optional<std::string_view> query_view =
      query_token ? std::optional<std::string_view>(*query_token) : std::nullopt;
  for (auto kind : {http_api::QueryToken::view, http_api::QueryToken::hub}) {
    auto passed = http_api::require_token(state, request.headers, query_view, kind);
    // The hub token as a Bearer header, not through the tunnel, always passes.
    if (bearer == kHubToken && !http_api::via_tunnel(request.headers) && !passed) __builtin_trap();
  }
  (void)http_api::require_master_token(state, request.headers);
  return 0;
}
