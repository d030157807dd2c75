#pragma once
// The local knowledge tool `kg`: where it is, how it is run (directly, never through a shell, in a process
// group of its own under a time limit), its argument lists, and the inbox as the routes serve it with its
// one-project list cache. The cards subsystem settles cards through card_args and card_decision.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/calendar/kg_records.hpp"
#include "adapters/calendar/ticks.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::kg {

inline constexpr std::chrono::milliseconds kRunLimit{30'000};
inline constexpr std::string_view kListCount = "100";
// A list answer younger than this is served from the cache.
inline constexpr std::chrono::milliseconds kFreshFor{10'000};
inline constexpr std::size_t kMaxProjectChars = 60;
inline constexpr std::size_t kMaxIds = 50;
inline constexpr std::size_t kMaxNoteChars = 300;
inline constexpr std::size_t kMaxErrorChars = 200;
inline constexpr std::string_view kDefaultPath = "/.claude/bin/kg";  // under the home folder

inline constexpr std::string_view kTimeout = "kg 가 30초 넘게 답하지 않아요. 조금 뒤에 다시 해 주세요";
inline constexpr std::string_view kCannotStart = "kg 를 띄우지 못했어요. 조금 뒤에 다시 해 주세요";
inline constexpr std::string_view kUnreadable = "kg 답을 읽지 못했어요";
inline constexpr std::string_view kBadProject = "프로젝트 이름이 맞지 않아요";
inline constexpr std::string_view kBadIds = "번호가 비었거나 너무 많아요";
inline constexpr std::string_view kBadCard = "kg 카드 참조가 이상합니다: ";

// TAVREL_KG_CMD when set, else the home folder followed by "/.claude/bin/kg". Read at every run.
std::string kg_command(const settings::EnvLookup& env = settings::process_env);

// Where the tool comes from and how long a run may take.
struct KgRunner {
  settings::EnvLookup env = settings::process_env;
  std::chrono::milliseconds limit = kRunLimit;
};

// Runs the tool with `args`: the one JSON value it printed (trimmed; its exit status is not looked at), or an
// error text for the user: the time-out text (the group is killed), the start failure text (WARN logged), or
// the last line of its standard error (at most 200 characters) when its output is no JSON.
boost::asio::awaitable<Result<json::Value>> run_kg(std::vector<std::string> args, KgRunner runner = {});

// The error a run without JSON gives: the last line of standard error ("\n" ends a line, a "\r" before it
// belongs to the line end, a final line without one counts), cut to 200 characters; "kg 답을 읽지 못했어요"
// when there is no line at all.
std::string error_from_stderr(std::string_view err);

// 1 to 60 characters, none a control character (below U+0020 or U+007F to U+009F), not starting with "-".
bool valid_project(std::string_view project);

// "--why=" and the note trimmed and cut to 300 characters; none when the note is missing or blank.
std::optional<std::string> note_argument(const std::optional<std::string>& note);

// "inbox", "list", "--json", "-n", "100" and, for a project, "--proj" and the project.
std::vector<std::string> list_args(const std::optional<std::string>& project);

// "inbox", "ok" or "no", the ids, the note argument, "--json"; none for no ids, more than 50, or one below 1.
std::optional<std::vector<std::string>> inbox_args(const Decision& decision);

// "card", the id, the verb, the note argument, "--json"; none unless the id is "a" or "q" and 1 to 11 digits
// and the verb is one of ok, no, skip, done, drop, todo, doing, notmine.
std::optional<std::vector<std::string>> card_args(std::string_view id, std::string_view verb,
                                                  const std::optional<std::string>& note);

// Settles one card: the tool's JSON as it printed it (its `ok` and `error` are the caller's to read), the
// runner's error, or "kg 카드 참조가 이상합니다: <id> <verb>" without running anything.
boost::asio::awaitable<Result<json::Value>> card_decision(std::string id, std::string verb,
                                                          std::optional<std::string> note, KgRunner runner = {});

struct InboxOptions {
  KgRunner runner;
  std::chrono::milliseconds fresh_for = kFreshFor;
  calendar_ticks::SteadyMs steady_ms = calendar_ticks::steady_now_ms;
};

// The inbox routes' state: the list answer of one project (the empty key: all projects), kept briefly.
class KgInbox {
 public:
  explicit KgInbox(InboxOptions options = {});

  // GET /api/kg/inbox after the access check: the tool's JSON, or {"error", "items": [], "ok": false}.
  boost::asio::awaitable<json::Value> list(std::optional<std::string> proj);
  // POST /api/kg/inbox after the access check: the tool's JSON, or {"error", "ok": false}. A run empties the
  // cache whatever it gave.
  boost::asio::awaitable<json::Value> decide(Decision decision);

 private:
  struct Cached {
    std::string key;
    std::int64_t stored_at = 0;
    json::Value answer;
  };
  InboxOptions o_;
  std::mutex mutex_;  // guards cache_ only, never held across a run
  std::optional<Cached> cache_;
};

}  // namespace tavrel::adapters::kg
