#include "adapters/host/limits.hpp"

#include <chrono>

#include "adapters/claude/usage.hpp"
#include "adapters/programs/curl_json.hpp"
#include "support/core/text.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::host::LimitsSummary)

namespace tavrel::adapters::host {
namespace {

constexpr std::string_view kWeekPrefix = "Current week (";

const json::Value* bucket_labelled(const json::Array& buckets, auto matches) {
  for (const auto& b : buckets) {
    if (const auto* label = b.get("label").if_string(); label && matches(*label)) return &b;
  }
  return nullptr;
}

std::optional<std::int64_t> integer_at(const json::Value* bucket, std::string_view key) {
  if (!bucket) return std::nullopt;
  const auto& v = bucket->get(key);
  return v.is_integer() ? v.as_i64() : std::nullopt;
}

std::optional<std::string> text_at(const json::Value* bucket, std::string_view key) {
  if (!bucket) return std::nullopt;
  if (const auto* s = bucket->get(key).if_string()) return *s;
  return std::nullopt;
}

std::string failed_report(std::string text) {
  return json::write(json::Value::object({{"error", std::move(text)}, {"ok", false}}));
}

}  // namespace

LimitsSummary summarize(std::string_view report) {
  LimitsSummary out;
  auto doc = json::parse(report);
  if (!doc || doc->get("ok") != json::Value(true)) return out;
  static const json::Array kNone;
  const auto* buckets = doc->get("buckets").if_array();
  if (!buckets) buckets = &kNone;
  const auto* week = bucket_labelled(*buckets, [](const std::string& l) { return l == kWeekLabel; });
  const auto* model = bucket_labelled(*buckets, [](const std::string& l) {
    return l.starts_with(kWeekPrefix) && l.find("all models") == std::string::npos;
  });
  out.weekly_left_pct = integer_at(week, "left_pct");
  out.ok = out.weekly_left_pct.has_value();
  out.model_weekly_left_pct = integer_at(model, "left_pct");
  if (model) {
    const std::string& label = *model->get("label").if_string();
    if (auto open = label.find('('); open != std::string::npos) {
      std::string_view rest = std::string_view(label).substr(open + 1);
      if (rest.ends_with(')')) out.model_weekly_name = std::string(rest.substr(0, rest.size() - 1));
    }
  }
  out.weekly_resets = text_at(week, "resets");
  out.severity = text_at(week, "severity");
  return out;
}

boost::asio::awaitable<std::optional<std::string>> script_report(const host::HostTools& tools, std::string script,
                                                                 std::int64_t limit_ms) {
  async::RunOptions options;
  options.time_limit_ms = limit_ms;
  options.stderr_limit = 0;
  auto cmd = tools.command("sh", {std::move(script)});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran || ran->timed_out) co_return std::nullopt;
  co_return text::to_valid_utf8(ran->out);
}

boost::asio::awaitable<Result<std::string>> keychain_token(const host::HostTools& tools, std::int64_t limit_ms) {
  async::RunOptions options;
  options.time_limit_ms = limit_ms;
  options.stderr_limit = 0;
  auto cmd = tools.command("security", {"find-generic-password", "-s", "Claude Code-credentials", "-w"});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::unexpected(Error::unavailable(ran.error().text));
  if (ran->timed_out) co_return std::unexpected(Error::timeout(std::string(kNoKeychainToken)));
  auto doc = json::parse(ran->out);
  if (!doc) co_return std::unexpected(Error::unavailable(std::string(kNoKeychainToken)));
  const auto* token = doc->get("claudeAiOauth").get("accessToken").if_string();
  if (!token) co_return std::unexpected(Error::unavailable(std::string(kNoKeychainToken)));
  co_return *token;
}

boost::asio::awaitable<std::string> fetch_report(const host::HostTools& tools, std::int64_t limit_ms) {
  auto token = co_await keychain_token(tools, limit_ms);
  if (!token) co_return failed_report(token.error().text);
  std::vector<std::string> headers = {"Authorization: Bearer " + *token, "anthropic-beta: oauth-2025-04-20"};
  auto answer = co_await curl_json::request("GET", tools.usage_base + "/api/oauth/usage", std::move(headers),
                                            std::nullopt, std::chrono::milliseconds(limit_ms));
  if (!answer) co_return failed_report(answer.error().text);
  if (answer->status != 200) co_return failed_report("HTTP " + std::to_string(answer->status));
  auto doc = json::parse(answer->body);
  if (!doc) co_return failed_report(doc.error().text());
  json::Value buckets(claude_usage::parse_limits(*doc));
  co_return json::write(json::Value::object({{"buckets", std::move(buckets)}, {"ok", true}}));
}

}  // namespace tavrel::adapters::host
