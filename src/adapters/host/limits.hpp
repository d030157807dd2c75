#pragma once
// The vendor account's usage limits: a report text from the configured script or from the vendor's OAuth usage
// endpoint (with the token the `claude` program keeps in the keychain), summarised to the week's figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/host/tools.hpp"
#include "domain/usage/claude_account.hpp"
#include "support/core/json/record.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::host {

inline constexpr std::string_view kWeekLabel = "Current week (all models)";
inline constexpr std::string_view kNoKeychainToken = "키체인 토큰 없음";

struct LimitsSummary {
  bool ok = false;  // exactly when weekly_left_pct has a value
  std::optional<std::int64_t> weekly_left_pct;
  std::optional<std::int64_t> model_weekly_left_pct;
  std::optional<std::string> model_weekly_name;
  std::optional<std::string> weekly_resets;
  std::optional<std::string> severity;
  std::optional<std::vector<domain::AccountStatus>> accounts;  // only with two accounts or more
  bool operator==(const LimitsSummary&) const = default;
};

// The summary of a report text ({ok, buckets | error}); the empty summary when it is not JSON or `ok` is not true.
LimitsSummary summarize(std::string_view report);

// The report the limits script prints: `sh` with the script's path alone, standard output within the limit; none
// when it could not start or the limit passed (it is killed then).
boost::asio::awaitable<std::optional<std::string>> script_report(const host::HostTools& tools, std::string script,
                                                                 std::int64_t limit_ms);

// The OAuth access token from `security find-generic-password -s "Claude Code-credentials" -w`, within the
// limit; an error text otherwise.
boost::asio::awaitable<Result<std::string>> keychain_token(const host::HostTools& tools, std::int64_t limit_ms);

// The report of the usage endpoint: {ok: true, buckets} or {ok: false, error}, as JSON text.
boost::asio::awaitable<std::string> fetch_report(const host::HostTools& tools, std::int64_t limit_ms);

}  // namespace tavrel::adapters::host

template <>
struct tavrel::json::Describe<tavrel::adapters::host::LimitsSummary> {
  using T = tavrel::adapters::host::LimitsSummary;
  static constexpr std::string_view name = "LimitsSummary";
  static constexpr unsigned o = json::omit_empty;
  static constexpr auto fields = std::tuple{
      json::field("ok", &T::ok),
      json::field("weekly_left_pct", &T::weekly_left_pct, o),
      json::field("model_weekly_left_pct", &T::model_weekly_left_pct, o),
      json::field("model_weekly_name", &T::model_weekly_name, o),
      json::field("weekly_resets", &T::weekly_resets, o),
      json::field("severity", &T::severity, o),
      json::field("accounts", &T::accounts, o),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::LimitsSummary)
