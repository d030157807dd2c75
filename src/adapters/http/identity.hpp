#pragma once
// The hub's identity record: the issuing service's public keys, the pairing with the head office and the
// office it is shown under. It lives in `hub-identity.json` in the data folder; without that file the hub has
// no identity and accepts no signed token.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/crypto.hpp"
#include "support/core/mldsa65.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::token_guard {

inline constexpr std::string_view kIdentityFile = "hub-identity.json";

// The issuing service's public keys, decoded (the ML-DSA-65 key with its expanded matrix).
struct IssuerKeys {
  crypto::Ed25519PublicKey ed25519;
  crypto::MlDsa65PublicKey mldsa65;
};

// Set once the hub has been paired with the issuing service.
struct Pairing {
  std::string tenant;                         // the organisation this hub belongs to
  std::optional<std::int64_t> disconnected_at;  // set when the head office disconnected this hub
  std::vector<std::string> revoked_ids;        // revoked token ids, console user ids and device ids
};

struct HubIdentity {
  IssuerKeys keys;
  std::optional<Pairing> pairing;  // none: every signed token is refused
  std::optional<std::string> office;
  std::optional<std::int64_t> office_code;
};

// Where the hub's identity record comes from (the identity file, or a fixed record in tests).
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  // The identity in force now; none when the hub has none.
  virtual std::shared_ptr<const HubIdentity> current() const = 0;
};

// Reads the file's text. Strict: one JSON object with the keys `issuer_ed25519_key` (43 base64url characters,
// 32 bytes), `issuer_mldsa65_key` (2,603 characters, 1,952 bytes), optional `pairing` {`tenant`,
// `disconnected_at`, `revoked_ids`}, `office` and `office_code`; an unknown key, a key given twice or a key
// that does not decode to its length is an error naming the fault.
Result<HubIdentity> parse_hub_identity(std::string_view text);

// Gives the identity in force: the file is read again when its time or size changed, checked at most once per
// `recheck` so that a revocation needs no restart. A broken edit keeps the last good identity (logged as an
// ERROR); a removed file leaves the hub without identity.
class HubIdentityFile final : public IdentitySource {
 public:
  static constexpr std::chrono::milliseconds kRecheck{1000};

  // Reads the file once. An absent file is no identity; an unreadable or broken one is an error naming the file.
  static Result<std::shared_ptr<HubIdentityFile>> open(std::filesystem::path path,
                                                       std::chrono::milliseconds recheck = kRecheck);

  // The identity in force now; none when the hub has none. Cheap between checks.
  std::shared_ptr<const HubIdentity> current() const override;  // IdentitySource

 private:
  struct Stamp {
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool exists = false;
    bool operator==(const Stamp&) const = default;
  };
  HubIdentityFile(std::filesystem::path path, std::chrono::milliseconds recheck);
  static Stamp stamp_of(const std::filesystem::path& path);
  void refresh() const;

  std::filesystem::path path_;
  std::chrono::milliseconds recheck_;
  mutable std::mutex mutex_;  // held for a few statements, never while reading the file
  mutable std::shared_ptr<const HubIdentity> current_;
  mutable Stamp stamp_;
  mutable std::chrono::steady_clock::time_point checked_at_;
  mutable bool refreshing_ = false;
};

// One identity that never changes (tests, benchmarks).
class FixedIdentity final : public IdentitySource {
 public:
  explicit FixedIdentity(std::shared_ptr<const HubIdentity> identity) : identity_(std::move(identity)) {}
  std::shared_ptr<const HubIdentity> current() const override { return identity_; }  // IdentitySource

 private:
  std::shared_ptr<const HubIdentity> identity_;
};

}  // namespace tavrel::adapters::token_guard
