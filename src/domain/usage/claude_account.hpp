#pragma once
// Usage limits of the vendor accounts the engine runs under: whether a text reports a limit hit, how long a
// limited account rests, and the records of usage windows and account states.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/record.hpp"

namespace tavrel::domain {

// One rate-limit window of an account.
struct UsageWindow {
  std::string name;                       // "five_hour", "seven_day", ...
  std::uint8_t used_pct = 0;              // percent used, 0-100 as produced here
  std::optional<std::int64_t> resets_at;  // seconds since the epoch
  bool operator==(const UsageWindow&) const = default;
};

// The last usage figures seen for one account.
struct AccountUsage {
  std::vector<UsageWindow> windows;  // kept in window-kind order
  std::int64_t seen_at = 0;          // seconds since the epoch
  bool operator==(const AccountUsage&) const = default;
};

// The state of one account of the pool.
struct AccountStatus {
  std::string label;
  bool active = false;     // the account the pool would use now
  bool usable = false;     // a token exists, or it is the program's own login
  bool cli_login = false;  // the program's own login, without a stored token
  std::optional<std::int64_t> resting_until;  // seconds since the epoch; only while resting
  std::optional<AccountUsage> usage;
  bool operator==(const AccountStatus&) const = default;
};

namespace claude_account {

// Seconds an account rests after a limit without a known reset time.
inline constexpr std::int64_t default_rest_s = 18000;

// True when the text (a run's error text or a process's error output) says the account ran into a usage limit.
bool detect_limit(std::string_view text);

// End of the rest of an account that just hit a limit (all times in seconds since the epoch): the reset time
// when one is known and still ahead, else five hours from now.
std::int64_t rest_until(std::int64_t now, bool has_reset, std::int64_t reset);

// The kind of a window name; kinds order five_hour first, seven_day second, then other names by byte order.
struct WindowKind {
  enum class Kind { five_hour = 0, seven_day = 1, other = 2 };
  Kind kind = Kind::other;
  std::string name;
  auto operator<=>(const WindowKind&) const = default;
};
WindowKind window_kind(std::string_view name);

// Sorts windows by kind (stable).
void sort_windows(std::vector<UsageWindow>& windows);

}  // namespace claude_account
}  // namespace tavrel::domain

template <>
struct tavrel::json::Describe<tavrel::domain::UsageWindow> {
  using T = tavrel::domain::UsageWindow;
  static constexpr std::string_view name = "UsageWindow";
  static constexpr auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("used_pct", &T::used_pct),
      json::field("resets_at", &T::resets_at, json::omit_empty | json::with_default),  // may be missing from the array form
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageWindow)

template <>
struct tavrel::json::Describe<tavrel::domain::AccountUsage> {
  using T = tavrel::domain::AccountUsage;
  static constexpr std::string_view name = "AccountUsage";
  static constexpr auto fields = std::tuple{
      json::field("windows", &T::windows),
      json::field("seen_at", &T::seen_at),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::AccountUsage)

template <>
struct tavrel::json::Describe<tavrel::domain::AccountStatus> {
  using T = tavrel::domain::AccountStatus;
  static constexpr std::string_view name = "AccountStatus";
  static constexpr auto fields = std::tuple{
      json::field("label", &T::label),
      json::field("active", &T::active),
      json::field("usable", &T::usable),
      json::field("cli_login", &T::cli_login),
      json::field("resting_until", &T::resting_until, json::omit_empty),
      json::field("usage", &T::usage, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::AccountStatus)
