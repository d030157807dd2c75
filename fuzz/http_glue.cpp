// What the HTTP layer reads of a request's head before any route runs: the target's path and query (HTTP/1.1) and
// the fields of an HTTP/2 head (lines of "name:value", a leading ":" part of the name), the path against the route
// patterns (its segments and their percent-decoding), Accept-Encoding, If-None-Match, Origin against the allowed
// origins, and a stream's Last-Event-ID. The first byte picks the reader, the rest is the value.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/events/stream.hpp"
#include "adapters/http/etag.hpp"
#include "adapters/http/layers.hpp"
#include "adapters/http/router.hpp"
#include "quiet_log.hpp"
#include "support/core/uri.hpp"

namespace {

using namespace tavrel::adapters;

const http::Router& routes() {
  static const http::Router router = [] {
    http::Router r;
    http::Handler none = [](http::Request&, const http::PathParams&) -> boost::asio::awaitable<http::Response> {
      co_return http::Response{};
    };
    for (const char* pattern : {"/api/threads", "/api/threads/{id}", "/api/threads/{id}/messages",
                                "/api/threads/{id}/queue/{qid}", "/api/term/events", "/api/term/{id}",
                                "/api/fleet/nodes/{node}", "/api/surface/replies/{request_id}"}) {
      r.add("GET", pattern, none);
      r.add("DELETE", pattern, none);
    }
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      const auto found = routes().find("GET", value);
      if (found.kind == http::Router::Lookup::Kind::found && !found.handler) __builtin_trap();
      break;
    }
    case 1:
      (void)tavrel::uri::decode(value);
      break;
    case 2:
      (void)http::negotiate_coding(value);
      break;
    case 3: {
      http::Request request;
      request.headers.add("if-none-match", std::string(value));
      (void)http::not_modified(request.headers, http::etag_of("body"));
      break;
    }
    case 4: {
      // The value as the allowed-origins setting, then as a request's Origin against it.
      const auto policy = http::CorsPolicy::parse(value);
      http::Request request;
      request.headers.add("origin", std::string(value));
      request.headers.add("host", "127.0.0.1:8788");
      http::Response response;
      policy.decorate(request, response);
      (void)http::is_own_origin(value, "127.0.0.1:8788");
      break;
    }
    case 5:
      (void)events::parse_event_id(value);
      break;
    case 6: {
      http::Request request;
      http::split_target(value, request);
      if (request.path.empty() || request.path.find('?') != std::string_view::npos) __builtin_trap();
      break;
    }
    default: {
      http::Request request;
      std::optional<std::string> authority;
      std::string cookies;
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto colon = line.find(':', 1);
        const auto name = line.substr(0, colon);
        const auto field = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        http::take_http2_field(name, field, request, authority, cookies);
      }
      if (!request.path.empty() && request.path.find('?') != std::string_view::npos) __builtin_trap();
      break;
    }
  }
  return 0;
}
