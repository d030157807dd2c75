#include "app/chat/turn_runner.hpp"

#include <gtest/gtest.h>

#include "app/chat/service.hpp"
#include "app/chat/pipeline_fixture.hpp"
#include "app/fakes/gate.hpp"

namespace tavrel::testing {
namespace {

using app::TurnOutcome;
using domain::ChatEvent;

// ---- the road of one message ----

TEST(TurnRoad, NewThreadStreamsStoresAndEndsIdle) {
  LogCapture logs;
  Pipeline p;
  p.engine->push_script([](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<TurnOutcome> {
    sink.set_session("sess-9");
    sink.on_output("claude-opus-4-1");
    sink.on_delta("안녕");
    sink.on_delta("");
    sink.on_delta("하세요");
    sink.set_context_tokens(150'000);
    sink.set_usage(domain::Usage{10, 2, 5, 1234, 1});
    co_return TurnOutcome::answered();
  });

  auto r = p.send(std::nullopt, "첫 질문");
  const auto& s = Pipeline::sent(r);
  ASSERT_FALSE(s.thread.id.empty());

  // What the stores hold afterwards.
  auto agent = p.db->message(s.agent_message.id);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->text, "안녕하세요");
  EXPECT_EQ(agent->delivery, domain::Delivery::done);
  ASSERT_TRUE(agent->turn);
  EXPECT_EQ(agent->turn->context_tokens, 150'000);
  ASSERT_TRUE(agent->turn->usage);
  EXPECT_EQ(agent->turn->usage->cost_micros, 1234);
  auto user = p.db->message(s.user_message.id);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->text, "첫 질문");
  EXPECT_EQ(user->created_at_ms, agent->created_at_ms);
  auto thread = p.db->thread(s.thread.id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->state, domain::ThreadState::idle);
  EXPECT_EQ(thread->preview, "안녕하세요");
  EXPECT_EQ(p.db->session_key(s.thread.id), "sess-9");
  EXPECT_FALSE(p.svc->is_running(s.thread.id));

  // The events clients saw, in order; the empty piece published nothing.
  EXPECT_EQ(p.bus->types(), (std::vector<std::string>{"thread_opened", "message_started", "message_ended",
                                                      "message_started", "thread_updated", "message_delta",
                                                      "message_delta", "message_ended", "thread_updated"}));
  auto ended = p.events_of<domain::chat_event::MessageEnded>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_TRUE(ended[1].ok);
  ASSERT_TRUE(ended[1].turn);
  EXPECT_EQ(ended[1].turn->context_pct, 75);
  EXPECT_EQ(count_lines(logs, {"첫 조각"}), 1u);
  EXPECT_EQ(count_lines(logs, {"말 걸기", "없음"}), 1u);
}

TEST(TurnRoad, ExistingThreadGetsNoOpeningEventAndResumesItsSession) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "old-key";
  Pipeline::sent(p.send("t1", "이어서"));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].resume, "old-key");
  EXPECT_EQ(reqs[0].prompt, "이어서");  // a resumed session gets no preamble
  EXPECT_EQ(p.bus->types().front(), "message_started");
}

TEST(TurnRoad, FreshSessionGetsTheEarlierConversation) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->digests["t1"] = "앞선 요지";
  Pipeline::sent(p.send("t1", "다음 질문"));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].resume);
  EXPECT_NE(reqs[0].prompt.find("앞선 요지"), std::string::npos);
  EXPECT_TRUE(reqs[0].prompt.ends_with("다음 질문"));
}

TEST(TurnRoad, EngineFailureClosesWithItsText) {
  Pipeline p;
  p.db->add_thread("t1");
  p.engine->push_script(answer_with({"반쯤 "}, TurnOutcome::failed("⚠️ 엔진이 멈췄어요.")));
  auto s = Pipeline::sent(p.send("t1", "질문"));
  auto agent = p.db->message(s.agent_message.id);
  EXPECT_EQ(agent->text, "반쯤 \n\n⚠️ 엔진이 멈췄어요.");
  EXPECT_EQ(agent->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::failed);
  EXPECT_EQ(p.db->thread("t1")->preview, "⚠️ 엔진이 멈췄어요.");
  auto deltas = p.events_of<domain::chat_event::MessageDelta>();
  EXPECT_EQ(deltas.back().delta, "\n\n⚠️ 엔진이 멈췄어요.");
  EXPECT_FALSE(p.events_of<domain::chat_event::MessageEnded>().back().ok);
}

TEST(TurnRoad, AnEngineErrorEndsTheTurnLikeAFailure) {
  Pipeline p;
  p.db->add_thread("t1");
  p.engine->run_errors = 1;
  auto s = Pipeline::sent(p.send("t1", "질문"));
  // Nothing was said before the failure: the notice stands alone, as stored and as streamed.
  EXPECT_EQ(p.db->message(s.agent_message.id)->text, "엔진 내부 오류");
  EXPECT_EQ(p.events_of<domain::chat_event::MessageDelta>().back().delta, "엔진 내부 오류");
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::failed);
  EXPECT_FALSE(p.svc->is_running("t1"));
}

TEST(TurnRoad, SessionLostBeforeAnyTextRunsOnceMoreOnAFreshSession) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "gone";
  p.engine->push_script(answer_with({}, TurnOutcome::session_lost(), ""));
  p.engine->push_script(answer_with({"새로 답"}, TurnOutcome::answered(), "fresh"));
  auto s = Pipeline::sent(p.send("t1", "질문"));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].resume, "gone");
  EXPECT_FALSE(reqs[1].resume);
  EXPECT_EQ(count_lines(logs, {"세션이 사라져 새로 잇는다", "t1"}), 1u);
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, domain::Delivery::done);
  EXPECT_EQ(p.db->session_key("t1"), "fresh");  // the Clear came before the new key
}

TEST(TurnRoad, SessionLostAfterTextEndsWithTheNoticeAndNoRetry) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "gone";
  p.engine->push_script(answer_with({"조금 "}, TurnOutcome::session_lost(), ""));
  auto s = Pipeline::sent(p.send("t1", "질문"));
  EXPECT_EQ(p.engine->requests().size(), 1u);
  EXPECT_EQ(p.db->message(s.agent_message.id)->text, "조금 \n\n" + std::string(app::notice::kSessionLost));
  EXPECT_FALSE(p.db->session_key("t1"));
}

TEST(TurnRoad, ContextShareAndRollover) {
  struct Case {
    std::optional<std::uint64_t> compact_window;
    std::uint8_t pct;
    std::int64_t tokens;
    const char* model;
    bool dropped;
    std::optional<std::uint8_t> share;
  };
  const Case cases[] = {
      {200'000, 95, 190'000, "claude-opus-4-1", true, 95},
      {200'000, 95, 189'999, "claude-opus-4-1", false, 94},
      {200'000, 0, 250'000, "claude-opus-4-1", false, 100},
      {std::nullopt, 100, 250'000, "mystery-model", false, std::nullopt},
      {std::nullopt, 100, 200'000, "claude-sonnet-4-5", true, 100},
  };
  for (const auto& c : cases) {
    PipelineOptions opt;
    opt.compact_window = c.compact_window;
    opt.rollover_pct = c.pct;
    Pipeline p(opt);
    p.db->add_thread("t1");
    std::string model = c.model;
    std::int64_t tokens = c.tokens;
    p.engine->push_script([model, tokens](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<TurnOutcome> {
      sink.set_session("k");
      sink.on_output(model);
      sink.set_context_tokens(tokens);
      sink.on_delta("답");
      co_return TurnOutcome::answered();
    });
    auto s = Pipeline::sent(p.send("t1", "질문"));
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.tokens));
    EXPECT_EQ(!p.db->session_key("t1").has_value(), c.dropped);
    EXPECT_EQ(p.db->message(s.agent_message.id)->turn->context_pct, c.share);
  }
}

TEST(TurnRoad, PreviewOfABlankAnswerAndSideModels) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  p.engine->push_script(answer_with({"  "}));
  Pipeline::sent(p.send("t1", "질문입니다 길게"));
  EXPECT_EQ(p.db->thread("t1")->preview, "답변 완료");
  EXPECT_TRUE(p.suggester->asked.empty());
  EXPECT_TRUE(p.recapper->asked.empty());

  p.engine->push_script(answer_with({"충분히 긴 답입니다"}));
  Pipeline::sent(p.send("t1", "두 번째 질문"));
  ASSERT_EQ(p.suggester->asked.size(), 1u);
  EXPECT_EQ(p.suggester->asked[0].first, "두 번째 질문");
  EXPECT_EQ(p.recapper->asked.size(), 1u);
  EXPECT_EQ(p.db->thread("t1")->preview, "요지 한 줄");  // the recap replaces the turn's preview
  EXPECT_EQ(p.events_of<domain::chat_event::Suggested>().size(), 1u);
}

// The suggestions are asked for as soon as the answer's end is told, before the thread's new state (stored with the
// end) is told.
TEST(TurnRoad, SuggestionsStartBeforeTheThreadUpdate) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  p.engine->push_script(answer_with({"충분히 긴 답입니다"}));
  const std::string agent = Pipeline::sent(p.send("t1", "질문")).agent_message.id;
  EXPECT_EQ(p.suggester->asked.size(), 1u);
  p.settle();

  const auto events = p.bus->events();
  std::optional<std::size_t> ended, suggested, updated;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto* e = std::get_if<domain::chat_event::MessageEnded>(&events[i]); e && e->message_id == agent) ended = i;
    if (std::holds_alternative<domain::chat_event::Suggested>(events[i])) suggested = i;
    if (std::holds_alternative<domain::chat_event::ThreadUpdated>(events[i])) updated = i;  // the last one
  }
  ASSERT_TRUE(ended && suggested && updated);
  EXPECT_LT(*ended, *suggested);
  EXPECT_LT(*suggested, *updated);
}

TEST(TurnRoad, FailedTurnStartsNoSideModel) {
  PipelineOptions opt;
  opt.side_models = true;
  Pipeline p(opt);
  p.db->add_thread("t1");
  p.engine->push_script(answer_with({"답"}, TurnOutcome::failed("⚠️ 실패")));
  Pipeline::sent(p.send("t1", "질문입니다 길게"));
  EXPECT_TRUE(p.suggester->asked.empty());
  EXPECT_TRUE(p.recapper->asked.empty());
  EXPECT_TRUE(p.titler->asked.empty());
}

// ---- turn start ----

TEST(TurnStart, UnreadableAttachmentClosesTheAnswerWithTheStartNotice) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  p.db->fail_next("get_many");
  app::SendRequest req;
  req.thread_id = "t1";
  req.text = "파일 봐줘";
  req.attachments = {"a1"};
  auto r = p.run(p.svc->send(req));
  const auto& s = Pipeline::sent(r);
  EXPECT_EQ(s.agent_message.text, app::notice::kStartFailed);
  EXPECT_EQ(p.db->message(s.agent_message.id)->text, app::notice::kStartFailed);
  EXPECT_EQ(s.agent_message.delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, domain::Delivery::failed);
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::failed);
  EXPECT_EQ(p.db->thread("t1")->preview, app::notice::kStartFailed);
  EXPECT_TRUE(p.engine->requests().empty());
  EXPECT_EQ(count_lines(logs, {"엔진 시작 실패"}), 1u);
}

TEST(TurnStart, AttachmentsBecomePathsAndMissingBodiesAreSkipped) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->attachments["a1"] = {"t1", domain::Attachment{"a1", "x.png", "a1-x.png", "image/png", 3}};
  p.db->attachments["a2"] = {"t1", domain::Attachment{"a2", "y.png", "a2-y.png", "image/png", 3}};
  p.db->blobs["a1-x.png"] = "abc";
  app::SendRequest req;
  req.thread_id = "t1";
  req.text = "봐줘";
  req.attachments = {"a1", "a2"};
  Pipeline::sent(p.run(p.svc->send(req)));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].attachments.size(), 1u);
  EXPECT_EQ(reqs[0].attachments[0].filename(), "a1-x.png");
  EXPECT_EQ(reqs[0].session_name, "갈래 t1");
}

TEST(TurnStart, DirectivesNewSessionAndOneAnswerModel) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "k";
  Pipeline::sent(p.send("t1", "!새로"));
  EXPECT_EQ(count_lines(logs, {"사람이 갈래를 접어 새 세션으로 잇는다"}), 1u);
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].resume);
  // A message made only of directive words is stored and sent as typed.
  EXPECT_TRUE(reqs[0].prompt.ends_with("!새로"));
}

TEST(TurnStart, LocationIsRememberedWithItsAge) {
  Pipeline p;
  p.db->add_thread("t1");
  app::SendRequest req;
  req.thread_id = "t1";
  req.text = "여기";
  req.location = domain::Location{37.5, 127.0, std::nullopt, std::nullopt};
  Pipeline::sent(p.run(p.svc->send(req)));
  p.clock->advance(10 * 60'000);
  Pipeline::sent(p.send("t1", "그리고"));
  auto reqs = p.engine->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].prompt.starts_with("[내 위치]"));
  EXPECT_NE(reqs[1].prompt.find("10분 전 보고"), std::string::npos);
}

TEST(TurnStart, ClearForgetsTheSession) {
  LogCapture logs;
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "k";
  p.db->digests["t1"] = "요지";
  auto s = Pipeline::sent(p.send("t1", "  /CLEAR \n"));
  EXPECT_TRUE(p.engine->requests().empty());
  EXPECT_FALSE(p.db->session_key("t1"));
  EXPECT_EQ(p.db->digests["t1"], "");
  EXPECT_EQ(p.db->thread("t1")->preview, "🧹 새 세션");
  EXPECT_EQ(p.db->thread("t1")->state, domain::ThreadState::idle);
  EXPECT_EQ(s.agent_message.delivery, domain::Delivery::done);
  EXPECT_EQ(p.db->message(s.agent_message.id)->delivery, domain::Delivery::done);
  EXPECT_EQ(p.bus->types(), (std::vector<std::string>{"message_started", "message_ended", "message_started",
                                                      "message_delta", "message_ended", "thread_updated"}));
  EXPECT_EQ(count_lines(logs, {"사람이 갈래를 비웠다(/clear)", "released=true"}), 1u);
}

// A /clear that opens a thread stores the thread with the command and its answer in one write: a store that
// refuses any part of it leaves no thread (none running with no message, none idle and empty).
TEST(TurnStart, AClearOpeningAThreadIsStoredWholeOrNotAtAll) {
  for (const char* op : {"write_threads", "create", "append", "stream_append", "finish_stream", "touch"}) {
    Pipeline p;
    p.db->fail_next(op);
    app::SendRequest req;
    req.text = "/clear";
    auto s = p.run(p.svc->send(req));
    std::lock_guard lk(p.db->mu);
    if (!s) {
      EXPECT_TRUE(p.db->threads.empty()) << op;
      EXPECT_TRUE(p.db->messages.empty()) << op;
      continue;
    }
    const auto& sent = std::get<app::Sent>(*s);
    ASSERT_EQ(p.db->threads.size(), 1u) << op;
    const auto& thread = p.db->threads.begin()->second;
    EXPECT_EQ(thread.state, domain::ThreadState::idle) << op;
    EXPECT_EQ(thread.preview, "🧹 새 세션") << op;
    EXPECT_EQ(thread.message_count, 2u) << op;
    ASSERT_EQ(p.db->messages.size(), 2u) << op;
    EXPECT_EQ(p.db->messages[0].text, "/clear") << op;
    EXPECT_EQ(p.db->messages[1].id, sent.agent_message.id) << op;
    EXPECT_EQ(p.db->messages[1].delivery, domain::Delivery::done) << op;
    EXPECT_EQ(p.db->messages[1].text, sent.agent_message.text) << op;
    EXPECT_EQ(p.bus->types(),
              (std::vector<std::string>{"thread_opened", "message_started", "message_ended", "message_started",
                                        "message_delta", "message_ended", "thread_updated"}))
        << op;
  }
}

// ---- turn-start functions ----

TEST(TurnStartFunctions, SlashAndClearCommands) {
  using app::turn_runner::is_clear_command;
  using app::turn_runner::is_slash_command;
  EXPECT_TRUE(is_slash_command("/clear"));
  EXPECT_TRUE(is_slash_command("/compact now"));
  EXPECT_TRUE(is_slash_command("/mcp:tool-x"));
  EXPECT_TRUE(is_slash_command("/clear\nmore"));
  for (auto t : {"/", "/ x", "/1abc", "/foo_bar", "/a/b", " /clear"}) EXPECT_FALSE(is_slash_command(t)) << t;
  EXPECT_TRUE(is_clear_command("/clear"));
  EXPECT_TRUE(is_clear_command("/CLEAR"));
  EXPECT_TRUE(is_clear_command(" \n/clear \n"));
  EXPECT_FALSE(is_clear_command("/clear now"));
  EXPECT_FALSE(is_clear_command("/clears"));
}

TEST(TurnStartFunctions, JoinPreamble) {
  using app::turn_runner::join_preamble;
  EXPECT_EQ(join_preamble("[앞 대화]\n\n", "/compact"), "/compact\n\n[앞 대화]");
  EXPECT_EQ(join_preamble("[앞 대화]\n\n", "질문"), "[앞 대화]\n\n질문");
}

TEST(TurnStartFunctions, LoadHistoryWithUnreadableMessagesGivesThePromptAlone) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->digests["t1"] = "요지";
  p.db->fail_next("page");
  auto out = p.run(app::turn_runner::load_history(p.mem.stores.threads, p.mem.stores.messages, "t1", "질문"));
  EXPECT_EQ(out, "질문");
}

}  // namespace
}  // namespace tavrel::testing
