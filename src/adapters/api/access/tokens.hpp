#pragma once
// The access toolkit's checks: the hub token checks that almost every handler runs first, the HQ-ops header, the
// signed-token check and the handler preamble built on them. Accepted credentials: the hub token as a Bearer
// header, a view token (derived from the hub token) in the `token` query value of the routes that read one (the
// hub token there on the screen picture alone), and the head office's signed device and console-user tokens. The
// hub token and its view tokens are meant for the hub's own PC: arriving through the tunnel they are refused
// unless the tunnel rule lets them pass. The request pieces they read are in callers.hpp.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/api/access/callers.hpp"
#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "adapters/http/sse.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_api {

inline constexpr std::string_view kTokenNeeded = "토큰이 필요해요";
inline constexpr std::string_view kTokenReplaced = "교체된 토큰이에요. QR 로 다시 붙여 주세요(kel site join)";
inline constexpr std::string_view kTunnelRefused =
    "공용 토큰은 허브가 있는 PC 안에서만 쓸 수 있어요. 다른 기기는 QR 로 붙여 주세요(kel site join)";
inline constexpr std::string_view kMasterNeeded = "마스터 토큰이 필요해요";

// Which shared token a route takes as its `token` query value (when the request has no Bearer header).
enum class QueryToken {
  view,  // a view token: the event stream and the attachment download, the reads a URL may carry
  hub,   // the hub token itself: the screen picture, which an <img> loads without a header
};

// The request carries the internal header x-tavrel-hq-ops with this hub's secret (compared in constant time):
// the access guard marked it for an HQ operator.
bool hq_ops_matches(const ApiState& state, const http::Headers& headers);

// A presented token of the signed form (three parts joined by two dots) on a hub with an identity, to be checked
// at the state's time.
struct SignedToken {
  std::shared_ptr<const token_guard::HubIdentity> identity;
  std::string_view token;
  std::int64_t now = 0;  // seconds since the epoch

  std::expected<token_guard::Payload, token_guard::TokenRefusal> device() const;
  std::expected<domain::console::User, token_guard::TokenRefusal> console_user() const;
};

// The signed check of a token; none when the token has another form or the hub has no identity, where the
// signed checks do not apply.
std::optional<SignedToken> signed_token(const ApiState& state, std::string_view token);

// What a request was let in by, for whatever its answer holds open: the signed credential the access guard
// verified for it (once, for the whole request), none when it came with the hub token, a view token, another form
// or to a hub without a token or identity. Its `checked` is the identity it held under, null when it held under
// none. A route that opens what it answers with another credential (a terminal ticket's holder) puts that in its
// place; the access guard watches every long-lived answer (an event stream, a WebSocket upgrade) by it.
struct HeldBy {
  std::optional<token_guard::SignedCredential> credential;
};

// The device credential that `presented` is, verified at the state's time under the identity in force (`checked`
// set); none for any other token, or one that does not hold.
std::optional<token_guard::SignedCredential> verified_device(const ApiState& state, std::string_view presented);

// The request's HeldBy credential, when it still holds under the identity in force now (its request's check);
// null otherwise.
const token_guard::SignedCredential* verified_credential(const ApiState& state, const http::Request& request);

// The signed token a request that passed the checks above was let in by, on a hub with a token: a device token,
// else a console-user token, as its Bearer header or (where the route reads one) its `token` query value gives it,
// checked at `at` (seconds; none: the state's time). None for the hub token, a view token or a hub without a
// token: nothing opened with those is taken back while the hub runs. A signed token that no longer holds (taken
// back since the request's check) is still given, with no id, so that what it opens ends at once.
std::optional<token_guard::SignedCredential> signed_credential(const ApiState& state, const http::Headers& headers,
                                                               std::optional<std::string_view> query_token = {},
                                                               std::optional<std::int64_t> at = {});

// Hands what `owner` holds open, opened with `credential`, to the state's watch (held): `end` ends it once the
// credential is taken back. Nothing without a credential or a watch.
void watch_held(const ApiState& state, const std::optional<token_guard::SignedCredential>& credential,
                std::string what, std::weak_ptr<const void> owner, std::function<void()> end);

// Hands a long-lived answer to `request` to the state's watch, held by the request's HeldBy credential: an event
// stream is closed (as the server's stop does, from its own executor) once that is taken back, and a WebSocket
// upgrade gets the token_guard::Revocable of its watch in the request it takes over with (a socket that does not
// take it is ended by the watch all the same). Any other answer, or one without a signed credential, as it is.
http::Response hold_open(const ApiState& state, const http::Request& request, http::Response response);

// Records a refused credential: hands the denial line to the fleet audit log (through the state's denial sink,
// which writes it off the loop), with the WARN "fleet: 거부" {ip, why} of a denial that gets a line of its own; without
// a sink, only the WARN. ip is the cf-connecting-ip value (invalid UTF-8 replaced) or "local". Never waits, never
// fails towards the caller.
void record_denial(const ApiState& state, const http::Headers& headers, std::string_view reason);

// The check of most handlers: pass, or an `unauthorized` error with the Korean text. `query_token` is the
// `token` query value, handed over only by the event stream, the attachment download (view tokens) and the screen
// picture (the hub token; a view token does not open it). A refusal of a replaced token, or of a shared token
// through the tunnel, is counted and recorded as a denial.
// `verified`: the request's signed credential as the access guard verified it (verified_credential); a presented
// token that is it passes without being verified again.
Result<void> require_token(const ApiState& state, const http::Headers& headers,
                           std::optional<std::string_view> query_token, QueryToken kind = QueryToken::view,
                           const token_guard::SignedCredential* verified = nullptr);

// The stricter sibling: the hub token alone, as a Bearer header.
Result<void> require_master_token(const ApiState& state, const http::Headers& headers);

// Once the hub token or a view token matched: a tunnel request passes only with the internal HQ-ops header or
// when TAVREL_TUNNEL_MASTER is "1".
Result<void> check_tunnel_public_token(const ApiState& state, const http::Headers& headers);

// The handler preamble: require_token as a ready answer (error_answer of its refusal), or none when the request
// may go on.
std::optional<http::Response> refused(const ApiState& state, const http::Request& request,
                                      std::optional<std::string_view> query_token = std::nullopt,
                                      QueryToken kind = QueryToken::view);

// The preamble of a route served by the chat service, once its readers have passed: refused(), then 503
// "대화 서비스가 없습니다" when the state holds no chat service. None when the request may go on.
std::optional<http::Response> refuse_chat_request(const ApiState& state, const http::Request& request);

}  // namespace tavrel::adapters::http_api
