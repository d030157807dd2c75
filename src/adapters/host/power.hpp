#pragma once
// The power script: a program the user installs that reports, and switches, the machine's power and lock
// state. It gets one word ("status", "on" or "off") and prints the state object as the last JSON line of its
// output.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/host/tools.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::host {

inline constexpr std::string_view kNoScript = "이 기기에는 전원 스크립트가 없습니다";
inline constexpr std::string_view kStalled = "전원 스크립트가 멈췄습니다";
inline constexpr std::string_view kBadAction = "action 은 off 또는 on 입니다";

// TAVREL_POWER_CMD as written, else <data>/bin/mac-power.sh; only when it names an existing file.
std::optional<std::filesystem::path> power_script(const settings::EnvLookup& env, const std::filesystem::path& data_dir);

// The JSON value of the last line that reads as JSON (lines end at "\n", a "\r" before it dropped; each line
// trimmed); none when no line does.
std::optional<json::Value> last_json_line(std::string_view text);

// The state object: the last JSON line when it is an object whose `locked` is a boolean; none otherwise.
std::optional<json::Value> parse_state(std::string_view output);

// Runs the script with the word and gives its state object. Errors: unavailable (no script), timeout (the
// limit passed; the script is killed), internal (it could not start; the system's text), upstream (no state
// object; its standard error trimmed).
boost::asio::awaitable<Result<json::Value>> run_power(const HostTools& tools, std::int64_t limit_ms,
                                                      std::optional<std::filesystem::path> script, std::string word);

}  // namespace tavrel::adapters::host
