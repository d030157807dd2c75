#pragma once
// The command-line engine: one long-lived `claude` child per thread, speaking stream-JSON on its standard input
// and output. A turn keeps or replaces the thread's process, queues itself in the process's slot, writes its
// user line and waits for the outcome the output reader sends.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/claude/engine/session.hpp"
#include "app/ports/engine.hpp"
#include "support/core/config.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters {

class ClaudeAccounts;

// The engine's settings, read once at start-up.
struct ClaudeCliConfig {
  std::string program = "claude";                   // TAVREL_CLAUDE_BIN
  std::string permission_mode = "bypassPermissions";
  std::vector<std::filesystem::path> system_files;  // system.md, office.md of the data folder
  std::optional<std::string> work_dir;              // the children's working folder; none: the hub's own
  std::optional<std::string> model;
  std::optional<std::string> compact_window;  // "200k" as written
  std::optional<std::string> effort;
  std::uint64_t stall_ms = 0;  // 0: no stall limit

  // The settings of the hub's configuration.
  static ClaudeCliConfig from_config(const Config& config);
};

}  // namespace tavrel::adapters

namespace tavrel::adapters::claude_cli_engine {

// Texts of a turn that never reached the program.
inline constexpr std::string_view start_failed_text =
    "⚠️ 허브 PC 에서 Claude 를 띄우지 못했어요. 허브 PC 에 Claude Code 가 깔려 있는지 확인해 주세요.";
inline constexpr std::string_view not_delivered_text = "⚠️ 말을 전하지 못했어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view all_limited_text = "⚠️ Claude 계정이 모두 한도에 걸렸어요. ";

// The reply convention every engine process gets at the head of its system prompt.
std::string_view reply_convention_prompt();
// The convention, then "\n\n" and the trimmed text of each readable, non-blank system file, in order.
std::string system_prompt(const std::vector<std::filesystem::path>& files);

// The resume key trimmed, when it parses as a UUID.
std::optional<std::string> resume_key(const std::optional<std::string>& resume);
// The program's arguments for a new process. Reads the system files.
std::vector<std::string> cli_args(const ClaudeCliConfig& config, const std::optional<std::string>& resume,
                                  const std::optional<std::string>& effort, const std::optional<std::string>& model,
                                  const std::optional<std::string>& session_name);

// The prompt with the list of attached paths below it.
std::string prompt_text(const app::TurnRequest& request);
// A user message input line (no line feed).
std::string user_line(std::string_view prompt);
// An interrupt control request with a fresh request id, or the given one (no line feed).
std::string interrupt_line();
std::string interrupt_line(std::string_view request_id);

// Where the configured program is: a text with a folder part made absolute; a bare name looked up on PATH by
// its exact name (the first entry where something of that name exists). None when not found.
std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     const std::optional<std::string>& path_var);
std::optional<std::filesystem::path> resolve_program(std::string_view program);
// True when both paths are known and differ.
bool program_changed(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// The children's PATH when the hub is installed beside its tools: `<hub folder>/../bin` first when it holds the
// `kel` program, followed by the inherited entries that are not that folder. None: PATH stays as inherited.
std::optional<std::string> tool_path(const std::filesystem::path& hub_executable, const std::optional<std::string>& path_var);

}  // namespace tavrel::adapters::claude_cli_engine

namespace tavrel::adapters {

class ClaudeCliEngine final : public app::Engine {
 public:
  // Without an account pool: every process runs with the inherited environment.
  explicit ClaudeCliEngine(ClaudeCliConfig config, claude_cli_engine::Timings timings = {});
  ClaudeCliEngine(ClaudeCliConfig config, std::shared_ptr<ClaudeAccounts> pool,
                  claude_cli_engine::Timings timings = {});
  // Kills every process it still has.
  ~ClaudeCliEngine() override;
  ClaudeCliEngine(const ClaudeCliEngine&) = delete;
  ClaudeCliEngine& operator=(const ClaudeCliEngine&) = delete;

  std::string_view name() const override { return "claude-cli"; }  // Engine
  boost::asio::awaitable<Result<app::TurnOutcome>> run(app::TurnRequest request,
                                                       std::shared_ptr<domain::TurnSink> sink) override;  // Engine
  void interrupt(const std::string& thread_id) override;                  // Engine
  bool release(const std::string& thread_id) override;                    // Engine
  void set_archived(const std::string& thread_id, bool archived) override;  // Engine
  std::shared_ptr<app::OpenedTurnReceiver> take_opened_turns() override;  // Engine
  std::size_t background_tasks() const override;                          // Engine

  // The pid of the thread's live process, if any (for diagnostics and tests).
  std::optional<int> process_id(const std::string& thread_id) const;

  // Single-threaded loops the processes are spread over, one loop per process: a process's output is read, its
  // lines parsed and its turns driven on one thread, with no hand-off between threads per line. Set once, before
  // the first turn; without loops a process runs on the loop of the turn that started it.
  void use_loops(std::vector<boost::asio::any_io_executor> loops);

 private:
  boost::asio::awaitable<app::TurnOutcome> run_turn(app::TurnRequest request, std::shared_ptr<domain::TurnSink> sink);
  // Keeps or replaces the thread's process; a failure text when a new one cannot start.
  std::expected<claude_cli_engine::SessionEntry, std::string> spawn(const boost::asio::any_io_executor& ex,
                                                 const app::TurnRequest& request);
  // Starts a process and enters it into the map (the map's lock is held).
  std::expected<claude_cli_engine::SessionEntry, std::string> start_process(const boost::asio::any_io_executor& ex,
                                                         const app::TurnRequest& request,
                                                         const std::optional<std::filesystem::path>& program,
                                                         const std::optional<std::string>& account);

  const ClaudeCliConfig config_;
  const claude_cli_engine::Timings timings_;
  std::shared_ptr<claude_cli_engine::SessionMap> sessions_ = std::make_shared<claude_cli_engine::SessionMap>();
  std::shared_ptr<claude_cli_engine::OpenedTurnChannel> opened_;
  std::shared_ptr<ClaudeAccounts> pool_;
  std::atomic<std::uint64_t> next_slot_id_{1};
  std::vector<boost::asio::any_io_executor> loops_;
  std::atomic<std::size_t> next_loop_{0};
  std::mutex receiver_mu_;
  std::shared_ptr<app::OpenedTurnReceiver> receiver_;
};

}  // namespace tavrel::adapters
