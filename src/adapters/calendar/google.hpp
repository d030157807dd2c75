#pragma once
// Google Calendar reached over REST through the curl program: the OAuth token file a separate login tool left
// on the hub PC (read for every request, refreshed when it is about to run out), the one authorised request
// with its single retry after a forced refresh, and the listing of the primary calendar's events.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::google_calendar {

inline constexpr std::string_view kEventsEndpoint = "https://www.googleapis.com/calendar/v3/calendars/primary/events";
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
// The time limit of every refresh and every API request.
inline constexpr std::chrono::milliseconds kRequestLimit{15'000};
// A stored token counts as expired when it runs out less than this from now.
inline constexpr std::int64_t kExpiryMarginSeconds = 60;
// The lifetime of a refreshed token whose answer gives none.
inline constexpr std::int64_t kDefaultLifetimeSeconds = 3600;
// Longest error text made from a failed API answer, in characters.
inline constexpr std::size_t kMaxErrorChars = 300;

// The listing window: from midnight (+09:00) 42 days before today, 120 days long.
inline constexpr std::int64_t kZoneOffsetSeconds = 9 * 3600;
inline constexpr std::int64_t kWindowDaysBefore = 42;
inline constexpr std::int64_t kWindowSeconds = 10'368'000;
inline constexpr std::size_t kPageSize = 2500;
// Paging stops once more than this many items were gathered (three full pages at most).
inline constexpr std::size_t kMaxGathered = 5000;
inline constexpr std::string_view kFields =
    "nextPageToken,items(id,status,summary,start,end,location,htmlLink,hangoutLink,recurringEventId)";

inline constexpr std::string_view kNotLoggedIn = "구글 캘린더에 로그인돼 있지 않아요. 허브 PC 에서 다시 로그인해 주세요";
inline constexpr std::string_view kLoggedOut = "구글 캘린더 로그인이 풀렸어요. 허브 PC 에서 다시 로그인해 주세요";

// GCAL_TOKEN as written when it exists (empty included); else $HOME/duzo-zozared/token.json; else that path
// relative to the working folder.
std::filesystem::path token_path(const settings::EnvLookup& env = settings::process_env);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex), each byte of a multi-byte
// character on its own.
std::string percent_encode(std::string_view text);

// An instant as RFC 3339 in UTC with "Z": a fraction only when it is not zero, trailing zeros dropped
// ("2025-03-14T23:30:00Z", "2030-01-01T00:00:00.5Z"). Years are kept within 0000 to 9999.
std::string rfc3339_utc(std::int64_t ms);

// Whether a stored token with this expiry is still good at now_ms: its first 19 bytes (date and time to the
// second) sort after those of now plus the margin. An expiry shorter than 19 bytes counts as expired.
bool token_still_good(std::string_view expiry, std::int64_t now_ms);

// The refresh form: grant_type, then refresh_token, client_id and client_secret of the token file, each
// percent-encoded (a missing or non-text member counts as "").
std::string refresh_form(const json::Value& token_file);

// `expires_in` when it is an integer that fits 64 bits (taken as is), else the default hour.
std::int64_t lifetime_seconds(const json::Value& refresh_answer);

// "HTTP <status> <message at /error/message>", trimmed, at most 300 characters.
std::string api_error_text(std::uint16_t status, const json::Value& answer);

// The listing window around the day (at +09:00) of now_ms, as RFC 3339 texts with the +09:00 offset.
struct Window {
  std::string start;
  std::string end;
};
Window listing_window(std::int64_t now_ms);

// The URL of one listing page.
std::string list_url(std::string_view endpoint, const Window& window, const std::optional<std::string>& page_token);

// The listing's good answer text for the gathered items: cancelled ones left out, the rest mapped in order.
std::string answer_text(const json::Array& items);

struct Options {
  std::string events_endpoint = std::string(kEventsEndpoint);
  // Where a token file without a usable token_uri is refreshed.
  std::string token_endpoint = std::string(kTokenEndpoint);
  std::chrono::milliseconds request_limit = kRequestLimit;
  settings::EnvLookup env = settings::process_env;  // GCAL_TOKEN and HOME
  std::shared_ptr<const Clock> clock;               // wall time; none: the system clock
};

class GoogleCalendar {
 public:
  explicit GoogleCalendar(Options options = {});

  const Options& options() const { return o_; }

  // The access token of the token file, refreshed first when it is about to run out or when `force` says so.
  // Errors are texts for the user. Refreshes are one at a time in the whole process: a refresh reads, asks
  // and rewrites the file under one lock, so a second caller finds the new token instead of refreshing again,
  // and the file is replaced through a temporary file of its own with the old file's mode (0600 when unknown).
  boost::asio::awaitable<Result<std::string>> access_token(bool force) const;

  // One authorised request; on a 401 answer one more with a forced refresh. The answer's JSON (null when
  // empty or not JSON) for a status below 400; the error text otherwise.
  boost::asio::awaitable<Result<json::Value>> api_request(std::string method, std::string url,
                                                          std::optional<std::string> body) const;

  // The listing's answer text: {"events": [...], "ok": true} with the mapped events of the window (cancelled
  // ones left out, at most three pages), or {"error": text, "ok": false}. Never fails as such.
  boost::asio::awaitable<std::string> list_events() const;

 private:
  std::int64_t now_ms() const;
  Options o_;
};

}  // namespace tavrel::adapters::google_calendar
