#include "adapters/cards_collect/plan_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/core/file_read.hpp"
#include "support/env_table.hpp"
#include "support/run_coro.hpp"
#include "support/slow_writes.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::cards_collect {
namespace {

using namespace std::chrono_literals;

void write_text(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> keys_of(const PlanEntries& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.first);
  return out;
}

TEST(PlanCache, KeyIsSha1OfModelZeroPrompt) {
  EXPECT_EQ(plan_key("", ""), "5ba93c9db0cff93f52b521d7420e43f6eda2784f");  // one zero byte
  EXPECT_NE(plan_key("ab", "c"), plan_key("a", "bc"));
  EXPECT_EQ(plan_key("m", "p").size(), 40u);
}

TEST(PlanCache, PathFollowsHome) {
  EXPECT_EQ(plan_cache_path(testing::env_table({{"HOME", "/h"}})), "/h/.tavrel/cards-plan-cache.json");
  EXPECT_EQ(plan_cache_path(testing::env_table({})), ".tavrel/cards-plan-cache.json");
}

TEST(PlanCache, ReadsInFileOrderAndDegradesToEmpty) {
  testing::TempDir dir;
  const auto path = dir.path() / "c.json";
  EXPECT_TRUE(load_plan_cache(path).empty());
  const std::pair<const char*, std::size_t> cases[] = {
      {"[1,2]", 0}, {"{\"a\": 1", 0}, {"{\"a\": 1} x", 0}, {"{}", 0}, {" {\"b\": null, \"a\": {\"x\":[1,\"}\"]}} ", 2},
  };
  for (auto& [text, n] : cases) {
    write_text(path, text);
    EXPECT_EQ(load_plan_cache(path).size(), n) << text;
  }
  write_text(path, R"({"k": 1, "j": null, "k": 2})");
  const auto entries = load_plan_cache(path);
  EXPECT_EQ(keys_of(entries), (std::vector<std::string>{"k", "j", "k"}));
  EXPECT_EQ(*find_plan(entries, "k"), json::Value(1));
  EXPECT_TRUE(find_plan(entries, "j")->is_null());
  EXPECT_EQ(find_plan(entries, "K"), nullptr);
}

TEST(PlanCache, StoreMovesTheKeyLastAndKeepsTheNewest2000) {
  testing::TempDir dir;
  const auto path = dir.path() / "c.json";
  write_text(path, R"({"k": 1, "j": {"a": [1, 2]}, "k": 2})");
  testing::run_coro(store_plan(path, "k", json::Value::object({{"b", "x y"}})));
  EXPECT_EQ(*read_whole_file(path), R"({"j": {"a":[1,2]}, "k": {"b":"x y"}})");

  PlanEntries many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("k" + std::to_string(i), json::Value(i));
  save_plan_cache(path, many);
  testing::run_coro(store_plan(path, "new", nullptr));
  const auto after = load_plan_cache(path);
  ASSERT_EQ(after.size(), 2000u);
  EXPECT_EQ(after.front().first, "k1");
  EXPECT_EQ(after.back().first, "new");
  EXPECT_TRUE(after.back().second.is_null());
}

// A store cancelled while it writes keeps the cache lock until the file is whole: the store waiting behind it
// begins its own write only then, and both keys are kept.
TEST(PlanCache, AStoreCancelledMidWriteLetsTheNextInOnlyOnceTheFileIsWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "c.json";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  testing::SlowWrites slow(path);
  const auto held = slow.hold(writes, released);

  async::Runtime rt(2);
  rt.start();
  json::Value big = json::Value(std::string(200'000, 'p'));
  async::Task first = async::Task::spawn(rt.executor(), store_plan(path, "first", big, slow.pause()));
  while (writes.load() == 0) std::this_thread::sleep_for(1ms);
  async::Task second = async::Task::spawn(rt.executor(), store_plan(path, "second", json::Value(2), slow.pause()));
  first.abort();
  EXPECT_FALSE(first.wait_finished(50ms));
  EXPECT_EQ(writes.load(), 1) << "the next store wrote while the first write still ran";
  release.set_value();
  ASSERT_TRUE(first.wait_finished(5s));
  ASSERT_TRUE(second.wait_finished(5s));
  EXPECT_EQ(first.end(), async::TaskEnd::aborted);
  EXPECT_EQ(keys_of(load_plan_cache(path)), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(*find_plan(load_plan_cache(path), "first"), big);
  rt.stop();
  rt.join();
}

TEST(PlanCache, MissingFolderStoresNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / "none" / "c.json";
  testing::run_coro(store_plan(path, "k", json::Value(1)));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  EXPECT_EQ(plan_cache_text({}), "{}");
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
