// Keeps the fake `claude` program honest: its lines have the shapes of the recorded real ones, the reader
// accepts all of them, and its scripted modes end turns the way the tests that use it expect.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "adapters/claude/engine/reader.hpp"
#include "adapters/claude/engine/stream_player.hpp"
#include "adapters/claude/engine/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::claude_cli_engine {
namespace {

using app::TurnOutcome;
using testing::fixture;
using testing::ProgramRun;
using testing::read_lines;
using testing::run_program;
using testing::StreamPlayer;
using testing::TempDir;
using testing::TurnProbe;

const std::string fake = std::string(TAVREL_TEST_FAKES) + "/claude";
const std::vector<std::string> engine_args = {
    fake, "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
    "--include-partial-messages", "--permission-mode", "bypassPermissions"};

std::string user_line(const std::string& prompt) {
  json::Value line = json::Value::object();
  line["type"] = "user";
  line["message"]["role"] = "user";
  line["message"]["content"] = prompt;
  return json::write(line) + "\n";
}

ProgramRun run_turns(const std::vector<std::string>& prompts, std::map<std::string, std::string> env = {},
                     std::vector<std::string> extra_args = {}) {
  std::string input;
  for (const auto& p : prompts) input += user_line(p);
  auto argv = engine_args;
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  env.emplace("FAKE_CLAUDE_PIECE_MS", "0");
  return run_program(argv, input, env);
}

// "type", "type/subtype" for system lines, "stream_event/<event type>".
std::string kind_of(const json::Value& line) {
  std::string kind = line.find("type") && line.find("type")->is_string() ? line.find("type")->as_string() : "";
  if (kind == "system" && line.find("subtype")) kind += "/" + line.find("subtype")->as_string();
  if (kind == "stream_event") kind += "/" + line.find("event")->find("type")->as_string();
  return kind;
}

std::set<std::string> keys_of(const json::Value* v) {
  std::set<std::string> out;
  if (v && v->is_object()) {
    for (const auto& [k, _] : v->as_object()) out.insert(k);
  }
  return out;
}

TEST(FakeClaude, PrintsOnlyShapesTheRealProgramPrints) {
  // Keys seen in the recordings, per kind of line, at the top and inside "message" and "event".
  std::map<std::string, std::set<std::string>> top, message, event;
  for (const char* name : {"print-mode.jsonl", "stream-input.jsonl", "partial-messages.jsonl",
                           "tool-round-trip.jsonl", "not-logged-in.jsonl"}) {
    for (const auto& text : read_lines(fixture(name))) {
      auto line = json::parse(text);
      ASSERT_TRUE(line);
      const std::string kind = kind_of(*line);
      top[kind].merge(keys_of(&*line));
      message[kind].merge(keys_of(line->find("message")));
      event[kind].merge(keys_of(line->find("event")));
    }
  }
  // Kinds the recordings do not show, whose shape follows what the reader reads of them.
  const std::set<std::string> unrecorded = {"rate_limit_event", "system/background_tasks_changed", "control_response"};

  auto run = run_turns({"hi", "fake:tool", "fake:stop-hook", "fake:subagent", "fake:usage", "fake:rate-limit",
                        "fake:auth", "fake:error", "fake:lost", "fake:no-text", "fake:blocks", "fake:self-open",
                        "fake:clock"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::set<std::string> seen;
  for (const auto& text : run.out_lines()) {
    auto line = json::parse(text);
    ASSERT_TRUE(line) << text;
    const std::string kind = kind_of(*line);
    seen.insert(kind);
    if (unrecorded.contains(kind)) continue;
    ASSERT_TRUE(top.contains(kind)) << "the real program never printed " << kind;
    for (const auto& k : keys_of(&*line)) {
      if (kind == "result" && k == "errors") continue;  // read by the reader, absent from the recordings
      EXPECT_TRUE(top[kind].contains(k)) << kind << " has no key " << k;
    }
    for (const auto& k : keys_of(line->find("message"))) EXPECT_TRUE(message[kind].contains(k)) << kind << ".message." << k;
    for (const auto& k : keys_of(line->find("event"))) EXPECT_TRUE(event[kind].contains(k)) << kind << ".event." << k;
  }
  for (const char* k : {"system/init", "stream_event/content_block_delta", "assistant", "user", "result",
                        "rate_limit_event", "system/background_tasks_changed"}) {
    EXPECT_TRUE(seen.contains(k)) << k;
  }
}

TEST(FakeClaude, ItsTurnsEndAsTheReaderExpects) {
  const std::vector<std::string> prompts = {"hi",        "fake:tool",       "fake:stop-hook", "fake:stop-hook-end",
                                            "fake:subagent", "fake:rate-limit", "fake:auth",      "fake:error",
                                            "fake:blocks",   "fake:self-open"};
  auto run = run_turns(prompts);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  StreamPlayer p;
  std::vector<TurnProbe> turns(prompts.size());
  for (auto& t : turns) p.queue(t);
  p.feed_all(run.out_lines());
  EXPECT_EQ(p.unreadable, 0u);
  for (std::size_t i = 0; i < turns.size(); ++i) EXPECT_TRUE(turns[i].outcome()) << prompts[i];

  EXPECT_EQ(turns[0].sink->text(), "Hello from the fake claude. You said: hi");
  EXPECT_EQ(turns[0].outcome(), TurnOutcome::answered());
  EXPECT_EQ(turns[1].sink->text(),
            "I will run a command.\n⏺ Bash(echo hi-from-tool)\n  ✎ 인사를 찍어 본다\n  ⎿ hi-from-tool\n"
            "The command printed hi-from-tool. Done.");
  EXPECT_EQ(turns[2].sink->text(), "First try.\nFixing now\n⏺ Bash(make test)\n  ⎿ all tests pass\nFixed.");
  EXPECT_EQ(turns[3].sink->text(), "First try.\n");
  EXPECT_EQ(turns[4].sink->text().find("sub-agent"), std::string::npos);
  EXPECT_NE(turns[4].sink->text().find("⏺ Task(코드 살펴보기)"), std::string::npos);
  EXPECT_TRUE(turns[4].sink->text().ends_with("Main answer.")) << turns[4].sink->text();
  EXPECT_EQ(turns[5].outcome(), TurnOutcome::failed("⚠️ You've hit your limit · resets 3pm (Asia/Seoul)"));
  EXPECT_TRUE(p.slot.limit_reset);
  EXPECT_EQ(turns[6].outcome(), TurnOutcome::failed(std::string(login_text)));
  EXPECT_EQ(turns[7].outcome(), TurnOutcome::failed(std::string(result_error_text)));
  EXPECT_EQ(turns[8].sink->text(), "First block. Second block.");
  ASSERT_EQ(p.opened.size(), 1u);
  EXPECT_EQ(p.opened[0].sink->text(), "Hello from the fake claude. You said: Background task finished.");
  EXPECT_EQ(p.slot.background_tasks, 0u);
}

TEST(FakeClaude, RecordsArgumentsEnvironmentAndInput) {
  TempDir dir;
  const auto log = dir / "log.jsonl";
  auto run = run_turns({"first", "second"}, {{"FAKE_CLAUDE_LOG", log.string()}, {"TAVREL_THREAD_ID", "t-9"}});
  ASSERT_EQ(run.exit_code, 0);
  auto lines = read_lines(log.string());
  ASSERT_EQ(lines.size(), 4u);
  auto start = json::parse(lines[0]);
  EXPECT_EQ(start->find("event")->as_string(), "start");
  EXPECT_EQ(start->find("argv")->at(0).as_string(), "-p");
  EXPECT_EQ(start->find("env")->find("TAVREL_THREAD_ID")->as_string(), "t-9");
  auto input = json::parse(lines[1]);
  EXPECT_EQ(input->find("line")->as_string() + "\n", user_line("first"));
  EXPECT_EQ(json::parse(lines[3])->find("code")->as_i64(), 0);
}

TEST(FakeClaude, ResumeNeedsAKnownSession) {
  TempDir dir;
  std::map<std::string, std::string> env = {{"FAKE_CLAUDE_STATE", dir.path().string()}};
  auto unknown = run_turns({"hi"}, env, {"--resume", "0b7c5a52-7f3e-4b8e-9a41-2d0c3f1e6a55"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(reader::session_lost_text(unknown.err)) << unknown.err;
  EXPECT_TRUE(unknown.out.empty());

  auto fresh = run_turns({"hi"}, env);
  auto init = json::parse(fresh.out_lines().at(0));
  const std::string session = init->find("session_id")->as_string();
  auto resumed = run_turns({"again"}, env, {"--resume", session});
  EXPECT_EQ(resumed.exit_code, 0);
  EXPECT_EQ(json::parse(resumed.out_lines().at(0))->find("session_id")->as_string(), session);

  auto bad = run_turns({"hi"}, {}, {"--resume", "not-a-uuid"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(reader::session_lost_text(bad.err));
}

TEST(FakeClaude, ExitsMidTurn) {
  struct Case {
    const char* prompt;
    int code;
    const char* err;
  };
  const Case cases[] = {{"fake:exit", 0, ""},
                        {"fake:crash", 1, "crash line 1\r\ncrash line 2\r\ncrash line 3\r\ncrash line 4\r\ncrash line 5\r\n"},
                        {"fake:limit-exit", 1, "5-hour limit reached ∙ resets 3pm\n"}};
  for (const auto& c : cases) {
    auto run = run_turns({c.prompt, "never answered"});
    EXPECT_EQ(run.exit_code, c.code) << c.prompt;
    EXPECT_EQ(run.err, c.err) << c.prompt;
    for (const auto& l : run.out_lines()) EXPECT_EQ(l.find("\"result\""), std::string::npos) << c.prompt;
  }
}

TEST(FakeClaude, AStalledTurnPrintsItsInitAndThenNothing) {
  auto run = run_turns({"fake:stall", "never answered"}, {{"FAKE_CLAUDE_STALL_S", "0.05"}});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.out_lines().size(), 2u);  // init and status
  EXPECT_EQ(kind_of(*json::parse(run.out_lines()[0])), "system/init");
}

TEST(FakeClaude, AnInterruptStopsASlowTurn) {
  std::string input = user_line("fake:slow") +
                      R"({"request":{"subtype":"interrupt"},"request_id":"r-1","type":"control_request"})" "\n";
  auto run = run_program(engine_args, input, {{"FAKE_CLAUDE_SLOW_S", "10"}});
  ASSERT_EQ(run.exit_code, 0);
  StreamPlayer p;
  TurnProbe t;
  p.queue(t);
  p.feed_all(run.out_lines());
  EXPECT_EQ(t.outcome(), TurnOutcome::failed(std::string(result_error_text)));
  EXPECT_NE(run.out.find(R"("request_id":"r-1")"), std::string::npos);
}

TEST(FakeClaude, AClockTurnStreamsOneTimeStampPerPiece) {
  const auto ns_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = ns_now();
  auto run = run_turns({"fake:clock"}, {{"FAKE_CLAUDE_CLOCK_PIECES", "12"}, {"FAKE_CLAUDE_CLOCK_MS", "2"}});
  const std::int64_t after = ns_now();
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Each streamed piece is one stamp and a space, the stamps in writing order, within the run.
  std::string pieces;
  std::int64_t last = before;
  int count = 0;
  for (const auto& text : run.out_lines()) {
    auto line = json::parse(text);
    ASSERT_TRUE(line) << text;
    if (kind_of(*line) != "stream_event/content_block_delta") continue;
    const std::string piece = line->find("event")->find("delta")->find("text")->as_string();
    ASSERT_TRUE(piece.ends_with(' ')) << piece;
    const std::int64_t stamp = std::stoll(piece);
    EXPECT_EQ(std::to_string(stamp) + " ", piece);
    EXPECT_GE(stamp, last);
    EXPECT_LE(stamp, after);
    last = stamp;
    pieces += piece;
    ++count;
  }
  EXPECT_EQ(count, 12);
  // Paced: the last piece is written no sooner than twelve pauses after the turn began.
  EXPECT_GE(last - before, 12 * 2'000'000);

  // The reader takes it as an ordinary answer made of those pieces.
  StreamPlayer p;
  TurnProbe t;
  p.queue(t);
  p.feed_all(run.out_lines());
  EXPECT_EQ(t.outcome(), TurnOutcome::answered());
  EXPECT_EQ(t.sink->text(), pieces);
}

TEST(FakeClaude, OneShotRepliesByThePromptsFirstLine) {
  struct Case {
    const char* prompt;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"아래는 사용자가 대화를 시작하며 보낸 첫 요청이다.\n요청:\nx", {}, 0, "제목: 가짜 클로드 시험 제목\n"},
      {"아래는 진행 중인 대화의 지금 제목과\n...", {}, 0, "유지\n"},
      {"아래는 방금 끝난 어시스턴트의 답이다. 요약\n답:\n", {}, 0, "- 가짜 답을 요약했다\n- 남은 일 없음\n"},
      {"hello\nthere", {}, 0, "가짜 클로드의 답: hello\n"},
      {"hello fake:fail", {}, 1, "가짜 클로드의 답: hello fake:fail\n"},
      {"hello", {{"FAKE_CLAUDE_ONESHOT", "badutf8"}}, 0, "\xff\xfe가짜 클로드의 답: hello\n\xc3"},
      {"hello fake:slow", {{"FAKE_CLAUDE_ONESHOT_SLEEP_S", "0.01"}}, 0, "가짜 클로드의 답: hello fake:slow\n"},
  };
  for (const auto& c : cases) {
    auto run = run_program({fake, "-p", c.prompt, "--model", "haiku", "--max-turns", "1"}, "", c.env);
    EXPECT_EQ(run.exit_code, c.code) << c.prompt;
    EXPECT_EQ(run.out, c.out) << c.prompt;
  }
}

}  // namespace
}  // namespace tavrel::adapters::claude_cli_engine
