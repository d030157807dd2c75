#include "adapters/http/tokens.hpp"

#include <algorithm>

#include "adapters/api/fleet/auth.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/token_guard.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_api {
namespace {

namespace fa = domain::fleet_access;

std::unexpected<Error> refuse(std::string_view text) { return fail(Error::unauthorized(std::string(text))); }

std::optional<std::string_view> readable(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && http::visible_ascii(*v)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bearer_value(const http::Headers& headers) {
  auto v = readable(headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!v || v->substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return std::string(v->substr(kScheme.size()));
}

std::string denial_reason(const http::Headers& headers, std::string_view reason) {
  std::string_view agent = readable(headers, "user-agent").value_or("-");
  std::string kept;
  for (std::size_t i = 0; i < agent.size();) {
    char32_t c = text::next_char(agent, i);
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    text::append_utf8(kept, c);
  }
  std::string out(reason);
  out += " (";
  out += text::take_chars(kept, 48);
  out += ')';
  return out;
}

std::string client_ip(const http::Headers& headers) {
  auto v = readable(headers, "cf-connecting-ip");
  if (!v) v = readable(headers, "x-forwarded-for");
  if (!v) return {};
  auto first = text::trim(v->substr(0, v->find(',')));
  return std::string(text::take_chars(first, 64));
}

std::string refusal_address(const http::Headers& headers) {
  return std::string(readable(headers, "cf-connecting-ip").value_or("local"));
}

Result<void> check_tunnel_public_token(const ApiState& state, const http::Headers& headers) {
  if (!headers.has("cf-connecting-ip")) return ok();
  if (auto hq = headers.get("x-tavrel-hq-ops"); hq && fa::constant_time_eq(*hq, auth::hq_ops_secret())) return ok();
  if (token_guard::tunnel_master_enabled(state.env)) return ok();
  token_guard::note_refusal(token_guard::RefusalKind::tunnel_master, refusal_address(headers));
  auth::record_denial(state, headers, denial_reason(headers, "터널로 온 공용 토큰"));
  return refuse(kTunnelRefused);
}

Result<void> require_token(const ApiState& state, const http::Headers& headers,
                           std::optional<std::string_view> query_token, QueryToken kind) {
  if (!state.hub_token) return ok();
  const std::string& hub = *state.hub_token;
  auto bearer = bearer_value(headers);
  std::string presented = bearer ? *bearer : std::string(query_token.value_or(""));

  bool matched = false;
  if (bearer || !query_token || kind == QueryToken::hub) {
    matched = fa::constant_time_eq(presented, hub);
  } else {
    // Both view tokens are computed and compared, whichever matches.
    bool current = fa::constant_time_eq(presented, fa::view_token(hub, fa::kViewLabel));
    bool legacy = fa::constant_time_eq(presented, fa::view_token(hub, fa::kLegacyViewLabel));
    matched = current | legacy;
  }
  if (matched) return check_tunnel_public_token(state, headers);

  if (std::count(presented.begin(), presented.end(), '.') == 2) {
    if (auto identity = state.hub_identity()) {
      const std::int64_t now = state.now_seconds();
      auto device = token_guard::check_device_token(*identity, presented, now);
      if (device) return ok();
      if (token_guard::check_console_user(*identity, presented, now)) return ok();
      return refuse(token_guard::refusal_text(device.error()));
    }
  }
  if (token_guard::is_retired(presented)) {
    token_guard::note_refusal(token_guard::RefusalKind::retired_token, refusal_address(headers));
    auth::record_denial(state, headers, denial_reason(headers, "교체된 옛 토큰"));
    return refuse(kTokenReplaced);
  }
  return refuse(kTokenNeeded);
}

Result<void> require_master_token(const ApiState& state, const http::Headers& headers) {
  if (!state.hub_token) return ok();
  auto bearer = bearer_value(headers).value_or("");
  if (fa::constant_time_eq(bearer, *state.hub_token)) return check_tunnel_public_token(state, headers);
  return refuse(kMasterNeeded);
}

}  // namespace tavrel::adapters::http_api
