#include "adapters/programs/children_record.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/core/atomic_file.hpp"
#include "support/core/config.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::children_record {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::children_record";
constexpr std::chrono::milliseconds kPoll{10};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool still_runs(const Entry& e) { return start_time(e.pid) == e.started; }

}  // namespace

std::optional<std::uint64_t> start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so fields count from the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (n == 22) return parse_unsigned(field);
  }
  return std::nullopt;
}

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto pid = parse_unsigned(std::string_view(line).substr(0, space), INT32_MAX);
    auto started = parse_unsigned(std::string_view(line).substr(space + 1));
    if (!pid || *pid == 0 || !started) continue;
    out.push_back(Entry{static_cast<pid_t>(*pid), *started});
  }
  return out;
}

void Record::add(pid_t pid) {
  auto started = start_time(pid);
  if (!started) return;  // already gone
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const Entry& e) { return !still_runs(e); });
  entries_.push_back(Entry{pid, *started});
  std::string text;
  for (const auto& e : entries_) text += std::to_string(e.pid) + " " + std::to_string(e.started) + "\n";
  if (auto written = write_file_atomic(file_, file_.string() + ".tmp", text); !written) {
    log::warn(kTarget, "엔진 자식 기록을 쓰지 못했다", {{"path", file_.string()}, {"error", written.error().text}});
  }
}

std::size_t end_survivors(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  std::vector<Entry> survivors = parse(read_all(file));
  std::erase_if(survivors, [](const Entry& e) { return !still_runs(e); });
  for (const auto& e : survivors) {
    // The engine program leads a process group of its own: the tools it started go with it.
    ::kill(-e.pid, SIGKILL);
    ::kill(e.pid, SIGKILL);
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until &&
         std::any_of(survivors.begin(), survivors.end(), [](const Entry& e) { return still_runs(e); })) {
    std::this_thread::sleep_for(kPoll);
  }
  std::filesystem::remove(file, ec);
  if (!survivors.empty()) {
    log::warn(kTarget, "지난 실행의 엔진 자식이 남아 있어 끝냈다", {{"count", survivors.size()}});
  }
  return survivors.size();
}

}  // namespace tavrel::adapters::children_record
