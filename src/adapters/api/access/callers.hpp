#pragma once
// Who sent a request, as the access checks read it from the peer and the headers: the loopback rules, the
// tunnel mark, the Bearer value and the addresses a refusal is counted and recorded under. Nothing here decides
// access on its own; the checks in tokens.hpp are built from these pieces.
#include <optional>
#include <string>
#include <string_view>

#include "adapters/http/caps/budget_shares.hpp"
#include "adapters/http/message.hpp"

namespace tavrel::adapters::http_api {

// Whether an address text (the request's peer) is a loopback address, IPv4-mapped ones included.
bool is_loopback_address(std::string_view text);

// Whether a Host value names this machine: "localhost" or a loopback address (an IPv6 one in brackets), with at
// most a port of 1 to 5 digits after one colon; nothing else may follow.
bool is_loopback_host(std::string_view host);

// The request came through the tunnel (cf-connecting-ip is there).
bool via_tunnel(const http::Headers& headers);

// A loopback peer not sent by the tunnel: the operator's own machine for the fleet gates. A LAN caller is not
// one; a proxy on this machine other than the tunnel is.
bool loopback_outside_tunnel(const http::Request& request);

// A loopback peer that named a loopback host (localhost, 127.0.0.1, [::1] ...), was relayed by no proxy (no
// cf-connecting-ip, Forwarded or X-Forwarded-For) and whose socket belongs to the hub's own user (peer_of_own_user):
// the owner at this machine of a hub without a token, for the access guard and the terminal owner check. Another
// user of the same machine is not the owner.
bool unproxied_loopback(const http::Request& request);

// The peer's socket belongs to the user the hub runs as (its effective uid). False when it cannot be told.
bool peer_of_own_user(const http::Request& request);

// The text after "Bearer " of an Authorization header made only of visible ASCII and tabs; none otherwise.
std::optional<std::string> bearer_value(const http::Headers& headers);

// The request a Bearer check should judge when a query token may stand in for the header: none (judge the request
// itself) when it has a usable Bearer header, no token came or "Bearer <token>" would not be readable; else a
// request of its peer and headers with that value as its Authorization header.
std::optional<http::Request> with_query_bearer(const http::Request& request, const std::optional<std::string>& token);

// Whom a request's body is counted for in the body budget: the owner (the hub token as a Bearer header outside
// the tunnel; on a hub without a token the owner at this machine, unproxied_loopback), else, on a hub with a
// token, the credential it carries (the Bearer value, else the `token` query value), else the address it comes
// from (through the tunnel the client's, as cf-connecting-ip names it); on a hub without one, every caller but the
// owner is one and the same (nothing it carries is checked there, so nothing it carries may tell it apart).
http::BodyCaller body_caller(const std::optional<std::string>& hub_token, const http::Request& head);

// The token as the hub token check reads it: the Bearer value, else the `token` query value (when the query
// reads), else empty.
std::string presented_token(const http::Request& request);

// "<reason> (<agent>)": the User-Agent (or "-") without control characters, cut to 48 characters.
std::string denial_reason(const http::Headers& headers, std::string_view reason);

// The client address for the console audit: cf-connecting-ip, else x-forwarded-for (each only when readable),
// the part before the first ",", trimmed, at most 64 characters; empty when neither is there.
std::string client_ip(const http::Headers& headers);

// The address a refusal is counted under: a readable cf-connecting-ip, else "local".
std::string refusal_address(const http::Headers& headers);

}  // namespace tavrel::adapters::http_api
