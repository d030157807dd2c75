#include "adapters/calendar/service.hpp"

#include <utility>

#include <fmt/format.h>

#include "adapters/calendar/mapping.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::calendar {
namespace {

json::Value failure(std::string_view text) { return json::Value::object({{"error", text}, {"ok", false}}); }

// The text of a command's output, parsed after trimming; none when it is no JSON.
std::optional<json::Value> parse_trimmed(std::string_view text) {
  auto parsed = json::parse(text::trim(text));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string revision(const json::Value& events, std::size_t size_hint) {
  std::string bytes;
  bytes.reserve(size_hint + 1);  // one allocation for a large listing instead of a doubling series
  json::write(bytes, events);
  bytes += '\xff';
  return fmt::format("{:x}", crypto::siphash13(std::string(16, '\0'), bytes));
}

std::optional<json::Value> stamp_answer(std::string_view text) {
  auto parsed = parse_trimmed(text);
  if (!parsed) return std::nullopt;
  const auto* ok = parsed->get("ok").if_bool();
  json::Value* events = parsed->find("events");
  if (ok == nullptr || !*ok || events == nullptr || !events->is_array()) return std::nullopt;
  std::string rev = revision(*events, text.size());
  // Built member by member: an initializer list would copy the whole event list.
  json::Object answer;
  answer.emplace("events", std::move(*events));
  answer.emplace("ok", true);
  answer.emplace("rev", std::move(rev));
  return json::Value(std::move(answer));
}

CalendarService::CalendarService(CalendarOptions options)
    : o_(std::move(options)), google_([&] {
        google_calendar::Options g = o_.google;
        g.env = o_.env;
        return g;
      }()) {}

std::optional<json::Value> CalendarService::cached_answer(bool fresh_only) const {
  std::lock_guard lock(mutex_);
  if (!cache_) return std::nullopt;
  if (fresh_only && o_.steady_ms() - cache_->stored_at >= o_.fresh_for.count()) return std::nullopt;
  return cache_->answer;
}

std::optional<std::string> CalendarService::fresh_text() const {
  std::lock_guard lock(mutex_);
  if (!cache_ || o_.steady_ms() - cache_->stored_at >= o_.fresh_for.count()) return std::nullopt;
  return cache_->text;
}

void CalendarService::clear_cache() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

boost::asio::awaitable<std::string> CalendarService::list() {
  if (auto text = fresh_text()) co_return std::move(*text);
  auto fetching = co_await fetch_lock_.lock();
  // A fetch that ran while this request waited has filled the cache.
  if (auto text = fresh_text()) co_return std::move(*text);

  std::optional<std::string> failed;
  std::string fetched;
  if (auto command = settings::env_var("TAVREL_CALENDAR_CMD", o_.env)) {
    auto read = co_await run_read_command(*command, o_.read_limit);
    if (read) {
      fetched = std::move(*read);
    } else {
      failed = std::move(read.error().text);
    }
  } else {
    fetched = co_await google_.list_events();
  }

  if (!failed) {
    if (auto answer = stamp_answer(fetched)) {
      std::string text = json::write(*answer);
      std::lock_guard lock(mutex_);
      cache_ = Cached{o_.steady_ms(), std::move(*answer), text};
      co_return text;
    }
  }
  std::string error(kListFailed);
  if (failed) {
    error = std::move(*failed);
  } else if (auto parsed = parse_trimmed(fetched)) {
    if (const auto* e = parsed->get("error").if_string()) error = *e;
  }
  if (auto stale = cached_answer(false)) {
    (*stale)["stale"] = true;
    (*stale)["error"] = std::move(error);
    co_return json::write(*stale);
  }
  co_return json::write(json::Value::object({{"error", std::move(error)}, {"events", json::Array{}}, {"ok", false}}));
}

boost::asio::awaitable<json::Value> CalendarService::write_event(std::string op, std::optional<std::string> id,
                                                                 json::Value request) {
  if (auto command = settings::env_var("TAVREL_CALENDAR_CMD", o_.env)) {
    co_return co_await write_by_command(std::move(*command), std::move(op), std::move(id), std::move(request));
  }
  co_return co_await write_to_google(std::move(op), std::move(id), std::move(request));
}

boost::asio::awaitable<json::Value> CalendarService::write_by_command(std::string command, std::string op,
                                                                      std::optional<std::string> id,
                                                                      json::Value request) {
  json::Value input = json::Value::object({
      {"event", std::move(request)},
      {"id", id ? json::Value(*id) : json::Value(nullptr)},
      {"op", std::move(op)},
  });
  auto run = co_await run_write_command(std::move(command), json::write(input), o_.write_limit);
  if (!run) co_return failure(run.error().text);
  if (run->timed_out) co_return failure(kWriteTimeout);
  clear_cache();
  auto answer = parse_trimmed(text::to_valid_utf8(run->out));
  if (!answer) co_return failure(kUnreadableAnswer);
  co_return std::move(*answer);
}

boost::asio::awaitable<json::Value> CalendarService::write_to_google(std::string op, std::optional<std::string> id,
                                                                     json::Value request) {
  const std::string& endpoint = google_.options().events_endpoint;
  json::Value answer;
  std::string method;
  std::string url;
  std::optional<std::string> body;
  if (op == "create") {
    method = "POST";
    url = endpoint;
    body = json::write(google_calendar::event_body(request, true));
  } else if (op == "update" || op == "delete") {
    if (!id || id->empty()) {
      answer = failure(kEventNotFound);
    } else {
      url = endpoint + "/" + google_calendar::percent_encode(*id);
      method = op == "update" ? "PATCH" : "DELETE";
      if (op == "update") body = json::write(google_calendar::event_body(request, false));
    }
  } else {
    answer = failure("모르는 op: " + op);
  }
  if (!method.empty()) {
    auto sent = co_await google_.api_request(method, url, body);
    if (!sent) {
      answer = failure(sent.error().text);
    } else if (op == "delete") {
      answer = json::Value::object({{"ok", true}});
    } else {
      answer = json::Value::object({{"event", google_calendar::map_event(*sent)}, {"ok", true}});
    }
  }
  clear_cache();
  co_return answer;
}

}  // namespace tavrel::adapters::calendar
