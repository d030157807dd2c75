#include "app/chat/side_models.hpp"

#include <gtest/gtest.h>

#include "app/chat/pipeline_fixture.hpp"

namespace tavrel::testing {
namespace {

namespace sm = app::side_models;

TEST(SideModelRules, LinksInAText) {
  auto links = sm::links_in("(https://a.example/x). https://a.example/x http://b.example <https://c.example/>, https://d.example");
  EXPECT_EQ(links, (std::vector<std::string>{"https://a.example/x", "http://b.example", "https://c.example/"}));
  EXPECT_TRUE(sm::links_in("ftp://x.example HTTPS://y.example https:///nohost").empty());
}

TEST(SideModelRules, AnnotateReplacesTheLongerLinkWhole) {
  std::map<std::string, std::string> titles{{"https://a.example", "짧은"}, {"https://a.example/long", "긴"}};
  EXPECT_EQ(sm::annotate_links("보기 https://a.example/long 그리고 https://a.example", titles),
            "보기 [링크: 긴] 그리고 [링크: 짧은]");
}

TEST(SideModelRules, TitlesAndRequests) {
  EXPECT_TRUE(sm::is_automatic_title("스물한 글자짜리 제목입니다 여기까지예요"));
  EXPECT_TRUE(sm::is_automatic_title("잘린 제목…"));
  EXPECT_FALSE(sm::is_automatic_title("스물 글자짜리 제목입니다 여기까지요"));  // exactly 20
  EXPECT_FALSE(sm::is_automatic_title("🙋 짧은 제목"));
  EXPECT_TRUE(sm::is_tagged_title("  [개발] 빌드"));
  EXPECT_FALSE(sm::is_tagged_title("[개발 빌드"));
  EXPECT_EQ(sm::keep_hand_mark(true, "새 제목"), "🙋 새 제목");
  EXPECT_EQ(sm::keep_hand_mark(true, "🙋 새 제목"), "🙋 새 제목");
  EXPECT_EQ(sm::keep_hand_mark(false, "새 제목"), "새 제목");
  EXPECT_EQ(sm::request_lines("[내 위치] 37, 127\r\n질문\n  [내 위치] x"), (std::vector<std::string>{"질문"}));
  EXPECT_FALSE(sm::is_substantive(" 네 "));
  EXPECT_TRUE(sm::is_substantive("여섯 글자다"));
  const std::string long_request(400, 'a');
  auto input = sm::retitle_input(long_request, "답");
  EXPECT_EQ(input, "요청:\n" + std::string(300, 'a') + "\n\n답 앞머리:\n답");
}

TEST(SideModelRuns, NewThreadGetsAModelTitleWithLinksNamed) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.link_titles->answer = {{"https://news.example/a", "기사"}};
  p.titler->answer = "모델 제목";
  auto s = Pipeline::sent(p.send(std::nullopt, "🙋 이거 봐 https://news.example/a"));
  ASSERT_EQ(p.titler->asked.size(), 2u);  // the new thread, then the retitle after the answer
  EXPECT_EQ(p.titler->asked[0].second, "🙋 이거 봐 [링크: 기사]");
  EXPECT_EQ(p.db->thread(s.thread.id)->title, "🙋 모델 제목");
}

TEST(SideModelRuns, PinnedAndTaggedTitlesStay) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.db->add_thread("pinned");
  p.db->pinned.insert("pinned");
  p.db->add_thread("tagged");
  {
    std::lock_guard lk(p.db->mu);
    p.db->threads["tagged"].title = "[개발] 빌드";
  }
  Pipeline::sent(p.send("pinned", "충분히 긴 요청입니다"));
  Pipeline::sent(p.send("tagged", "충분히 긴 요청입니다"));
  EXPECT_EQ(p.db->thread("pinned")->title, "갈래 pinned");
  EXPECT_EQ(p.db->thread("tagged")->title, "[개발] 빌드");
}

TEST(SideModelRuns, RecapAddsADigestLineOnlyForLongAnswers) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  p.engine->push_script(answer_with({std::string(150, 'a')}));
  Pipeline::sent(p.send("t1", "짧은 답 줘"));
  EXPECT_EQ(p.db->digests.count("t1"), 0u);
  EXPECT_EQ(p.db->thread("t1")->preview, "요지 한 줄");
  p.engine->push_script(answer_with({std::string(200, 'b')}));
  Pipeline::sent(p.send("t1", "긴 답 줘"));
  EXPECT_EQ(p.db->digests["t1"], "- 요지 한 줄");
}

}  // namespace
}  // namespace tavrel::testing
