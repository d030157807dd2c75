#include "adapters/api/access/tokens.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "adapters/api/access/settings.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/http/guard/token_guard.hpp"
#include "app/chat/service.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_api {
namespace {

namespace fa = domain::fleet_access;
constexpr std::string_view kDenialTarget = "tavrel_server::http_fleet::auth";

std::unexpected<Error> refuse(std::string_view text) { return fail(Error::unauthorized(std::string(text))); }

}  // namespace

std::string new_hq_ops_secret() { return crypto::hex_lower(crypto::random_bytes(32)); }

bool hq_ops_matches(const ApiState& state, const http::Headers& headers) {
  auto value = headers.get("x-tavrel-hq-ops");
  return value && crypto::constant_time_equal(*value, state.access->hq_ops_secret);
}

std::expected<token_guard::Payload, token_guard::TokenRefusal> SignedToken::device() const {
  return token_guard::check_device_token(*identity, token, now);
}

std::expected<domain::console::User, token_guard::TokenRefusal> SignedToken::console_user() const {
  return token_guard::check_console_user(*identity, token, now);
}

std::optional<SignedToken> signed_token(const ApiState& state, std::string_view token) {
  if (std::count(token.begin(), token.end(), '.') != 2) return std::nullopt;
  auto identity = state.hub_identity();
  if (!identity) return std::nullopt;
  return SignedToken{std::move(identity), token, state.now_seconds()};
}

namespace {

// The signed credential `presented` is under `identity` at `when`: with its id and `checked` when it holds, with
// neither when it does not (its kind as far as the check tells).
token_guard::SignedCredential credential_of(std::string presented, const std::shared_ptr<const token_guard::HubIdentity>& identity,
                                            std::int64_t when) {
  auto kind = token_guard::CredentialKind::device;
  if (identity) {
    if (auto user = token_guard::check_console_user(*identity, presented, when)) {
      return {token_guard::CredentialKind::console_user, std::move(presented), when, user->id, identity};
    } else if (user.error() != token_guard::TokenRefusal::key_mismatch) {
      return {token_guard::CredentialKind::console_user, std::move(presented), when, {}, nullptr};
    }
    if (auto device = token_guard::check_device_token(*identity, presented, when)) {
      std::string id = device->hub ? *device->hub : device->jti;
      return {kind, std::move(presented), when, std::move(id), identity};
    }
  }
  // It let the request in, and no longer holds: taken back since (or its identity gone). What it opens is still
  // held by it, so that the watch ends that at once.
  return {kind, std::move(presented), when, {}, nullptr};
}

bool signed_form(std::string_view token, const ApiState& state) {
  return std::count(token.begin(), token.end(), '.') == 2 && !crypto::constant_time_equal(token, *state.hub_token);
}

}  // namespace

std::optional<token_guard::SignedCredential> signed_credential(const ApiState& state, const http::Headers& headers,
                                                               std::optional<std::string_view> query_token,
                                                               std::optional<std::int64_t> at) {
  if (!state.hub_token) return std::nullopt;
  auto bearer = bearer_value(headers);
  std::string presented = bearer ? *bearer : std::string(query_token.value_or(""));
  if (!signed_form(presented, state)) return std::nullopt;
  return credential_of(std::move(presented), state.hub_identity(), at.value_or(state.now_seconds()));
}

std::optional<token_guard::SignedCredential> verified_device(const ApiState& state, std::string_view presented) {
  if (!state.hub_token || !signed_form(presented, state)) return std::nullopt;
  auto identity = state.hub_identity();
  if (!identity) return std::nullopt;
  const std::int64_t now = state.now_seconds();
  auto device = token_guard::check_device_token(*identity, presented, now);
  if (!device) return std::nullopt;
  std::string id = device->hub ? *device->hub : device->jti;
  return token_guard::SignedCredential{token_guard::CredentialKind::device, std::string(presented), now, std::move(id),
                                       std::move(identity)};
}

const token_guard::SignedCredential* verified_credential(const ApiState& state, const http::Request& request) {
  const auto* held = request.extensions.get<HeldBy>();
  if (!held || !held->credential || !held->credential->checked) return nullptr;
  if (held->credential->checked != state.hub_identity()) return nullptr;
  return &*held->credential;
}

void watch_held(const ApiState& state, const std::optional<token_guard::SignedCredential>& credential,
                std::string what, std::weak_ptr<const void> owner, std::function<void()> end) {
  if (!credential || !state.held) return;
  state.held->watch(*credential, std::move(what), std::move(owner), std::move(end));
}

http::Response hold_open(const ApiState& state, const http::Request& request, http::Response response) {
  if (!state.held) return response;
  const auto* held = request.extensions.get<HeldBy>();
  if (!held || !held->credential) return response;
  // The log names what was held open by its route, never by its token.
  std::string what = request.method + " " + request.path;
  if (response.upgrade) {
    auto revocable = state.held->revocable(*held->credential, std::move(what));
    response.upgrade = token_guard::watched_upgrade(std::move(response.upgrade), std::move(revocable));
  } else if (const http::StreamBody* body = response.body.stream(); body && body->source) {
    std::shared_ptr<http::EventStream> stream = body->source;
    std::weak_ptr<http::EventStream> weak = stream;
    watch_held(state, held->credential, std::move(what), stream, [weak] {
      auto open = weak.lock();
      if (!open) return;
      boost::asio::post(open->executor(), [open] { open->close(); });
    });
  }
  return response;
}

void record_denial(const ApiState& state, const http::Headers& headers, std::string_view reason) {
  auto header = headers.get("cf-connecting-ip");
  std::string ip = header ? text::to_valid_utf8(*header) : std::string("local");
  // Written off the loop, where a denial with a line of its own is logged (one folded into a count line is logged
  // with that line, not one by one).
  if (state.denials) {
    state.denials->record(std::move(ip), std::string(reason));
    return;
  }
  log::warn(kDenialTarget, "fleet: 거부", {{"ip", ip}, {"why", reason}});
}

Result<void> check_tunnel_public_token(const ApiState& state, const http::Headers& headers) {
  if (!via_tunnel(headers)) return ok();
  if (hq_ops_matches(state, headers)) return ok();
  if (token_guard::tunnel_master_enabled(state.env)) return ok();
  state.access->marks->note_refusal(token_guard::RefusalKind::tunnel_master, refusal_address(headers));
  record_denial(state, headers, denial_reason(headers, "터널로 온 공용 토큰"));
  return refuse(kTunnelRefused);
}

Result<void> require_token(const ApiState& state, const http::Headers& headers,
                           std::optional<std::string_view> query_token, QueryToken kind,
                           const token_guard::SignedCredential* verified) {
  if (!state.hub_token) return ok();
  const std::string& hub = *state.hub_token;
  auto bearer = bearer_value(headers);
  std::string presented = bearer ? *bearer : std::string(query_token.value_or(""));
  // Verified once for the request, by the access guard.
  if (verified && verified->token == presented) return ok();

  bool matched = false;
  if (bearer || !query_token || kind == QueryToken::hub) {
    matched = crypto::constant_time_equal(presented, hub);
  } else {
    // Both view tokens are computed and compared, whichever matches.
    bool current = crypto::constant_time_equal(presented, fa::view_token(hub, fa::kViewLabel));
    bool legacy = crypto::constant_time_equal(presented, fa::view_token(hub, fa::kLegacyViewLabel));
    matched = current | legacy;
  }
  if (matched) return check_tunnel_public_token(state, headers);

  if (auto signed_check = signed_token(state, presented)) {
    auto device = signed_check->device();
    if (device) return ok();
    if (signed_check->console_user()) return ok();
    return refuse(token_guard::refusal_text(device.error()));
  }
  if (state.access->marks->is_retired(presented)) {
    state.access->marks->note_refusal(token_guard::RefusalKind::retired_token, refusal_address(headers));
    record_denial(state, headers, denial_reason(headers, "교체된 옛 토큰"));
    return refuse(kTokenReplaced);
  }
  return refuse(kTokenNeeded);
}

Result<void> require_master_token(const ApiState& state, const http::Headers& headers) {
  if (!state.hub_token) return ok();
  auto bearer = bearer_value(headers).value_or("");
  if (crypto::constant_time_equal(bearer, *state.hub_token)) return check_tunnel_public_token(state, headers);
  return refuse(kMasterNeeded);
}

std::optional<http::Response> refused(const ApiState& state, const http::Request& request,
                                      std::optional<std::string_view> query_token, QueryToken kind) {
  if (auto allowed = require_token(state, request.headers, query_token, kind, verified_credential(state, request));
      !allowed) {
    return error_answer(allowed.error());
  }
  return std::nullopt;
}

std::optional<http::Response> refuse_chat_request(const ApiState& state, const http::Request& request) {
  if (auto refusal = refused(state, request)) return refusal;
  if (!state.chat) return json_error(503, app::kNoChatService);
  return std::nullopt;
}

}  // namespace tavrel::adapters::http_api
