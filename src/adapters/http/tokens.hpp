#pragma once
// The hub token checks that almost every handler runs first. Accepted credentials: the hub token as a Bearer
// header, a view token (derived from the hub token) in the `token` query value of the routes that read one (the
// hub token there on the screen picture alone), and the head office's signed
// device and console-user tokens. The hub token and its view tokens are meant for the hub's own PC: arriving
// through the tunnel they are refused unless the tunnel rule lets them pass.
#include <optional>
#include <string>
#include <string_view>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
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

// The check of most handlers: pass, or an `unauthorized` error with the Korean text. `query_token` is the
// `token` query value, handed over only by the event stream, the attachment download (view tokens) and the screen
// picture (the hub token; a view token does not open it). A refusal of a replaced token, or of a shared token
// through the tunnel, is counted and recorded as a denial.
Result<void> require_token(const ApiState& state, const http::Headers& headers,
                           std::optional<std::string_view> query_token, QueryToken kind = QueryToken::view);

// The stricter sibling: the hub token alone, as a Bearer header.
Result<void> require_master_token(const ApiState& state, const http::Headers& headers);

// Once the hub token or a view token matched: a tunnel request passes only with the internal HQ-ops header or
// when TAVREL_TUNNEL_MASTER is "1".
Result<void> check_tunnel_public_token(const ApiState& state, const http::Headers& headers);

// The text after "Bearer " of an Authorization header made only of visible ASCII and tabs; none otherwise.
std::optional<std::string> bearer_value(const http::Headers& headers);

// "<reason> (<agent>)": the User-Agent (or "-") without control characters, cut to 48 characters.
std::string denial_reason(const http::Headers& headers, std::string_view reason);

// The client address for the console audit: cf-connecting-ip, else x-forwarded-for (each only when readable),
// the part before the first ",", trimmed, at most 64 characters; empty when neither is there.
std::string client_ip(const http::Headers& headers);

// The address a refusal is counted under: a readable cf-connecting-ip, else "local".
std::string refusal_address(const http::Headers& headers);

}  // namespace tavrel::adapters::http_api
