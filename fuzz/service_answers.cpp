// The answers of the services the hub asks: the vendor's usage document, Google Calendar (an event listing, an
// error answer, a token refresh, the token file's expiry and refresh fields), the calendar command's listing,
// and the card model's reply with the plan the card is built from. The first byte picks the answer, the rest is
// its text.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/calendar/google.hpp"
#include "adapters/calendar/mapping.hpp"
#include "adapters/calendar/service.hpp"
#include "adapters/cards_collect/card.hpp"
#include "adapters/claude/usage.hpp"
#include "quiet_log.hpp"
#include "support/core/json/json.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::adapters;

constexpr std::int64_t kNow = 1'700'000'000'000;

void usage_document(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return;
  for (const auto& bucket : claude_usage::parse_limits(*doc)) {
    if (!bucket.is_object()) __builtin_trap();
  }
  (void)claude_usage::bucket_label(*doc);
  (void)claude_usage::reset_text(text);
}

void calendar_answer(std::string_view text) {
  (void)google_calendar::token_still_good(text, kNow);
  auto doc = json::parse(text);
  if (!doc) return;
  (void)google_calendar::api_error_text(401, *doc);
  (void)google_calendar::lifetime_seconds(*doc);
  (void)google_calendar::refresh_form(*doc);
  (void)google_calendar::map_event(*doc);
  if (const json::Array* items = doc->get("items").if_array()) {
    // The listing's answer reads as a good answer of the listing.
    if (!calendar::stamp_answer(google_calendar::answer_text(*items))) __builtin_trap();
  }
}

void calendar_command_answer(std::string_view text) {
  if (auto answer = calendar::stamp_answer(text)) (void)calendar::revision(answer->get("events"));
}

void card_reply(std::string_view text) {
  json::Value plan = cards_collect::read_reply(text);
  if (!plan.is_object()) plan = cards_collect::fallback_plan(text, (text.size() & 1) != 0);
  (void)cards_collect::plan_priority(plan);
  if (const json::Array* options = plan.get("options").if_array()) {
    for (const auto& option : *options) (void)cards_collect::mend_option(option);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: usage_document(text); break;
    case 1: calendar_answer(text); break;
    case 2: calendar_command_answer(text); break;
    default: card_reply(text); break;
  }
  return 0;
}
