#pragma once
// Request records of the attachment routes, and the check that large-file uploads have a relay.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_attachments {

// Takes over a file that the client put into the object store under an upload ticket's key.
struct ClaimBody {
  std::string key;           // the object key from the upload ticket
  std::string name;          // file name
  std::string content_type;  // empty when not given
  bool operator==(const ClaimBody&) const = default;
};

struct TokenQuery {
  std::optional<std::string> token;  // a view token
  bool operator==(const TokenQuery&) const = default;
};

// The largest file a relayed upload may bring (200 MiB).
inline constexpr std::uint64_t relay_limit_bytes = 209'715'200;
inline constexpr std::string_view relay_bad_key_text = "올린 파일을 찾지 못했어요. 다시 올려 주세요";

inline constexpr std::string_view relay_off_text = "이 허브는 큰 파일 올리기를 꺼 두었어요";

// The configured object-storage relay, or the "switched off" error (503) when the hub has none.
template <class Relay>
Result<const Relay*> require_relay(const Relay* relay) {
  if (relay == nullptr) return fail(Error::unavailable(std::string(relay_off_text)));
  return relay;
}
template <class Relay>
Result<const Relay*> require_relay(const std::optional<Relay>& relay) {
  return require_relay(relay ? &*relay : static_cast<const Relay*>(nullptr));
}

}  // namespace tavrel::adapters::http_attachments

template <>
struct tavrel::json::Describe<tavrel::adapters::http_attachments::ClaimBody> {
  using T = tavrel::adapters::http_attachments::ClaimBody;
  static constexpr std::string_view name = "ClaimBody";
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("name", &T::name),
      json::field("content_type", &T::content_type, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_attachments::ClaimBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_attachments::TokenQuery> {
  using T = tavrel::adapters::http_attachments::TokenQuery;
  static constexpr std::string_view name = "TokenQuery";
  static constexpr auto fields = std::tuple{json::field("token", &T::token)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_attachments::TokenQuery)
