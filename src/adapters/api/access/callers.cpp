#include "adapters/api/access/callers.hpp"

#include <cstdint>
#include <functional>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "adapters/http/peers/uid.hpp"
#include "support/core/crypto.hpp"
#include "support/core/json/http.hpp"
#include "support/core/json/record.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_api {
namespace {

struct TokenQuery {
  std::optional<std::string> token;
};

}  // namespace
}  // namespace tavrel::adapters::http_api

template <>
struct tavrel::json::Describe<tavrel::adapters::http_api::TokenQuery> {
  using T = tavrel::adapters::http_api::TokenQuery;
  static constexpr std::string_view name = "TokenQuery";
  static constexpr auto fields = std::tuple{json::field("token", &T::token)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_api::TokenQuery)
TAVREL_JSON_DEFINE(tavrel::adapters::http_api::TokenQuery)

namespace tavrel::adapters::http_api {
namespace {

std::optional<std::string_view> readable(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && http::visible_ascii(*v)) return v;
  return std::nullopt;
}

// A port as a Host header gives it: 1 to 5 digits, at most 65535.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  std::uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n <= 65535;
}

}  // namespace

bool is_loopback_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text, ec);
  return !ec && http::is_loopback(address);
}

bool is_loopback_host(std::string_view host) {
  host = text::trim(host);
  if (host.starts_with('[')) {  // [::1]:8788
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && valid_port(rest.substr(1)))) return false;
    return is_loopback_address(host.substr(1, close - 1));
  }
  // A name or an IPv4 address, and a port after the one colon: anything else in it ("127.0.0.1:80@evil.example",
  // a second colon) makes it no loopback host.
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return text::iequals_ascii(host, "localhost") || is_loopback_address(host);
}

bool via_tunnel(const http::Headers& headers) { return headers.has("cf-connecting-ip"); }

bool loopback_outside_tunnel(const http::Request& request) {
  return !via_tunnel(request.headers) && is_loopback_address(request.peer);
}

// A request relayed by a proxy (the tunnel, or any proxy on this machine) is not the owner at this machine,
// even though its peer is loopback.
bool unproxied_loopback(const http::Request& request) {
  if (http::relayed_by_proxy(request.headers)) return false;
  auto host = request.headers.get("host");
  return host && is_loopback_host(*host) && is_loopback_address(request.peer) && peer_of_own_user(request);
}

bool peer_of_own_user(const http::Request& request) {
  if (!request.peer_uid) return false;
  const auto uid = request.peer_uid();
  return uid && *uid == static_cast<std::uint32_t>(::geteuid());
}

std::optional<std::string> bearer_value(const http::Headers& headers) {
  auto v = readable(headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!v || v->substr(0, kScheme.size()) != kScheme) return std::nullopt;
  return std::string(v->substr(kScheme.size()));
}

std::optional<http::Request> with_query_bearer(const http::Request& request, const std::optional<std::string>& token) {
  if (bearer_value(request.headers) || !token) return std::nullopt;
  std::string value = "Bearer " + *token;
  if (!http::visible_ascii(value)) return std::nullopt;
  http::Request judged;
  judged.headers = request.headers;
  judged.headers.set("authorization", std::move(value));
  judged.peer = request.peer;
  judged.peer_uid = request.peer_uid;
  return judged;
}

std::string presented_token(const http::Request& request) {
  if (auto bearer = bearer_value(request.headers)) return std::move(*bearer);
  auto query = json::read_query<TokenQuery>(request.query);
  if (query && query->token) return std::move(*query->token);
  return {};
}

http::BodyCaller body_caller(const std::optional<std::string>& hub_token, const http::Request& head) {
  auto bearer = bearer_value(head.headers);
  if (hub_token ? bearer && !via_tunnel(head.headers) && crypto::constant_time_equal(*bearer, *hub_token)
                : unproxied_loopback(head)) {
    return http::BodyCaller::the_owner();
  }
  // Without a hub token nobody but the owner is served, and whatever else a stranger's request carries (a Bearer
  // value, a tunnel's address, one of the many loopback addresses) is the stranger's to choose: strangers are one
  // caller, with one share. With a token a body reaches the budget only with a credential its route accepts.
  if (!hub_token) return {"stranger", false};
  // The credential only as a hash: the key names a caller, it need not carry the secret.
  if (const std::string credential = presented_token(head); !credential.empty()) {
    return {"credential " + std::to_string(std::hash<std::string>{}(credential)), false};
  }
  if (auto tunnel = readable(head.headers, "cf-connecting-ip"); tunnel && via_tunnel(head.headers)) {
    return {"tunnel " + std::string(*tunnel), false};
  }
  return {"peer " + head.peer, false};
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

}  // namespace tavrel::adapters::http_api
