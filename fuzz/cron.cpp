// A schedule's cron text, and the minutes it matches.
#include <cstdint>
#include <string_view>

#include "domain/schedules/schedule.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::domain;
  auto cron = CronSpec::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cron) return 0;
  (void)cron->matches_minutes(28'000'000, 28'000'000 + 60 * 24 * 8);
  return 0;
}
