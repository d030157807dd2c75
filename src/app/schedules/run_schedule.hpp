#pragma once
// The schedule runner: every 20 s it looks at the clock, and on each new minute it loads the schedules and,
// for each one whose cron expression matched a minute since its last look, opens a new thread named after
// the schedule and sends the schedule's prompt into it as the user's message.
//
// Nothing is persisted: after a restart the runner begins at the current minute, so minutes that passed
// while the hub was down are not caught up; after a gap of more than five minutes only the latest five are
// looked at.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/schedules/schedule.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::run_schedule {

// The pause between two looks at the clock, ms. It starts after the previous pass's work.
inline constexpr std::int64_t tick_ms = 20'000;
// How many minutes, the newest included, one pass may look back over.
inline constexpr std::int64_t catch_up_minutes = 5;

// What the runner needs of the chat service: the known channel names and the turn that opens a thread. Scheduled
// prompts bypass the client-send ledger, the send queue and the shutting-down check of the ordinary send path.
class ScheduleTurns {
 public:
  virtual ~ScheduleTurns() = default;
  // Opens a turn in the new thread, the prompt its user's message (no attachments, no location): the thread is
  // stored with its first messages in one write and announced; resolves once the turn has started, not when the
  // answer ends. On a failed write nothing was stored and nothing announced.
  virtual boost::asio::awaitable<Result<void>> open_turn(domain::Thread thread, std::string prompt) = 0;
  // The hub's known channel names now: the channel mark a title may name.
  virtual std::vector<std::string> known_channels() const = 0;
};

// The minute index of an instant: ms since the epoch divided by 60,000 (floored).
std::int64_t minute_of(std::int64_t ms);

// The schedules, in file order, whose cron expression matches a minute from max(last + 1, now - 4) to now.
// Empty when now <= last.
std::vector<const domain::Schedule*> due_schedules(const std::vector<domain::Schedule>& schedules,
                                                   std::int64_t last, std::int64_t now);

// "[" channel "] " name.
std::string schedule_title(const domain::Schedule& schedule);

// Opens the thread (state running, preview of the prompt, channel mark from the title when it names a known
// channel, the clock's time) with its turn. Returns the new thread, or the error: a store failure leaves no thread
// and no event.
boost::asio::awaitable<Result<domain::Thread>> open_thread(ScheduleTurns& turns, const Clock& clock,
                                                           std::string title, std::string prompt);

// The runner loop; never returns (it ends with the runtime). `clock` gives the time (the chat service's
// clock); `sleeper` measures the pause between passes, so that a wall clock set back or forward only
// changes which minutes are looked at, never how long a pause lasts. Production passes one SystemClock.
boost::asio::awaitable<void> run(std::shared_ptr<ScheduleTurns> turns, std::shared_ptr<domain::ScheduleSource> source,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<async::AsyncClock> sleeper,
                                 std::int64_t tick = tick_ms);

}  // namespace tavrel::app::run_schedule
