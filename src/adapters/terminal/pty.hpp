#pragma once
// The terminal service's machine side on Linux: programs on pseudo-terminals (openpty and fork), the launcher that
// chooses the program, folder and environment of a new session, and the killer that ends every process of a
// session.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/terminal/ports.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::terminal {

// Starts a plan on a new pseudo-terminal. The child leads a session of its own with the terminal as its
// controlling terminal and standard streams, no other descriptor of the hub, default signal handling and an
// empty signal mask, the plan's folder and exactly the plan's environment. A failed chdir or exec comes back as
// the error's text.
class PosixPtyPort final : public app::terminal::PtyPort {
 public:
  Result<app::terminal::PtyProcess> spawn(const app::terminal::LaunchPlan& plan) override;  // PtyPort
};

struct LaunchSettings {
  std::string claude_bin = "claude";    // TAVREL_CLAUDE_BIN
  std::optional<std::string> work_dir;  // TAVREL_WORK_DIR
};

// The variable every session's program gets besides the inherited safe ones.
inline constexpr std::string_view kTermValue = "xterm-256color";

// The launch plan of an open: the folder (a requested one must be an absolute existing folder; else the work
// folder, HOME, or "/"), the program (claude with "--dangerously-skip-permissions", or the user's $SHELL when it
// is an absolute executable path, else /bin/sh) and the environment: the variables of `environ_list` whose names
// pass is_safe_env_name, in order, then TERM=xterm-256color.
std::expected<app::terminal::LaunchPlan, app::terminal::LaunchError> terminal_launch(
    const LaunchSettings& settings, app::terminal::TermKind kind, const std::optional<std::string>& cwd,
    std::uint16_t cols, std::uint16_t rows, const std::vector<std::pair<std::string, std::string>>& environ_list,
    const settings::EnvLookup& env = settings::process_env);

// The hub's own environment as (name, value) pairs, in order.
std::vector<std::pair<std::string, std::string>> own_environment();

// The launcher over the hub's own environment.
app::terminal::Launcher make_launcher(LaunchSettings settings);

// The process ids of every live process (zombies left out) whose session id is `sid` (field 6 of /proc/<pid>/stat),
// with their groups.
struct SessionMember {
  std::uint32_t pid;
  std::uint32_t pgrp;
};
std::vector<SessionMember> session_members(std::uint32_t sid, const std::filesystem::path& proc_root = "/proc");

// A terminal and the program that leads its session.
struct Attached {
  pid_t leader = 0;                  // the program's pid, the session's id
  std::uint64_t leader_started = 0;  // the program's start time (clock ticks after boot)
  std::uint64_t rdev = 0;            // the terminal's device number; 0: unknown (only the session is looked for)
};

// Kills, with SIGKILL, every process still attached to the terminal: the members of the session (started no
// earlier than its leader, while the leader's pid is not another process's) with every process group that has a
// member in it (background jobs of a shell with job control lead groups of their own), and every process that
// has the terminal as its controlling terminal or holds it open (`setsid sleep &` leaves the session but keeps the
// terminal). Each kill goes through a pidfd checked against the start time read in the scan, so a pid that was
// reused meanwhile is never hit. Blocking; the killer runs it on a thread.
void kill_attached(const Attached& terminal, const std::filesystem::path& proc_root = "/proc");

// kill_attached for the session led by the live process `pid`, without its terminal.
void kill_session(std::uint32_t pid);

// The production killer: kill_session on a "term-kill" thread of its own; returns at once.
app::terminal::Killer make_killer();

}  // namespace tavrel::adapters::terminal
