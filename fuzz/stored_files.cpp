// Files the hub reads at start or on request, each reader given the same text: the fleet state, the hub identity,
// the deck's learning table (and the ranking and swipes it drives), the schedules file, the console audit log (its
// chain head and listing), the fleet audit log's last entries and the card plan cache.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/audit/console.hpp"
#include "adapters/cards_collect/plan_cache.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/http/identity.hpp"
#include "adapters/schedules/json_schedules.hpp"
#include "domain/cards/learning.hpp"
#include "domain/fleet/state.hpp"
#include "quiet_log.hpp"
#include "support/core/json/record.hpp"

namespace {

using namespace tavrel;

void learning_file(std::string_view text) {
  auto learning = json::from_json_text<domain::CardLearning>(text);
  if (!learning) return;
  if (!json::from_json_text<domain::CardLearning>(json::to_pretty_text(*learning))) __builtin_trap();
  domain::Card card;
  card.source = "tavrel";
  for (auto kind : {domain::OptionKind::reply, domain::OptionKind::execute, domain::OptionKind::share,
                    domain::OptionKind::ship, domain::OptionKind::close}) {
    domain::CardOption option;
    option.kind = kind;
    option.external = kind == domain::OptionKind::share;
    option.confidence = 0.5;
    card.options.push_back(option);
  }
  domain::card::rank_options(card, *learning);
  if (card.options.size() > domain::card::kMaxShownOptions) __builtin_trap();
  learning->record_swipe(card, true, 0, false);
  learning->record_swipe(card, false, 0, true);
  (void)learning->mean("tavrel", domain::OptionKind::reply);
}

void plan_cache(std::string_view text) {
  const auto entries = adapters::cards_collect::plan_cache_entries(text);
  if (entries.size() > adapters::cards_collect::kPlanCacheLimit) return;
  // What was read is written back as text that reads as the same entries.
  const auto again = adapters::cards_collect::plan_cache_entries(adapters::cards_collect::plan_cache_text(entries));
  if (again != entries) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)domain::fleet::read_state(text);
  (void)adapters::token_guard::parse_hub_identity(text);
  learning_file(text);
  (void)adapters::schedules_of_text(text);
  (void)adapters::audit::chain_head(text);
  (void)adapters::audit::audit_listing(text, 50);
  (void)adapters::fleet::last_entries(text, 50, std::nullopt);
  (void)adapters::fleet::last_entries(text, 50, std::string("node-a"));
  plan_cache(text);
  return 0;
}
