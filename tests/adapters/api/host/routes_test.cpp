#include "adapters/api/host/routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "adapters/api/api.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/host/access.hpp"
#include "adapters/http/test_util.hpp"
#include "domain/fleet/access.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"
#include "support/env_table.hpp"
#include "support/process_watch.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters {
namespace {

using testing::env_table;
using testing::make_request;
using testing::TempDir;

constexpr std::string_view kToken = "host-token";

struct Reply {
  unsigned status = 0;
  std::string body;
  json::Value json;
  std::string type;
};

// One pool of accounts with a fixed list; counts its rest refreshes.
class FakePool final : public app::AccountPool {
 public:
  explicit FakePool(std::size_t n) : n_(n) {}
  std::vector<domain::AccountStatus> statuses() override {
    std::vector<domain::AccountStatus> out;
    for (std::size_t i = 0; i < n_; ++i) out.push_back({"acct" + std::to_string(i), i == 0, true, i == 0, {}, {}});
    return out;
  }
  void refresh_rest() override { ++refreshes; }
  std::atomic<int> refreshes{0};

 private:
  std::size_t n_;
};

// The host routes through the route table, with fakes named in the tools or first on the children's PATH, the
// caches on a manual clock, and every setting from a table.
class HostRoutes : public ::testing::Test {
 protected:
  HostRoutes() {
    options_.tools.child_env = {{"PATH", std::string(TAVREL_TEST_FAKES) + "/host:" + std::getenv("PATH")},
                                {"FAKE_LOG", log().string()}};
    options_.tools.screencapture = (dir_ / "no-screencapture").string();
    options_.tools.top = (dir_ / "no-top").string();
    options_.monotonic = clock_;
    options_.adb_file = dir_ / "adb.json";
    set_env({});
  }
  std::filesystem::path log() const { return dir_ / "log"; }
  std::string logged() const { return std::filesystem::exists(log()) ? testing::read_file(log()) : std::string(); }
  void set_env(std::map<std::string, std::string> vars) { env_ = std::move(vars); }
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  ~HostRoutes() override {
    host_.reset();
    // A blocking-pool job lets go of the loop just after its caller resumed: run until it has.
    io_.restart();
    io_.run();
  }
  std::shared_ptr<host::HostAccess> host() {
    if (!host_) {
      host_ = std::make_shared<host::HostAccess>(options_);
    }
    return host_;
  }
  http_api::ApiState state() {
    http_api::ApiState s(wall_);
    s.hub_token = std::string(kToken);
    s.host = host();
    s.env = env_table(env_);
    s.data_dir = dir_.path();
    return s;
  }
  Reply call(std::string method, std::string target, std::string body = {}, bool token = true) {
    auto request = make_request(std::move(method), std::move(target), {}, std::move(body));
    if (!request.body.empty()) request.headers.add("content-type", "application/json");
    if (token) request.headers.add("authorization", "Bearer " + std::string(kToken));
    auto routes = http_api::api_routes(std::make_shared<const http_api::ApiState>(state()));
    auto response = async::block_on(io_, routes.dispatch(request));
    Reply r{response.status, std::string(response.body.bytes()), {}, testing::header_or(response, "content-type")};
    if (auto v = json::parse(r.body)) r.json = std::move(*v);
    return r;
  }
  Reply post(std::string target, std::string body) { return call("POST", std::move(target), std::move(body)); }

  TempDir dir_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>(0);
  std::shared_ptr<async::ManualClock> wall_ = std::make_shared<async::ManualClock>(1'700'000'000'123);
  host::HostAccessOptions options_;
  std::shared_ptr<host::HostAccess> host_;
  std::map<std::string, std::string> env_;
  boost::asio::io_context io_;
};

TEST_F(HostRoutes, EveryRouteWantsTheTokenAndUnreadableInputComesFirst) {
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/host", ""},           {"GET", "/api/host/procs", ""},
      {"GET", "/api/mac/power", ""},      {"POST", "/api/mac/power", R"j({"action":"on"})j"},
      {"GET", "/api/screen.jpg", ""},     {"POST", "/api/screen/click", R"({"x":0.5,"y":0.5})"},
      {"POST", "/api/screen/type", R"({"text":"hi"})"}, {"POST", "/api/screen/key", R"({"key":"a"})"},
      {"GET", "/api/adb-port", ""},       {"POST", "/api/adb-port", R"({"ip":"1.2.3.4","port":5555})"},
      {"GET", "/api/chrome/profiles", ""}, {"GET", "/api/limits", ""},
      {"GET", "/api/usage", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, false);
    EXPECT_EQ(r.status, 401u) << c.target;
    EXPECT_EQ(r.json.get("error"), json::Value("토큰이 필요해요")) << c.target;
  }
  EXPECT_EQ(logged(), "");  // nothing ran
  EXPECT_FALSE(std::filesystem::exists(dir_ / "adb.json"));

  EXPECT_EQ(call("GET", "/api/host/procs?top=x", "", false).status, 400u);
  EXPECT_EQ(call("GET", "/api/screen.jpg?w=-1", "", false).status, 400u);
  EXPECT_EQ(call("GET", "/api/usage?days=1&days=2", "", false).status, 400u);
  EXPECT_EQ(call("POST", "/api/screen/key", "{", false).status, 400u);
  EXPECT_EQ(call("POST", "/api/adb-port", R"j({"ip":"a","port":70000})j", false).status, 422u);
}

TEST_F(HostRoutes, StatusIsCachedForFifteenSecondsWhateverItHeld) {
  // The macOS probe on a machine without its tools: a fake sysctl counts the runs.
  options_.tools.sysctl = script("sysctl", "echo run >> '" + log().string() + "'\n").string();
  set_env({{"TAVREL_HOST_PROBE", "  mac "}});
  auto runs = [&] {
    auto text = logged();
    return std::count(text.begin(), text.end(), '\n') / 4;  // four sysctl calls per run
  };
  auto first = call("GET", "/api/host");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.json.get("os"), json::Value(std::string(host::os_word())));
  EXPECT_EQ(first.json.get("mem_compressed_mb"), json::Value(0));
  EXPECT_EQ(runs(), 1);
  clock_->advance(14'999);
  EXPECT_EQ(call("GET", "/api/host").body, first.body);
  EXPECT_EQ(runs(), 1);
  clock_->advance(1);
  call("GET", "/api/host");
  EXPECT_EQ(runs(), 2);
}

TEST_F(HostRoutes, PortableProcessListHoldsThisProgramAndBoundsTop) {
  auto all = call("GET", "/api/host/procs");
  ASSERT_EQ(all.status, 200u);
  const auto& procs = all.json.get("procs").as_array();
  EXPECT_LE(procs.size(), 15u);
  EXPECT_TRUE(all.json.get("mem_total_mb").is_integer());
  auto names = call("GET", "/api/host/procs?top=60").json.get("procs").as_array();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const json::Value& p) {
    return p.get("name").as_string().starts_with("test_adapters");
  }));
  EXPECT_LE(call("GET", "/api/host/procs?top=0").json.get("procs").size(), 1u);
  EXPECT_LE(call("GET", "/api/host/procs?top=100").json.get("procs").size(), 60u);
}

TEST_F(HostRoutes, PowerScriptAnswers) {
  const auto power = script("power.sh", "echo \"$1\" >> '" + log().string() + "'\necho 'working'\n"
                                        "echo '{\"locked\":false,\"b\":1}'\nexit 1\n");
  set_env({{"TAVREL_POWER_CMD", power.string()}});
  auto status = call("GET", "/api/mac/power");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, R"j({"b":1,"locked":false})j");
  EXPECT_EQ(post("/api/mac/power", R"j({"action":"off"})j").status, 200u);
  auto capital = post("/api/mac/power", R"j({"action":"ON"})j");
  EXPECT_EQ(capital.status, 400u);
  EXPECT_EQ(capital.json.get("error"), json::Value("action 은 off 또는 on 입니다"));
  EXPECT_EQ(logged(), "status\noff\n");

  set_env({{"TAVREL_POWER_CMD", dir_.path().string()}});
  auto none = call("GET", "/api/mac/power");
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(none.json.get("error"), json::Value("이 기기에는 전원 스크립트가 없습니다"));

  options_.limits.power_ms = 300;
  host_.reset();
  set_env({{"TAVREL_POWER_CMD", script("slow.sh", "exec sleep 30\n").string()}});
  auto stalled = call("GET", "/api/mac/power");
  EXPECT_EQ(stalled.status, 504u);
  EXPECT_EQ(stalled.json.get("error"), json::Value("전원 스크립트가 멈췄습니다"));
}

TEST_F(HostRoutes, ClicksTypingAndKeysThroughTheTools) {
  auto clicked = post("/api/screen/click", R"j({"x":0.5,"y":0.25})j");
  EXPECT_EQ(clicked.status, 200u);
  EXPECT_EQ(clicked.body, R"j({"ok":true,"x":756,"y":246})j");
  post("/api/screen/click", R"j({"x":-0.3,"y":1.7,"kind":"right"})j");
  EXPECT_EQ(logged(), "args:c:756,246\nargs:rc:0,982\n");

  std::filesystem::remove(log());
  EXPECT_EQ(post("/api/screen/type", R"j({"text":"first line\r\nc:1,1"})j").body, R"j({"ok":true})j");
  EXPECT_EQ(post("/api/screen/type", R"j({"text":""})j").body, R"j({"ok":true})j");
  EXPECT_EQ(logged(), "args:-\nt:first line\nt:c:1,1\n");

  std::filesystem::remove(log());
  EXPECT_EQ(post("/api/screen/key", R"j({"key":"cmd+shift+4"})j").status, 200u);
  EXPECT_EQ(post("/api/screen/key", R"j({"key":""})j").status, 200u);
  auto refused = post("/api/screen/key", R"j({"key":"a b"})j");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json.get("error"), json::Value("모르는 키예요"));
  EXPECT_EQ(logged(), "args:kp:cmd+shift+4\nargs:kp:\n");
}

TEST_F(HostRoutes, ScreenToolFailuresAnswerTheirTexts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string target, body, error;
  };
  const std::string bounds = "화면 크기를 읽지 못했어요. 다시 해 주세요";
  const std::vector<Case> cases = {
      {{{"FAKE_BOUNDS", "0, 0, 1512"}}, "/api/screen/click", R"j({"x":0.5,"y":0.5})j", bounds},
      {{{"FAKE_BOUNDS", "0, 0, 0, 982"}}, "/api/screen/click", R"j({"x":0.5,"y":0.5})j", bounds},
      {{{"FAKE_EXIT", "1"}}, "/api/screen/click", R"j({"x":0.5,"y":0.5})j",
       "손쉬운 사용 권한이 없어요. 시스템 설정의 개인정보 보호에서 손쉬운 사용에 tavrel-server 를 추가해 주세요"},
      {{{"FAKE_EXIT", "1"}}, "/api/screen/type", R"j({"text":"x"})j",
       "글을 치지 못했어요. 손쉬운 사용 권한을 확인하고 다시 해 주세요"},
      {{{"FAKE_EXIT", "1"}}, "/api/screen/key", R"j({"key":"a"})j", "키를 보내지 못했어요. 다시 눌러 주세요"},
  };
  const auto base = options_.tools.child_env;
  for (const auto& c : cases) {
    options_.tools.child_env = base;
    for (const auto& e : c.env) options_.tools.child_env.push_back(e);
    host_.reset();
    std::filesystem::remove(log());
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, 503u) << c.target;
    EXPECT_EQ(r.json.get("error"), json::Value(c.error)) << c.target;
    if (c.error == bounds) {
      EXPECT_EQ(logged(), "") << "no click after unreadable bounds";
    }
  }
  auto picture = call("GET", "/api/screen.jpg?w=100");
  EXPECT_EQ(picture.status, 503u);
  EXPECT_EQ(picture.json.get("error"),
            json::Value("화면 기록 권한이 없어요. 시스템 설정의 개인정보 보호에서 화면 기록에 tavrel-server 를 추가해 주세요"));
}

TEST_F(HostRoutes, ThePictureIsAnsweredUncached) {
  options_.tools.screencapture = script("screencapture", "echo FULL > \"$4\"\n").string();
  options_.tools.sips = script("sips", "printf 'JPEG-%s' \"$2\" > \"$8\"\n").string();
  auto r = call("GET", "/api/screen.jpg?w=100");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.type, "image/jpeg");
  EXPECT_EQ(r.body, "JPEG-320");
}

// An <img> cannot send a header: the picture takes the hub token from its query. A view token, made to sit in the
// URLs of the event stream and the downloads, does not open the screen, and no other host route reads the query.
TEST_F(HostRoutes, ThePictureTakesTheHubTokenFromItsQueryAndNoViewToken) {
  options_.tools.screencapture = script("screencapture", "echo FULL > \"$4\"\n").string();
  options_.tools.sips = script("sips", "printf 'JPEG-%s' \"$2\" > \"$8\"\n").string();
  const std::string view = domain::fleet_access::view_token(kToken, domain::fleet_access::kViewLabel);
  struct Case {
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/api/screen.jpg?w=100&token=" + std::string(kToken), 200},
      {"/api/screen.jpg?w=100&token=" + view, 401},
      {"/api/screen.jpg?w=100&token=wrong", 401},
      {"/api/host?token=" + std::string(kToken), 401},
      {"/api/limits?token=" + std::string(kToken), 401},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target, "", false);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "JPEG-320");
    } else {
      EXPECT_EQ(r.json.get("error"), json::Value("토큰이 필요해요")) << c.target;
    }
  }
}

TEST_F(HostRoutes, PhoneNoteIsStoredWholeAndRunsTheKeeper) {
  auto none = call("GET", "/api/adb-port");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.json.get("error"), json::Value("아직 쪽지가 없습니다"));

  const auto keeper = script("keeper.sh", "exec sleep 30\n");
  options_.adb_keeper = keeper;
  options_.tools.zsh = "/bin/sh";
  host_.reset();
  auto stored = post("/api/adb-port", R"j({"ip":"192.168.0.7","port":37099,"at":5})j");
  EXPECT_EQ(stored.status, 200u);
  EXPECT_EQ(stored.body, R"j({"ip":"192.168.0.7","port":37099,"at":1700000000123})j");
  EXPECT_EQ(host()->running_keepers(), 1u);  // answered while the keeper still runs
  EXPECT_EQ(testing::read_file(dir_ / "adb.json"),
            "{\n  \"ip\": \"192.168.0.7\",\n  \"port\": 37099,\n  \"at\": 1700000000123\n}");

  auto zero = post("/api/adb-port", R"j({"ip":"10.0.0.1","port":0})j");
  EXPECT_EQ(zero.status, 400u);
  EXPECT_EQ(zero.json.get("error"), json::Value("port 가 0 입니다"));
  EXPECT_EQ(call("GET", "/api/adb-port").body, stored.body);

  host()->stop();
  EXPECT_TRUE(testing::eventually([&] {
    io_.poll();
    return host()->running_keepers() == 0;
  }));

  options_.adb_file.reset();
  options_.adb_keeper.reset();
  host_.reset();
  EXPECT_EQ(call("GET", "/api/adb-port").status, 503u);
  auto unset = post("/api/adb-port", R"j({"ip":"a","port":1})j");
  EXPECT_EQ(unset.status, 503u);
  EXPECT_EQ(unset.json.get("error"), json::Value("adb 우체통이 설정되지 않았습니다"));
}

TEST_F(HostRoutes, RacingNotesNeverReadHalfAFile) {
  auto shared = std::make_shared<const http_api::ApiState>(state());
  std::atomic<int> bad{0};
  auto worker = [&](bool writer, int n) {
    boost::asio::io_context io;
    auto routes = http_api::api_routes(shared);
    for (int i = 0; i < 20; ++i) {
      auto request = writer ? make_request("POST", "/api/adb-port", {{"content-type", "application/json"}},
                                           R"j({"ip":"10.0.0.)j" + std::to_string(n) + R"j(","port":)j" +
                                               std::to_string(1000 + i) + "}")
                            : make_request("GET", "/api/adb-port");
      request.headers.add("authorization", "Bearer " + std::string(kToken));
      auto r = async::block_on(io, routes.dispatch(request));
      if (r.status != 200 && r.status != 404) ++bad;
    }
    io.restart();
    io.run();  // the blocking pool lets go of this loop before it goes
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(worker, n % 2 == 0, n);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(HostRoutes, ChromeProfilesFromTheHomeFolder) {
  const auto file = dir_ / "Library/Application Support/Google/Chrome/Local State";
  std::filesystem::create_directories(file.parent_path());
  testing::write_file(file, R"j({"profile":{"info_cache":{"Profile 2":{"name":"B"},"Default":{"name":"A"}}}})j");
  set_env({{"HOME", dir_.path().string()}});
  EXPECT_EQ(call("GET", "/api/chrome/profiles").body,
            R"j({"profiles":[{"dir":"Default","name":"A","email":""},{"dir":"Profile 2","name":"B","email":""}]})j");
  set_env({});
  EXPECT_EQ(call("GET", "/api/chrome/profiles").body, R"j({"profiles":[]})j");
  set_env({{"HOME", (dir_ / "elsewhere").string()}});
  EXPECT_EQ(call("GET", "/api/chrome/profiles").body, R"j({"profiles":[]})j");
}

TEST_F(HostRoutes, LimitsFromTheScriptAreCachedWhenGood) {
  const auto report = dir_ / "report.json";
  const auto limits = script("limits.sh", "echo run >> '" + log().string() + "'\ncat '" + report.string() + "'\n");
  set_env({{"TAVREL_LIMITS_CMD", limits.string()}});
  auto pool = std::make_shared<FakePool>(2);
  options_.accounts = pool;
  auto runs = [&] {
    auto t = logged();
    return std::count(t.begin(), t.end(), '\n');
  };
  auto set_report = [&](const std::string& left) {
    testing::write_file(report, R"j({"ok":true,"buckets":[{"label":"Current week (all models)","left_pct":)j" + left +
                                    R"j(,"resets":"soon","severity":"ok"}]})j");
  };

  set_report("37.5");  // no figure: answered, not cached
  auto fraction = call("GET", "/api/limits");
  EXPECT_EQ(fraction.json.get("ok"), json::Value(false));
  EXPECT_EQ(fraction.json.get("accounts").size(), 2u);
  EXPECT_EQ(pool->refreshes.load(), 0);
  call("GET", "/api/limits");
  EXPECT_EQ(runs(), 2);

  set_report("37");
  auto good = call("GET", "/api/limits");
  EXPECT_EQ(good.json.get("weekly_left_pct"), json::Value(37));
  EXPECT_EQ(pool->refreshes.load(), 1);
  set_report("0");
  clock_->advance(30'000);
  EXPECT_EQ(call("GET", "/api/limits").json.get("weekly_left_pct"), json::Value(37));  // cached
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(pool->refreshes.load(), 2);  // the cached figure counts too

  clock_->advance(90'000);  // 120 s after the good answer
  auto zero = call("GET", "/api/limits");
  EXPECT_EQ(zero.json.get("weekly_left_pct"), json::Value(0));
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(pool->refreshes.load(), 2);  // 0 % left lifts no rest

  testing::write_file(report, "not json");
  clock_->advance(121'000);
  EXPECT_EQ(call("GET", "/api/limits").body.substr(0, 12), R"j({"ok":false,)j");

  options_.accounts = std::make_shared<FakePool>(1);
  host_.reset();
  EXPECT_EQ(call("GET", "/api/limits").body, R"j({"ok":false})j");  // one account lists none
}

TEST_F(HostRoutes, LimitsFromTheKeychainAndTheEndpoint) {
  async::Command cmd{"python3", {std::string(TAVREL_TEST_FAKES) + "/json_server.py"}, {}, {}};
  auto server = async::Child::start(io_.get_executor(), cmd);
  ASSERT_TRUE(server) << server.error().text;
  auto port = async::block_on(io_, server->read_line());
  ASSERT_TRUE(port && *port);
  options_.tools.usage_base = "http://127.0.0.1:" + **port;
  auto r = call("GET", "/api/limits");
  EXPECT_EQ(r.body,
            R"j({"ok":true,"weekly_left_pct":37,"model_weekly_left_pct":80,"model_weekly_name":"Opus",)j"
            R"j("weekly_resets":"Resets 7/4 3:05pm (Asia/Seoul)","severity":"ok"})j");
  call("GET", "/api/limits");
  EXPECT_EQ(logged(), "security find-generic-password -s Claude Code-credentials -w\n");  // once: cached
  server->kill();
}

// ---- the usage report over a real chat service ----

TEST(UsageRoute, ReportsTheFinishedAnswers) {
  testing::ChatHub hub;
  host::HostAccessOptions options;
  options.messages = hub.stores.messages;
  options.wall = hub.clock;
  hub.state.host = std::make_shared<host::HostAccess>(std::move(options));
  auto empty = hub.call("GET", "/api/usage?days=0&top=0");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(empty.json.get("days"), json::Value(1));
  EXPECT_EQ(empty.json.get("daily").size(), 1u);
  EXPECT_EQ(empty.json.get("totals").get("hit_pct"), json::Value(nullptr));

  auto sent = hub.send_json("POST", "/api/threads", R"j({"text":"  \n요약해 줘\n둘째 줄"})j");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  hub.finish_turns();
  auto report = hub.call("GET", "/api/usage?days=1000&top=500");
  ASSERT_EQ(report.status, 200u);
  EXPECT_EQ(report.json.get("days"), json::Value(366));
  EXPECT_EQ(report.json.get("daily").size(), 366u);
  EXPECT_EQ(report.json.get("totals").get("count"), json::Value(1));
  ASSERT_EQ(report.json.get("recent").size(), 1u);
  EXPECT_EQ(report.json.get("recent").at(0).get("prompt"), json::Value("요약해 줘"));
  EXPECT_EQ(report.json.get("recent").at(0).get("thread_id"), sent.json.get("thread").get("id"));
}

}  // namespace
}  // namespace tavrel::adapters
