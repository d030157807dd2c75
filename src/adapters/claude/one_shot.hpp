#pragma once
// One run of the `claude` program for a short question: no session, no tools, no settings, the prompt on the
// command line, under a time limit. Shared by the titler, the suggester and the recapper.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrel::adapters {
class ClaudeAccounts;
}

namespace tavrel::adapters::claude_one_shot {

// The WARN texts of one side model, and its log target.
struct LogTexts {
  std::string_view target;
  std::string_view late;          // the time limit passed {ms}
  std::string_view start_failed;  // the program could not start or be read {error}
  std::string_view error_exit;    // a non-zero exit
};

// The fifteen arguments of a run.
std::vector<std::string> args(std::string_view prompt, std::string_view model,
                              std::string_view system_prompt = "지시대로 짧게 답한다.");

// Runs the program with the account pool's current account (without a pool: the inherited environment) and
// returns its standard output (invalid UTF-8 replaced) when it exits with 0 within the limit; otherwise none and
// one WARN. The whole process group is killed at the limit.
boost::asio::awaitable<std::optional<std::string>> run(std::string program, std::string model, std::string prompt,
                                                       std::uint64_t limit_ms, LogTexts logs,
                                                       std::shared_ptr<ClaudeAccounts> accounts);

// The last n characters of s (all of s when it is shorter); nothing marks the cut.
std::string_view last_chars(std::string_view s, std::size_t n);

}  // namespace tavrel::adapters::claude_one_shot
