#pragma once
// The access vocabulary of the fleet: call verbs, grant privileges, the privilege a call needs, the view tokens
// derived from the hub token, and the rules for node names, label names and operating-system words. Pure
// functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain::fleet_access {

// What a call asks a node to do.
enum class Verb { read, write, invoke, subscribe };

// The level of a grant; a higher level includes every lower one.
enum class Privilege { view = 0, operate = 1, manage = 2, administer = 3 };

std::string_view verb_word(Verb verb);
std::optional<Verb> parse_verb(std::string_view word);
std::string_view privilege_word(Privilege privilege);
std::optional<Privilege> parse_privilege(std::string_view word);

// A permission given to someone other than the operator.
struct Grant {
  std::string subject;
  Privilege privilege = Privilege::view;
  std::vector<std::string> nodes;  // node names; "*" covers every node
  std::string token_sha256;        // 64 lower-case hex digits; the token itself is never stored
  std::int64_t created_ms = 0;     // ms since the epoch
  bool operator==(const Grant&) const = default;
};

// The least privilege a call needs. `cluster` is the command name of an invoke; `endpoint` is 0 when the call
// names none.
Privilege required_privilege(Verb verb, std::optional<std::string_view> cluster, std::uint32_t endpoint);

// Whether a grant allows a call that needs `needed` on `node`.
bool grant_allows(const Grant& grant, Privilege needed, std::string_view node);

// The domain labels of the view tokens: the current one (14 bytes) and that of the earlier product
// generation (16 bytes).
inline constexpr std::string_view kViewLabel = "tavrel-view-v1";
inline constexpr std::string_view kLegacyViewLabel = "corvessa-view-v1";

// The context labels of the head office's signed tokens (their ML-DSA-65 signatures carry them): console-user
// tokens and device tokens, each in its current form and in that of the earlier product generation. They must
// equal the issuing service's.
inline constexpr std::string_view kConsoleUserLabel = "tavrel-console-user-v1";      // 22 bytes
inline constexpr std::string_view kLegacyConsoleUserLabel = "corvessa-console-user-v1";  // 24 bytes
inline constexpr std::string_view kDeviceLabel = "tavrel-device-key";                // 17 bytes
inline constexpr std::string_view kLegacyDeviceLabel = "corvessa-device-key";        // 19 bytes

// HMAC-SHA256 keyed by the hub token over the label, as 64 lower-case hex digits. Never fails.
std::string view_token(std::string_view hub_token, std::string_view label);

// 1 to 64 characters of A-Z, a-z, 0-9, "_" and "-".
bool valid_node_name(std::string_view name);
// 1 to 64 characters of A-Z, a-z, 0-9, ".", "_" and "-", not starting with ".".
bool valid_label_name(std::string_view name);
// A label value: at most 128 characters, no control character (C0, DEL, C1) and no "=".
bool label_value_ok(std::string_view value);
// ASCII capitals lowered; the result when it is at most 64 bytes of a-z only (the empty word included), else none.
std::optional<std::string> parse_os(std::string_view word);

}  // namespace tavrel::domain::fleet_access
