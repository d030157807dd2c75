#include "adapters/http/etag.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "adapters/http/coding.hpp"

namespace tavrel::adapters::http {
namespace {

struct CacheEntry {
  std::string etag;
  std::shared_ptr<const std::string> bytes;
};

struct GzipCache {
  std::mutex mutex;
  std::deque<CacheEntry> entries;  // insertion order; the oldest is dropped first
  std::size_t total = 0;           // compressed bytes of all entries
};

GzipCache& cache() {
  static GzipCache c;
  return c;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of the name when its value is readable; none otherwise.
std::optional<std::string_view> first_readable(const Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (v && visible_ascii(*v)) return v;
  return std::nullopt;
}

bool names_etag(std::string_view if_none_match, std::string_view etag) {
  for (;;) {
    auto comma = if_none_match.find(',');
    auto piece = trim_ows(if_none_match.substr(0, comma));
    while (piece.substr(0, 2) == "W/") piece.remove_prefix(2);
    if (piece == etag) return true;
    if (comma == std::string_view::npos) return false;
    if_none_match.remove_prefix(comma + 1);
  }
}

bool accepts_gzip(std::string_view accept_encoding) {
  for (;;) {
    auto comma = accept_encoding.find(',');
    auto piece = trim_ows(accept_encoding.substr(0, comma));
    if (piece.size() >= 4 && piece.substr(0, 4) == "gzip") return true;
    if (comma == std::string_view::npos) return false;
    accept_encoding.remove_prefix(comma + 1);
  }
}

}  // namespace

std::uint64_t body_hash(std::string_view body) {
  unsigned char key[16] = {};
  unsigned char out[8] = {};
  std::size_t out_len = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const unsigned char tail = 0xFF;
  bool good = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1 &&
              EVP_MAC_update(ctx, &tail, 1) == 1 && EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!good || out_len != 8) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];  // the 64-bit value is written little-endian
  return v;
}

std::string etag_of(std::string_view body) { return fmt::format("\"{:x}\"", body_hash(body)); }

std::shared_ptr<const std::string> gzip_cached(std::string_view etag, std::string_view body) {
  if (body.size() < kGzipThreshold) return nullptr;
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    for (const auto& e : c.entries) {
      if (e.etag == etag) return e.bytes;
    }
  }
  auto packed = compress(Coding::gzip, body, 6);
  if (!packed) return nullptr;
  auto bytes = std::make_shared<const std::string>(std::move(*packed));
  std::lock_guard lock(c.mutex);
  c.entries.push_back({std::string(etag), bytes});
  c.total += bytes->size();
  while (c.total > kGzipCacheBytes && !c.entries.empty()) {
    c.total -= c.entries.front().bytes->size();
    c.entries.pop_front();
  }
  return bytes;
}

std::optional<Response> not_modified(const Headers& headers, std::string_view etag) {
  auto inm = first_readable(headers, "if-none-match");
  if (!inm || !names_etag(*inm, etag)) return std::nullopt;
  Response res = empty_answer(304);
  res.headers.add("etag", std::string(etag));
  return res;
}

Response json_with_etag(const Headers& headers, std::string body) {
  std::string etag = etag_of(body);
  return json_with_etag(headers, std::move(body), std::move(etag));
}

Response json_with_etag(const Headers& headers, std::string body, std::string etag) {
  if (auto unchanged = not_modified(headers, etag)) return std::move(*unchanged);
  if (auto ae = first_readable(headers, "accept-encoding"); ae && accepts_gzip(*ae)) {
    if (auto packed = gzip_cached(etag, body)) {
      Response res;
      res.headers.add("etag", etag);
      res.headers.add("content-type", "application/json");
      res.headers.add("content-encoding", "gzip");
      res.headers.add("vary", "accept-encoding");
      res.body = Body(std::move(packed));
      return res;
    }
  }
  Response res;
  res.headers.add("etag", etag);
  res.headers.add("content-type", "application/json");
  res.body = Body(std::move(body));
  return res;
}

ListEtags::ListEtags(std::shared_ptr<const app::WriteVersion> writes, std::size_t kept, std::size_t bytes)
    : writes_(std::move(writes)), kept_(kept), bytes_(bytes) {}

std::optional<std::string> ListEtags::find(std::uint64_t version, std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (version != version_ || writes_->now() != version) return std::nullopt;
  auto it = etags_.find(key);
  if (it == etags_.end()) return std::nullopt;
  return it->second;
}

void ListEtags::keep(std::uint64_t version, std::string key, std::string etag) {
  std::lock_guard lock(mutex_);
  if (version < version_) return;
  if (version > version_) {
    etags_.clear();
    held_ = 0;
    version_ = version;
  }
  const std::size_t size = key.size() + etag.size();
  if (size > bytes_) return;
  if (auto it = etags_.find(key); it != etags_.end()) {
    held_ -= it->first.size() + it->second.size();
    etags_.erase(it);
  }
  // A full table starts over rather than tracking which list was asked for last.
  if (etags_.size() >= kept_ || held_ + size > bytes_) {
    etags_.clear();
    held_ = 0;
  }
  held_ += size;
  etags_.emplace(std::move(key), std::move(etag));
}

}  // namespace tavrel::adapters::http
