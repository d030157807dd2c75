#pragma once
// Settings that let the hub start but will not do what the operator probably meant. Each is logged once at
// start as a WARN that names the setting, the value it held and what the hub does instead; nothing here
// changes what the hub does.
#include <optional>
#include <string>
#include <string_view>

#include "adapters/http/peers/uid.hpp"
#include "support/core/config.hpp"
#include "support/core/settings.hpp"

namespace tavrel::bootstrap {

// "claude" and "claude-cli" (the program engine), "demo" and "echo", in any ASCII letter case and without
// blanks around them once trimmed by the settings reader. Any other value also runs the program engine.
bool engine_setting_understood(std::string_view engine);

// The `claude` program refuses bypassPermissions when it runs as root, unless IS_SANDBOX is "1": every answer
// would then fail. True when this start is set up that way (the program engine, the bypass mode, root, and
// IS_SANDBOX anything but exactly "1", unset included).
bool root_bypass_refused(const Config& config, bool running_as_root,
                         const settings::EnvLookup& env = settings::process_env);

// The program engine answers through TAVREL_CLAUDE_BIN (default "claude"): true when that names no program the
// hub could run, neither an executable path nor a program on PATH (when PATH is unset, the runner's own default
// folders). False for the demo and echo engines, which run no program.
bool claude_program_missing(const Config& config, const settings::EnvLookup& env = settings::process_env);

// Logs the warnings of this start. `rejected_log_filter` is the TAVREL_LOG value that logging could not read.
void warn_about_settings(const Config& config, const std::optional<std::string>& rejected_log_filter,
                         bool running_as_root, const settings::EnvLookup& env = settings::process_env);

// A hub without a token tells its owner by the user the kernel's socket diagnostics name for a connection's peer.
// Asks `lookup` about a loopback connection of the hub's own: false, after a WARN that the owner cannot be
// recognised and that TAVREL_TOKEN is the way out, when it names nobody. True for a hub with a token, which asks
// nothing.
bool owner_recognisable(const Config& config, const adapters::http::OwnerLookup& lookup = adapters::http::peer_uid_of);

}  // namespace tavrel::bootstrap
