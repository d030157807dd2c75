#include "adapters/schedules/json_schedules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "app/schedules/run_schedule.hpp"
#include "support/async/async_clock.hpp"
#include "support/log_capture.hpp"
#include "domain/marks/display.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters {
namespace {

namespace fs = std::filesystem;

class JsonSchedulesTest : public ::testing::Test {
 protected:
  void write(std::string_view content) { std::ofstream(path_, std::ios::binary) << content; }

  static std::vector<std::string> names(const std::vector<domain::Schedule>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.name);
    return out;
  }

  tavrel::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path path_ = dir_ / "schedules.json";
};

constexpr std::string_view kNotArray = "예약 파일이 JSON 배열이 아니다";
constexpr std::string_view kBadCron = "크론 표현을 못 읽어 건너뛴다";

struct FileCase {
  const char* what;
  std::string content;
  std::vector<std::string> names;  // of the schedules loaded, in order
  std::string_view warn;           // the one WARN expected, or "" for a silent load
};

class JsonSchedulesFile : public JsonSchedulesTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(JsonSchedulesFile, LoadsOrRefuses) {
  const auto& c = GetParam();
  write(c.content);
  testing::LogCapture logs;
  const auto loaded = JsonSchedules(path_).load();
  EXPECT_EQ(names(loaded), c.names) << c.what;
  const auto warns = logs.matching(" WARN ");
  if (c.warn.empty()) {
    EXPECT_TRUE(warns.empty()) << c.what << ": " << (warns.empty() ? "" : warns[0]);
  } else {
    ASSERT_EQ(warns.size(), 1u) << c.what;
    EXPECT_NE(warns[0].find(c.warn), std::string::npos) << c.what << ": " << warns[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, JsonSchedulesFile,
    ::testing::Values(
        FileCase{"objects, optional keys left out", R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},
                   {"name":"b","cron":"*/5 * * * *","prompt":"q","channel":"개발","enabled":true}])",
                 {"a", "b"}, ""},
        FileCase{"white space around the array", " \t\r\n[{\"name\":\"a\",\"cron\":\"* * * * *\",\"prompt\":\"p\"}]\n ",
                 {"a"}, ""},
        FileCase{"other keys ignored whatever their value",
                 R"([{"name":"a","cron":"* * * * *","prompt":"p","note":{"x":[1,null]},"Enabled":false}])", {"a"}, ""},
        FileCase{"array entries", R"([["a","* * * * *","p",null],["b","* * * * *","p","개발",false],
                   ["c","* * * * *","p","",true]])",
                 {"a", "c"}, ""},
        FileCase{"empty array", "[]", {}, ""},
        FileCase{"disabled entry with a refused cron is silent",
                 R"([{"name":"off","cron":"nonsense","prompt":"p","enabled":false},
                    {"name":"on","cron":"0 9 * * *","prompt":"p"}])",
                 {"on"}, ""},
        FileCase{"enabled entry with a refused cron is skipped alone",
                 R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},{"name":"bad","cron":"0 9 * *","prompt":"p"},
                    {"name":"c","cron":"0 10 * * *","prompt":"p"}])",
                 {"a", "c"}, kBadCron},
        FileCase{"one entry without cron silences the file",
                 R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},{"name":"b","prompt":"p"}])", {}, kNotArray},
        FileCase{"keys match case-sensitively", R"([{"Name":"a","cron":"0 9 * * *","prompt":"p"}])", {}, kNotArray},
        FileCase{"a key twice", R"([{"name":"a","name":"b","cron":"0 9 * * *","prompt":"p"}])", {}, kNotArray},
        FileCase{"enabled null", R"([{"name":"a","cron":"0 9 * * *","prompt":"p","enabled":null}])", {}, kNotArray},
        FileCase{"wrong type", R"([{"name":"a","cron":"0 9 * * *","prompt":7}])", {}, kNotArray},
        FileCase{"an entry that is neither object nor array", R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},"x"])",
                 {}, kNotArray},
        FileCase{"array entry of three values", R"([["a","* * * * *","p"]])", {}, kNotArray},
        FileCase{"top-level object wrapping the array",
                 R"({"schedules":[{"name":"a","cron":"0 9 * * *","prompt":"p"}]})", {}, kNotArray},
        FileCase{"empty file", "", {}, kNotArray},
        FileCase{"white space only", " \n\t", {}, kNotArray},
        FileCase{"byte-order mark", "\xEF\xBB\xBF[]", {}, kNotArray},
        FileCase{"comment", "// mine\n[]", {}, kNotArray},
        FileCase{"comma after the last entry", R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},])", {}, kNotArray},
        FileCase{"something after the array", "[] []", {}, kNotArray},
        FileCase{"not UTF-8", "[{\"name\":\"\xFF\",\"cron\":\"0 9 * * *\",\"prompt\":\"p\"}]", {},
                 "예약 파일을 못 읽었다"}));

TEST_F(JsonSchedulesTest, FillsTheDefaultChannelOnlyForMissingOrNull) {
  write(R"([{"name":"a","cron":"0 9 * * 7","prompt":"첫 줄\n둘째 줄"},
           {"name":"b","cron":"0 9 * * *","prompt":"p","channel":null},
           {"name":"c","cron":"0 9 * * *","prompt":"p","channel":""},
           {"name":"d","cron":"0 9 * * *","prompt":"p","channel":"뉴스"}])");
  const auto s = JsonSchedules(path_).load();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].channel, "자유게시판");
  EXPECT_EQ(s[0].prompt, "첫 줄\n둘째 줄");
  EXPECT_EQ(s[0].cron, *domain::CronSpec::parse("0 9 * * 0"));
  EXPECT_EQ(s[1].channel, "자유게시판");
  EXPECT_EQ(s[2].channel, "");
  EXPECT_EQ(s[3].channel, "뉴스");
}

TEST_F(JsonSchedulesTest, MissingFileIsReportedWithItsPathOnEveryLoad) {
  testing::LogCapture logs;
  JsonSchedules source(path_);
  EXPECT_TRUE(source.load().empty());
  EXPECT_TRUE(source.load().empty());
  const auto warns = logs.matching("예약 파일을 못 읽었다");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find(path_.string()), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("No such file or directory"), std::string::npos) << warns[0];
}

TEST_F(JsonSchedulesTest, ReadsTheFileAfreshOnEveryLoad) {
  testing::LogCapture logs;
  JsonSchedules source(path_);
  write(R"([{"name":"a","cron":"0 9 * * *","prompt":"p"}])");
  EXPECT_EQ(names(source.load()), std::vector<std::string>{"a"});
  write(R"([{"name":"a","cron":"0 9 * * *","prompt":"p"},{"name":"b"}])");
  EXPECT_TRUE(source.load().empty());
  write(R"([{"name":"b","cron":"0 9 * * *","prompt":"p"}])");
  EXPECT_EQ(names(source.load()), std::vector<std::string>{"b"});
}

TEST_F(JsonSchedulesTest, AFolderInPlaceOfTheFileIsUnreadable) {
  fs::create_directory(path_);
  testing::LogCapture logs;
  EXPECT_TRUE(JsonSchedules(path_).load().empty());
  EXPECT_EQ(logs.count("예약 파일을 못 읽었다"), 1u);
}

// The runner over a real schedules file: a broken file is reported each new minute and costs that minute's
// firings, and the runner goes on to fire once the file is mended.
class OpenedTitles final : public app::run_schedule::ScheduleTurns {
 public:
  boost::asio::awaitable<Result<void>> open_turn(domain::Thread thread, std::string) override {
    std::lock_guard lock(mu_);
    titles_.push_back(thread.title);
    co_return ok();
  }
  std::vector<std::string> known_channels() const override { return domain::display::built_in_channels(); }
  std::vector<std::string> titles() {
    std::lock_guard lock(mu_);
    return titles_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> titles_;
};

TEST_F(JsonSchedulesTest, ABrokenFileCostsItsMinutesButNotTheRunner) {
  testing::LogCapture logs;
  auto clock = std::make_shared<async::ManualClock>(1'709'510'370'000);  // 2024-03-04 08:59:30 in UTC+9
  auto turns = std::make_shared<OpenedTitles>();
  write(R"([{"name":"every","cron":"* * * * *","prompt":"p","channel":"개발"},)");  // a comma too many
  testing::LoopThread loop;
  loop.spawn(app::run_schedule::run(turns, std::make_shared<JsonSchedules>(path_), clock, clock));
  auto pass = [&] {
    clock->advance(app::run_schedule::tick_ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  };
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  pass();
  pass();  // 09:00:10
  EXPECT_EQ(logs.count("예약 파일이 JSON 배열이 아니다"), 1u);
  EXPECT_TRUE(turns->titles().empty());
  write(R"([{"name":"every","cron":"* * * * *","prompt":"p","channel":"개발"}])");
  pass();
  pass();  // 09:00:50: the broken minute is not looked at again
  EXPECT_TRUE(turns->titles().empty());
  pass();  // 09:01:10
  EXPECT_EQ(turns->titles(), std::vector<std::string>{"[개발] every"});
  EXPECT_FALSE(loop.ended());
  loop.stop();
}

TEST(SchedulesFromConfig, ASourceOnlyWhenAFileIsConfigured) {
  Config config;
  EXPECT_EQ(schedules_from_config(config), nullptr);
  config.schedules = "/srv/schedules.json";
  const auto source = schedules_from_config(config);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->path(), fs::path("/srv/schedules.json"));
}

}  // namespace
}  // namespace tavrel::adapters
