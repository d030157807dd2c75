#pragma once
// JSON form of the usage report: every key always written in this order, absent values as null and
// empty lists as []. Day and thread rows carry their own keys and then the ten totals keys in one object.
#include "domain/usage/usage_report.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::UsageTotals> {
  using T = tavrel::domain::UsageTotals;
  static constexpr std::string_view name = "UsageTotals";
  static constexpr auto fields = std::tuple{
      json::field("count", &T::count),       json::field("ok", &T::ok),
      json::field("input", &T::input),       json::field("cached", &T::cached),
      json::field("output", &T::output),     json::field("total", &T::total),
      json::field("hit_pct", &T::hit_pct),   json::field("cost_usd", &T::cost_usd),
      json::field("cost_known", &T::cost_known), json::field("avg_ms", &T::avg_ms),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageTotals)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageDay> {
  using T = tavrel::domain::UsageDay;
  static constexpr std::string_view name = "UsageDay";
  static constexpr auto fields = std::tuple{
      json::field("day", &T::day),
      json::field("totals", &T::totals, json::flatten),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageDay)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageThread> {
  using T = tavrel::domain::UsageThread;
  static constexpr std::string_view name = "UsageThread";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("title", &T::title),
      json::field("last_ms", &T::last_ms),
      json::field("totals", &T::totals, json::flatten),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageThread)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageAdvice> {
  using T = tavrel::domain::UsageAdvice;
  static constexpr std::string_view name = "UsageAdvice";
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("label", &T::label),
      json::field("hint", &T::hint),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageAdvice)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageTurn> {
  using T = tavrel::domain::UsageTurn;
  static constexpr std::string_view name = "UsageTurn";
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &T::thread_id),
      json::field("title", &T::title),
      json::field("message_id", &T::message_id),
      json::field("ended_ms", &T::ended_ms),
      json::field("prompt", &T::prompt),
      json::field("ok", &T::ok),
      json::field("elapsed_ms", &T::elapsed_ms),
      json::field("input", &T::input),
      json::field("cached", &T::cached),
      json::field("output", &T::output),
      json::field("total", &T::total),
      json::field("hit_pct", &T::hit_pct),
      json::field("context_tokens", &T::context_tokens),
      json::field("context_pct", &T::context_pct),
      json::field("tool_turns", &T::tool_turns),
      json::field("cost_usd", &T::cost_usd),
      json::field("flags", &T::flags),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageTurn)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageFlag> {
  using T = tavrel::domain::UsageFlag;
  static constexpr std::string_view name = "UsageFlag";
  static constexpr auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("label", &T::label),
      json::field("count", &T::count),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageFlag)

template <>
struct tavrel::json::Describe<tavrel::domain::UsageReport> {
  using T = tavrel::domain::UsageReport;
  static constexpr std::string_view name = "UsageReport";
  static constexpr auto fields = std::tuple{
      json::field("generated_ms", &T::generated_ms),
      json::field("days", &T::days),
      json::field("totals", &T::totals),
      json::field("daily", &T::daily),
      json::field("threads", &T::threads),
      json::field("top", &T::top),
      json::field("recent", &T::recent),
      json::field("flags", &T::flags),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::UsageReport)
