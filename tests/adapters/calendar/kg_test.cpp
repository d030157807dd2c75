#include "adapters/calendar/kg.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/process_watch.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::kg {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using tavrel::testing::env_table;
using tavrel::testing::run_coro;

TEST(KgCommand, SettingElseTheHomeFolder) {
  EXPECT_EQ(kg_command(env_table({{"TAVREL_KG_CMD", " /opt/kg "}, {"HOME", "/h"}})), "/opt/kg");
  EXPECT_EQ(kg_command(env_table({{"CORVESSA_KG_CMD", "/old/kg"}})), "/old/kg");
  EXPECT_EQ(kg_command(env_table({{"TAVREL_KG_CMD", "  "}, {"HOME", "/h/"}})), "/h//.claude/bin/kg");
}

TEST(KgArgs, ProjectNames) {
  struct Case {
    std::string project;
    bool valid;
  };
  std::string korean60, korean61;
  for (int i = 0; i < 60; ++i) korean60 += "한";
  korean61 = korean60 + "한";
  const std::vector<Case> cases = {
      {"work", true},   {korean60, true},     {korean61, false}, {std::string(61, 'a'), false},
      {"", false},      {"-x", false},        {"a-x", true},     {"a\tb", false},
      {"a\x7f", false}, {"a\xc2\x85", false},  // U+0085
      {" lead", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_project(c.project), c.valid) << c.project;
}

TEST(KgArgs, ListAndDecisionLists) {
  EXPECT_EQ(list_args(std::nullopt), (Args{"inbox", "list", "--json", "-n", "100"}));
  EXPECT_EQ(list_args("work"), (Args{"inbox", "list", "--json", "-n", "100", "--proj", "work"}));
  struct Case {
    Decision decision;
    std::optional<Args> args;
  };
  std::vector<std::int64_t> fifty(50, 9), fifty_one(51, 9);
  const std::vector<Case> cases = {
      {{{3, 5}, true, "  two words  "}, Args{"inbox", "ok", "3", "5", "--why=two words", "--json"}},
      {{{7}, false, "   "}, Args{"inbox", "no", "7", "--json"}},
      {{{7}, false, std::nullopt}, Args{"inbox", "no", "7", "--json"}},
      {{{}, false, std::nullopt}, std::nullopt},
      {{{0}, true, std::nullopt}, std::nullopt},
      {{{4, -1}, true, std::nullopt}, std::nullopt},
      {{fifty_one, true, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto args = inbox_args(c.decision);
    ASSERT_EQ(args.has_value(), c.args.has_value()) << c.decision.ids.size();
    if (args) {
      EXPECT_EQ(*args, *c.args);
    }
  }
  auto most = inbox_args({fifty, true, std::nullopt});  // 50 ids pass
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 53u);
}

TEST(KgArgs, CardLists) {
  std::string long_note(400, 'n');
  struct Case {
    std::string id;
    std::string verb;
    std::optional<std::string> note;
    std::optional<Args> args;
  };
  const std::vector<Case> cases = {
      {"a12", "done", std::nullopt, Args{"card", "a12", "done", "--json"}},
      {"q1", "notmine", long_note, Args{"card", "q1", "notmine", "--why=" + std::string(300, 'n'), "--json"}},
      {"a12345678901", "skip", " ", Args{"card", "a12345678901", "skip", "--json"}},
      {"a", "done", std::nullopt, std::nullopt},
      {"b12", "done", std::nullopt, std::nullopt},
      {"a123456789012", "done", std::nullopt, std::nullopt},  // a and 12 digits
      {"a1x", "done", std::nullopt, std::nullopt},
      {"a12", "Done", std::nullopt, std::nullopt},
      {"a12", "later", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(card_args(c.id, c.verb, c.note), c.args) << c.id << " " << c.verb;
  for (std::string verb : {"ok", "no", "skip", "done", "drop", "todo", "doing", "notmine"}) {
    EXPECT_TRUE(card_args("a1", verb, std::nullopt)) << verb;
  }
}

TEST(KgOutput, TheLastLineOfStandardErrorIsTheError) {
  struct Case {
    std::string err;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"usage: kg inbox ...\nerror: no such project\n", "error: no such project"},
      {"usage\r\nerror crlf\r\n", "error crlf"},
      {"first\nlast without end", "last without end"},
      {"kept\r", "kept\r"},  // a lone "\r" without "\n" is part of the line
      {"line\n\n", ""},
      {"", "kg 답을 읽지 못했어요"},
      {std::string(250, 'e'), std::string(200, 'e')},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_stderr(c.err), c.error) << c.err;
}

// Runs of the fake tool (tests/fakes/kg) through a wrapper script that names the fake's files.
class KgRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(wrapper_) << "#!/bin/sh\nFAKE_KG_LOG=" << (dir_ / "kg.log").string()
                            << " FAKE_KG_ANSWER=" << (dir_ / "answer.json").string() << " exec "
                            << TAVREL_TEST_FAKES << "/kg \"$@\"\n";
    std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
  }
  KgRunner runner() const {
    return KgRunner{env_table({{"TAVREL_KG_CMD", wrapper_.string()}}), kRunLimit};
  }
  void answer(const std::string& json_text) const { std::ofstream(dir_ / "answer.json") << json_text; }
  std::vector<json::Value> runs() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "kg.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)->get("argv"));
    return out;
  }
  std::unique_ptr<KgInbox> inbox() {
    InboxOptions o;
    o.runner = runner();
    o.steady_ms = [t = steady_] { return t->load(); };
    return std::make_unique<KgInbox>(std::move(o));
  }
  void advance(std::int64_t ms) { *steady_ += ms; }

  tavrel::testing::TempDir dir_;
  std::filesystem::path wrapper_ = dir_ / "kg";
  std::shared_ptr<std::atomic<std::int64_t>> steady_ = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
};

TEST_F(KgRuns, TheJsonItPrintsWhateverItsExitStatusElseItsLastErrorLine) {
  struct Case {
    std::string answer;
    std::optional<std::string> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"stdout":"\n {\"ok\": true, \"items\": []}\n","exit":2})", R"({"items":[],"ok":true})", ""},
      {R"({"stdout":"","stderr":"usage: kg inbox\nkg: unknown project\n","exit":1})", std::nullopt,
       "kg: unknown project"},
      {R"({"stdout":"not json"})", std::nullopt, "kg 답을 읽지 못했어요"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    auto r = run_coro(run_kg({"inbox", "list"}, runner()));
    if (c.value) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(json::write(*r), *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST_F(KgRuns, AMissingToolIsLoggedAndAnsweredInKorean) {
  tavrel::testing::LogCapture logs;
  auto r = run_coro(run_kg({"inbox"}, KgRunner{env_table({{"TAVREL_KG_CMD", (dir_ / "none").string()}})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kCannotStart);
  auto warned = logs.matching("kg 를 띄우지 못했다");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("error="), std::string::npos) << warned[0];
}

TEST_F(KgRuns, PastTheLimitTheToolAndItsChildrenAreGone) {
  // A plain shell script, so that only the limit decides.
  auto slow = dir_ / "slow-kg";
  std::ofstream(slow) << "#!/bin/sh\nsleep 30 &\necho $$ $! > " << (dir_ / "pids").string() << "\nwait\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  auto r = run_coro(run_kg({"inbox"}, KgRunner{env_table({{"TAVREL_KG_CMD", slow.string()}}), 300ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kTimeout);
  std::ifstream in(dir_ / "pids");
  pid_t tool = 0, child = 0;
  in >> tool >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(tavrel::testing::eventually(
      [&] { return !tavrel::testing::process_alive(tool) && !tavrel::testing::process_alive(child); }));
}

TEST_F(KgRuns, CardDecisionRunsOnlyAValidReference) {
  auto bad = run_coro(card_decision("x9", "drop", std::nullopt, runner()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "kg 카드 참조가 이상합니다: x9 drop");
  EXPECT_TRUE(runs().empty());
  answer(R"({"stdout":"{\"ok\":false,\"error\":\"gone\"}"})");
  auto good = run_coro(card_decision("a7", "drop", "  why  ", runner()));
  ASSERT_TRUE(good);
  EXPECT_EQ(json::write(*good), R"({"error":"gone","ok":false})");
  EXPECT_EQ(runs(), std::vector<json::Value>{json::Value::array({"card", "a7", "drop", "--why=why", "--json"})});
}

TEST_F(KgRuns, TheListIsCachedTenSecondsForOneProjectAndEmptiedByADecision) {
  auto box = inbox();
  auto first = run_coro(box->list(std::nullopt));
  advance(5'000);
  EXPECT_EQ(run_coro(box->list("   ")), first);  // blanks only: all projects, the same key
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], json::Value::array({"inbox", "list", "--json", "-n", "100"}));

  (void)run_coro(box->list("work"));
  (void)run_coro(box->list("home"));
  (void)run_coro(box->list("work"));  // the slot holds home now
  EXPECT_EQ(runs().size(), 4u);
  EXPECT_EQ(runs()[3], json::Value::array({"inbox", "list", "--json", "-n", "100", "--proj", "work"}));
  advance(9'999);
  (void)run_coro(box->list("work"));
  EXPECT_EQ(runs().size(), 4u);
  advance(1);
  (void)run_coro(box->list("work"));
  EXPECT_EQ(runs().size(), 5u);

  // A refused decision runs nothing and keeps the cache; a run empties it, whatever it gave.
  EXPECT_EQ(json::write(run_coro(box->decide({{}, true, std::nullopt}))),
            R"({"error":"번호가 비었거나 너무 많아요","ok":false})");
  (void)run_coro(box->list("work"));
  EXPECT_EQ(runs().size(), 5u);
  answer(R"({"stdout":"","stderr":"kg: locked\n"})");
  EXPECT_EQ(json::write(run_coro(box->decide({{3}, true, std::nullopt}))), R"({"error":"kg: locked","ok":false})");
  EXPECT_EQ(json::write(run_coro(box->list("work"))), R"({"error":"kg: locked","items":[],"ok":false})");
  EXPECT_EQ(runs().size(), 7u);
  // A failed list leaves the slot empty, so the next one runs again.
  std::filesystem::remove(dir_ / "answer.json");
  (void)run_coro(box->list("work"));
  EXPECT_EQ(runs().size(), 8u);
}

TEST_F(KgRuns, ABadProjectRunsNothing) {
  auto box = inbox();
  for (std::string proj : {std::string("-x"), std::string(61, 'p'), std::string("a\tb")}) {
    EXPECT_EQ(json::write(run_coro(box->list(proj))), R"({"error":"프로젝트 이름이 맞지 않아요","items":[],"ok":false})");
  }
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace tavrel::adapters::kg
