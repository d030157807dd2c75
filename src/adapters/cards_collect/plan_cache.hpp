#pragma once
// Card plans kept on disk by model and prompt (~/.tavrel/cards-plan-cache.json), so a conversation that did
// not change is not sent to the model again. Entries stay in file order (a key may appear twice when the file
// has it twice); the newest 2000 are written.
#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/async_mutex.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/json/json.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::cards_collect {

inline constexpr std::size_t kPlanCacheLimit = 2000;

using PlanEntries = std::vector<std::pair<std::string, json::Value>>;

// SHA-1 of the model name, a zero byte and the prompt, in hex.
std::string plan_key(std::string_view model, std::string_view prompt);
// HOME/.tavrel/cards-plan-cache.json (relative to the working folder without HOME).
std::filesystem::path plan_cache_path(const settings::EnvLookup& env);
// Any failure gives no entries.
PlanEntries load_plan_cache(const std::filesystem::path& path);
// The entries of the file's text: one JSON object, its members in file order; none when it does not read.
PlanEntries plan_cache_entries(std::string_view text);
const json::Value* find_plan(const PlanEntries& entries, std::string_view key);
// The last 2000 entries as "{"k": v, ...}" through the "json.tmp" sibling; failures are dropped. `pause` (tests) runs
// between the file's write and its flush.
void save_plan_cache(const std::filesystem::path& path, const PlanEntries& entries, const FileWritePause& pause = {});
std::string plan_cache_text(const PlanEntries& entries);
// Under the process-wide plan cache lock: re-read, put the key last with its value, write.
async::AsyncMutex& plan_cache_lock();
boost::asio::awaitable<void> store_plan(std::filesystem::path path, std::string key, json::Value value,
                                        FileWritePause pause = {});

}  // namespace tavrel::adapters::cards_collect
