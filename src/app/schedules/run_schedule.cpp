#include "app/schedules/run_schedule.hpp"

#include <algorithm>
#include <utility>

#include "domain/marks/display.hpp"
#include "support/async/blocking.hpp"
#include "support/core/log.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app::run_schedule {
namespace {

constexpr std::string_view target = "tavrel_server::app::run_schedule";

}  // namespace

std::int64_t minute_of(std::int64_t ms) {
  std::int64_t q = ms / 60'000;
  if (ms % 60'000 != 0 && ms < 0) --q;
  return q;
}

std::vector<const domain::Schedule*> due_schedules(const std::vector<domain::Schedule>& schedules,
                                                   std::int64_t last, std::int64_t now) {
  std::vector<const domain::Schedule*> due;
  if (now <= last) return due;
  const std::int64_t from = std::max(last + 1, now - (catch_up_minutes - 1));
  for (const auto& s : schedules) {
    if (s.cron.matches_minutes(from, now)) due.push_back(&s);
  }
  return due;
}

std::string schedule_title(const domain::Schedule& schedule) {
  std::string title = "[";
  title += schedule.channel;
  title += "] ";
  title += schedule.name;
  return title;
}

boost::asio::awaitable<Result<domain::Thread>> open_thread(ScheduleTurns& turns, const Clock& clock,
                                                           std::string title, std::string prompt) {
  domain::Thread thread;
  thread.id = new_id();
  thread.marks.channel = domain::display::channel_of_title(title, turns.known_channels());
  thread.title = std::move(title);
  thread.state = domain::ThreadState::running;
  thread.preview = domain::thread::preview_of(prompt);
  thread.updated_at_ms = clock.now_ms();
  thread.message_count = 0;

  if (auto sent = co_await turns.open_turn(thread, std::move(prompt)); !sent) co_return fail(std::move(sent).error());
  co_return thread;
}

boost::asio::awaitable<void> run(std::shared_ptr<ScheduleTurns> turns, std::shared_ptr<domain::ScheduleSource> source,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<async::AsyncClock> sleeper,
                                 std::int64_t tick) {
  // The minute the runner starts in counts as looked at: a schedule due in it does not fire.
  std::int64_t last = minute_of(clock->now_ms());
  while (true) {
    co_await sleeper->sleep_ms(tick);
    const std::int64_t now = minute_of(clock->now_ms());
    if (now <= last) continue;  // the same minute, or the clock went back

    // The file is read afresh every new minute, so edits apply without a restart.
    // The job holds its own handle on the source: a runner aborted mid-read must not leave it dangling.
    auto read_file = [source] { return source->load(); };
    const auto schedules = co_await async::on_blocking_pool(std::move(read_file));
    for (const domain::Schedule* s : due_schedules(schedules, last, now)) {
      auto opened = co_await open_thread(*turns, *clock, schedule_title(*s), s->prompt);
      if (opened) {
        log::info(target, "예약을 열었다", {{"name", s->name}, {"thread", opened->id}});
      } else {
        log::warn(target, "예약 실행 실패", {{"name", s->name}, {"error", opened.error().text}});
      }
    }
    // Whatever the pass brought (nothing due, a bad file, failures), these minutes are done.
    last = now;
  }
}

}  // namespace tavrel::app::run_schedule
