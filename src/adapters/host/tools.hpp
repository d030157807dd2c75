#pragma once
// The outside programs of the host routes and their time limits. Production keeps the defaults; tests name
// their fakes, put them first on the children's PATH and shorten the limits.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/async/process/process.hpp"

namespace tavrel::adapters::host {

struct HostTools {
  std::string screencapture = "/usr/sbin/screencapture";
  std::string sips = "/usr/bin/sips";
  std::string sysctl = "/usr/sbin/sysctl";
  std::string top = "/usr/bin/top";
  std::string zsh = "/bin/zsh";
  // Where the vendor's OAuth usage endpoint lives; the path "/api/oauth/usage" is added to it.
  std::string usage_base = "https://api.anthropic.com";
  // Variables set in every child's environment on top of the hub's own (tests: PATH with their fakes).
  std::vector<std::pair<std::string, std::string>> child_env;

  // A command with the children's environment.
  async::Command command(std::string program, std::vector<std::string> args) const {
    async::Command cmd{std::move(program), std::move(args), {}, {}};
    cmd.env.set = child_env;
    return cmd;
  }
};

// Time limits in milliseconds.
struct HostLimits {
  std::int64_t mac_probe_ms = 10'000;  // the macOS status script
  std::int64_t mac_procs_ms = 5'000;   // the macOS process list
  std::int64_t power_ms = 45'000;      // the power script
  std::int64_t capture_ms = 15'000;    // screen capture and scaling together
  std::int64_t shell_ms = 5'000;       // each click, key or bounds command
  std::int64_t type_ms = 30'000;       // the typing program
  std::int64_t limits_ms = 10'000;     // the limits script, the keychain read and the usage request each
  std::int64_t status_cache_ms = 15'000;
  std::int64_t cpu_line_fresh_ms = 15'000;  // a processor sampler line stands in for the script's `top` this long
  std::int64_t sampler_idle_ms = 60'000;    // the sampler ends once no probe has asked for this long
  std::int64_t sampler_read_ms = 20'000;    // the longest wait for a line of the sampler's `top`
  std::int64_t limits_cache_ms = 120'000;
};

}  // namespace tavrel::adapters::host
