#pragma once
// The layers every request passes around the route table, outermost first: CORS, response compression, the
// access guard and the body limit. Each is a plain function over the exchange, so it can be tested without a
// server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/http/coding.hpp"
#include "adapters/http/message.hpp"
#include "support/core/clock.hpp"

namespace tavrel::adapters::http {

// Request bodies are limited to 26 MiB for every route.
inline constexpr std::size_t kBodyLimit = 27'262'976;

// ---- CORS ----

// An origin the policy refuses is said at INFO (naming TAVREL_CORS_ORIGINS) at most once per this many ms.
inline constexpr std::int64_t kCorsRefusalLogMs = 60'000;
// How many refused origins are remembered for that at once; a new one past them is not said until room is made.
inline constexpr std::size_t kCorsRefusalsKept = 256;

class CorsPolicy {
 public:
  // From the environment variable TAVREL_CORS_ORIGINS, read directly (no fallback name).
  static CorsPolicy from_env();
  // From its value: none (unset, or not valid UTF-8) gives the built-in origins; "*" alone (trimmed) any
  // origin; otherwise the comma-separated list, each item trimmed, empty and unusable items skipped. An item "*"
  // next to other origins is skipped as well (with a warning that names the variable). `clock` times the log of
  // refused origins (none: the steady clock). Copies share that log.
  static CorsPolicy parse(std::optional<std::string_view> value, std::shared_ptr<const Clock> clock = nullptr);

  bool any_origin() const { return any_; }
  const std::vector<std::string>& origins() const { return origins_; }

  // The answer to an OPTIONS request, preflight or not: 200, empty body, the preflight headers.
  Response preflight(const Request& request) const;
  // Adds Access-Control-Allow-Origin to an ordinary answer when the request's origin is allowed.
  void decorate(const Request& request, Response& response) const;

  struct RefusalLog;

 private:
  // The allowed origin to answer for this request's Origin header, none when it is not allowed. An Origin that
  // is not allowed, nor the hub's own address, is logged.
  std::optional<std::string> allowed_origin(const Request& request) const;

  bool any_ = false;
  std::vector<std::string> origins_;
  std::shared_ptr<RefusalLog> refusals_;
};

// Whether an Origin names the hub's own address: "http://" or "https://" and the Host the request was sent to.
bool is_own_origin(std::string_view origin, std::string_view host);

// The origins allowed when TAVREL_CORS_ORIGINS is unset: the desktop webview and the hosted console.
inline constexpr std::string_view kBuiltinOrigins =
    "tavrel://localhost,http://tavrel.localhost,https://tavrel.localhost,"
    "https://console.tavrel.app,https://hq.tavrel.app";

// ---- response compression ----

// The coding to answer with for an Accept-Encoding value: the supported coding (gzip, zstd) with the highest
// quality above zero, zstd before gzip on a tie; none when neither is accepted.
std::optional<Coding> negotiate_coding(std::optional<std::string_view> accept_encoding);

// Whether an answer may be compressed: a body of at least 32 bytes or of unknown length, a content type that is
// not gRPC (gRPC-Web is), not an image (SVG is) and not an event stream, and no Content-Encoding or
// Content-Range of its own.
bool compressible(const Response& response);
inline constexpr std::size_t kMinCompressedSize = 32;

// Applies the negotiated coding to an answer that qualifies; leaves any other answer as it is.
void compress_answer(Response& response, std::optional<Coding> coding);

}  // namespace tavrel::adapters::http
