#include "adapters/cards_collect/card.hpp"

#include <gtest/gtest.h>

#include "adapters/cards_collect/plan_cache.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::cards_collect {
namespace {

using testing::run_coro;

json::Value parse(std::string_view text) { return *json::parse(text); }

constexpr std::string_view kPlan =
    R"({"situation":"상황","ask":"결정?","next_steps":["a",null,"",false,"b"],)"
    R"("options":[{"label":"진행","kind":"execute","action":"해라","why":"왜","confidence":0.5,"external":false}],)"
    R"("priority":87.9})";

// The card model stand-in: what it was started with and what it answers.
struct FakeModel {
  std::string output;
  bool start_fails = false;
  bool times_out = false;
  int runs = 0;
  async::Command last;
  std::int64_t last_limit = 0;

  Tools tools(settings::EnvLookup env) {
    Tools t;
    t.env = std::move(env);
    t.run = [this](async::Command cmd, async::RunOptions o) -> boost::asio::awaitable<Result<async::Output>> {
      if (cmd.program == "curl") co_return fail(Error::upstream("no curl here"));
      ++runs;
      last = cmd;
      last_limit = o.time_limit_ms;
      if (start_fails) co_return fail(Error::upstream("No such file"));
      async::Output out;
      out.timed_out = times_out;
      out.out = output;
      out.status.code = 1;  // the exit status is not looked at
      co_return out;
    };
    return t;
  }
};

class CardCallTest : public ::testing::Test {
 protected:
  CardCallTest() {
    std::filesystem::create_directories(home_.path() / ".tavrel");
    env_ = testing::env_table({{"HOME", home_.path().string()}, {"TAVREL_CLAUDE_BIN", "/opt/claude"}});
  }

  CollectJob job(std::string answer, json::Value marks = json::Value::object()) {
    CollectJob j;
    j.thread = json::Value::object(
        {{"id", "t1"}, {"title", "제목"}, {"preview", std::string(200, 'p')}, {"marks", std::move(marks)}});
    j.answer = json::Value::object({{"id", "m2"}, {"author", "agent"}, {"delivery", "done"}, {"text", answer}});
    j.messages = {json::Value::object({{"id", "m1"}, {"author", "user"}, {"text", "해 줘"}}), j.answer};
    j.key = "t1:m2";
    return j;
  }

  json::Value card(CollectJob j) {
    CardCall call{model_.tools(env_), kModelTimeLimitMs};
    TitleCache titles;
    return run_coro(card_for_thread(std::move(j), titles, call));
  }

  PlanEntries cache() const { return load_plan_cache(home_.path() / ".tavrel" / "cards-plan-cache.json"); }

  testing::TempDir home_;
  settings::EnvLookup env_;
  FakeModel model_;
};

TEST_F(CardCallTest, ModelPlanMakesTheCardAndIsCached) {
  model_.output = "앞말 " + std::string(kPlan) + " 뒷말";
  const json::Value c = card(job("끝났습니다", json::Value::object({{"alias", "별칭"}, {"channel", "업무"}})));
  EXPECT_EQ(c, parse(R"({
    "source":"tavrel","source_ref":"t1:m2","group":"t1","place":"타브렐 · 업무","sender":"Claude","title":"별칭",
    "body":"끝났습니다","url":"tavrel://thread/t1","tags":["결정","업무"],"hint":")" + std::string(160, 'p') + R"(",
    "context":{"situation":"상황","ask":"결정?","next_steps":["a","b"],"related":["마지막 요청: 해 줘"]},
    "artifacts":[],"needs_review":false,
    "options":[{"label":"진행","kind":"execute","action":"해라","why":"왜","confidence":0.5,"external":false}],
    "options_by":"model","priority":87})"));

  // The command line, the folder and the time limit of the one-shot run.
  EXPECT_EQ(model_.last.program, "/opt/claude");
  EXPECT_EQ(model_.last.cwd, "/tmp");
  EXPECT_EQ(model_.last_limit, 180'000);
  ASSERT_EQ(model_.last.args.size(), 15u);
  EXPECT_EQ(model_.last.args[0], "-p");
  const std::string& prompt = model_.last.args[1];
  EXPECT_TRUE(prompt.starts_with("아래는 타브렐 갈래(사용자 ↔ Claude 작업 세션)의 최근 대화 원문이다."));
  EXPECT_NE(prompt.find("\n\n갈래 제목: 별칭\n채널: 업무\n\n[사용자]\n해 줘\n\n[Claude]\n끝났습니다"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(model_.last.args.begin() + 2, model_.last.args.end()),
            (std::vector<std::string>{"--model", "claude-haiku-5-5", "--max-turns", "1", "--tools", "",
                                      "--setting-sources", "", "--disable-slash-commands", "--strict-mcp-config",
                                      "--no-session-persistence", "--system-prompt", "지시대로 JSON 하나만 답한다."}));
  ASSERT_EQ(cache().size(), 1u);
  EXPECT_EQ(cache()[0].first, plan_key("claude-haiku-5-5", prompt));

  // The same conversation again: from the cache, no model run.
  EXPECT_EQ(card(job("끝났습니다", json::Value::object({{"alias", "별칭"}, {"channel", "업무"}}))), c);
  EXPECT_EQ(model_.runs, 1);
}

TEST_F(CardCallTest, RejectedRepliesAreCachedAsNullFailuresAreNot) {
  struct Case {
    const char* name;
    std::string output;
    bool start_fails, times_out;
    bool cached_null;
    int warns;
  };
  const Case cases[] = {
      {"two objects", std::string(kPlan) + "\n" + std::string(kPlan), false, false, true, 0},
      {"bad kinds", R"({"options":[{"label":"a","kind":"close"}]})", false, false, true, 0},
      {"nothing", "카드를 못 만든다", false, false, true, 0},
      {"not started", "", true, false, false, 1},
      {"too slow", std::string(kPlan), false, true, false, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home_.path() / ".tavrel" / "cards-plan-cache.json");
    model_ = FakeModel{};
    model_.output = c.output;
    model_.start_fails = c.start_fails;
    model_.times_out = c.times_out;
    testing::LogCapture logs;
    const json::Value first = card(job("정리만 남았다"));
    EXPECT_EQ(first.get("options_by"), json::Value("")) << c.name;
    EXPECT_EQ(first.get("options"), json::Value(json::Array{})) << c.name;
    EXPECT_EQ(logs.count("카드 모델 실패"), static_cast<std::size_t>(c.warns)) << c.name;
    EXPECT_EQ(cache().size(), c.cached_null ? 1u : 0u) << c.name;
    if (c.cached_null) {
      EXPECT_TRUE(cache()[0].second.is_null()) << c.name;
    }
    (void)card(job("정리만 남았다"));
    EXPECT_EQ(model_.runs, c.cached_null ? 1 : 2) << c.name;
  }
}

TEST_F(CardCallTest, FallbackCardOfAPlainAnswer) {
  model_.start_fails = true;
  testing::LogCapture logs;
  const json::Value c = card(job("오늘 작업을 마쳤습니다"));
  EXPECT_EQ(c.get("priority"), json::Value(20));
  EXPECT_EQ(c.get("tags"), parse(R"(["정리"])"));
  EXPECT_EQ(c.get("place"), json::Value("타브렐 갈래"));
  EXPECT_EQ(c.get("needs_review"), json::Value(false));
  EXPECT_EQ(c.get("context"), parse(R"({"situation":"갈래 「제목」","ask":"","next_steps":[],
                                       "related":["마지막 요청: 해 줘"]})"));
  EXPECT_NE(model_.last.args[1].find("갈래 제목: 제목\n채널: 없음\n\n"), std::string::npos);
  EXPECT_EQ(logs.matching("카드 모델 실패").size(), 1u);
  EXPECT_NE(logs.matching("카드 모델 실패")[0].find("제목"), std::string::npos);
}

TEST_F(CardCallTest, PromptNamesTheUserWhenSet) {
  model_.start_fails = true;
  env_ = testing::env_table({{"HOME", home_.path().string()}, {"TAVREL_USER_NAME", "김하나"}, {"CARDS_MODEL", ""}});
  (void)card(job("x"));
  EXPECT_TRUE(model_.last.args[1].starts_with("아래는 타브렐 갈래(사용자 김하나 ↔ Claude 작업 세션)의"));
  EXPECT_EQ(model_.last.args[3], "");
  EXPECT_EQ(model_.last.program, home_.path().string() + "/.local/bin/claude");
}

TEST_F(CardCallTest, LinksBecomeAtMostEightArtifacts) {
  model_.start_fails = true;
  std::string answer;
  for (int i = 1; i <= 9; ++i) answer += "https://ex.com/f" + std::to_string(i) + ".pdf.\n";
  answer += "https://ex.com/f1.pdf\n";
  const json::Value c = card(job(answer));
  EXPECT_EQ(c.get("artifacts").size(), 8u);
  EXPECT_EQ(c.get("artifacts").at(7).get("url"), json::Value("https://ex.com/f8.pdf"));
  EXPECT_EQ(c.get("tags"), parse(R"(["검토"])"));
  EXPECT_EQ(c.get("needs_review"), json::Value(true));
  EXPECT_EQ(c.get("priority"), json::Value(60));
}

TEST(CardPlan, FallbackPlan) {
  const std::string answer =
      "맨 위의 결정 필요 줄은 마지막 여섯 줄 밖이다\n1\n2\n"
      "- **배포** 승인이 필요합니다\n"
      "## 이대로 커밋할까요? (선택)\n"
      "https://ex.com 을 확인할까요?\n"
      "\n   \n"
      "3. 테스트를 다시 돌려 볼까요?\n"
      "남은 일: 문서 확인\n"
      "정말 끝?";
  const json::Value plan = fallback_plan(answer, false);
  EXPECT_EQ(plan.get("ask"), json::Value("이대로 커밋할까요? (선택)"));
  EXPECT_EQ(plan.get("next_steps"), parse(R"(["배포 승인이 필요합니다","남은 일: 문서 확인",
                                              "테스트를 다시 돌려 볼까요?","정말 끝?"])"));
  ASSERT_EQ(plan.get("options").size(), 2u);
  EXPECT_EQ(plan.get("options").at(0).get("kind"), json::Value("ship"));
  EXPECT_EQ(plan.get("options").at(1).get("label"), json::Value("테스트를 다시 돌려 볼까요?"));
  EXPECT_EQ(plan.get("priority"), json::Value(40));
  EXPECT_EQ(fallback_plan("확인 부탁", true).get("ask"), json::Value("확인 부탁"));
  EXPECT_EQ(fallback_plan("확인 부탁", true).get("priority"), json::Value(60));
}

TEST(CardPlan, PriorityAndMendedOptions) {
  const std::pair<const char*, std::int64_t> priorities[] = {
      {R"({"priority":87.9})", 87}, {R"({"priority":"90"})", 40}, {R"({"priority":-5})", -5}, {R"({})", 40},
      {R"({"priority":-7.9})", -7}, {R"({"priority":18446744073709551615})", INT64_MAX}, {R"({"priority":1e300})", INT64_MAX},
  };
  for (auto& [plan, want] : priorities) EXPECT_EQ(plan_priority(parse(plan)), want) << plan;

  EXPECT_EQ(mend_option(parse(R"({"label":0,"kind":"execute","confidence":"high","external":"yes","action":1,
                                  "why":null,"fit":0.5})")),
            parse(R"({"label":"0","kind":"execute","fit":0.5})"));
  EXPECT_EQ(mend_option(parse(R"({"label":true,"kind":"ship","confidence":1,"external":true,"action":"a","why":"w"})")),
            parse(R"({"label":"true","kind":"ship","confidence":1,"external":true,"action":"a","why":"w"})"));
  // A number beyond a 32-bit float (an upload of one is refused) goes as a mistyped member does; the largest float
  // stays.
  const std::pair<const char*, const char*> numbers[] = {
      {R"({"label":"a","kind":"reply","confidence":8.9e38,"fit":-3.5e38})", R"({"label":"a","kind":"reply"})"},
      {R"({"label":"a","kind":"reply","confidence":3.4028234663852886e38,"fit":"high"})",
       R"({"label":"a","kind":"reply","confidence":3.4028234663852886e38})"},
  };
  for (auto& [option, want] : numbers) EXPECT_EQ(mend_option(parse(option)), parse(want)) << option;
}

TEST(CardModel, SettingsReadAsWritten) {
  EXPECT_EQ(cards_model(testing::env_table({})), "claude-haiku-5-5");
  EXPECT_EQ(cards_model(testing::env_table({{"CARDS_MODEL", " m "}})), " m ");
  EXPECT_EQ(cards_model(testing::env_table({{"CARDS_MODEL", "\xff"}})), "claude-haiku-5-5");
  EXPECT_EQ(claude_bin(testing::env_table({})), "/.local/bin/claude");
  EXPECT_EQ(read_reply("x {\"options\":[{\"label\":\"a\",\"kind\":\"reply\"}]} y"),
            parse(R"({"options":[{"label":"a","kind":"reply"}]})"));
  EXPECT_TRUE(read_reply("{\"a\":1}\n{\"b\":2}").is_null());
}

}  // namespace
}  // namespace tavrel::adapters::cards_collect
