#pragma once
// One work card for one thread whose answer finished: the transcript, a plan from the plan cache or a one-shot
// run of the card model (or one built by fixed rules when the model gives nothing usable), options, artifacts.
// Never fails: every fault ends in the rule-made plan or an emptier card.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/cards_collect/probe.hpp"
#include "adapters/cards_collect/tools.hpp"
#include "app/cards/ports.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::cards_collect {

inline constexpr std::size_t kTranscriptChars = 40'000;
// A single program argument must stay under 128 KiB on Linux; the prompt is one.
inline constexpr std::size_t kPromptBytes = 128'000;
inline constexpr std::size_t kMaxArtifacts = 8;
inline constexpr std::size_t kHintChars = 160;
inline constexpr std::int64_t kModelTimeLimitMs = 180'000;
inline constexpr std::string_view kDefaultModel = "claude-haiku-5-5";

using app::cards::CollectJob;

std::string cards_model(const settings::EnvLookup& env);
std::string claude_bin(const settings::EnvLookup& env);
// The fixed prompt; line 1 names the user when TAVREL_USER_NAME is set.
std::string card_prompt(const settings::EnvLookup& env);
std::vector<std::string> model_args(std::string_view prompt, std::string_view model);
// The JSON object of the model's output (first "{" to last "}"), checked; null when nothing usable.
json::Value read_reply(std::string_view output);
json::Value fallback_plan(std::string_view answer, bool has_links);
std::int64_t plan_priority(const json::Value& plan);
// An option object as the card reader takes it: label as text, mistyped members dropped.
json::Value mend_option(json::Value option);

struct CardCall {
  Tools tools;
  std::int64_t model_time_limit_ms = kModelTimeLimitMs;
};

boost::asio::awaitable<json::Value> card_for_thread(CollectJob job, TitleCache& titles, const CardCall& call);

}  // namespace tavrel::adapters::cards_collect
