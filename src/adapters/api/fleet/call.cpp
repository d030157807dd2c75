#include "adapters/api/fleet/call.hpp"

#include <variant>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/call_records.hpp"
#include "adapters/api/fleet/reply.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/hub_ports.hpp"
#include "app/fleet/call.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::call {

std::optional<std::string> session_header(const http::Headers& headers) {
  auto value = headers.get("x-fleet-session");
  if (!value || !http::visible_ascii(*value)) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::take_chars(trimmed, 80));
}

std::string who_header(const http::Headers& headers) {
  auto value = headers.get("x-fleet-who");
  if (!value || !http::visible_ascii(*value)) return "?";
  return std::string(text::take_chars(*value, 40));
}

boost::asio::awaitable<http::Response> post_call(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams&) {
  auto body = http_api::read_json<Call>(request);
  if (!body) co_return std::move(body.error());
  auto auth = auth::authorize_call(state, request);
  if (auto* refused = std::get_if<auth::Refusal>(&auth)) co_return http_api::json_error(refused->status, refused->text);

  app::fleet::Caller caller;
  if (auto* grant = std::get_if<domain::fleet_access::Grant>(&auth)) {
    caller.grant = *grant;
  } else {
    caller.who = who_header(request.headers);
  }
  caller.session = session_header(request.headers);
  caller.record_denial = [&state, &request](std::string_view why) {
    http_api::record_denial(state, request.headers, why);
  };
  const app::fleet::CallService service(fleet::hub_ports(state.fleet, state.fleet_audit, state.clock));
  app::fleet::Reply reply = co_await service.call(std::move(*body), caller);
  co_return reply_answer(reply);
}

}  // namespace tavrel::adapters::http_fleet::call
