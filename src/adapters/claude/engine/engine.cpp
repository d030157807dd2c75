#include "adapters/claude/engine/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "adapters/claude/accounts.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/core/file_read.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/json/json.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters {

namespace asio = boost::asio;
using namespace claude_cli_engine;

namespace {
constexpr std::string_view log_target = "tavrel_server::adapters::claude_cli_engine::engine";
}

ClaudeCliConfig ClaudeCliConfig::from_config(const Config& config) {
  ClaudeCliConfig c;
  c.program = config.claude_bin;
  c.permission_mode = config.permission_mode;
  c.system_files.assign(config.context_files.begin(), config.context_files.end());
  c.work_dir = config.work_dir;
  c.model = config.model;
  c.compact_window = config.compact_window;
  c.effort = config.effort;
  c.stall_ms = config.stall_ms;
  return c;
}

}  // namespace tavrel::adapters

namespace tavrel::adapters::claude_cli_engine {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hex_run(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The forms a UUID is written in: 32 hex digits, hyphenated, braced or as a URN.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return hex_run(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && text::iequals_ascii(s.substr(0, 9), "urn:uuid:")) return hyphenated_uuid(s.substr(9));
  return hyphenated_uuid(s);
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  auto body = read_whole_file(p);
  if (!body || !text::valid_utf8(*body)) return std::nullopt;
  return body;
}

std::optional<std::string> path_var_now() {
  const char* v = ::getenv("PATH");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The components of a path, without the empty ones of repeated or trailing separators and without ".".
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

bool busy(const Slot& slot) { return reader::has_turn(slot) || slot.background_tasks > 0; }

}  // namespace

std::string_view reply_convention_prompt() {
  static constexpr std::string_view prompt =
      "[타브렐 답 규약] 사용자는 폰·데스크톱에서 마지막 도구 뒤의 글만 본다. 도구 사이에 진행 해설·혼잣말을 쓰지 "
      "마라.\n"
      "마지막 답은 이 모양만:\n"
      "1줄: ✅/⚠️/❌ + 결과 한 문장(무엇이 어떻게 됐나).\n"
      "그 아래 핵심 2~4줄은 `1.` `2.` 번호를 단다(bullet 대신). 수치·이름·경로·링크 위주, 한 줄 40자 안팎.\n"
      "제안·선택지·할 일 후보가 여럿이면 하나씩 번호를 달아 사용자가 \"2번만\", \"1,3 빼고\"처럼 고르게 한다.\n"
      "사용자가 번호로 답하면 바로 직전 답의 번호로 읽고, 어느 번호를 했는지 결과 줄에 번호로 적는다.\n"
      "사용자가 할 일이 있을 때만 마지막 줄 `👉 ` + 한 가지 행동. 질문은 예/아니오나 번호로 답할 수 있게.\n"
      "과정 설명·사과·요약 반복·'다음으로 ~할 수 있습니다' 제안 금지. 표는 비교가 3행 이상일 때만.\n"
      "진행 표시: 사용자는 도는 동안 도구의 description 한 줄만 본다. Bash 를 비롯해 description 칸이 있는 도구는 "
      "매번 한국어 한 줄(무엇을 하는지, 25자 안팎)로 반드시 채워라. 예: \"서버가 다시 떴는지 확인\".";
  return prompt;
}

std::string system_prompt(const std::vector<std::filesystem::path>& files) {
  std::string out(reply_convention_prompt());
  for (const auto& file : files) {
    auto body = read_text_file(file);
    if (!body) continue;
    std::string_view trimmed = text::trim(*body);
    if (trimmed.empty()) continue;
    out += "\n\n";
    out += trimmed;
  }
  return out;
}

std::optional<std::string> resume_key(const std::optional<std::string>& resume) {
  if (!resume) return std::nullopt;
  std::string_view trimmed = text::trim(*resume);
  if (!parses_as_uuid(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> cli_args(const ClaudeCliConfig& config, const std::optional<std::string>& resume,
                                  const std::optional<std::string>& effort, const std::optional<std::string>& model,
                                  const std::optional<std::string>& session_name) {
  std::vector<std::string> args = {"-p",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-mode",
                                   config.permission_mode,
                                   "--append-system-prompt",
                                   system_prompt(config.system_files)};
  if (const auto& m = model ? model : config.model) {
    args.push_back("--model");
    args.push_back(*m);
  }
  if (config.compact_window) {
    args.push_back("--settings");
    args.push_back(R"({"autoCompactEnabled":true})");
    args.push_back("--autocompact");
    args.push_back(*config.compact_window);
  }
  if (const auto& e = effort ? effort : config.effort) {
    args.push_back("--effort");
    args.push_back(*e);
  }
  if (auto key = resume_key(resume)) {
    args.push_back("--resume");
    args.push_back(*key);
  }
  if (session_name && !session_name->empty()) {
    args.push_back("--name");
    args.push_back(*session_name);
  }
  return args;
}

std::string prompt_text(const app::TurnRequest& request) {
  if (request.attachments.empty()) return request.prompt;
  std::string out = request.prompt + "\n\n[함께 보낸 파일 — 이 경로를 직접 읽어라]\n";
  for (std::size_t i = 0; i < request.attachments.size(); ++i) {
    if (i > 0) out += "\n";
    out += "- " + request.attachments[i].string();
  }
  return out;
}

std::string user_line(std::string_view prompt) {
  json::Value message = json::Value::object();
  message["content"] = std::string(prompt);
  message["role"] = "user";
  json::Value line = json::Value::object();
  line["message"] = std::move(message);
  line["type"] = "user";
  return json::write(line);
}

std::string interrupt_line() { return interrupt_line(new_uuid_v4()); }

std::string interrupt_line(std::string_view request_id) {
  json::Value request = json::Value::object();
  request["subtype"] = "interrupt";
  json::Value line = json::Value::object();
  line["request"] = std::move(request);
  line["request_id"] = std::string(request_id);
  line["type"] = "control_request";
  return json::write(line);
}

std::optional<std::filesystem::path> resolve_program(std::string_view program,
                                                     const std::optional<std::string>& path_var) {
  const std::filesystem::path given(program);
  std::error_code ec;
  if (program.empty()) return std::nullopt;
  if (given.has_parent_path() || given.has_root_path()) {
    auto abs = std::filesystem::absolute(given, ec);
    if (ec) return std::nullopt;
    return abs;
  }
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / given;
    if (std::filesystem::exists(candidate, ec)) {
      auto abs = std::filesystem::absolute(candidate, ec);
      if (!ec) return abs;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_program(std::string_view program) {
  return resolve_program(program, path_var_now());
}

bool program_changed(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  return a && b && !same_path(*a, *b);
}

std::optional<std::string> tool_path(const std::filesystem::path& hub_executable,
                                     const std::optional<std::string>& path_var) {
  const std::filesystem::path bin = hub_executable.parent_path().parent_path() / "bin";
  std::error_code ec;
  if (!std::filesystem::exists(bin / "kel", ec)) return std::nullopt;
  const std::string first = bin.string();
  if (first.find(':') != std::string::npos) return std::nullopt;  // cannot be one entry of a list
  std::string out = first;
  if (path_var) {
    std::string_view rest = *path_var;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!same_path(entry, bin)) {
        out += ':';
        out += entry;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

// ---- the receiving end of the engine's opened turns ----

namespace {

class OpenedTurns final : public app::OpenedTurnReceiver {
 public:
  explicit OpenedTurns(std::shared_ptr<OpenedTurnChannel> ch) : ch_(std::move(ch)) {}
  // Once the receiver is gone, the engine runs turns its program opens with a discarding sink at once.
  ~OpenedTurns() override { ch_->close(); }
  asio::awaitable<std::optional<app::OpenedTurn>> next() override { return ch_->receive(); }

 private:
  std::shared_ptr<OpenedTurnChannel> ch_;
};

}  // namespace
}  // namespace tavrel::adapters::claude_cli_engine

namespace tavrel::adapters {

ClaudeCliEngine::ClaudeCliEngine(ClaudeCliConfig config, Timings timings)
    : ClaudeCliEngine(std::move(config), nullptr, timings) {}

ClaudeCliEngine::ClaudeCliEngine(ClaudeCliConfig config, std::shared_ptr<ClaudeAccounts> pool, Timings timings)
    : config_(std::move(config)),
      timings_(timings),
      opened_(std::make_shared<OpenedTurnChannel>(unbounded)),
      pool_(std::move(pool)),
      receiver_(std::make_shared<OpenedTurns>(opened_)) {}

ClaudeCliEngine::~ClaudeCliEngine() {
  std::unordered_map<std::string, SessionEntry> entries;
  {
    std::lock_guard lock(sessions_->mu);
    entries.swap(sessions_->entries);
  }
  for (auto& [thread_id, entry] : entries) {
    entry.new_session->raise();
    entry.child->kill();
  }
  opened_->close();
}

namespace {
asio::awaitable<Result<app::TurnOutcome>> as_result(asio::awaitable<app::TurnOutcome> turn) {
  co_return co_await std::move(turn);
}
}  // namespace

asio::awaitable<Result<app::TurnOutcome>> ClaudeCliEngine::run(app::TurnRequest request,
                                                               std::shared_ptr<domain::TurnSink> sink) {
  return as_result(run_turn(std::move(request), std::move(sink)));
}

std::expected<SessionEntry, std::string> ClaudeCliEngine::spawn(const asio::any_io_executor& ex,
                                                                const app::TurnRequest& request) {
  const auto program = resolve_program(config_.program);
  const std::optional<std::string> account = pool_ ? pool_->pick() : std::nullopt;

  std::lock_guard map_lock(sessions_->mu);
  auto it = sessions_->entries.find(request.thread_id);
  if (it != sessions_->entries.end()) {
    SessionEntry& entry = it->second;
    bool replace = false;
    {
      std::lock_guard slot_lock(entry.slot->mu);
      const Slot& slot = entry.slot->slot;
      const bool same_session = request.resume && slot.session_id && *request.resume == *slot.session_id;
      const bool changed = program_changed(entry.program, program);
      const bool settings_differ = entry.model != request.model || entry.effort != request.effort;
      const log::Field thread_item("thread_item", request.thread_id);
      if (!same_session || slot.ended) {
        replace = true;
      } else if (settings_differ && slot.background_tasks > 0) {
        log::info(log_target, "백그라운드 작업이 돌고 있어 모델·깊이를 바꾸지 않고 잇는다", {thread_item});
      } else if (settings_differ) {
        if (changed) log::info(log_target, "CLI 가 업데이트돼 새 버전으로 다시 띄운다", {thread_item});
        replace = true;
      } else if (busy(slot)) {
        replace = false;
      } else if (changed) {
        log::info(log_target, "CLI 가 업데이트돼 새 버전으로 다시 띄운다", {thread_item});
        replace = true;
      } else if (entry.account != account) {
        replace = true;
      }
    }
    if (!replace) return entry;
    entry.new_session->raise();
    sessions_->entries.erase(it);
  }
  return start_process(ex, request, program, account);
}

std::expected<SessionEntry, std::string> ClaudeCliEngine::start_process(
    const asio::any_io_executor& ex, const app::TurnRequest& request,
    const std::optional<std::filesystem::path>& program, const std::optional<std::string>& account) {
  // The runner withholds the hub's database and schedule settings (async::withheld_variables).
  ChildEnv env = inherited_env();
  env["TAVREL_THREAD_ID"] = request.thread_id;
  if (auto exe = own_executable()) {
    std::optional<std::string> inherited;
    if (auto p = env.find("PATH"); p != env.end()) inherited = p->second;
    if (auto path = tool_path(*exe, inherited)) env["PATH"] = *path;
  }
  if (pool_) pool_->apply_env(env, account);

  async::Command cmd;
  cmd.program = config_.program;
  cmd.args = cli_args(config_, request.resume, request.effort, request.model, request.session_name);
  cmd.env = async::Environment::exactly({env.begin(), env.end()});
  cmd.cwd = config_.work_dir.value_or("");

  async::ChildOptions options;
  options.stdin_pipe = true;
  options.stderr_keep = error_output_keep + 64 * 1024;  // whole lines are cut from this later
  // Like every program, it dies with the hub and is in the children record: an agent left running by a crashed hub
  // would go on working beside the one the next start resumes.
  // The process's own loop, when there are loops: its reader, writer and reaper all run there.
  const asio::any_io_executor loop =
      loops_.empty() ? ex : loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  auto started = async::Child::start(loop, cmd, options);
  if (!started) {
    log::warn(log_target, "엔진을 띄우지 못했다", {{"bin", config_.program}, {"error", started.error().text}});
    return std::unexpected(std::string(start_failed_text));
  }
  auto child = std::make_shared<async::Child>(std::move(*started));

  const std::uint64_t slot_id = next_slot_id_.fetch_add(1);
  auto slot = std::make_shared<SharedSlot>();
  slot->slot.session_id = request.resume;
  slot->slot.last_activity = std::chrono::steady_clock::now();
  auto kill = std::make_shared<KillSignal>();
  auto input = std::make_shared<InputChannel>(unbounded);
  auto sender = std::make_shared<InputSender>(input);

  ReaderInputs in;
  in.child = child;
  in.ctx = ReaderContext{request.thread_id, account, pool_, resume_key(request.resume).has_value()};
  if (config_.stall_ms > 0) in.stall = std::chrono::milliseconds(config_.stall_ms);
  in.slot = slot;
  in.sessions = sessions_;
  in.opened = opened_;
  in.slot_id = slot_id;
  in.kill = kill;
  in.timings = timings_;
  in.input = sender;

  async::Task::spawn(loop, [child, input]() { return write_stdin(child, input); }, "engine input");
  async::Task::spawn(loop, [in = std::move(in)]() mutable { return read_output(std::move(in)); }, "engine reader");
  async::Task::spawn(
      loop,
      [thread_id = request.thread_id, sessions = sessions_, slot, slot_id, timings = timings_]() {
        return reap_idle(thread_id, sessions, slot, slot_id, timings);
      },
      "engine reaper");

  SessionEntry entry;
  entry.model = request.model;
  entry.effort = request.effort;
  entry.program = program;
  entry.account = account;
  entry.input = std::move(sender);
  entry.slot = slot;
  entry.new_session = kill;
  entry.child = child;
  entry.slot_id = slot_id;
  sessions_->entries[request.thread_id] = entry;
  return entry;
}

asio::awaitable<app::TurnOutcome> ClaudeCliEngine::run_turn(app::TurnRequest request,
                                                            std::shared_ptr<domain::TurnSink> sink) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t switches = 0;
  for (;;) {
    const std::string prompt = prompt_text(request);
    auto acquired = spawn(ex, request);
    if (!acquired) co_return app::TurnOutcome::failed(acquired.error());
    SessionEntry entry = std::move(*acquired);

    auto [tx, rx] = async::oneshot<app::TurnOutcome>();
    {
      // The lines go in under the slot's lock, so that the reader's own (the next waiting line, an interrupt)
      // keep their order with these.
      std::lock_guard lock(entry.slot->mu);
      Slot& slot = entry.slot->slot;
      if (slot.ended) co_return app::TurnOutcome::failed(std::string(no_answer_text));
      if (slot.current && !slot.current->interrupted()) {
        slot.current->set_interrupted();
        entry.input->send(reader::interrupt(slot));
      }
      slot.archived = false;
      slot.limit_text.reset();
      // The line goes in now when the program holds no turn of ours, else once the one in hand has ended.
      const std::uint64_t serial = reader::add_turn(slot, TurnState(sink, outcome_sender(std::move(tx))), user_line(prompt));
      slot.last_activity = std::chrono::steady_clock::now();
      if (auto line = reader::next_line(slot); line && !entry.input->send(std::move(*line))) {
        if (!slot.queued.empty() && slot.queued.back().serial() == serial) {
          slot.queued.pop_back();
          co_return app::TurnOutcome::failed(std::string(not_delivered_text));
        }
      }
    }

    auto received = co_await rx.recv();
    app::TurnOutcome outcome = received ? std::move(*received) : app::TurnOutcome::failed(std::string(no_answer_text));
    if (outcome.is_answered()) co_return outcome;

    std::optional<std::string> limit, session;
    {
      std::lock_guard lock(entry.slot->mu);
      limit = std::exchange(entry.slot->slot.limit_text, std::nullopt);
      if (limit) session = entry.slot->slot.session_id;
    }
    if (!limit || !pool_) co_return outcome;

    ++switches;
    const auto give_up = [&] {
      std::string_view first = *limit;
      first = first.substr(0, first.find('\n'));
      return app::TurnOutcome::failed(std::string(all_limited_text) + std::string(text::trim(first)));
    };
    const auto other = pool_->pick_other(entry.account);
    if (!other) co_return give_up();
    if (switches >= std::max<std::size_t>(2, pool_->summary().size())) co_return give_up();

    const std::string from = entry.account.value_or("지금");
    log::warn(log_target, "한도에 걸려 다른 Claude 계정으로 다시 묻는다",
              {{"thread_item", request.thread_id}, {"from", from}, {"to", *other}});
    sink->on_delta(fmt::format("\n\n🔁 {} 계정 한도에 걸려 {} 계정으로 이어서 답합니다.\n\n", from, *other));
    {
      std::lock_guard lock(sessions_->mu);
      auto it = sessions_->entries.find(request.thread_id);
      if (it != sessions_->entries.end()) {
        it->second.new_session->raise();
        sessions_->entries.erase(it);
      }
    }
    if (session) request.resume = session;
  }
}

void ClaudeCliEngine::use_loops(std::vector<asio::any_io_executor> loops) { loops_ = std::move(loops); }

void ClaudeCliEngine::interrupt(const std::string& thread_id) {
  std::lock_guard map_lock(sessions_->mu);
  auto it = sessions_->entries.find(thread_id);
  if (it == sessions_->entries.end()) return;
  SessionEntry& entry = it->second;
  std::lock_guard slot_lock(entry.slot->mu);
  Slot& slot = entry.slot->slot;
  if (slot.current && !slot.current->interrupted()) {
    slot.current->set_interrupted();
    entry.input->send(reader::interrupt(slot));
  }
  reader::finish_parked(slot, app::TurnOutcome::failed(std::string(stopped_text)), std::chrono::steady_clock::now());
  // A turn whose line is in (or still waits to go in) is cut once the program begins it.
  for (auto* turns : {&slot.queued, &slot.waiting}) {
    for (TurnState& turn : *turns) {
      turn.drop_outcome();
      turn.set_interrupted();
    }
  }
}

bool ClaudeCliEngine::release(const std::string& thread_id) {
  std::lock_guard map_lock(sessions_->mu);
  auto it = sessions_->entries.find(thread_id);
  if (it == sessions_->entries.end()) return true;
  {
    std::lock_guard slot_lock(it->second.slot->mu);
    const Slot& slot = it->second.slot->slot;
    if (!slot.ended && busy(slot)) return false;
  }
  it->second.new_session->raise();
  sessions_->entries.erase(it);
  log::info(log_target, "바깥 세션에 넘기려고 엔진 프로세스를 내린다", {{"thread_item", thread_id}});
  return true;
}

void ClaudeCliEngine::set_archived(const std::string& thread_id, bool archived) {
  {
    std::lock_guard map_lock(sessions_->mu);
    auto it = sessions_->entries.find(thread_id);
    if (it == sessions_->entries.end()) return;
    std::lock_guard slot_lock(it->second.slot->mu);
    it->second.slot->slot.archived = archived;
  }
  if (archived && release(thread_id)) {
    log::info(log_target, "보관한 갈래의 엔진 프로세스를 내렸다", {{"thread_item", thread_id}});
  }
}

std::shared_ptr<app::OpenedTurnReceiver> ClaudeCliEngine::take_opened_turns() {
  std::lock_guard lock(receiver_mu_);
  return std::exchange(receiver_, nullptr);
}

std::size_t ClaudeCliEngine::background_tasks() const {
  std::lock_guard map_lock(sessions_->mu);
  std::size_t sum = 0;
  for (const auto& [thread_id, entry] : sessions_->entries) {
    std::lock_guard slot_lock(entry.slot->mu);
    sum += entry.slot->slot.background_tasks;
  }
  return sum;
}

std::optional<int> ClaudeCliEngine::process_id(const std::string& thread_id) const {
  std::lock_guard map_lock(sessions_->mu);
  auto it = sessions_->entries.find(thread_id);
  if (it == sessions_->entries.end()) return std::nullopt;
  return it->second.child->pid();
}

}  // namespace tavrel::adapters
