#pragma once
// The calendar as the routes serve it: the listing with its process-wide answer cache and single-flight
// fetch, and the writes, each served by the calendar command when TAVREL_CALENDAR_CMD is set (read at every
// request) or by Google Calendar otherwise.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/calendar/command.hpp"
#include "adapters/calendar/google.hpp"
#include "adapters/calendar/ticks.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/json/json.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::calendar {

// An answer younger than this is served from the cache.
inline constexpr std::chrono::milliseconds kFreshFor{15'000};
inline constexpr std::string_view kListFailed = "일정을 읽지 못했어요. 조금 뒤에 다시 해 주세요";
inline constexpr std::string_view kEventNotFound = "일정을 찾지 못했어요. 새로 고친 뒤 다시 해 주세요";
inline constexpr std::string_view kUnreadableAnswer = "구글 캘린더 답을 읽지 못했어요. 조금 뒤에 다시 해 주세요";

// The revision of an event list: SipHash-1-3 (zero key) of its compact JSON and the byte 0xFF, in lower-case
// hex without leading zeros. `size_hint`: about how long that JSON is, when known.
std::string revision(const json::Value& events, std::size_t size_hint = 0);

// A fetched answer text as a good answer {events, ok: true, rev}, or none unless it is an object whose `ok` is
// true and whose `events` is an array. Other members are dropped.
std::optional<json::Value> stamp_answer(std::string_view text);

struct CalendarOptions {
  google_calendar::Options google;  // its env is replaced by the one below
  settings::EnvLookup env = settings::process_env;
  std::chrono::milliseconds fresh_for = kFreshFor;
  std::chrono::milliseconds read_limit = kReadLimit;
  std::chrono::milliseconds write_limit = kWriteLimit;
  calendar_ticks::SteadyMs steady_ms = calendar_ticks::steady_now_ms;
};

class CalendarService {
 public:
  explicit CalendarService(CalendarOptions options = {});

  // GET /api/calendar after the access check: the compact JSON answer (good, stale or failed shape).
  boost::asio::awaitable<std::string> list();

  // A write ("create", "update" or "delete") after the access and id checks. Never fails as such: every
  // failure is an {"error", "ok": false} answer.
  boost::asio::awaitable<json::Value> write_event(std::string op, std::optional<std::string> id, json::Value request);

  // A copy of the cached answer; with fresh_only none once it is fresh_for old.
  std::optional<json::Value> cached_answer(bool fresh_only) const;
  void clear_cache();

 private:
  struct Cached {
    std::int64_t stored_at = 0;
    json::Value answer;
    std::string text;  // its compact JSON, what a poll is answered with
  };
  std::optional<std::string> fresh_text() const;
  boost::asio::awaitable<json::Value> write_by_command(std::string command, std::string op,
                                                       std::optional<std::string> id, json::Value request);
  boost::asio::awaitable<json::Value> write_to_google(std::string op, std::optional<std::string> id,
                                                      json::Value request);

  CalendarOptions o_;
  google_calendar::GoogleCalendar google_;
  mutable std::mutex mutex_;  // guards cache_ only, never held across a wait
  std::optional<Cached> cache_;
  async::AsyncMutex fetch_lock_;
};

}  // namespace tavrel::adapters::calendar
