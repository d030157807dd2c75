#include "bootstrap/assemble.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/claude/engine/engine.hpp"
#include "adapters/sqlite/store.hpp"
#include "support/temp_dir.hpp"
#include "domain/marks/display.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/config.hpp"
#include "support/env_table.hpp"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;

// Runs the operation on a fresh loop until the loop has no work left (the blocking pool's jobs included).
template <class T>
T run_to_end(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the operation did not finish");
  return std::move(*out);
}

Config config_of(const std::map<std::string, std::string>& vars) { return Config::from_env(env_table(vars)); }

// ---- choices ----

TEST(EngineChoice, FourLettersWithoutRegardToCaseElseTheClaudeEngine) {
  struct Case {
    std::string setting;
    assemble::EngineKind kind;
  };
  const std::vector<Case> cases = {
      {"demo", assemble::EngineKind::demo},    {"DEMO", assemble::EngineKind::demo},
      {" demo ", assemble::EngineKind::demo},  // the settings lookup trims it
      {"echo", assemble::EngineKind::echo},    {"ECHO", assemble::EngineKind::echo},
      {"eCHo", assemble::EngineKind::echo},    {"echoes", assemble::EngineKind::claude},
      {"ech", assemble::EngineKind::claude},   {"ec ho", assemble::EngineKind::claude},
      {"claude", assemble::EngineKind::claude}, {"démo", assemble::EngineKind::claude},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble::engine_kind(config_of({{"TAVREL_ENGINE", c.setting}}).engine), c.kind) << c.setting;
  }
  // Unset: the claude engine.
  EXPECT_EQ(assemble::engine_kind(config_of({}).engine), assemble::EngineKind::claude);
  // The raw text is compared as it is: blanks make it another word.
  EXPECT_EQ(assemble::engine_kind(" demo "), assemble::EngineKind::claude);
}

TEST(SideModels, PlanFollowsEngineTitleModelAndLinkTimeout) {
  using Plan = assemble::SideModelPlan;
  const Plan all{true, true, true, true};
  const Plan none{};
  struct Case {
    std::map<std::string, std::string> vars;
    Plan expected;
  };
  const std::vector<Case> cases = {
      {{}, all},
      {{{"TAVREL_ENGINE", "ECHO"}, {"TAVREL_TITLE_MODEL", "sonnet"}}, none},
      {{{"TAVREL_ENGINE", "demo"}}, none},
      {{{"TAVREL_TITLE_MODEL", "off"}}, none},
      {{{"TAVREL_TITLE_MODEL", "None"}}, none},
      {{{"TAVREL_LINK_TITLE_TIMEOUT_SECONDS", "0"}}, Plan{true, true, true, false}},
      {{{"TAVREL_LINK_TITLE_TIMEOUT_SECONDS", "3"}}, all},
  };
  for (const auto& c : cases) {
    const Config config = config_of(c.vars);
    const std::string label = c.vars.empty() ? std::string("(defaults)") : c.vars.begin()->second;
    EXPECT_EQ(assemble::side_model_plan(config), c.expected) << label;
    // What is built follows the plan.
    const app::SideModels built = assemble::side_models(config);
    EXPECT_EQ(built.titler != nullptr, c.expected.titler) << label;
    EXPECT_EQ(built.suggester != nullptr, c.expected.suggester) << label;
    EXPECT_EQ(built.recapper != nullptr, c.expected.recapper) << label;
    EXPECT_EQ(built.link_titles != nullptr, c.expected.link_titles) << label;
  }
}

TEST(CompactWindow, EngineGetsTheTextChatServiceGetsTheNumberOrNone) {
  const Config unreadable = config_of({{"TAVREL_COMPACT_WINDOW", "abc"}});
  EXPECT_EQ(adapters::ClaudeCliConfig::from_config(unreadable).compact_window, "abc");
  EXPECT_EQ(assemble::chat_compact_window(unreadable), std::nullopt);

  EXPECT_EQ(assemble::chat_compact_window(config_of({})), 200'000u);
  EXPECT_EQ(assemble::chat_compact_window(config_of({{"TAVREL_COMPACT_WINDOW", "1M"}})), 1'000'000u);
  EXPECT_EQ(assemble::chat_compact_window(config_of({{"TAVREL_COMPACT_WINDOW", "off"}})), std::nullopt);
}

TEST(ReconcileInterval, WholeSecondsWithoutOverflow) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::uint64_t, milliseconds>> cases = {
      {1, milliseconds(1'000)},
      {30, milliseconds(30'000)},
      {std::numeric_limits<std::uint64_t>::max(), milliseconds(3'153'600'000'000)},  // a hundred years
  };
  for (auto [secs, interval] : cases) EXPECT_EQ(assemble::reconcile_interval(secs), interval) << secs;
}

TEST(EchoGuard, RefusesTheEchoEngineOnADatabaseUnlessAllowedWithExactlyOne) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool refused;
  };
  const std::string url = "postgres://hub@localhost/hub";
  const std::vector<Case> cases = {
      {{{"TAVREL_ENGINE", "ECHO"}, {"TAVREL_DB_URL", url}}, true},
      {{{"TAVREL_ENGINE", "echo"}, {"TAVREL_DB_URL", url}, {"TAVREL_ALLOW_ECHO_DB", " 1 "}}, false},
      {{{"TAVREL_ENGINE", "echo"}, {"TAVREL_DB_URL", url}, {"TAVREL_ALLOW_ECHO_DB", "true"}}, true},
      {{{"TAVREL_ENGINE", "echo"}, {"TAVREL_DB_URL", url}, {"TAVREL_ALLOW_ECHO_DB", "yes"}}, true},
      {{{"TAVREL_ENGINE", "echo"}, {"TAVREL_DB_URL", url}, {"CORVESSA_ALLOW_ECHO_DB", "1"}}, false},
      {{{"TAVREL_ENGINE", "echo"}, {"TAVREL_ALLOW_ECHO_DB", "no"}}, false},  // SQLite: no guard
      {{{"TAVREL_ENGINE", "demo"}, {"TAVREL_DB_URL", url}}, false},
      {{{"TAVREL_ENGINE", "echoes"}, {"TAVREL_DB_URL", url}}, false},
  };
  for (const auto& c : cases) {
    const auto env = env_table(c.vars);
    const auto refusal = assemble::echo_guard(Config::from_env(env), env);
    ASSERT_EQ(refusal.has_value(), c.refused) << c.vars.begin()->second;
    if (refusal) {
      EXPECT_EQ(refusal->text, "echo 엔진은 Postgres(TAVREL_DB_URL)에 붙지 않는다. 시험이면 DB 주소를 빼라");
    }
  }
}

// ---- the whole assembly over a temporary data folder ----

// A data folder of its own per hub built.
class Hub {
 public:
  Result<assemble::App> build(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> vars = {
        {"TAVREL_DATA_DIR", data.path().string()}, {"HOME", data.path().string()}, {"TAVREL_ENGINE", "demo"}};
    for (auto& [k, v] : more) vars[k] = v;
    const auto env = env_table(vars);
    const Config config = Config::from_env(env);
    return run_to_end(assemble::build_app(config, env));
  }

  // Writes what an earlier run left: a channels preference and a thread, with a channel or without.
  void seed(const std::optional<std::string>& channels, bool thread_with_channel) const {
    auto store = adapters::SqliteStore::open(data.path() / "chat.db", std::make_shared<async::SystemClock>());
    ASSERT_TRUE(store) << store.error().text;
    auto stores = store->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    if (channels) {
      ASSERT_TRUE(run_to_end(stores.prefs->put("channels", *channels)));
    }
    domain::Thread t;
    t.id = "0190a000-0000-7000-8000-000000000001";
    t.title = "예전 갈래";
    t.updated_at_ms = 1'700'000'000'000;
    if (thread_with_channel) t.marks.channel = "거래처";
    ASSERT_TRUE(run_to_end(stores.threads->create(t)));
  }

  static std::optional<std::string> stored_channels(const assemble::App& app) {
    auto value = run_to_end(app.chat->pref("channels"));
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  TempDir data;
};

class Assembly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tunnel supervisor reads the process environment; these tests never want it running.
    ::setenv("TAVREL_TUNNEL", "0", 1);
  }
  Hub hub;
};

TEST_F(Assembly, EngineNameFollowsTheSetting) {
  struct Case {
    std::string setting;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{"demo", "demo"}, {" demo ", "demo"}, {"ECHO", "echo"},
                                        {"echoes", "claude-cli"}, {"claude", "claude-cli"}}) {
    auto app = hub.build({{"TAVREL_ENGINE", c.setting}});
    ASSERT_TRUE(app) << c.setting << ": " << app.error().text << " / " << app.error().detail;
    EXPECT_EQ(app->chat->engine_name(), c.name) << c.setting;
    EXPECT_TRUE(app->router);
  }
}

TEST_F(Assembly, TheTunnelTokenComesFromItsSetting) {
  auto none = hub.build();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->tunnel->token());
  auto blank = hub.build({{"TAVREL_TUNNEL_TOKEN", "   "}});
  ASSERT_TRUE(blank) << blank.error().text;
  EXPECT_FALSE(blank->tunnel->token());
  auto set = hub.build({{"TAVREL_TUNNEL_TOKEN", " eyJhIjoidHVubmVsIn0 "}});
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->tunnel->token(), std::optional<std::string>("eyJhIjoidHVubmVsIn0"));
  auto legacy = hub.build({{"CORVESSA_TUNNEL_TOKEN", "old-name-token"}});
  ASSERT_TRUE(legacy) << legacy.error().text;
  EXPECT_EQ(legacy->tunnel->token(), std::optional<std::string>("old-name-token"));
}

TEST_F(Assembly, FirstStartCreatesTheFoldersAndStoresTheFirstChannels) {
  auto app = hub.build();
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(hub.data.path() / "blobs"));
  EXPECT_TRUE(std::filesystem::is_regular_file(hub.data.path() / "chat.db"));
  EXPECT_EQ(Hub::stored_channels(*app), R"(["업무","거래처","자유게시판"])");
  EXPECT_EQ(app->channels->names(), (std::vector<std::string>{"업무", "거래처", "자유게시판"}));
}

TEST_F(Assembly, UnusableStoredChannelsAreReplacedByADefaultList) {
  struct Case {
    std::optional<std::string> stored;
    bool thread_with_channel;
    std::string written;
  };
  const std::string first = R"(["업무","거래처","자유게시판"])";
  const std::string second = R"(["개발","마케팅","자유게시판","공모전","노을바다"])";
  const std::vector<Case> cases = {
      {R"(["  ","a[b]"])", false, first},  // cleans to nothing
      {R"({"업무":1})", false, first},      // not an array
      {"42", false, first},
      {"not json", false, first},
      {R"(["  "])", true, second},  // some recent thread has a channel
      {std::nullopt, true, second},
  };
  for (const auto& c : cases) {
    Hub fresh;
    fresh.seed(c.stored, c.thread_with_channel);
    auto app = fresh.build();
    ASSERT_TRUE(app) << app.error().text;
    EXPECT_EQ(Hub::stored_channels(*app), c.written) << c.stored.value_or("(none)");
  }
}

TEST_F(Assembly, UsableStoredChannelsAreTakenCleanedAndNotWrittenBack) {
  const std::string stored = R"([" 개발 ","개발","[x]","마케팅"])";
  hub.seed(stored, false);
  auto app = hub.build();
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_EQ(app->channels->names(), (std::vector<std::string>{"개발", "마케팅"}));
  EXPECT_EQ(Hub::stored_channels(*app), stored);
}

TEST_F(Assembly, AnUnreadableDatabaseUrlEndsTheAssemblyAtOnce) {
  auto app = hub.build({{"TAVREL_DB_URL", "postgres://hub@localhost:notaport/hub"}});
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().text.find("notaport"), std::string::npos) << app.error().text;
  EXPECT_FALSE(std::filesystem::exists(hub.data.path() / "chat.db"));
}

TEST_F(Assembly, UnopenableDatabaseEndsTheAssemblyWithTheStoreError) {
  // A folder where the database file should be.
  std::filesystem::create_directories(hub.data.path() / "chat.db");
  auto app = hub.build();
  ASSERT_FALSE(app);
  EXPECT_FALSE(app.error().text.empty());
}

}  // namespace
}  // namespace tavrel::testing
