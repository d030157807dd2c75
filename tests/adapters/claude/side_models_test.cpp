// The titler, the suggester and the recapper: their prompts, their reply readers, and one-shot runs of the
// fake `claude` program.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "adapters/claude/recapper.hpp"
#include "adapters/claude/suggester.hpp"
#include "adapters/claude/titler.hpp"
#include "adapters/claude/one_shot.hpp"
#include "adapters/claude/engine/stream_player.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/async/runtime.hpp"
#include "support/core/json/json.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

using std::nullopt;
using testing::LogCapture;
using testing::TempDir;

const std::string fake = std::string(TAVREL_TEST_FAKES) + "/claude";

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---- prompts ----

TEST(OneShotRun, FifteenArguments) {
  EXPECT_EQ(claude_one_shot::args("질문\n둘째 줄", "haiku"),
            (std::vector<std::string>{"-p", "질문\n둘째 줄", "--model", "haiku", "--max-turns", "1", "--tools", "",
                                      "--setting-sources", "", "--disable-slash-commands", "--strict-mcp-config",
                                      "--no-session-persistence", "--system-prompt", "지시대로 짧게 답한다."}));
  EXPECT_EQ(claude_one_shot::last_chars("가나다라", 2), "다라");
  EXPECT_EQ(claude_one_shot::last_chars("가나", 5), "가나");
}

TEST(TitlerPrompt, CutsTheTextWithoutAMark) {
  const std::string text = repeat("가", 1000) + repeat("b", 500);  // 1500 characters
  const std::string prompt = claude_cli_titler::new_title_prompt(text);
  EXPECT_TRUE(prompt.starts_with("아래는 사용자가 대화를 시작하며 보낸 첫 요청이다."));
  EXPECT_TRUE(prompt.ends_with("따옴표·마침표·대괄호·머리말 없이 제목 한 줄만 출력한다.\n\n요청:\n" + repeat("가", 1000) +
                               repeat("b", 200)));

  const std::string again = claude_cli_titler::retitle_prompt("현재 제목", text);
  EXPECT_TRUE(again.starts_with("아래는 진행 중인 대화의 지금 제목과, 방금 오간 요청·답 앞머리다.\n"));
  EXPECT_TRUE(again.ends_with("따옴표·마침표·대괄호·머리말 없이.\n\n지금 제목: 현재 제목\n\n" + repeat("가", 900) + "\n"));
}

TEST(SuggesterPrompt, KeepsTheHeadOfTheUserTextAndTheTailOfTheAnswer) {
  const std::string user = repeat("u", 700);
  const std::string exact = "A" + repeat("a", 1199);
  std::string prompt = claude_cli_suggester::prompt(user, exact);
  EXPECT_TRUE(prompt.starts_with("아래 대화에 이어서 **사용자**가 보낼 법한 다음 한마디 후보를 5개 써라.\n"));
  EXPECT_NE(prompt.find("14자를 넘는 줄은 버려지니 반드시 짧게 써라.\n\n사용자:\n" + repeat("u", 600) + "\n\n어시스턴트:\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n" + exact + "\n"));  // 1200 characters: whole
  prompt = claude_cli_suggester::prompt(user, "A" + exact);
  EXPECT_TRUE(prompt.ends_with("어시스턴트:\n" + exact + "\n"));  // 1201: the first one dropped
}

TEST(RecapperPrompt, CutsLongAnswersInTheMiddle) {
  const std::string whole = "  " + repeat("가", 1998);  // 2000 characters, blanks kept
  EXPECT_EQ(claude_cli_recapper::shortened(whole), whole);
  const std::string long_answer = repeat("h", 700) + "M" + repeat("t", 1300);  // 2001
  EXPECT_EQ(claude_cli_recapper::shortened(long_answer), repeat("h", 700) + "\n…(가운데 줄임)…\n" + repeat("t", 1300));
  EXPECT_EQ(claude_cli_recapper::prompt("답"),
            "아래는 방금 끝난 어시스턴트의 답이다. 대화 목록에 걸 요약을 한국어 2줄로 써라.\n"
            "규칙: 첫 줄은 한 일과 결과, 둘째 줄은 남은 일이나 핵심 수치. 각 줄 44자 이내.\n"
            "번호·글머리표·따옴표·머리말 없이 2줄만 출력한다.\n\n답:\n답\n");
}

// ---- reply readers ----

TEST(TitlerReply, FirstUsableOfFourLines) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"제목: 회의록 정리\n", "회의록 정리"},
      {"\n\n  거래처 견적 검토  \n", "거래처 견적 검토"},
      {"무슨 뜻인가요?\n죄송합니다\n\n[태그]\n회의록 정리\n", "회의록 정리"},        // the fourth non-empty line
      {"무슨 뜻인가요?\n죄송합니다\n[태그]\n알려주세요\n회의록 정리\n", nullopt},  // the fifth is not looked at
      {"", nullopt},
      {"이 대화의 새 제목: 서버 점검", "서버 점검"},
  };
  for (const auto& [reply, title] : cases) EXPECT_EQ(claude_cli_titler::parse_new_title(reply), title) << reply;
}

TEST(TitlerReply, KeepWordsAndTheSameTitleKeepTheCurrentOne) {
  for (const char* keep : {"유지", "그대로", "동일", "KEEP", "Same", "unChanged", "  keep  "}) {
    EXPECT_EQ(claude_cli_titler::parse_retitle(keep, "지금 제목"), nullopt) << keep;
  }
  EXPECT_EQ(claude_cli_titler::parse_new_title("Same"), "Same");  // without a current title it is a title
  EXPECT_EQ(claude_cli_titler::parse_retitle("  서버 점검 \n", " 서버 점검 "), nullopt);
  EXPECT_EQ(claude_cli_titler::parse_retitle("서버 점검 계획", "서버 점검"), "서버 점검 계획");
  EXPECT_EQ(claude_cli_titler::parse_retitle("죄송합니다", "서버 점검"), nullopt);
}

TEST(SuggesterReply, MarksNumbersQuotesLimitsAndRepeats) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"1. 이어서.\n2) 확인해 줘\n“되돌려 줘”\n", V{"이어서", "확인해 줘", "되돌려 줘"}},
      {"- “되돌려 줘”", V{"“되돌려 줘"}},  // the blank after the dash stops the mark and quote removal
      {"하나\n둘\n셋\n넷\n다섯\n", V{"하나", "둘", "셋"}},
      {"다섯 글자 다섯 글자 다섯글\n짧게\n", V{"짧게"}},  // 15 characters: dropped, the next line is read
      {"넷 글자 넷 글자 넷 글자 \n", V{"넷 글자 넷 글자 넷 글자"}},  // 14 after the trim
      {"같은 말\n같은 말\n다른 말\n", V{"같은 말", "다른 말"}},
      {"123. 숫자\n#*+->•·\n10: 열\n", V{"123. 숫자", "열"}},
      {"•·##「인용」\n", V{"인용"}},
      {"「끝」。\n", V{"끝」"}},  // quotes come off before the full stops
      {"`코드`\n'작은'\n", V{"코드", "작은"}},
      {"\r\n  \n", V{}},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(claude_cli_suggester::parse_suggestions(reply), expected) << reply;
  }
}

// ---- runs of the fake program ----

class SideModelRun : public ::testing::Test {
 protected:
  void SetUp() override { setenv("FAKE_CLAUDE_LOG", (dir_ / "fake.jsonl").c_str(), 1); }
  void TearDown() override {
    for (const char* name : {"FAKE_CLAUDE_LOG", "FAKE_CLAUDE_ONESHOT", "FAKE_CLAUDE_ONESHOT_SLEEP_S"}) unsetenv(name);
  }

  template <class T>
  T block(boost::asio::awaitable<T> op) {
    return async::block_on(io_, std::move(op));
  }

  std::vector<json::Value> starts() const {
    std::vector<json::Value> out;
    for (const auto& line : testing::read_lines((dir_ / "fake.jsonl").string())) {
      auto v = json::parse(line);
      if (v && v->find("event")->as_string() == "start") out.push_back(*v);
    }
    return out;
  }

  TempDir dir_;
  boost::asio::io_context io_;
};

// What each side model gives, as text ("" for no value), for the table of run outcomes.
struct Model {
  const char* name;
  std::function<boost::asio::awaitable<std::string>(const std::string& program, std::uint64_t limit_ms)> ask;
  std::string answer;  // from the fake's canned reply
  const char* late;
  const char* failed_start;
  const char* error_exit;
};

boost::asio::awaitable<std::string> ask_titler(std::string program, std::uint64_t limit) {
  ClaudeCliTitler titler(std::move(program), "haiku", limit);
  auto t = co_await titler.title(nullopt, "첫 요청");
  co_return t.value_or("");
}
boost::asio::awaitable<std::string> ask_suggester(std::string program, std::uint64_t limit) {
  ClaudeCliSuggester suggester(std::move(program), "haiku", limit);
  auto items = co_await suggester.suggest("해 줘", "했어요");
  std::string out;
  for (const auto& i : items) out += i + "|";
  co_return out;
}
boost::asio::awaitable<std::string> ask_recapper(std::string program, std::uint64_t limit) {
  ClaudeCliRecapper recapper(std::move(program), "haiku", limit);
  auto r = co_await recapper.recap("긴 답");
  co_return r.value_or("");
}

const Model models[] = {
    {"titler", ask_titler, "가짜 클로드 시험 제목", "제목 모델이 늦어 포기했다", "제목 모델을 띄우지 못했다",
     "제목 모델이 오류로 끝났다 — 첫 줄 제목을 둔다"},
    {"suggester", ask_suggester, "이어서 해 줘|확인해 줘|“되돌려 줘|", "추천 모델이 늦어 포기했다",
     "추천 모델을 띄우지 못했다", "추천 모델이 오류로 끝났다 — 단추 없이 알린다"},
    {"recapper", ask_recapper, "가짜 답을 요약했다\n남은 일 없음", "요약 모델이 늦어 포기했다",
     "요약 모델을 띄우지 못했다", "요약 모델이 오류로 끝났다 — 잘라 만든 미리보기를 둔다"},
};

TEST_F(SideModelRun, AnswersThroughTheReplyReaders) {
  for (const auto& m : models) {
    LogCapture logs;
    EXPECT_EQ(block(m.ask(fake, 10'000)), m.answer) << m.name;
    EXPECT_TRUE(logs.matching("WARN").empty()) << m.name;
  }
  auto s = starts();
  ASSERT_EQ(s.size(), 3u);
  std::vector<std::string> argv;
  for (const auto& a : s[0].find("argv")->as_array()) argv.push_back(a.as_string());
  EXPECT_EQ(argv, claude_one_shot::args(claude_cli_titler::new_title_prompt("첫 요청"), "haiku"));
}

TEST_F(SideModelRun, ATimeLimitKillsTheRun) {
  setenv("FAKE_CLAUDE_ONESHOT", "slow", 1);
  setenv("FAKE_CLAUDE_ONESHOT_SLEEP_S", "30", 1);
  for (const auto& m : models) {
    LogCapture logs;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(block(m.ask(fake, 200)), "") << m.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << m.name;
    auto warns = logs.matching(m.late);
    ASSERT_EQ(warns.size(), 1u) << m.name;
    EXPECT_NE(warns[0].find("ms=200"), std::string::npos) << warns[0];
  }
  for (const auto& s : starts()) {
    const int pid = static_cast<int>(*s.find("pid")->as_i64());
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << pid;
  }
}

TEST_F(SideModelRun, AFailedExitOrAMissingProgramGivesNoValue) {
  for (const auto& m : models) {
    LogCapture logs;
    setenv("FAKE_CLAUDE_ONESHOT", "fail", 1);  // a good reply, then exit 1
    EXPECT_EQ(block(m.ask(fake, 10'000)), "") << m.name;
    EXPECT_EQ(logs.count(m.error_exit), 1u) << m.name;
    unsetenv("FAKE_CLAUDE_ONESHOT");

    EXPECT_EQ(block(m.ask((dir_ / "no-such-claude").string(), 10'000)), "") << m.name;
    auto warns = logs.matching(m.failed_start);
    ASSERT_EQ(warns.size(), 1u) << m.name;
    EXPECT_NE(warns[0].find("No such file or directory"), std::string::npos) << warns[0];
  }
}

TEST_F(SideModelRun, InvalidUtf8IsReplaced) {
  setenv("FAKE_CLAUDE_ONESHOT", "badutf8", 1);
  for (const auto& m : models) {
    const std::string got = block(m.ask(fake, 10'000));
    EXPECT_TRUE(text::valid_utf8(got)) << m.name;
    EXPECT_FALSE(got.empty()) << m.name;
  }
  EXPECT_EQ(block(ask_titler(fake, 10'000)), "가짜 클로드 시험 제목");  // the label still cuts the junk off
}

TEST_F(SideModelRun, ABlankAnswerStartsNoRecap) {
  ClaudeCliRecapper recapper(fake, "haiku", 10'000);
  EXPECT_EQ(block(recapper.recap(" \n\t ")), nullopt);
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace tavrel::adapters
