#pragma once
// JSON answers with a validator: an ETag that lets a polling client pay only for a 304, and a process-wide
// cache of gzip forms so that a large body fetched by many clients is compressed once. Used by the thread list
// and the messages of a thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http_threads {

inline constexpr std::size_t kGzipThreshold = 16'384;         // bytes; smaller bodies are sent plain
inline constexpr std::size_t kGzipCacheBytes = 16'777'216;    // compressed bytes the cache keeps at most

// SipHash-1-3 with a zero key over the body followed by one 0xFF byte.
std::uint64_t body_hash(std::string_view body);
// The hash as a strong ETag: a double quote, lower-case hex without leading zeros, a double quote.
std::string etag_of(std::string_view body);

// The whole answer: 304 with the ETag alone when If-None-Match names it; the cached gzip form when the client
// accepts gzip and the body is large enough; else the plain JSON with its ETag.
http::Response json_with_etag(const http::Headers& headers, std::string body);

// The gzip form of a body from the cache, compressing and keeping it on a miss; none when the body is under the
// threshold or compression failed.
std::shared_ptr<const std::string> gzip_cached(std::string_view etag, std::string_view body);

}  // namespace tavrel::adapters::http_threads
