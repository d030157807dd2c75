#include "support/core/proc_table.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace tavrel::proc {
namespace {

namespace fs = std::filesystem;

std::string read_small(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<pid_t> pid_of_name(std::string_view name) {
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(std::string(name));
  if (value <= 0 || value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// "PID (NAME) STATE PPID PGRP SESSION TTY_NR …": the name may hold blanks and parentheses, so the fields count
// from the last ")".
std::optional<ProcStat> parse_stat(pid_t pid, const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcStat out;
  out.pid = pid;
  std::string field;
  bool have_start = false;
  for (int n = 3; fields >> field; ++n) {
    try {
      switch (n) {
        case 3: out.state = field.empty() ? '?' : field[0]; break;
        case 5: out.pgrp = static_cast<pid_t>(std::stol(field)); break;
        case 6: out.session = static_cast<pid_t>(std::stol(field)); break;
        case 7: out.tty_nr = static_cast<std::uint64_t>(std::stoll(field)); break;
        case 22:
          out.started = std::stoull(field);
          have_start = true;
          break;
        default: break;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (have_start) break;
  }
  if (!have_start) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ProcStat> read_stat(pid_t pid, const fs::path& proc) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_small(proc / std::to_string(pid) / "stat");
  if (stat.empty()) return std::nullopt;
  return parse_stat(pid, stat);
}

std::vector<ProcStat> all_processes(const fs::path& proc) {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    auto pid = pid_of_name(entry.path().filename().native());
    if (!pid) continue;
    if (auto stat = read_stat(*pid, proc)) out.push_back(*stat);
  }
  return out;
}

std::optional<std::uint64_t> start_time(pid_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->gone()) return std::nullopt;
  return stat->started;
}

std::optional<std::string> boot_id() {
  std::string text = read_small("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

bool holds_device(pid_t pid, std::uint64_t rdev, const fs::path& proc) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / std::to_string(pid) / "fd", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && static_cast<std::uint64_t>(st.st_rdev) == rdev) {
      return true;
    }
  }
  return false;
}

bool signal_same(pid_t pid, std::uint64_t started, int sig) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (start_time(pid) == started) {
    sent = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), sig, nullptr, 0) == 0;
  }
  ::close(static_cast<int>(fd));
  return sent;
}

}  // namespace tavrel::proc
