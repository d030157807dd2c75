#include "adapters/calendar/google.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "adapters/calendar/mapping.hpp"
#include "adapters/programs/curl_json.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/blocking.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/file_read.hpp"
#include "support/core/json/record.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uri.hpp"

namespace tavrel::adapters::google_calendar {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::google_calendar";
// 9999-12-31T23:59:59Z: the last instant a four-digit year can show.
constexpr std::int64_t kLastSecond = 253'402'300'799;

// One refresh at a time in the whole process (see access_token).
async::AsyncMutex& refresh_lock() {
  static async::AsyncMutex lock;
  return lock;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "YYYY-MM-DDTHH:MM:SS" of whole seconds since the epoch (UTC, or a shifted local time).
std::string date_time(std::int64_t seconds) {
  seconds = std::clamp<std::int64_t>(seconds, -62'167'219'200, kLastSecond);  // years 0000 to 9999
  std::int64_t days = floor_div(seconds, 86'400);
  std::int64_t rest = seconds - days * 86'400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                     rest / 60 % 60, rest % 60);
}

// now + seconds, kept within what rfc3339_utc can show.
std::int64_t later_ms(std::int64_t now_ms, std::int64_t seconds) {
  constexpr std::int64_t kLimit = kLastSecond * 1000;
  if (seconds > 0 && seconds > (kLimit - now_ms) / 1000) return kLimit;
  if (seconds < 0 && seconds < -(kLimit + now_ms) / 1000) return -kLimit;
  return now_ms + seconds * 1000;
}

// The token file as an object; its errors are texts for the user.
struct TokenFile {
  std::filesystem::path path;
  json::Value content;
};

Result<TokenFile> read_token_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !text::valid_utf8(*bytes)) {
    log::warn(kTarget, "구글 캘린더 인증 토큰이 없다", {{"path", path.string()}});
    return fail(Error::unauthorized(std::string(kNotLoggedIn)));
  }
  auto parsed = json::from_json_text<std::map<std::string, json::Value>>(*bytes);
  if (!parsed) return fail(Error::invalid(parsed.error().text()));
  json::Object object(parsed->begin(), parsed->end());
  return TokenFile{path, json::Value(std::move(object))};
}

// Rewrites the token file through a temporary file of its own, keeping the old file's mode. Failures are
// not reported: the refreshed token is used all the same.
void rewrite_token_file(const TokenFile& file) {
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(file.path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  (void)write_file_unique_tmp(file.path, json::write(file.content), mode);
}

}  // namespace

std::filesystem::path token_path(const settings::EnvLookup& env) {
  if (auto v = env("GCAL_TOKEN")) return std::filesystem::path(*v);
  std::filesystem::path rel = std::filesystem::path("duzo-zozared") / "token.json";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / rel;
  return rel;
}

std::string percent_encode(std::string_view text) { return uri::encode(text); }

std::string rfc3339_utc(std::int64_t ms) {
  ms = std::clamp<std::int64_t>(ms, -62'167'219'200'000, kLastSecond * 1000 + 999);
  std::int64_t seconds = floor_div(ms, 1000);
  std::int64_t fraction = ms - seconds * 1000;
  std::string out = date_time(seconds);
  if (fraction != 0) {
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

bool token_still_good(std::string_view expiry, std::int64_t now_ms) {
  constexpr std::size_t kPrefix = 19;
  if (expiry.size() < kPrefix) return false;
  if (expiry.size() > kPrefix && (static_cast<unsigned char>(expiry[kPrefix]) & 0xC0) == 0x80) return false;
  std::string margin = rfc3339_utc(later_ms(now_ms, kExpiryMarginSeconds));
  return expiry.substr(0, kPrefix) > std::string_view(margin).substr(0, kPrefix);
}

std::string refresh_form(const json::Value& token_file) {
  return "grant_type=refresh_token&refresh_token=" + percent_encode(token_file.text_member("refresh_token")) +
         "&client_id=" + percent_encode(token_file.text_member("client_id")) +
         "&client_secret=" + percent_encode(token_file.text_member("client_secret"));
}

std::int64_t lifetime_seconds(const json::Value& refresh_answer) {
  const json::Value& v = refresh_answer.get("expires_in");
  if (v.is_integer()) {
    if (auto n = v.as_i64()) return *n;
  }
  return kDefaultLifetimeSeconds;
}

std::string api_error_text(std::uint16_t status, const json::Value& answer) {
  std::string error = "HTTP " + std::to_string(status) + " " + answer.get("error").text_member("message");
  return std::string(text::take_chars(text::trim(error), kMaxErrorChars));
}

Window listing_window(std::int64_t now_ms) {
  std::int64_t local_day = floor_div(floor_div(now_ms, 1000) + kZoneOffsetSeconds, 86'400);
  std::int64_t start = (local_day - kWindowDaysBefore) * 86'400 - kZoneOffsetSeconds;
  std::int64_t end = start + kWindowSeconds;
  auto local = [](std::int64_t utc_seconds) { return date_time(utc_seconds + kZoneOffsetSeconds) + "+09:00"; };
  return Window{local(start), local(end)};
}

std::string list_url(std::string_view endpoint, const Window& window, const std::optional<std::string>& page_token) {
  std::string url(endpoint);
  url += "?timeMin=" + percent_encode(window.start);
  url += "&timeMax=" + percent_encode(window.end);
  url += "&singleEvents=true&orderBy=startTime&maxResults=" + std::to_string(kPageSize);
  url += "&fields=" + percent_encode(kFields);
  if (page_token) url += "&pageToken=" + percent_encode(*page_token);
  return url;
}

// About what one mapped event takes in the answer (a typical one is 250–300 bytes).
constexpr std::size_t kAnswerBytesPerEvent = 320;

std::string answer_text(const json::Array& items) {
  json::Array events;
  events.reserve(items.size());
  for (const auto& item : items) {
    const auto* status = item.get("status").if_string();
    if (status && *status == "cancelled") continue;
    events.push_back(map_event(item));
  }
  // Built member by member: an initializer list would copy the whole event list.
  json::Object answer;
  answer.emplace("events", std::move(events));
  answer.emplace("ok", true);
  std::string text;
  text.reserve(kAnswerBytesPerEvent * items.size());  // one allocation for a large listing
  json::write(text, json::Value(std::move(answer)));
  return text;
}

GoogleCalendar::GoogleCalendar(Options options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = std::make_shared<async::SystemClock>();
}

std::int64_t GoogleCalendar::now_ms() const { return o_.clock->now_ms(); }

boost::asio::awaitable<Result<std::string>> GoogleCalendar::access_token(bool force) const {
  auto guard = co_await refresh_lock().lock();
  auto read_job = [path = token_path(o_.env)] { return read_token_file(path); };
  auto read = co_await async::on_blocking_pool(std::move(read_job));
  if (!read) co_return fail(std::move(read.error()));
  TokenFile file = std::move(*read);
  std::string stored = file.content.text_member("token");
  if (!force && !stored.empty() && token_still_good(file.content.text_member("expiry"), now_ms())) {
    co_return stored;
  }

  std::string url = file.content.text_member("token_uri");
  if (url.empty()) url = o_.token_endpoint;
  std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
  auto answer = co_await curl_json::request("POST", std::move(url), std::move(headers), refresh_form(file.content),
                                            o_.request_limit);
  if (!answer) co_return fail(std::move(answer.error()));
  auto body = json::parse(text::trim(answer->body));
  if (!body) co_return fail(Error::unauthorized(std::string(kLoggedOut)));
  const auto* access = body->get("access_token").if_string();
  if (access == nullptr) {
    log::warn(kTarget, "구글 캘린더 토큰 갱신이 거절됐다", {{"status", static_cast<unsigned>(answer->status)}});
    co_return fail(Error::unauthorized(std::string(kLoggedOut)));
  }
  std::string token = *access;
  file.content["token"] = token;
  file.content["expiry"] = rfc3339_utc(later_ms(now_ms(), lifetime_seconds(*body)));
  auto write_job = [file = std::move(file)] { rewrite_token_file(file); };
  // To its end: the refresh lock is let go only once the token file is rewritten.
  co_await async::on_blocking_pool_to_end(std::move(write_job));
  co_return token;
}

boost::asio::awaitable<Result<json::Value>> GoogleCalendar::api_request(std::string method, std::string url,
                                                                        std::optional<std::string> body) const {
  bool force = false;
  while (true) {
    auto token = co_await access_token(force);
    if (!token) co_return fail(std::move(token.error()));
    std::vector<std::string> headers = {"Authorization: Bearer " + *token};
    if (body) headers.emplace_back("Content-Type: application/json");
    auto answer = co_await curl_json::request(method, url, std::move(headers), body, o_.request_limit);
    if (!answer) co_return fail(std::move(answer.error()));
    if (answer->status == 401 && !force) {
      force = true;
      continue;
    }
    json::Value value;
    if (std::string_view trimmed = text::trim(answer->body); !trimmed.empty()) {
      if (auto parsed = json::parse(trimmed)) value = std::move(*parsed);
    }
    if (answer->status < 400) co_return value;
    co_return fail(Error::upstream(api_error_text(answer->status, value)));
  }
}

boost::asio::awaitable<std::string> GoogleCalendar::list_events() const {
  Window window = listing_window(now_ms());
  json::Array gathered;
  std::optional<std::string> page_token;
  do {
    auto page = co_await api_request("GET", list_url(o_.events_endpoint, window, page_token), std::nullopt);
    if (!page) {
      co_return json::write(json::Value::object({{"error", page.error().text}, {"ok", false}}));
    }
    if (auto* items = page->find("items"); items && items->is_array()) {
      for (auto& item : items->as_array()) gathered.push_back(std::move(item));
    }
    const auto* next = page->get("nextPageToken").if_string();
    page_token = next ? std::optional<std::string>(*next) : std::nullopt;
  } while (page_token && gathered.size() <= kMaxGathered);

  co_return answer_text(gathered);
}

}  // namespace tavrel::adapters::google_calendar
