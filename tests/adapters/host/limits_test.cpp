#include "adapters/host/limits.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "support/async/runtime.hpp"
#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::host {
namespace {

using testing::run_coro;
using testing::TempDir;

std::string report(const std::string& buckets) { return R"j({"ok":true,"buckets":[)j" + buckets + "]}"; }

TEST(LimitsSummary, ReadsTheWeekAndTheModelBucket) {
  struct Case {
    const char* name;
    std::string report;
    std::string json;
  };
  const std::string week = R"j({"label":"Current week (all models)","left_pct":37,"resets":"Resets 7/4 3:05pm (Asia/Seoul)","severity":"ok"})j";
  const std::vector<Case> cases = {
      {"week only", report(week),
       R"j({"ok":true,"weekly_left_pct":37,"weekly_resets":"Resets 7/4 3:05pm (Asia/Seoul)","severity":"ok"})j"},
      {"model bucket first", report(R"j({"label":"Current week (Sonnet only)","left_pct":80},)j" + week),
       R"j({"ok":true,"weekly_left_pct":37,"model_weekly_left_pct":80,"model_weekly_name":"Sonnet only",)j"
       R"j("weekly_resets":"Resets 7/4 3:05pm (Asia/Seoul)","severity":"ok"})j"},
      {"a label that merely mentions all models is neither",
       report(R"j({"label":"Current week (all models, extra)","left_pct":5})j"), R"j({"ok":false})j"},
      {"model label without its closing bracket", report(R"j({"label":"Current week (Opus","left_pct":12})j"),
       R"j({"ok":false,"model_weekly_left_pct":12})j"},
      {"a fraction is no figure, the rest is still read",
       report(R"j({"label":"Current week (all models)","left_pct":37.5,"resets":"r","severity":"high"})j"),
       R"j({"ok":false,"weekly_resets":"r","severity":"high"})j"},
      {"report not ok", R"j({"ok":false,"error":"키체인 토큰 없음"})j", R"j({"ok":false})j"},
      {"ok as a text", R"j({"ok":"true","buckets":[]})j", R"j({"ok":false})j"},
      {"not JSON", "Traceback", R"({"ok":false})"},
      {"buckets not a list", R"j({"ok":true,"buckets":{}})j", R"j({"ok":false})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_json_text(summarize(c.report)), c.json) << c.name;
}

// The fake keychain tool on the children's PATH and a loopback usage endpoint.
class LimitsSources : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fakes = std::string(TAVREL_TEST_FAKES) + "/host";
    tools_.child_env = {{"PATH", fakes + ":" + std::getenv("PATH")}, {"FAKE_LOG", (dir_ / "log").string()}};
    async::Command cmd{"python3", {std::string(TAVREL_TEST_FAKES) + "/json_server.py"}, {}, {}};
    auto child = async::Child::start(io_.get_executor(), cmd);
    ASSERT_TRUE(child) << child.error().text;
    server_.emplace(std::move(*child));
    auto line = async::block_on(io_, server_->read_line());
    ASSERT_TRUE(line && *line);
    tools_.usage_base = "http://127.0.0.1:" + **line;
  }
  void TearDown() override {
    if (server_) server_->kill();
  }
  std::string fetch() { return async::block_on(io_, fetch_report(tools_, 10'000)); }
  void keychain(const std::string& output) { tools_.child_env.emplace_back("FAKE_KEYCHAIN", output); }

  TempDir dir_;
  boost::asio::io_context io_;
  std::optional<async::Child> server_;
  host::HostTools tools_;
};

TEST_F(LimitsSources, TheEndpointReportGoesThroughTheSameReader) {
  const std::string text = fetch();
  auto s = summarize(text);
  EXPECT_EQ(s.weekly_left_pct, 37);
  EXPECT_EQ(s.model_weekly_left_pct, 80);
  EXPECT_EQ(s.model_weekly_name, std::optional<std::string>("Opus"));
  EXPECT_EQ(s.weekly_resets, std::optional<std::string>("Resets 7/4 3:05pm (Asia/Seoul)"));
  EXPECT_EQ(s.severity, std::optional<std::string>("ok"));
  EXPECT_EQ(testing::read_file(dir_ / "log"), "security find-generic-password -s Claude Code-credentials -w\n");
}

TEST_F(LimitsSources, FailuresBecomeReportsWithTheirText) {
  struct Case {
    const char* name;
    std::string keychain;
    std::string base_suffix;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no item", "", "", "키체인 토큰 없음"},
      {"no token text", R"j({"claudeAiOauth":{"accessToken":7}})j", "", "키체인 토큰 없음"},
      {"token refused", R"j({"claudeAiOauth":{"accessToken":"old"}})j", "", "HTTP 401"},
      {"wrong address", R"j({"claudeAiOauth":{"accessToken":"tok-1"}})j", "/status/500#", "HTTP 500"},
  };
  const auto base = tools_.usage_base;
  for (const auto& c : cases) {
    tools_.child_env.resize(2);
    keychain(c.keychain);
    tools_.usage_base = base + c.base_suffix;
    auto doc = json::parse(fetch());
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->get("ok"), json::Value(false)) << c.name;
    EXPECT_EQ(doc->get("error"), json::Value(c.error)) << c.name;
  }
}

TEST(LimitsScript, RunsAsAShellScriptWithinItsLimit) {
  TempDir dir;
  host::HostTools tools;
  const auto script = dir / "limits.sh";
  testing::write_file(script, "echo noise >&2\necho '{\"ok\":true,\"buckets\":[]}'\n");
  EXPECT_EQ(run_coro(script_report(tools, script.string(), 10'000)), std::optional<std::string>("{\"ok\":true,\"buckets\":[]}\n"));

  testing::write_file(script, "echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30\n");
  EXPECT_EQ(run_coro(script_report(tools, script.string(), 300)), std::nullopt);
  const int pid = std::stoi(testing::read_file(dir / "pid"));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
}

}  // namespace
}  // namespace tavrel::adapters::host
