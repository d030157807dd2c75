#pragma once
// The record of the programs the hub has running, kept in the data folder so that the next start can end any of
// them that outlived a crash of the hub. Every program started through support/async/process is added when it
// starts and taken out when it is reaped. A process is known by its pid and its start time together, so a pid the
// system has since given to another program is never touched.
//
// The file: a first line "boot <boot id>", then one "PID START" line per program (START: its start time in clock
// ticks after boot). Each program leads a process group of its own, so the group is ended with it: its members
// are the processes of group PID that started no earlier than the program, while no other process holds the pid.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::async::children_record {

// The record's file in the data folder (the name it had when only the engine's programs were recorded).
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
// The boot id a record's text names; none in a record written before boot ids were kept.
std::optional<std::string> recorded_boot(std::string_view text);

class Record {
 public:
  explicit Record(std::filesystem::path file) : file_(std::move(file)) {}

  // Adds a program that has just started; entries whose process is gone are dropped on the way. A failed write
  // is logged: the record is a safety net, not a condition of running the program.
  void add(pid_t pid);
  // Takes out a program that has been reaped.
  void remove(pid_t pid);

 private:
  void write_locked();
  std::filesystem::path file_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// Where the programs started from now on are recorded (every start and reap of support/async/process, and
// programs started elsewhere through started() and reaped()); none: not recorded. Set once at start, after
// end_survivors.
void record_in(std::optional<std::filesystem::path> file);
void started(pid_t pid);
void reaped(pid_t pid);

// Ends the recorded programs of the last run that still run, and what is left of their process groups (a
// program's own children outlive it when the kernel ends it with the hub), waits up to `wait` for them to be gone
// and removes the record. Gives how many processes were ended.
std::size_t end_survivors(const std::filesystem::path& file, std::chrono::milliseconds wait = kSurvivorWait);

}  // namespace tavrel::async::children_record
