#pragma once
// The host's operations, one per route: the status probe and the process list (portable or macOS, as the
// settings choose), the power script, the screen (capture, click, typing, keys), the phone note, the browser
// profiles, the account limits and the usage report. Each takes the HostAccess it works through (held until it
// ends) and gives its typed value or an Error whose kind is the answer's status and whose text the user's.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/host/access.hpp"
#include "adapters/host/adb_records.hpp"
#include "adapters/host/chrome.hpp"
#include "adapters/host/limits.hpp"
#include "adapters/host/status.hpp"
#include "domain/usage/usage_report.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::host {


// TAVREL_HOST_PROBE: "mac" (trimmed, exact) picks the macOS probe; anything else the portable one.
bool use_portable_probe(const settings::EnvLookup& env);

// The status, from the cache while it is young, else from the chosen probe (a portable probe that fails gives
// the empty status), with `os` set; a fresh one is cached.
boost::asio::awaitable<HostStatus> probe_status(std::shared_ptr<HostAccess> host, const settings::EnvLookup& env,
                                                std::filesystem::path data_dir);

// The busiest processes, `top` bounded to 1..60 (15 when none), from the chosen probe.
boost::asio::awaitable<ProcList> list_processes(std::shared_ptr<HostAccess> host, const settings::EnvLookup& env,
                                                std::optional<std::uint64_t> top);

// The power script (see power_script) run with the word; its state object, or run_power's errors.
boost::asio::awaitable<Result<json::Value>> power_state(std::shared_ptr<HostAccess> host,
                                                        const settings::EnvLookup& env,
                                                        std::filesystem::path data_dir, std::string word);

// A JPEG of the screen `w` wide (see capture_width). Errors: internal (the capture folder could not be made;
// the system's text), unavailable (kCaptureTimedOut, kNoRecording).
boost::asio::awaitable<Result<std::string>> capture_screen(std::shared_ptr<HostAccess> host,
                                                           std::optional<std::uint32_t> w);

struct ClickPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
};
// Clicks at the fractions x, y of the desktop (see click_command for the kind); the point clicked. Errors:
// unavailable (kNoBounds, kNoAccessibility).
boost::asio::awaitable<Result<ClickPoint>> click_screen(std::shared_ptr<HostAccess> host,
                                                        std::optional<std::string> kind, double x, double y);

// Types the text (nothing to do when it is empty). Errors: unavailable (the runner's text when the typing
// program could not start, else kTypeFailed).
boost::asio::awaitable<Result<void>> type_on_screen(std::shared_ptr<HostAccess> host, std::string text);

// Presses the key (its name already checked with key_allowed). Errors: unavailable (kKeyFailed).
boost::asio::awaitable<Result<void>> press_screen_key(std::shared_ptr<HostAccess> host, std::string key);

// The stored phone note. Errors: unavailable (kNoNoteFile), not_found (kNoNoteYet), internal (the reader's text).
boost::asio::awaitable<Result<AdbDoor>> read_phone_note(std::shared_ptr<HostAccess> host);

// Stores the note stamped `at_ms` under the note lock and starts a keeper run; the note stored. Errors:
// unavailable (kNoNoteFile), internal (the system's text).
boost::asio::awaitable<Result<AdbDoor>> store_phone_note(std::shared_ptr<HostAccess> host, AdbDoor door,
                                                         std::int64_t at_ms);

// The browser profiles of the Local State file under HOME; none without HOME or a readable UTF-8 file.
boost::asio::awaitable<Profiles> browser_profiles(const settings::EnvLookup& env);

// The account limits: the cached good summary, else the TAVREL_LIMITS_CMD script's report or the usage endpoint's
// (a good one is cached); with a weekly figure above 0 the pool's resting accounts are looked at again, and two
// accounts or more are listed.
boost::asio::awaitable<LimitsSummary> account_limits(std::shared_ptr<HostAccess> host,
                                                     const settings::EnvLookup& env);

// The usage report of the last `days` calendar days (1..366, 7 when none), lists of `top` (1..200, 40 when
// none). Errors: unavailable (app::kNoChatService: no message store), internal (the store's text).
boost::asio::awaitable<Result<domain::UsageReport>> usage_report(std::shared_ptr<HostAccess> host,
                                                                 std::optional<std::uint32_t> days,
                                                                 std::optional<std::uint64_t> top);

}  // namespace tavrel::adapters::host
