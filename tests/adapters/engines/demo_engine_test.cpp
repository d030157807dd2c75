#include "adapters/engines/demo_engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/engines/echo_engine.hpp"
#include "adapters/engines/recording_sink.hpp"

namespace tavrel::adapters {
namespace {

using testing::RecordingSink;

app::TurnOutcome run_turn(app::Engine& engine, app::TurnRequest request, std::shared_ptr<RecordingSink> sink) {
  boost::asio::io_context io;
  std::optional<Result<app::TurnOutcome>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await engine.run(std::move(request), sink); },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(out.has_value() && out->has_value());
  return out->value();
}

TEST(SplitPieces, CutsAfterEverySpace) {
  EXPECT_EQ(split_pieces("a b"), (std::vector<std::string>{"a ", "b"}));
  EXPECT_EQ(split_pieces("a  b "), (std::vector<std::string>{"a ", " ", "b "}));
  EXPECT_EQ(split_pieces("word"), (std::vector<std::string>{"word"}));
  EXPECT_TRUE(split_pieces("").empty());
}

const std::string closing_en =
    "\n\nThis is a sample reply from the demo hub. A real hub runs on your office PC, carries out the task and "
    "sends back the result.";
const std::string closing_ko = "\n\n시연 허브의 예시 답변입니다. 실제 허브는 사무실 PC 에서 이 일을 처리하고 결과를 보냅니다.";

TEST(DemoReply, ChoosesTheGroupAndLanguage) {
  struct Case {
    const char* text;
    const char* starts_with;
  };
  const Case cases[] = {
      {"회의 일정 바꿔 줘", "말씀하신 대로 바꿔 두었습니다."},  // change wins over schedule, Korean
      {"Please MOVE the call", "Done. The change is on the calendar"},
      {"please move", "Received: please move"},  // "move " needs its space
      {"What can you do?", "Hello. Here are things you can ask."},
      {"  HI  ", "Hello. Here are things you can ask."},
      {"hi there", "Hello. Here are things you can ask."},
      {"hiking plans", "Received: hiking plans"},
      {"summarize the notes", "Here is the meeting summary"},
      {"견적서 만들어 줘", "문서 초안을 만들어 두었습니다."},
      {"where is it", "Here is what I found on the PC."},
      {"안녕", "안녕하세요. 이렇게 맡겨 보세요."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(demo_engine::reply(c.text, 0).starts_with(c.starts_with)) << c.text;
  }
}

TEST(DemoReply, OtherTailAttachmentsAndClosing) {
  EXPECT_EQ(demo_engine::reply("  고양이 사진  ", 1),
            "받았습니다: 고양이 사진\n\n시연 허브에서는 이런 요청에 예시로 답합니다.\n\n- 오늘 일정 정리해 줘\n"
            "- 회의록 요약해 줘\n- 이 메일에 답장 초안 써 줘\n- 견적서 만들어 줘\n\n첨부 1개도 함께 받았습니다." +
                closing_ko);
  EXPECT_EQ(demo_engine::reply("", 0),
            "Received: \n\nThe demo hub has sample replies for requests like these.\n\n- Show me today's "
            "schedule\n- Summarize the meeting notes\n- Draft a reply to this mail\n- Prepare a quote document" +
                closing_en);
  EXPECT_TRUE(demo_engine::reply("find the file", 3).ends_with("\n\nI also received 3 attachment(s)." + closing_en));
}

TEST(DemoEngine, StreamsTheReplyInPiecesAfterItsSession) {
  DemoEngine engine(std::chrono::milliseconds(0));
  auto sink = std::make_shared<RecordingSink>();
  app::TurnRequest req;
  req.prompt = "show my schedule";
  auto outcome = run_turn(engine, std::move(req), sink);
  EXPECT_TRUE(outcome.is_answered());
  ASSERT_FALSE(sink->calls.empty());
  EXPECT_EQ(sink->calls.front(), "session:demo-session");
  EXPECT_EQ(sink->text(), demo_engine::reply("show my schedule", 0));
  EXPECT_EQ(sink->deltas, split_pieces(demo_engine::reply("show my schedule", 0)));
  EXPECT_EQ(engine.name(), "demo");
  EXPECT_TRUE(engine.release("t"));
  EXPECT_EQ(engine.take_opened_turns(), nullptr);
  EXPECT_EQ(engine.background_tasks(), 0u);
}

TEST(EchoEngine, EchoesThePromptUntrimmedThenTheAttachmentLine) {
  EchoEngine engine(std::chrono::milliseconds(1));
  {
    auto sink = std::make_shared<RecordingSink>();
    app::TurnRequest req;
    req.prompt = "a b";
    EXPECT_TRUE(run_turn(engine, std::move(req), sink).is_answered());
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"session:echo-session", "delta:받았습니다: ", "delta:a ",
                                                     "delta:b"}));
  }
  {
    auto sink = std::make_shared<RecordingSink>();
    app::TurnRequest req;
    req.attachments = {"/tmp/a.png", "/tmp/b.pdf"};
    EXPECT_TRUE(run_turn(engine, std::move(req), sink).is_answered());
    EXPECT_EQ(sink->deltas, (std::vector<std::string>{"받았습니다: ", "\n\n첨부 2개도 함께 받았습니다."}));
  }
}

TEST(EchoEngine, WaitsOneStepBeforeEachPiece) {
  auto clock = std::make_shared<async::ManualClock>();
  EchoEngine engine(EchoEngine::default_step, clock);
  auto sink = std::make_shared<RecordingSink>();
  app::TurnRequest req;
  req.prompt = "a b";
  boost::asio::io_context io;
  std::optional<Result<app::TurnOutcome>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await engine.run(std::move(req), sink); },
      boost::asio::detached);
  std::thread loop([&] { io.run(); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(sink->deltas, (std::vector<std::string>{"받았습니다: "}));
  clock->advance(119);
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // asleep again: the first piece is out
  EXPECT_EQ(sink->deltas, (std::vector<std::string>{"받았습니다: ", "a "}));
  clock->advance(120);
  loop.join();
  EXPECT_EQ(sink->deltas, (std::vector<std::string>{"받았습니다: ", "a ", "b"}));
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->is_answered());
}

}  // namespace
}  // namespace tavrel::adapters
