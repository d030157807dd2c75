#pragma once
// Marks of replaced hub tokens and the refusal counters. When the hub token changes, clients that still hold the
// old one (or one of its view tokens) are told that it was replaced instead of merely refused. Only SHA-256
// marks are kept, never a token.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/settings.hpp"

namespace tavrel::adapters::token_guard {

inline constexpr std::size_t kMaxRetired = 40;
inline constexpr std::size_t kMinRetiredLength = 16;  // bytes; shorter tokens are never found retired
inline constexpr std::string_view kMarksFile = "token-marks.json";

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

enum class RefusalKind { retired_token, tunnel_master };

struct RefusalStats {
  std::uint64_t retired_token = 0;
  std::uint64_t tunnel_master = 0;
  std::string last_address;
};

// The retired marks this hub knows and its counts of refusals. Built once at start-up (bootstrap) and shared by
// every check of the hub; a default-made one knows no retired token.
class TokenMarks {
 public:
  TokenMarks() = default;
  explicit TokenMarks(std::vector<std::string> retired) : retired_(std::move(retired)) {}

  // Works out the current marks of the hub token (its own, its legacy view token's, its current view token's),
  // moves marks that are no longer current to the retired list in `token-marks.json`, rewrites the file when
  // anything changed, and gives the marks with the retired list loaded. Never fails: file problems start from an
  // empty earlier state and a failed write is tried again at the next start.
  static std::shared_ptr<TokenMarks> load(const std::filesystem::path& data_dir,
                                          const std::optional<std::string>& hub_token);

  // Whether a presented token is a replaced one.
  bool is_retired(std::string_view token) const;

  // Counts a refusal and remembers the address (its first 64 characters).
  void note_refusal(RefusalKind kind, std::string_view address);
  RefusalStats refusal_stats() const;

 private:
  const std::vector<std::string> retired_;  // SHA-256 marks, at most kMaxRetired
  std::atomic<std::uint64_t> retired_token_{0};
  std::atomic<std::uint64_t> tunnel_master_{0};
  mutable std::mutex address_lock_;
  std::string last_address_;
};

// TAVREL_TUNNEL_MASTER is exactly "1": the hub token may be used through the tunnel. Read on every call.
bool tunnel_master_enabled(const settings::EnvLookup& env = settings::process_env);

}  // namespace tavrel::adapters::token_guard
