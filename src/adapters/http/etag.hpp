#pragma once
// JSON answers with a validator: an ETag that lets a polling client pay only for a 304, and a process-wide
// cache of gzip forms so that a large body fetched by many clients is compressed once. Used by the thread list
// and the messages of a thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>

#include "adapters/http/message.hpp"
#include "app/chat/write_version.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http {

inline constexpr std::size_t kGzipThreshold = 16'384;         // bytes; smaller bodies are sent plain
inline constexpr std::size_t kGzipCacheBytes = 16'777'216;    // compressed bytes the cache keeps at most

// SipHash-1-3 with a zero key over the body followed by one 0xFF byte.
std::uint64_t body_hash(std::string_view body);
// The hash as a strong ETag: a double quote, lower-case hex without leading zeros, a double quote.
std::string etag_of(std::string_view body);

// The whole answer: 304 with the ETag alone when If-None-Match names it; the cached gzip form when the client
// accepts gzip and the body is large enough; else the plain JSON with its ETag.
Response json_with_etag(const Headers& headers, std::string body);
// The same with the body's ETag already computed.
Response json_with_etag(const Headers& headers, std::string body, std::string etag);

// 304 with the ETag alone when the request's first readable If-None-Match names `etag`; none otherwise.
std::optional<Response> not_modified(const Headers& headers, std::string_view etag);

// The gzip form of a body from the cache, compressing and keeping it on a miss; none when the body is under the
// threshold or compression failed.
std::shared_ptr<const std::string> gzip_cached(std::string_view etag, std::string_view body);

inline constexpr std::size_t kListEtagsKept = 4096;  // lists whose ETag is kept for the current version
// The bytes those lists' keys and ETags may take together: a key holds the query's own texts (a thread list's
// `before_id`, a message list's ids), each up to the head's limit, and a caller asking with ever new ones would
// otherwise have the table hold thousands of them.
inline constexpr std::size_t kListEtagsBytes = 4 * 1024 * 1024;

// The ETags of the list answers given since the last store write, by the list's key (the route with its path
// and query values). A list answer is a function of the stored rows, so while no write has been made a request
// whose If-None-Match names the kept ETag is answered 304 without reading the store or building the body.
// Only sound when this hub is the stores' only writer (the SQLite file of its locked data folder).
class ListEtags {
 public:
  explicit ListEtags(std::shared_ptr<const app::WriteVersion> writes, std::size_t kept = kListEtagsKept,
                     std::size_t bytes = kListEtagsBytes);

  // The version to read a list under: taken before the store is read.
  std::uint64_t version() const { return writes_->now(); }
  // The kept ETag of the list when nothing has been written since `version`'s list was answered.
  std::optional<std::string> find(std::uint64_t version, std::string_view key) const;
  // Keeps the ETag of a list read under `version`; one read under an older version is dropped, and one whose key
  // and ETag alone pass the bytes the table may hold is not kept (its list is answered in full each time).
  void keep(std::uint64_t version, std::string key, std::string etag);

 private:
  std::shared_ptr<const app::WriteVersion> writes_;
  std::size_t kept_;
  std::size_t bytes_;
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;  // the version every kept ETag was read under
  std::size_t held_ = 0;       // the bytes of the kept keys and ETags
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> etags_;
};

// Names one list answer among those kept by ListEtags: each part prefixed with its length, so no two lists share
// a key whatever their texts hold.
class ListKey {
 public:
  explicit ListKey(std::string_view route) { add(route); }
  ListKey& add(std::string_view part) {
    key_ += std::to_string(part.size());
    key_ += ':';
    key_ += part;
    return *this;
  }
  template <class T>
  ListKey& add(const std::optional<T>& part) {
    if (!part) return add(std::string_view("-"));
    if constexpr (std::is_same_v<T, bool>) return add(std::string_view(*part ? "1" : "0"));
    else if constexpr (std::is_arithmetic_v<T>) return add(std::string_view(std::to_string(*part)));
    else return add(std::string_view(*part));
  }
  std::string take() { return std::move(key_); }

 private:
  std::string key_;
};

// A list read under the stores' write version: answers a conditional request whose ETag is still the list's
// without reading anything, and keeps the ETag of a list it answers in full.
class ListRead {
 public:
  // `etags`: none when the hub keeps no list ETags (every list is then read and answered in full).
  ListRead(ListEtags* etags, std::string key) : etags_(etags), key_(std::move(key)) {
    if (etags_) version_ = etags_->version();
  }
  std::optional<Response> unchanged(const Headers& headers) const {
    if (!etags_ || !headers.has("if-none-match")) return std::nullopt;
    auto etag = etags_->find(version_, key_);
    if (!etag) return std::nullopt;
    return not_modified(headers, *etag);
  }
  Response answer(const Headers& headers, const json::Value& body) && {
    std::string text = json::write(body);
    std::string etag = etag_of(text);
    if (etags_) etags_->keep(version_, std::move(key_), etag);
    return json_with_etag(headers, std::move(text), std::move(etag));
  }

 private:
  ListEtags* etags_;
  std::string key_;
  std::uint64_t version_ = 0;
};

}  // namespace tavrel::adapters::http
