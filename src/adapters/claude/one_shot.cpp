#include "adapters/claude/one_shot.hpp"

#include <algorithm>
#include <cstdint>

#include "adapters/claude/accounts.hpp"
#include "support/async/process/process.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::claude_one_shot {

std::vector<std::string> args(std::string_view prompt, std::string_view model, std::string_view system_prompt) {
  return {"-p",
          std::string(prompt),
          "--model",
          std::string(model),
          "--max-turns",
          "1",
          "--tools",
          "",
          "--setting-sources",
          "",
          "--disable-slash-commands",
          "--strict-mcp-config",
          "--no-session-persistence",
          "--system-prompt",
          std::string(system_prompt)};
}

boost::asio::awaitable<std::optional<std::string>> run(std::string program, std::string model, std::string prompt,
                                                       std::uint64_t limit_ms, LogTexts logs,
                                                       std::shared_ptr<ClaudeAccounts> accounts) {
  async::Command cmd;
  cmd.program = std::move(program);
  cmd.args = args(prompt, model);
  if (accounts) {
    ChildEnv env = inherited_env();
    accounts->apply_env(env, accounts->pick());
    cmd.env = async::Environment::exactly({env.begin(), env.end()});
  }
  async::RunOptions options;  // no input: standard input is the null device
  // A limit of 0 has passed as soon as the run starts (0 means "no limit" to the runner).
  options.time_limit_ms = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit_ms, 1, INT64_MAX));
  options.stderr_limit = 0;  // never read
  auto done = co_await async::run(std::move(cmd), std::move(options));
  if (!done) {
    log::warn(logs.target, logs.start_failed, {{"error", done.error().text}});
    co_return std::nullopt;
  }
  if (done->timed_out) {
    log::warn(logs.target, logs.late, {{"ms", static_cast<unsigned long long>(limit_ms)}});
    co_return std::nullopt;
  }
  if (!done->status.success()) {
    log::warn(logs.target, logs.error_exit);
    co_return std::nullopt;
  }
  co_return text::to_valid_utf8(done->out);
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = text::char_count(s);
  if (total <= n) return s;
  std::size_t i = 0;
  for (std::size_t skip = total - n; skip > 0; --skip) text::next_char(s, i);
  return s.substr(i);
}

}  // namespace tavrel::adapters::claude_one_shot
