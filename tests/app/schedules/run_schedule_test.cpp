#include "app/schedules/run_schedule.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "domain/marks/display.hpp"
#include "support/log_capture.hpp"
#include "support/loop_thread.hpp"

namespace tavrel::app::run_schedule {
namespace {

namespace asio = boost::asio;
using domain::CronSpec;
using domain::Schedule;

// Milliseconds since the epoch of a wall-clock time in UTC+9.
std::int64_t kst_ms(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return (static_cast<std::int64_t>(::timegm(&tm)) - 9 * 3600) * 1000;
}

Schedule schedule(std::string name, std::string_view cron, std::string channel = "자유게시판",
                  std::string prompt = "프롬프트") {
  auto parsed = CronSpec::parse(cron);
  EXPECT_TRUE(parsed) << cron;
  return Schedule{std::move(name), std::move(prompt), std::move(channel), parsed.value_or(CronSpec{})};
}

// Records what the runner asks of the chat service, in order.
class FakeTurns final : public ScheduleTurns {
 public:
  asio::awaitable<Result<void>> open_turn(domain::Thread thread, std::string prompt) override {
    std::lock_guard lock(mu);
    calls.push_back("open " + thread.title + " " + prompt);
    if (refuse == thread.title) co_return fail(Error::internal("디스크가 꽉 찼다"));
    opened.push_back(std::move(thread));
    co_return ok();
  }
  std::vector<std::string> known_channels() const override { return domain::display::built_in_channels(); }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<domain::Thread> opened;
  std::string refuse;
};

class FakeSource final : public domain::ScheduleSource {
 public:
  std::vector<Schedule> load() override {
    std::lock_guard lock(mu);
    ++loads;
    return schedules;
  }
  void set(std::vector<Schedule> s) {
    std::lock_guard lock(mu);
    schedules = std::move(s);
  }
  int load_count() {
    std::lock_guard lock(mu);
    return loads;
  }
  std::mutex mu;
  std::vector<Schedule> schedules;
  int loads = 0;
};

// ---- the due rule ----

TEST(DueSchedules, LooksAtTheMinutesSinceTheLastLookButNoMoreThanFive) {
  const std::int64_t nine = kst_ms(2024, 3, 4, 9, 0) / 60'000;
  const std::vector<Schedule> list{schedule("nine", "0 9 * * *"), schedule("every", "* * * * *"),
                                   schedule("ten past", "10 9 * * *")};
  auto names = [&](std::int64_t last, std::int64_t now) {
    std::vector<std::string> out;
    for (const auto* s : due_schedules(list, last, now)) out.push_back(s->name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(nine - 1, nine), (V{"nine", "every"}));
  EXPECT_EQ(names(nine, nine + 1), (V{"every"}));
  EXPECT_EQ(names(nine - 1, nine + 3), (V{"nine", "every"}));    // once, however many minutes match
  EXPECT_EQ(names(nine - 60, nine + 4), (V{"nine", "every"}));   // window nine..nine+4
  EXPECT_EQ(names(nine - 60, nine + 5), (V{"every"}));           // nine is more than five minutes back
  EXPECT_EQ(names(nine - 60, nine + 10), (V{"every", "ten past"}));
  EXPECT_EQ(names(nine, nine), V{});
  EXPECT_EQ(names(nine + 5, nine), V{});
}

TEST(ScheduleTitle, ChannelInBracketsThenName) {
  EXPECT_EQ(schedule_title(schedule("아침 뉴스", "0 9 * * *", "뉴스")), "[뉴스] 아침 뉴스");
  EXPECT_EQ(schedule_title(schedule("n", "0 9 * * *", "")), "[] n");
}

// ---- the loop on a manual clock ----

// The wall clock: the manual clock's time plus an offset that a test moves to set the clock back or forward.
class WallClock final : public Clock {
 public:
  explicit WallClock(std::shared_ptr<async::ManualClock> ticks) : ticks_(std::move(ticks)) {}
  std::int64_t now_ms() const override { return ticks_->now_ms() + offset_.load(); }
  void set(std::int64_t ms) { offset_ = ms - ticks_->now_ms(); }

 private:
  std::shared_ptr<async::ManualClock> ticks_;
  std::atomic<std::int64_t> offset_{0};
};

class Runner : public ::testing::Test {
 protected:
  void TearDown() override { loop_.stop(); }

  void start_at(std::int64_t ms) {
    wall_->set(ms);
    loop_.spawn(run(turns_, source_, wall_, clock_));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  // One pass after another, each 20 s later, until `count` passes ran.
  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      clock_->advance(tick_ms);
      ASSERT_TRUE(clock_->wait_for_sleepers(1));
    }
  }
  // Sets the wall clock (forward or back) so that the next pass, 20 s later, runs at `ms`.
  void jump_to(std::int64_t ms) {
    wall_->set(ms - tick_ms);
    passes(1);
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::shared_ptr<WallClock> wall_ = std::make_shared<WallClock>(clock_);
  std::shared_ptr<FakeTurns> turns_ = std::make_shared<FakeTurns>();
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  testing::LogCapture logs_;
  testing::LoopThread loop_;
};

TEST_F(Runner, FiresInTheFirstPassAfterItsMinute) {
  source_->set({schedule("morning", "0 9 * * *")});
  start_at(kst_ms(2024, 3, 4, 8, 59, 30));
  passes(1);  // 08:59:50: still the start minute, the file is not even read
  EXPECT_EQ(source_->load_count(), 0);
  EXPECT_TRUE(turns_->take_calls().empty());
  passes(1);  // 09:00:10
  EXPECT_EQ(source_->load_count(), 1);
  EXPECT_EQ(turns_->take_calls(),
            (std::vector<std::string>{"open [자유게시판] morning 프롬프트"}));
  ASSERT_EQ(turns_->opened.size(), 1u);
  EXPECT_EQ(logs_.count("예약을 열었다 name=\"morning\" thread=\"" + turns_->opened[0].id + "\""), 1u);
  passes(9);  // the rest of the day's first minutes: nothing more
  EXPECT_TRUE(turns_->take_calls().empty());
}

TEST_F(Runner, TheMinuteItStartsInDoesNotFire) {
  source_->set({schedule("morning", "0 9 * * *")});
  start_at(kst_ms(2024, 3, 4, 9, 0, 10));
  passes(20);
  EXPECT_TRUE(turns_->take_calls().empty());
}

TEST_F(Runner, ASlowPassOrAJumpFiresEachScheduleOnce) {
  source_->set({schedule("every", "* * * * *")});
  const std::int64_t t0 = kst_ms(2024, 3, 4, 12, 0, 5);
  start_at(t0);
  jump_to(t0 + 3 * 60'000);  // three minutes in one pass
  EXPECT_EQ(turns_->take_calls().size(), 1u);  // one firing
  EXPECT_EQ(turns_->opened.size(), 1u);
}

TEST_F(Runner, AfterAGapOnlyTheLatestFiveMinutesCount) {
  const std::int64_t t0 = kst_ms(2024, 3, 4, 9, 0, 5);
  source_->set({schedule("ten to", "50 9 * * *"), schedule("three to", "57 9 * * *"),
                schedule("now", "0 10 * * *")});
  start_at(t0);
  jump_to(t0 + 3'600'000);  // 10:00:05
  EXPECT_EQ(turns_->take_calls(),
            (std::vector<std::string>{"open [자유게시판] three to 프롬프트", "open [자유게시판] now 프롬프트"}));
}

TEST_F(Runner, AClockThatGoesBackRepeatsNoMinute) {
  source_->set({schedule("every", "* * * * *")});
  const std::int64_t t0 = kst_ms(2024, 3, 4, 12, 0, 5);
  start_at(t0);
  passes(3);  // 12:01:05 fires once
  EXPECT_EQ(turns_->opened.size(), 1u);
  const int loads = source_->load_count();
  jump_to(t0 - 10 * 60'000 + tick_ms);  // back to 11:50:25
  passes(33);                           // up to 12:01:25: all minutes already looked at
  EXPECT_EQ(turns_->opened.size(), 1u);
  EXPECT_EQ(source_->load_count(), loads);
  passes(2);  // 12:02:05
  EXPECT_EQ(turns_->opened.size(), 2u);
}

TEST_F(Runner, FailuresAreReportedAndTheRestOfThePassStillRuns) {
  source_->set({schedule("a", "0 9 * * *"), schedule("b", "0 9 * * *"), schedule("c", "0 9 * * *")});
  turns_->refuse = "[자유게시판] a";
  start_at(kst_ms(2024, 3, 4, 8, 59, 55));
  passes(1);
  EXPECT_EQ(turns_->take_calls(),
            (std::vector<std::string>{"open [자유게시판] a 프롬프트", "open [자유게시판] b 프롬프트",
                                      "open [자유게시판] c 프롬프트"}));
  EXPECT_EQ(logs_.count("예약 실행 실패 name=\"a\" error=\"디스크가 꽉 찼다\""), 1u);
  EXPECT_EQ(logs_.count("예약을 열었다"), 2u);
  EXPECT_FALSE(loop_.ended());
}

TEST_F(Runner, TheThreadRecordCarriesTitleChannelPreviewAndTime) {
  source_->set({schedule("개발 소식", "0 9 * * *", "개발", "첫 줄\n\n  둘째   줄 " + std::string(100, 'x')),
                schedule("뉴스", "0 9 * * *", "뉴스")});
  start_at(kst_ms(2024, 3, 4, 8, 59, 55));
  passes(1);
  ASSERT_EQ(turns_->opened.size(), 2u);
  const auto& dev = turns_->opened[0];
  EXPECT_EQ(dev.title, "[개발] 개발 소식");
  EXPECT_EQ(dev.marks.channel, "개발");
  EXPECT_EQ(dev.state, domain::ThreadState::running);
  EXPECT_EQ(dev.preview, domain::thread::preview_of(source_->schedules[0].prompt));
  EXPECT_EQ(dev.preview.rfind("첫 줄 둘째 줄 x", 0), 0u) << dev.preview;
  EXPECT_EQ(dev.updated_at_ms, kst_ms(2024, 3, 4, 9, 0, 15));
  EXPECT_EQ(dev.message_count, 0u);
  EXPECT_FALSE(dev.marks.archived || dev.marks.pinned || dev.marks.unread);
  EXPECT_EQ(dev.id.size(), 36u);
  const auto& news = turns_->opened[1];
  EXPECT_EQ(news.title, "[뉴스] 뉴스");
  EXPECT_EQ(news.marks.channel, std::nullopt);  // not a known channel
  EXPECT_NE(news.id, dev.id);
}

}  // namespace
}  // namespace tavrel::app::run_schedule
