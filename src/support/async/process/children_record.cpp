#include "support/async/process/children_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/core/config.hpp"
#include "support/core/log.hpp"
#include "support/core/proc_table.hpp"

namespace tavrel::async::children_record {
namespace {

constexpr std::string_view kTarget = "tavrel_server::support::async::children_record";
constexpr std::chrono::milliseconds kPoll{10};
constexpr std::string_view kBootPrefix = "boot ";

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool still_runs(const Entry& e) { return start_time(e.pid) == e.started; }

// Written whole and renamed over the record, without syncing: the record guards against a crash of the hub, not of
// the machine (after a reboot no program of the last run is left), and a program's start must not wait on the
// disk.
bool write_plain(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

struct Shared {
  std::mutex mu;
  std::shared_ptr<Record> record;  // guarded by mu
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: children are reaped during exit too
  return *s;
}

std::shared_ptr<Record> current() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return s.record;
}

}  // namespace

std::optional<std::uint64_t> start_time(pid_t pid) { return proc::start_time(pid); }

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

std::optional<std::string> recorded_boot(std::string_view text) {
  if (!text.starts_with(kBootPrefix)) return std::nullopt;
  text.remove_prefix(kBootPrefix.size());
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

void Record::write_locked() {
  std::string text;
  if (auto boot = proc::boot_id()) text = std::string(kBootPrefix) + *boot + "\n";
  for (const auto& e : entries_) text += std::to_string(e.pid) + " " + std::to_string(e.started) + "\n";
  if (!write_plain(file_, text)) {
    log::warn(kTarget, "자식 프로그램 기록을 쓰지 못했다", {{"path", file_.string()}, {"error", std::strerror(errno)}});
  }
}

void Record::add(pid_t pid) {
  auto started = start_time(pid);
  if (!started) return;  // already gone
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const Entry& e) { return !still_runs(e); });
  entries_.push_back(Entry{pid, *started});
  write_locked();
}

void Record::remove(pid_t pid) {
  std::lock_guard lock(mu_);
  if (std::erase_if(entries_, [pid](const Entry& e) { return e.pid == pid; }) > 0) write_locked();
}

void record_in(std::optional<std::filesystem::path> file) {
  auto record = file ? std::make_shared<Record>(std::move(*file)) : nullptr;
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.record = std::move(record);
}

void started(pid_t pid) {
  if (auto record = current()) record->add(pid);
}

void reaped(pid_t pid) {
  if (auto record = current()) record->remove(pid);
}

std::size_t end_survivors(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  const std::string text = read_all(file);
  const std::vector<Entry> recorded = parse(text);
  // A record of another boot names nothing that still runs; one without a boot id (an older hub's) is trusted for
  // exact matches only.
  const auto boot = recorded_boot(text);
  const auto now_boot = proc::boot_id();
  const bool other_boot = boot && boot != now_boot;
  std::vector<Entry> doomed;
  if (!other_boot) {
    const std::vector<proc::ProcStat> table = proc::all_processes();
    std::map<pid_t, const proc::ProcStat*> by_pid;
    for (const auto& p : table) by_pid[p.pid] = &p;
    for (const auto& e : recorded) {
      const auto holder = by_pid.find(e.pid);
      const bool leader_alive = holder != by_pid.end() && !holder->second->gone() && holder->second->started == e.started;
      // The pid now belongs to someone else: its group, if any, is theirs.
      if (holder != by_pid.end() && !leader_alive && !holder->second->gone()) continue;
      // Without a boot id only a living program vouches for its group.
      if (!boot && !leader_alive) continue;
      // A program that left its group (a script that made a session of its own) is still ended itself.
      if (leader_alive && holder->second->pgrp != e.pid) doomed.push_back(e);
      // The pid (and so the group id) cannot be given out again while a member of the group lives, so the
      // members found are the program's own, started after it.
      for (const auto& p : table) {
        if (p.pgrp == e.pid && !p.gone() && p.started >= e.started && p.pid != ::getpid()) {
          doomed.push_back(Entry{p.pid, p.started});
        }
      }
    }
  }
  std::size_t ended = 0;
  for (const auto& e : doomed) {
    if (proc::signal_same(e.pid, e.started, SIGKILL)) ++ended;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until &&
         std::any_of(doomed.begin(), doomed.end(), [](const Entry& e) { return still_runs(e); })) {
    std::this_thread::sleep_for(kPoll);
  }
  std::filesystem::remove(file, ec);
  if (ended > 0) log::warn(kTarget, "지난 실행의 자식 프로그램이 남아 있어 끝냈다", {{"count", ended}});
  return ended;
}

}  // namespace tavrel::async::children_record
