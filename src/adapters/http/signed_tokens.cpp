#include "adapters/http/signed_tokens.hpp"

#include <algorithm>

#include "domain/fleet/access.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::adapters::token_guard::Payload> {
  using T = tavrel::adapters::token_guard::Payload;
  static constexpr std::string_view name = "Payload";
  static constexpr auto fields = std::tuple{
      json::field("v", &T::v, json::with_default),
      json::field("jti", &T::jti, json::with_default),
      json::field("tenant", &T::tenant),
      json::field("hub", &T::hub),
      json::field("kind", &T::kind),
      json::field("iat", &T::iat, json::with_default),
      json::field("exp", &T::exp),
      json::field("sub", &T::sub),
      json::field("role", &T::role),
      json::field("name", &T::name),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::token_guard::Payload)
TAVREL_JSON_DEFINE(tavrel::adapters::token_guard::Payload)

namespace tavrel::adapters::token_guard {
namespace {

namespace fa = domain::fleet_access;
using domain::console::User;

constexpr std::size_t kEd25519SignatureSize = 64;

// The three parts of a token; none unless there are exactly three.
std::optional<std::array<std::string_view, 3>> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return std::array{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

// Whether b - a is at most `limit`, without overflowing.
bool span_at_most(std::int64_t a, std::int64_t b, std::int64_t limit) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(b, a, &diff)) return b < a;  // only a negative span can overflow downwards
  return diff <= limit;
}

bool revoked(const Pairing& pairing, std::string_view a, std::string_view b) {
  return std::any_of(pairing.revoked_ids.begin(), pairing.revoked_ids.end(),
                     [&](const std::string& id) { return id == a || id == b; });
}

std::optional<Payload> verify_either(const IssuerKeys& keys, std::string_view token, std::string_view label,
                                     std::string_view legacy) {
  if (auto p = verify_composite(keys, token, label)) return p;
  return verify_composite(keys, token, legacy);
}

}  // namespace

std::string_view refusal_text(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::key_mismatch: return "기기 열쇠가 맞지 않아요. 앱에서 다시 연결해 주세요";
    case TokenRefusal::expired: return "기기 열쇠가 만료됐어요. 앱을 다시 열면 새 열쇠를 받아요";
    case TokenRefusal::other_tenant: return "다른 고객사의 기기 열쇠예요";
    case TokenRefusal::disconnected: return "본사에서 이 기기의 연결을 끊었어요. 관리자에게 문의해 주세요";
    case TokenRefusal::not_console_user: return "콘솔 사용자 토큰이 아닙니다";
    case TokenRefusal::unknown_role: return "알 수 없는 역할입니다";
    case TokenRefusal::lifetime_too_long: return "토큰 유효 시간이 너무 깁니다";
    case TokenRefusal::role_forbidden: return "이 역할로는 열 수 없는 화면입니다";
  }
  return {};
}

unsigned refusal_status(TokenRefusal refusal) { return refusal == TokenRefusal::role_forbidden ? 403 : 401; }

std::optional<Payload> verify_composite(const IssuerKeys& keys, std::string_view token, std::string_view label) {
  auto parts = split(token);
  if (!parts) return std::nullopt;
  const auto [payload_part, ed_part, ml_part] = *parts;
  auto ed_sig = crypto::base64url_decode(ed_part);
  if (!ed_sig || ed_sig->size() != kEd25519SignatureSize || !keys.ed25519.verify(payload_part, *ed_sig)) {
    return std::nullopt;
  }
  auto ml_sig = crypto::base64url_decode(ml_part);
  if (!ml_sig || ml_sig->size() != crypto::mldsa65::kSignatureSize ||
      !keys.mldsa65.verify(payload_part, label, *ml_sig)) {
    return std::nullopt;
  }
  auto text = crypto::base64url_decode(payload_part);
  if (!text) return std::nullopt;
  auto at = text->find_first_not_of(" \t\r\n");
  if (at == std::string::npos || (*text)[at] != '{') return std::nullopt;  // an object, not the array form
  auto payload = json::from_json_text<Payload>(*text);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::expected<User, TokenRefusal> check_console_user(const HubIdentity& identity, std::string_view token,
                                                     std::int64_t now) {
  if (!identity.pairing) return std::unexpected(TokenRefusal::key_mismatch);
  const Pairing& pairing = *identity.pairing;
  auto payload = verify_either(identity.keys, token, fa::kConsoleUserLabel, fa::kLegacyConsoleUserLabel);
  if (!payload) return std::unexpected(TokenRefusal::key_mismatch);
  if (pairing.disconnected_at) return std::unexpected(TokenRefusal::disconnected);
  if (payload->kind != "user") return std::unexpected(TokenRefusal::not_console_user);
  if (payload->exp <= now) return std::unexpected(TokenRefusal::expired);
  if (!span_at_most(payload->iat, payload->exp, kMaxConsoleLifetime) ||
      !span_at_most(now, payload->iat, kMaxIssueAhead)) {
    return std::unexpected(TokenRefusal::lifetime_too_long);
  }
  if (payload->tenant != pairing.tenant) return std::unexpected(TokenRefusal::other_tenant);
  auto role = domain::console::parse_role(payload->role.value_or(""));
  if (!role) return std::unexpected(TokenRefusal::unknown_role);
  User user{payload->sub.value_or(""), payload->name.value_or(""), payload->jti, payload->exp, *role};
  if (revoked(pairing, user.id, user.jti)) return std::unexpected(TokenRefusal::disconnected);
  return user;
}

std::expected<Payload, TokenRefusal> check_device_token(const HubIdentity& identity, std::string_view token,
                                                        std::int64_t now) {
  if (!identity.pairing) return std::unexpected(TokenRefusal::key_mismatch);
  const Pairing& pairing = *identity.pairing;
  auto payload = verify_either(identity.keys, token, fa::kDeviceLabel, fa::kLegacyDeviceLabel);
  if (!payload || payload->kind == "user") return std::unexpected(TokenRefusal::key_mismatch);
  if (payload->exp <= now) return std::unexpected(TokenRefusal::expired);
  if (payload->tenant != pairing.tenant) return std::unexpected(TokenRefusal::other_tenant);
  const std::string& device = payload->hub ? *payload->hub : payload->jti;
  if (revoked(pairing, device, payload->jti)) return std::unexpected(TokenRefusal::disconnected);
  return std::move(*payload);
}

}  // namespace tavrel::adapters::token_guard
