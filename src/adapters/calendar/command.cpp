#include "adapters/calendar/command.hpp"

#include <utility>

#include "support/core/text.hpp"

namespace tavrel::adapters::calendar {
namespace {

async::Command shell(std::string text) { return async::Command{"sh", {"-c", std::move(text)}, {}, {}}; }

}  // namespace

bool valid_event_id(std::string_view id) {
  if (id.empty() || id.size() > 1024) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

boost::asio::awaitable<Result<std::string>> run_read_command(std::string command, std::chrono::milliseconds limit) {
  async::RunOptions options;
  options.time_limit_ms = limit.count();
  async::Command cmd = shell(std::move(command));
  auto run = co_await async::run(std::move(cmd), std::move(options));
  if (!run) co_return fail(std::move(run.error()));
  if (run->timed_out) co_return fail(Error::timeout(std::string(kReadTimeout)));
  co_return text::to_valid_utf8(run->out);
}

boost::asio::awaitable<Result<WriteRun>> run_write_command(std::string command, std::string input,
                                                           std::chrono::milliseconds limit) {
  async::RunOptions options;
  options.input = std::move(input);
  options.time_limit_ms = limit.count();
  options.stderr_limit = 0;  // discarded
  async::Command cmd = shell(std::move(command) + " write");
  auto run = co_await async::run(std::move(cmd), std::move(options));
  if (!run) co_return fail(std::move(run.error()));
  WriteRun done{run->timed_out, run->status, std::move(run->out)};
  co_return done;
}

}  // namespace tavrel::adapters::calendar
