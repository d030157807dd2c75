#pragma once
// The head office's signed tokens, which the hub verifies offline and never issues: console-user tokens
// (people of the web console, with a role) and device tokens (the user's paired devices). A token is three
// base64url parts joined by ".": the payload, an Ed25519 signature and an ML-DSA-65 signature, both over the
// payload part as it stands; the ML-DSA-65 signature carries the kind's label as its context.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/http/identity.hpp"
#include "domain/fleet/console.hpp"

namespace tavrel::adapters::token_guard {

// The JSON object inside a token. Keys not listed are ignored; a key given twice makes it unreadable.
struct Payload {
  std::uint32_t v = 0;  // format version; not checked
  std::string jti;      // token id, for revocation
  std::string tenant;   // required
  std::optional<std::string> hub;   // a device's revocation id (jti serves when absent)
  std::optional<std::string> kind;  // "user" marks a console-user token
  std::int64_t iat = 0;             // issue time, seconds since the epoch
  std::int64_t exp = 0;             // required; expiry, seconds since the epoch
  std::optional<std::string> sub;   // console user id
  std::optional<std::string> role;  // console role word
  std::optional<std::string> name;  // console user's display name
};

enum class TokenRefusal {
  key_mismatch,
  expired,
  other_tenant,
  disconnected,
  not_console_user,
  unknown_role,
  lifetime_too_long,
  role_forbidden,
};

// The user text of a refusal, and its status: 403 for role_forbidden, 401 for every other kind.
std::string_view refusal_text(TokenRefusal refusal);
unsigned refusal_status(TokenRefusal refusal);

inline constexpr std::int64_t kMaxConsoleLifetime = 900;  // seconds from iat to exp
inline constexpr std::int64_t kMaxIssueAhead = 300;       // seconds an iat may lie ahead of now

// Both signatures over the payload part with this label, then the payload read. None on any failure, whichever
// step it was.
std::optional<Payload> verify_composite(const IssuerKeys& keys, std::string_view token, std::string_view label);

// The console user of a token under either console-user label for this hub's pairing at `now` (seconds since
// the epoch). The disconnection mark is applied once a console-user label verified, so other tokens are never
// refused as disconnected here: they get key_mismatch and are left to the device check.
std::expected<domain::console::User, TokenRefusal> check_console_user(const HubIdentity& identity,
                                                                      std::string_view token, std::int64_t now);

// The payload of a device token under either device label for this hub's pairing at `now`. The disconnection
// mark does not apply to devices.
std::expected<Payload, TokenRefusal> check_device_token(const HubIdentity& identity, std::string_view token,
                                                        std::int64_t now);

}  // namespace tavrel::adapters::token_guard
