#pragma once
// Marks of replaced hub tokens and the refusal counters. When the hub token changes, clients that still hold the
// old one (or one of its view tokens) are told that it was replaced instead of merely refused. Only SHA-256
// marks are kept, never a token.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/settings.hpp"

namespace tavrel::adapters::token_guard {

inline constexpr std::size_t kMaxRetired = 40;
inline constexpr std::size_t kMinRetiredLength = 16;  // bytes; shorter tokens are never found retired
inline constexpr std::string_view kMarksFile = "token-marks.json";

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Once at start-up: works out the current marks of the hub token (its own, its legacy view token's, its
// current view token's), moves marks that are no longer current to the retired list in `token-marks.json`,
// rewrites the file when anything changed, and loads the retired list. Never fails: file problems start from an
// empty earlier state and a failed write is tried again at the next start.
void load_marks(const std::filesystem::path& data_dir, const std::optional<std::string>& hub_token);

// Whether a presented token is a replaced one.
bool is_retired(std::string_view token);

enum class RefusalKind { retired_token, tunnel_master };

// Counts a refusal and remembers the address (its first 64 characters).
void note_refusal(RefusalKind kind, std::string_view address);

struct RefusalStats {
  std::uint64_t retired_token = 0;
  std::uint64_t tunnel_master = 0;
  std::string last_address;
};
RefusalStats refusal_stats();

// TAVREL_TUNNEL_MASTER is exactly "1": the hub token may be used through the tunnel. Read on every call.
bool tunnel_master_enabled(const settings::EnvLookup& env = settings::process_env);

}  // namespace tavrel::adapters::token_guard
