#pragma once
// The calendar command: a program the user configures (TAVREL_CALENDAR_CMD) that serves every calendar read
// and write in place of Google. It runs through `sh -c` in a process group of its own, so a time limit ends it
// together with whatever it started.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/async/process/process.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::calendar {

inline constexpr std::chrono::milliseconds kReadLimit{20'000};
inline constexpr std::chrono::milliseconds kWriteLimit{25'000};
inline constexpr std::string_view kReadTimeout = "구글 캘린더가 20초 넘게 답하지 않아요. 조금 뒤에 다시 해 주세요";
inline constexpr std::string_view kWriteTimeout = "구글 캘린더가 25초 넘게 답하지 않아요. 조금 뒤에 다시 해 주세요";

// 1 to 1024 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_event_id(std::string_view id);

// `sh -c <command>`: its standard output (invalid UTF-8 replaced), whatever its exit status. Errors: the
// Korean time-out text when the limit passed (the group is killed), the system's text when it cannot start.
boost::asio::awaitable<Result<std::string>> run_read_command(std::string command,
                                                             std::chrono::milliseconds limit = kReadLimit);

// How a write run ended.
struct WriteRun {
  bool timed_out = false;  // the limit passed and the group was killed
  async::ExitStatus status;
  std::string out;  // standard output as it came (bytes)
};

// `sh -c "<command> write"` with `input` on its standard input and standard error discarded, under `limit`
// for the whole run. The error carries the system's text when it cannot start.
boost::asio::awaitable<Result<WriteRun>> run_write_command(std::string command, std::string input,
                                                           std::chrono::milliseconds limit = kWriteLimit);

}  // namespace tavrel::adapters::calendar
