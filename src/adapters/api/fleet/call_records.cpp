#include "adapters/api/fleet/call_records.hpp"

#include <algorithm>

#include <fmt/format.h>

TAVREL_JSON_DEFINE(tavrel::domain::fleet::Want)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::call::Call)

namespace tavrel::adapters::http_fleet::call {

std::uint64_t answer_timeout_s(const Call& call) {
  return std::clamp<std::uint64_t>(call.timeout_s, 1, max_timeout_s);
}

std::string_view retry_hint(const Call& call) {
  // An empty id de-duplicates nothing, so it warns like a missing one.
  if (call.request_id && !call.request_id->empty()) return {};
  return " · request_id 없이 다시 부르면 두 번 실행될 수 있음";
}

std::string dropped_text(std::string_view node, std::string_view hint) {
  return fmt::format("{}: 답을 기다리다 줄이 끊겼습니다(명령은 돌았을 수 있음 — 다시 보내지 않음){}", node, hint);
}

std::string late_text(std::string_view node, std::uint64_t timeout_s, std::string_view hint) {
  return fmt::format("{}: {}초 안에 답이 없습니다(명령은 계속 돌고 있을 수 있음){}", node, timeout_s, hint);
}

}  // namespace tavrel::adapters::http_fleet::call
