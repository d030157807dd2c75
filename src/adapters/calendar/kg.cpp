#include "adapters/calendar/kg.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/async/process/process.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::kg {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::kg";
constexpr std::array<std::string_view, 8> kVerbs = {"ok", "no", "skip", "done", "drop", "todo", "doing", "notmine"};

bool ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void append_note(std::vector<std::string>& args, const std::optional<std::string>& note) {
  if (auto arg = note_argument(note)) args.push_back(std::move(*arg));
}

json::Value list_failure(std::string_view text) {
  return json::Value::object({{"error", text}, {"items", json::Array{}}, {"ok", false}});
}

}  // namespace

std::string kg_command(const settings::EnvLookup& env) {
  if (auto v = settings::env_var("TAVREL_KG_CMD", env)) return *v;
  return settings::home_dir(env).string() + std::string(kDefaultPath);
}

boost::asio::awaitable<Result<json::Value>> run_kg(std::vector<std::string> args, KgRunner runner) {
  async::Command cmd{kg_command(runner.env), std::move(args), {}, {}};
  async::RunOptions options;
  options.time_limit_ms = runner.limit.count();
  auto run = co_await async::run(std::move(cmd), std::move(options));
  if (!run) {
    log::warn(kTarget, "kg 를 띄우지 못했다", {{"error", run.error().text}});
    co_return fail(Error::unavailable(std::string(kCannotStart)));
  }
  if (run->timed_out) co_return fail(Error::timeout(std::string(kTimeout)));
  if (auto parsed = json::parse(text::trim(text::to_valid_utf8(run->out)))) co_return std::move(*parsed);
  co_return fail(Error::upstream(error_from_stderr(run->err)));
}

std::string error_from_stderr(std::string_view err) {
  std::string text = text::to_valid_utf8(err);
  if (text.empty()) return std::string(kUnreadable);
  std::string_view lines = text;
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  auto nl = lines.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? lines : lines.substr(nl + 1);
  if (text.ends_with('\n') && last.ends_with('\r')) last.remove_suffix(1);
  return std::string(text::take_chars(last, kMaxErrorChars));
}

bool valid_project(std::string_view project) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < project.size();) {
    char32_t c = text::next_char(project, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (count == 0 && c == U'-') return false;
    if (++count > kMaxProjectChars) return false;
  }
  return count >= 1;
}

std::optional<std::string> note_argument(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string_view trimmed = text::trim(*note);
  if (trimmed.empty()) return std::nullopt;
  return "--why=" + std::string(text::take_chars(trimmed, kMaxNoteChars));
}

std::vector<std::string> list_args(const std::optional<std::string>& project) {
  std::vector<std::string> args = {"inbox", "list", "--json", "-n", std::string(kListCount)};
  if (project) {
    args.emplace_back("--proj");
    args.push_back(*project);
  }
  return args;
}

std::optional<std::vector<std::string>> inbox_args(const Decision& decision) {
  const auto& ids = decision.ids;
  if (ids.empty() || ids.size() > kMaxIds) return std::nullopt;
  if (std::any_of(ids.begin(), ids.end(), [](std::int64_t id) { return id < 1; })) return std::nullopt;
  std::vector<std::string> args = {"inbox", decision.ok ? "ok" : "no"};
  for (auto id : ids) args.push_back(std::to_string(id));
  append_note(args, decision.why);
  args.emplace_back("--json");
  return args;
}

std::optional<std::vector<std::string>> card_args(std::string_view id, std::string_view verb,
                                                  const std::optional<std::string>& note) {
  bool id_ok = id.size() >= 2 && id.size() <= 12 && (id[0] == 'a' || id[0] == 'q') && ascii_digits(id.substr(1));
  bool verb_ok = std::find(kVerbs.begin(), kVerbs.end(), verb) != kVerbs.end();
  if (!id_ok || !verb_ok) return std::nullopt;
  std::vector<std::string> args = {"card", std::string(id), std::string(verb)};
  append_note(args, note);
  args.emplace_back("--json");
  return args;
}

boost::asio::awaitable<Result<json::Value>> card_decision(std::string id, std::string verb,
                                                          std::optional<std::string> note, KgRunner runner) {
  auto args = card_args(id, verb, note);
  if (!args) co_return fail(Error::invalid(std::string(kBadCard) + id + " " + verb));
  co_return co_await run_kg(std::move(*args), std::move(runner));
}

KgInbox::KgInbox(InboxOptions options) : o_(std::move(options)) {}

boost::asio::awaitable<json::Value> KgInbox::list(std::optional<std::string> proj) {
  std::optional<std::string> project;
  if (proj && !text::trim(*proj).empty()) {
    if (!valid_project(*proj)) co_return list_failure(kBadProject);
    project = std::move(proj);
  }
  std::string key = project.value_or("");
  {
    std::lock_guard lock(mutex_);
    if (cache_ && cache_->key == key && o_.steady_ms() - cache_->stored_at < o_.fresh_for.count()) {
      co_return cache_->answer;
    }
  }
  std::vector<std::string> args = list_args(project);
  KgRunner runner = o_.runner;
  auto run = co_await run_kg(std::move(args), std::move(runner));
  if (!run) co_return list_failure(run.error().text);
  std::lock_guard lock(mutex_);
  cache_ = Cached{std::move(key), o_.steady_ms(), *run};
  co_return std::move(*run);
}

boost::asio::awaitable<json::Value> KgInbox::decide(Decision decision) {
  auto args = inbox_args(decision);
  if (!args) co_return json::Value::object({{"error", kBadIds}, {"ok", false}});
  KgRunner runner = o_.runner;
  auto run = co_await run_kg(std::move(*args), std::move(runner));
  {
    std::lock_guard lock(mutex_);
    cache_.reset();
  }
  if (!run) co_return json::Value::object({{"error", run.error().text}, {"ok", false}});
  co_return std::move(*run);
}

}  // namespace tavrel::adapters::kg
