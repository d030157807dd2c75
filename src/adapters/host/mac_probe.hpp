#pragma once
// The macOS host probe: one shell script of the system's tools (sysctl, vm_stat, df, top) whose sections give
// the status figures, and `ps` for the process list. On a machine without those tools the figures they would
// give are simply absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "adapters/host/cpu_sampler.hpp"
#include "adapters/host/status.hpp"
#include "adapters/host/tools.hpp"

namespace tavrel::adapters::host_probe_mac {

// Where the processor figure of a status run comes from.
enum class CpuSource {
  script,   // the script's own `top` run (section 4)
  sampler,  // a recent line of the processor sampler (section 4 left empty)
};

// The status script: six sections separated by "---" lines.
std::string status_script(const host::HostTools& tools, CpuSource cpu = CpuSource::script);
// The process list script: the memory size, "---", then `ps` lines of resident KB and arguments.
std::string procs_script(const host::HostTools& tools);

// The page count of the first vm_stat line that begins with the label.
std::optional<std::uint64_t> vm_stat_pages(std::string_view vm_stat, std::string_view label);
// A figure of `sysctl vm.swapusage` ("total", "used" or "free") in MB.
std::optional<std::int64_t> swap_mb(std::string_view swapusage, std::string_view label);
// The figures of the six sections (the processor line given alone). Without `os`.
host::HostStatus parse_status(std::string_view memsize, std::string_view vm_stat, std::string_view df,
                                   std::string_view swapusage, std::string_view cpu_line,
                                   std::string_view cores_and_load);
// The status of the script's whole output; the processor figure from `cpu_line` when given, else from section 4.
host::HostStatus parse_script_output(std::string_view output,
                                          std::optional<std::string_view> cpu_line = std::nullopt);

// One `ps -Axo rss=,args=` line: the program name (an application bundle's name for programs inside one) and
// the resident memory in KB.
std::optional<std::pair<std::string, std::int64_t>> ps_line(std::string_view line);
// The process list of the script's whole output.
host::ProcList parse_procs_output(std::string_view output, std::size_t top);

// Runs the status script within the limit; an empty status when it cannot run or takes too long. Starts the
// processor sampler when none runs, and takes the processor figure from its line while that line is recent.
boost::asio::awaitable<host::HostStatus> status(const host::HostTools& tools, std::int64_t limit_ms,
                                                     CpuSampler& sampler);
// Runs the process list script within the limit; an empty list when it cannot run or takes too long.
boost::asio::awaitable<host::ProcList> procs(const host::HostTools& tools, std::int64_t limit_ms,
                                                  std::size_t top);

}  // namespace tavrel::adapters::host_probe_mac
