#pragma once
// The machine's processes as /proc shows them, and a kill that can never reach a process that only took over a
// pid: a process is known by its pid and its start time together, and the signal goes through a pidfd taken
// before the start time is checked.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::proc {

// The fields of /proc/PID/stat the hub uses.
struct ProcStat {
  pid_t pid = 0;
  char state = '?';           // "R", "S", "Z" …
  pid_t pgrp = 0;             // process group
  pid_t session = 0;          // session id
  std::uint64_t tty_nr = 0;   // the controlling terminal's device number; 0: none
  std::uint64_t started = 0;  // clock ticks after boot
  bool gone() const { return state == 'Z' || state == 'X'; }
};

// The stat of one process; none when no such process exists (a zombie is given, marked by its state).
std::optional<ProcStat> read_stat(pid_t pid, const std::filesystem::path& proc = "/proc");

// Every process of the machine that could be read, zombies included.
std::vector<ProcStat> all_processes(const std::filesystem::path& proc = "/proc");

// The start time of a live process; none when no process of that pid runs (a zombie counts as gone).
std::optional<std::uint64_t> start_time(pid_t pid);

// The identity of this boot of the machine (/proc/sys/kernel/random/boot_id); none where it cannot be read.
std::optional<std::string> boot_id();

// Whether the process holds an open descriptor on the character device `rdev` (a terminal). Processes whose
// descriptors cannot be read (another user's) do not.
bool holds_device(pid_t pid, std::uint64_t rdev, const std::filesystem::path& proc = "/proc");

// Sends `sig` to the process `pid` when it is still the one that started at `started`; false when it is not (or is
// gone). The pidfd is taken first and the start time checked after, so a pid reused in between is never signalled.
bool signal_same(pid_t pid, std::uint64_t started, int sig);

}  // namespace tavrel::proc
