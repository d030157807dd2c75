// Signed device and console-user tokens as a Bearer value brings them, checked against the committed vectors'
// identity at the vectors' time; then held as what they opened would hold them: the re-check of everything held
// keeps a token that still holds under the same identity and ends it once the identity names its id as revoked,
// and one that never held ends as it is watched.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/http/guard/held_credentials.hpp"
#include "quiet_log.hpp"
#include "token_vectors.hpp"

namespace {

using namespace tavrel::adapters::token_guard;

// The identity in force, as the harness sets it.
class SetIdentity final : public IdentitySource {
 public:
  std::shared_ptr<const HubIdentity> now;
  std::shared_ptr<const HubIdentity> current() const override { return now; }
};

// `jti`: the token's id when it holds now, none when it does not.
void hold_then_revoke(CredentialKind kind, std::string_view token, const std::optional<std::string>& jti) {
  const auto& v = tavrel::fuzz::token_vectors();
  auto source = std::make_shared<SetIdentity>();
  source->now = v.identity;
  auto held = std::make_shared<HeldCredentials>(source);
  auto owner = std::make_shared<int>(0);
  int ends = 0;
  const SignedCredential credential{kind, std::string(token), v.now, "fuzz", nullptr};
  (void)held->watch(credential, "fuzz", owner, [&] { ++ends; });
  CredentialCheck check(credential, source);
  if (ends != (jti ? 0 : 1) || check.holds() != jti.has_value()) __builtin_trap();
  held->recheck();
  if (ends != (jti ? 0 : 1) || check.holds() != jti.has_value()) __builtin_trap();
  if (!jti) return;
  auto revoking = std::make_shared<HubIdentity>(*v.identity);
  revoking->pairing->revoked_ids.push_back(*jti);
  source->now = revoking;
  held->recheck();
  held->recheck();
  if (ends != 1 || check.holds()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  const auto& v = tavrel::fuzz::token_vectors();
  const auto device = check_device_token(*v.identity, token, v.now);
  const auto user = check_console_user(*v.identity, token, v.now);
  hold_then_revoke(CredentialKind::device, token, device ? std::optional(device->jti) : std::nullopt);
  hold_then_revoke(CredentialKind::console_user, token, user ? std::optional(user->jti) : std::nullopt);
  return 0;
}
