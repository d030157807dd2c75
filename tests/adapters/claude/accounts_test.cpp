#include "adapters/claude/accounts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters {
namespace {

using domain::UsageWindow;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

// A pool on a manual clock with a table of tokens; counts lookups.
struct PoolFixture {
  std::int64_t now = 1000;
  std::chrono::steady_clock::time_point mono{};
  std::map<std::string, std::string> tokens;
  std::atomic<int> lookups{0};
  std::optional<std::filesystem::path> file;

  std::shared_ptr<ClaudeAccounts> make(std::vector<std::string> names) {
    ClaudeAccounts::Options o;
    o.state_file = file;
    o.token_source = [this](const std::string& name) -> std::optional<std::string> {
      ++lookups;
      auto it = tokens.find(name);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    };
    o.unix_now = [this] { return now; };
    o.monotonic_now = [this] { return mono; };
    return std::make_shared<ClaudeAccounts>(std::move(names), std::move(o));
  }
};

TEST(AccountNames, TrimDropEmptyAndRepeats) {
  EXPECT_EQ(claude_accounts::parse_names(" work ,home,work,,"), (std::vector<std::string>{"work", "home"}));
  EXPECT_TRUE(claude_accounts::parse_names(" , ,").empty());
  auto env = [](const char* value) {
    return [value](const std::string& n) -> std::optional<std::string> {
      if (n == "TAVREL_CLAUDE_ACCOUNTS") return value;
      return std::nullopt;
    };
  };
  TempDir dir;
  EXPECT_EQ(ClaudeAccounts::from_env(dir.path(), env(" , ,")), nullptr);
  auto pool = ClaudeAccounts::from_env(dir.path(), env("me, other"));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->names(), (std::vector<std::string>{"me", "other"}));
  EXPECT_EQ(pool->cli_account(), "me");
}

TEST(AccountPick, FixedPriorityAroundRests) {
  PoolFixture f;
  f.tokens = {{"c", "sk-ant-oat-c"}};
  auto pool = f.make({"a", "b", "c"});
  EXPECT_EQ(pool->pick(), "a");
  pool->mark_limited("a", true, f.now + 600);
  EXPECT_EQ(pool->pick(), "c");  // b has no token
  EXPECT_EQ(pool->pick_other("c"), std::nullopt);
  EXPECT_EQ(pool->pick_other(std::nullopt), "c");
  f.now += 600;
  EXPECT_EQ(pool->pick(), "a");
}

TEST(AccountPick, AllRestingGivesTheEarliestEndButNoOther) {
  PoolFixture f;
  f.tokens = {{"c", "sk-ant-oat-c"}};
  auto pool = f.make({"a", "b", "c"});
  pool->mark_limited("a", true, 2000);
  pool->mark_limited("c", true, 1500);
  EXPECT_EQ(pool->pick(), "c");
  EXPECT_EQ(pool->pick_other("c"), std::nullopt);
  EXPECT_EQ(pool->pick_other("a"), std::nullopt);
  auto summary = pool->summary();
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_TRUE(summary[0].resting);
  EXPECT_EQ(summary[0].rest_until, 2000);
  EXPECT_FALSE(summary[1].usable);
  EXPECT_FALSE(summary[1].resting);
}

TEST(AccountRest, FiveHoursWithoutAFutureResetAndNeverShortened) {
  struct Case {
    bool has_reset;
    std::int64_t reset;
    std::int64_t expected;
  };
  const Case cases[] = {{false, 0, 1000 + 18000}, {true, 1000, 1000 + 18000}, {true, 900, 1000 + 18000},
                        {true, 5000, 5000}};
  for (const auto& c : cases) {
    PoolFixture f;
    auto pool = f.make({"a", "b"});
    pool->mark_limited("a", c.has_reset, c.reset);
    EXPECT_EQ(pool->summary()[0].rest_until, c.expected);
  }
  PoolFixture f;
  auto pool = f.make({"a"});
  pool->mark_limited("a", true, 9000);
  pool->mark_limited("a", true, 5000);
  EXPECT_EQ(pool->summary()[0].rest_until, 9000);
  pool->mark_limited("a", true, 12000);
  EXPECT_EQ(pool->summary()[0].rest_until, 12000);
}

TEST(AccountRest, UnconfiguredNameLogsAndRewritesButDoesNotRest) {
  TempDir dir;
  PoolFixture f;
  f.file = dir / "claude-accounts.json";
  auto pool = f.make({"a"});
  LogCapture logs;
  pool->mark_limited("zz", false, 0);
  pool->mark_limited(std::nullopt, false, 0);  // no account: nothing at all
  EXPECT_EQ(logs.count("Claude 계정이 한도에 걸려 쉬게 둔다"), 1u);
  EXPECT_EQ(logs.count("account=\"zz\""), 1u);
  EXPECT_EQ(read_file(*f.file), R"({"rest":{},"usage":{}})");
  EXPECT_FALSE(pool->summary()[0].resting);
}

TEST(AccountUsage, MergesSortsAndWritesOnlyOnChange) {
  TempDir dir;
  PoolFixture f;
  f.file = dir / "claude-accounts.json";
  auto pool = f.make({"a"});
  pool->record_usage("a", {{"seven_day", 40, 90000}, {"five_hour", 10, 5000}, {"opus", 3, std::nullopt}});
  const std::string written = read_file(*f.file);
  EXPECT_EQ(written,
            R"({"rest":{},"usage":{"a":{"windows":[{"name":"five_hour","used_pct":10,"resets_at":5000},)"
            R"({"name":"seven_day","used_pct":40,"resets_at":90000},{"name":"opus","used_pct":3}],"seen_at":1000}}})");

  // The same figures again: seen_at moves in memory, the file stays.
  std::filesystem::remove(*f.file);
  f.now = 1100;
  pool->record_usage("a", {{"five_hour", 10, 5000}});
  EXPECT_FALSE(std::filesystem::exists(*f.file));
  EXPECT_EQ(pool->statuses()[0].usage->seen_at, 1100);

  // A window whose reset passed is dropped at the next update of the account.
  f.now = 6000;
  pool->record_usage("a", {{"opus", 4, std::nullopt}});
  auto usage = pool->statuses()[0].usage;
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->windows.size(), 2u);
  EXPECT_EQ(usage->windows[0].name, "seven_day");
  EXPECT_EQ(usage->windows[1], (UsageWindow{"opus", 4, std::nullopt}));
  EXPECT_TRUE(std::filesystem::exists(*f.file));

  pool->record_usage(std::nullopt, {{"x", 1, std::nullopt}});  // no account: nothing
  EXPECT_EQ(pool->statuses()[0].usage->windows.size(), 2u);
}

TEST(AccountSave, WritesOnlyRunningRestsOfConfiguredNames) {
  TempDir dir;
  PoolFixture f;
  f.file = dir / "claude-accounts.json";
  auto pool = f.make({"a", "b"});
  pool->mark_limited("a", true, 1500);
  pool->mark_limited("b", true, 3000);
  EXPECT_EQ(read_file(*f.file), R"({"rest":{"a":1500,"b":3000},"usage":{}})");
  f.now = 2000;
  pool->save();
  EXPECT_EQ(read_file(*f.file), R"({"rest":{"b":3000},"usage":{}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "claude-accounts.json.tmp"));
}

TEST(AccountSave, AFolderThatCannotBeWrittenIsIgnored) {
  PoolFixture f;
  f.file = std::filesystem::path("/nonexistent-tavrel-dir/claude-accounts.json");
  auto pool = f.make({"a"});
  pool->mark_limited("a", false, 0);
  EXPECT_TRUE(pool->summary()[0].resting);
}

TEST(AccountStatuses, ActiveUsableLoginRestAndUsage) {
  {
    PoolFixture f;
    auto pool = f.make({"solo"});
    auto s = pool->statuses();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (domain::AccountStatus{"solo", true, true, true, std::nullopt, std::nullopt}));
  }
  PoolFixture f;
  f.tokens = {{"a", "sk-ant-oat-a"}, {"b", "sk-ant-oat-b"}};
  auto pool = f.make({"a", "b", "c"});
  pool->mark_limited("a", true, 4000);
  auto s = pool->statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_FALSE(s[0].active);
  EXPECT_FALSE(s[0].cli_login);  // the login account with a stored token
  EXPECT_EQ(s[0].resting_until, 4000);
  EXPECT_TRUE(s[1].active);
  EXPECT_FALSE(s[2].usable);
  EXPECT_FALSE(s[2].resting_until);
}

TEST(AccountRefreshRest, LiftsTheLoginAccountsRestOnlyWithoutAToken) {
  TempDir dir;
  PoolFixture f;
  f.file = dir / "claude-accounts.json";
  f.tokens = {{"a", "sk-ant-oat-a"}};
  auto with_token = f.make({"a"});
  with_token->mark_limited("a", false, 0);
  with_token->refresh_rest();
  EXPECT_TRUE(with_token->summary()[0].resting);

  PoolFixture g;
  g.file = dir / "other.json";
  auto pool = g.make({"a", "b"});
  pool->mark_limited("a", false, 0);
  LogCapture logs;
  pool->refresh_rest();
  EXPECT_FALSE(pool->summary()[0].resting);
  EXPECT_EQ(logs.count("주간 한도 API 가 여유를 알려 쉼을 푼다"), 1u);
  EXPECT_EQ(read_file(*g.file), R"({"rest":{},"usage":{}})");
  pool->refresh_rest();  // nothing to lift: no second line
  EXPECT_EQ(logs.count("주간 한도 API 가 여유를 알려 쉼을 푼다"), 1u);
}

TEST(AccountTokens, CachedFor299SecondsAbsenceIncluded) {
  PoolFixture f;
  f.tokens = {{"b", "sk-ant-oat-b"}};
  auto pool = f.make({"a", "b", "c"});
  EXPECT_EQ(pool->token("b"), "sk-ant-oat-b");
  EXPECT_EQ(pool->token("c"), std::nullopt);
  EXPECT_EQ(f.lookups, 2);
  f.tokens.erase("b");
  f.mono += std::chrono::seconds(299);
  EXPECT_EQ(pool->token("b"), "sk-ant-oat-b");
  EXPECT_EQ(pool->token("c"), std::nullopt);
  EXPECT_EQ(f.lookups, 2);
  f.mono += std::chrono::seconds(1);
  EXPECT_EQ(pool->token("b"), std::nullopt);
  EXPECT_EQ(f.lookups, 3);
}

TEST(AccountTokens, WithABackgroundRunnerTheCallerNeverRunsTheLookup) {
  PoolFixture f;
  f.tokens = {{"b", "sk-ant-oat-b"}};
  std::vector<std::function<void()>> jobs;
  ClaudeAccounts::Options o;
  o.token_source = [&](const std::string& name) -> std::optional<std::string> {
    ++f.lookups;
    auto it = f.tokens.find(name);
    return it == f.tokens.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  o.monotonic_now = [&] { return f.mono; };
  o.background = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
  auto pool = std::make_shared<ClaudeAccounts>(std::vector<std::string>{"a", "b"}, std::move(o));

  EXPECT_EQ(pool->token("b"), std::nullopt);  // nothing known yet; a lookup is queued
  EXPECT_EQ(pool->token("b"), std::nullopt);  // queued once only
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(f.lookups, 0);
  jobs[0]();
  EXPECT_EQ(pool->token("b"), "sk-ant-oat-b");

  // A stale entry keeps answering while its refresh runs elsewhere.
  f.tokens["b"] = "sk-ant-oat-new";
  f.mono += std::chrono::seconds(400);
  EXPECT_EQ(pool->token("b"), "sk-ant-oat-b");
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  EXPECT_EQ(pool->token("b"), "sk-ant-oat-new");

  // refresh_tokens looks up every stale name on the calling thread.
  f.mono += std::chrono::seconds(400);
  pool->refresh_tokens();
  EXPECT_EQ(f.lookups, 4);
  EXPECT_EQ(jobs.size(), 2u);
}

TEST(AccountEnv, SetsOrRemovesTheTokenVariable) {
  PoolFixture f;
  f.tokens = {{"b", "sk-ant-oat-b"}};
  auto pool = f.make({"a", "b"});
  ChildEnv env = {{"CLAUDE_CODE_OAUTH_TOKEN", "inherited"}, {"PATH", "/bin"}};
  pool->apply_env(env, "b");
  EXPECT_EQ(env["CLAUDE_CODE_OAUTH_TOKEN"], "sk-ant-oat-b");
  pool->apply_env(env, "a");
  EXPECT_FALSE(env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
  env["CLAUDE_CODE_OAUTH_TOKEN"] = "x";
  pool->apply_env(env, std::nullopt);
  EXPECT_FALSE(env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
  EXPECT_EQ(env["PATH"], "/bin");
}

TEST(Keychain, TriesBothServicesAndChecksTheTokenShape) {
  std::vector<std::vector<std::string>> calls;
  auto runner = [&](std::map<std::string, std::optional<std::string>> answers) {
    return [&calls, answers](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
      calls.push_back(argv);
      EXPECT_LE(limit, std::chrono::milliseconds(10000));
      auto it = answers.find(argv.back() == "-w" ? argv[3] : argv.back());
      return it == answers.end() ? std::nullopt : it->second;
    };
  };
  EXPECT_EQ(claude_accounts::keychain_token("home", runner({{"kel/claude-token-home", "  sk-ant-oat01-abc\n"}})),
            "sk-ant-oat01-abc");
  ASSERT_EQ(calls.size(), 1u);
#ifdef __APPLE__
  EXPECT_EQ(calls[0], (std::vector<std::string>{"security", "find-generic-password", "-s", "kel/claude-token-home", "-w"}));
#else
  EXPECT_EQ(calls[0], (std::vector<std::string>{"secret-tool", "lookup", "service", "kel/claude-token-home"}));
#endif
  calls.clear();
  EXPECT_EQ(claude_accounts::keychain_token(
                "home", runner({{"kel/claude-token-home", "not a token"}, {"ruv/claude-token-home", "sk-ant-oat02"}})),
            "sk-ant-oat02");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(claude_accounts::keychain_token("home", runner({{"ruv/claude-token-home", "sk-ant"}})), std::nullopt);
  EXPECT_EQ(claude_accounts::keychain_token("home", runner({})), std::nullopt);
}

}  // namespace
}  // namespace tavrel::adapters

namespace tavrel::adapters {
namespace {

using std::chrono::milliseconds;

TEST(RunCaptured, OutputOnlyOnACleanExitWithinTheLimit) {
  EXPECT_EQ(claude_accounts::run_captured({"sh", "-c", "echo hi; echo err >&2"}, milliseconds(5000)), "hi\n");
  EXPECT_EQ(claude_accounts::run_captured({"sh", "-c", "echo hi; exit 3"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(claude_accounts::run_captured({"tavrel-no-such-program"}, milliseconds(5000)), std::nullopt);
  EXPECT_EQ(claude_accounts::run_captured({}, milliseconds(5000)), std::nullopt);
}

TEST(RunCaptured, AHungProgramIsKilledWithItsGroupAtTheLimit) {
  TempDir dir;
  const auto marker = dir / "grandchild-lived";
  const auto pid_file = dir / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; only killing the whole group ends the wait. It would leave its
  // marker after 3 s, far past the limit, so a loaded machine cannot make the kill look late.
  auto out = claude_accounts::run_captured({"sh", "-c",
                                            "(sleep 3; touch " + marker.string() + ") & echo $! > " +
                                                pid_file.string() + "; echo partial; sleep 30"},
                                           milliseconds(100));
  EXPECT_EQ(out, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // (A kill that came before the shell got this far leaves no grandchild at all.)
  if (const std::string pid = std::filesystem::exists(pid_file) ? read_file(pid_file) : ""; !pid.empty()) {
    const pid_t grandchild = std::stoi(pid);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(grandchild); }));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Puts tests/fakes first on PATH for the life of the object.
struct FakesOnPath {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakesOnPath(const std::string& dir) { ::setenv("PATH", (std::string(TAVREL_TEST_FAKES) + ":" + dir).c_str(), 1); }
  ~FakesOnPath() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(Keychain, AsksTheDesktopKeyringOnLinux) {
#ifndef __APPLE__
  TempDir dir;
  ::setenv("FAKE_SECRET_TOOL_DIR", dir.path().c_str(), 1);
  testing::write_file(dir / "ruv_claude-token-home", "sk-ant-oat01-xyz\n");
  {
    FakesOnPath path("/usr/bin:/bin");
    EXPECT_EQ(claude_accounts::keychain_token("home"), "sk-ant-oat01-xyz");
    EXPECT_EQ(claude_accounts::keychain_token("work"), std::nullopt);
  }
  {
    // Without the tool there is no token, as with an empty keychain.
    struct NoTool {
      std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
      NoTool() { ::setenv("PATH", "/nonexistent", 1); }
      ~NoTool() { ::setenv("PATH", old.c_str(), 1); }
    } no_tool;
    EXPECT_EQ(claude_accounts::keychain_token("home"), std::nullopt);
  }
  ::unsetenv("FAKE_SECRET_TOOL_DIR");
#endif
}

}  // namespace
}  // namespace tavrel::adapters

namespace tavrel::adapters {
namespace {

TEST(AccountState, LoadKeepsConfiguredRestsAndAllUsage) {
  TempDir dir;
  PoolFixture f;
  f.file = dir / "claude-accounts.json";
  testing::write_file(*f.file,
                      R"({"rest":{"a":500,"gone":9000,"b":5000},)"
                      R"("usage":{"gone":{"windows":[{"name":"five_hour","used_pct":9}],"seen_at":7}}})");
  auto pool = f.make({"a", "b"});
  pool->load();
  auto s = pool->summary();
  EXPECT_FALSE(s[0].resting);  // loaded although ended; not written again
  EXPECT_TRUE(s[1].resting);
  pool->save();
  EXPECT_EQ(read_file(*f.file),
            R"({"rest":{"b":5000},"usage":{"gone":{"windows":[{"name":"five_hour","used_pct":9}],"seen_at":7}}})");
}

TEST(AccountState, AMissingOrBrokenFileIsEmptyState) {
  for (const char* text : {"", "not json", "[1,2]", R"({"rest":{"a":"x"}})", "{}", R"({"usage":{}})"}) {
    TempDir dir;
    PoolFixture f;
    f.file = dir / "claude-accounts.json";
    if (*text) testing::write_file(*f.file, text);
    auto pool = f.make({"a"});
    pool->load();
    EXPECT_FALSE(pool->summary()[0].resting) << text;
    EXPECT_TRUE(pool->statuses()[0].usage == std::nullopt) << text;
  }
  auto decoded = decode_saved(R"({"usage":{}})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->rest.empty());
}

}  // namespace
}  // namespace tavrel::adapters

namespace tavrel::adapters {
namespace {

TEST(AccountSave, WithABackgroundRunnerTheFileIsWrittenThere) {
  TempDir dir;
  std::vector<std::function<void()>> jobs;
  ClaudeAccounts::Options o;
  o.state_file = dir / "claude-accounts.json";
  o.unix_now = [] { return std::int64_t{1000}; };
  o.background = [&](std::function<void()> job) { jobs.push_back(std::move(job)); };
  auto pool = std::make_shared<ClaudeAccounts>(std::vector<std::string>{"a"}, std::move(o));
  pool->mark_limited("a", true, 2000);
  EXPECT_FALSE(std::filesystem::exists(dir / "claude-accounts.json"));
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  EXPECT_EQ(read_file(dir / "claude-accounts.json"), R"({"rest":{"a":2000},"usage":{}})");
  pool.reset();
  jobs.clear();
}

TEST(AccountSave, TwoSavesCloseTogetherLeaveTheNewerState) {
  // The save of a rest of "a" is held right after it took the state; a rest of "b" comes meanwhile and its save
  // runs on a thread of its own. Whichever of the two threads gets to run first, the file ends up with both rests.
  TempDir dir;
  const auto file = dir / "claude-accounts.json";
  std::promise<void> first_held;
  std::promise<void> release_first;
  std::shared_future<void> released = release_first.get_future().share();
  std::atomic<int> taken{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> runners;
  ClaudeAccounts::Options o;
  o.state_file = file;
  o.unix_now = [] { return std::int64_t{1000}; };
  o.state_taken = [&](const std::string&) {
    if (taken.fetch_add(1) == 0) {
      first_held.set_value();
      released.wait();
    }
  };
  o.background = [&](std::function<void()> job) {
    runners.emplace_back([job = std::move(job), &finished] {
      job();
      ++finished;
    });
  };
  auto pool = std::make_shared<ClaudeAccounts>(std::vector<std::string>{"a", "b"}, std::move(o));
  pool->mark_limited("a", true, 2000);
  first_held.get_future().wait();
  pool->mark_limited("b", true, 3000);
  // Room for the second save to finish ahead of the held one, as it could if it took the state outside the lock.
  // A save that takes it under the lock waits for the first here, so this short wait runs out: the outcome
  // checked below does not depend on how long it is.
  const auto room = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (finished.load() == 0 && std::chrono::steady_clock::now() < room) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release_first.set_value();
  for (auto& r : runners) r.join();
  EXPECT_EQ(read_file(file), R"({"rest":{"a":2000,"b":3000},"usage":{}})");
  EXPECT_EQ(taken.load(), 2);
}

}  // namespace
}  // namespace tavrel::adapters
