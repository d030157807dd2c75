#pragma once
// The record of the engine programs the hub has running, kept in the data folder so that the next start can end
// any of them that outlived a crash of the hub. A process is known by its pid and its start time together, so a
// pid the system has since given to another program is never touched.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel::adapters::children_record {

// The record's file in the data folder.
inline constexpr std::string_view kFile = "engine-children";
// How long the start waits for ended survivors to be gone.
inline constexpr std::chrono::milliseconds kSurvivorWait{2000};

// The start time of a process (clock ticks after boot, as /proc/PID/stat gives it); none when no process of that
// pid runs (a zombie counts as gone).
std::optional<std::uint64_t> start_time(pid_t pid);

struct Entry {
  pid_t pid = 0;
  std::uint64_t started = 0;  // start_time of the process when it was recorded
};

// The entries of a record's text, one "PID START" per line; lines that do not read are skipped.
std::vector<Entry> parse(std::string_view text);

class Record {
 public:
  explicit Record(std::filesystem::path file) : file_(std::move(file)) {}

  // Adds a program that has just started; entries whose process is gone are dropped on the way. A failed write
  // is logged: the record is a safety net, not a condition of running the program.
  void add(pid_t pid);

 private:
  std::filesystem::path file_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Ends the recorded programs of the last run that still run (same pid and start time), each with its process
// group, waits up to `wait` for them to be gone and empties the record. Gives how many were ended.
std::size_t end_survivors(const std::filesystem::path& file, std::chrono::milliseconds wait = kSurvivorWait);

}  // namespace tavrel::adapters::children_record
