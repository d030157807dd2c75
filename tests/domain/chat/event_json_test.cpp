#include "domain/chat/event_json.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

Thread sample_thread() {
  Thread t;
  t.id = "0190c1de-0000-7000-8000-000000000001";
  t.title = "[개발] 로그인";
  t.state = ThreadState::running;
  t.preview = "로그인 \"버그\"";
  t.updated_at_ms = 1700000000000;
  t.message_count = 2;
  t.marks.channel = "개발";
  return t;
}

const std::string kThreadJson =
    R"({"id":"0190c1de-0000-7000-8000-000000000001","title":"[개발] 로그인","state":"running",)"
    R"("preview":"로그인 \"버그\"","updated_at_ms":1700000000000,"message_count":2,)"
    R"("marks":{"archived":false,"pinned":false,"channel":"개발","alias":null,"read_at_ms":null,"unread":false}})";

Message sample_message() {
  Message m;
  m.id = "m1";
  m.thread_id = "t1";
  m.author = Author::agent;
  m.text = "";
  m.delivery = Delivery::streaming;
  m.created_at_ms = 5;
  return m;
}

Queued sample_queued(std::optional<std::string> client_id) {
  Queued q;
  q.id = "q1";
  q.thread_id = "t1";
  q.text = "다음";
  q.attachments = {"a1", "a2"};
  q.client_id = std::move(client_id);
  q.created_at_ms = 7;
  return q;
}

struct EventCase {
  std::string name;
  ChatEvent event;
  std::string json;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class ChatEventText : public ::testing::TestWithParam<EventCase> {};

TEST_P(ChatEventText, WrittenByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(chat_event::to_json(c.event), c.json);
  EXPECT_EQ(c.json.rfind("{\"type\":\"" + std::string(type_text(c.event)) + "\"", 0), 0u);
  std::string appended = "data:";
  chat_event::append_json(appended, c.event);
  EXPECT_EQ(appended, "data:" + c.json);
}

Turn full_turn() {
  Turn t;
  t.elapsed_ms = 1234;
  t.context_tokens = 150000;
  t.context_pct = 75;
  t.usage = Usage{100, 40, 20, 3456, 2};
  return t;
}

Turn bare_turn() {
  Turn t;
  t.elapsed_ms = 9;
  t.context_pct = 0;
  return t;
}

std::vector<EventCase> cases() {
  using namespace chat_event;
  std::vector<EventCase> v;
  v.push_back({"thread_opened", ThreadOpened{sample_thread()}, R"({"type":"thread_opened","thread":)" + kThreadJson + "}"});
  v.push_back({"thread_updated", ThreadUpdated{sample_thread()}, R"({"type":"thread_updated","thread":)" + kThreadJson + "}"});
  v.push_back({"message_started", MessageStarted{sample_message()},
               R"({"type":"message_started","message":{"id":"m1","thread_id":"t1","author":"agent","text":"",)"
               R"("delivery":"streaming","created_at_ms":5,"attachments":[]}})"});
  v.push_back({"message_delta", MessageDelta{"t1", "m1", "줄\n\"따옴\"\t\\\x01"},
               R"({"type":"message_delta","thread_id":"t1","message_id":"m1","delta":"줄\n\"따옴\"\t\\\u0001"})"});
  v.push_back({"message_ended_bare", MessageEnded{"t1", "m1", false, std::nullopt},
               R"({"type":"message_ended","thread_id":"t1","message_id":"m1","ok":false})"});
  v.push_back({"message_ended_full", MessageEnded{"t1", "m1", true, full_turn()},
               R"({"type":"message_ended","thread_id":"t1","message_id":"m1","ok":true,"turn":{"elapsed_ms":1234,)"
               R"("context_tokens":150000,"context_pct":75,"usage":{"input":100,"cached":40,"output":20,)"
               R"("cost_micros":3456,"tool_turns":2}}})"});
  v.push_back({"message_ended_no_usage", MessageEnded{"t1", "m1", true, bare_turn()},
               R"({"type":"message_ended","thread_id":"t1","message_id":"m1","ok":true,)"
               R"("turn":{"elapsed_ms":9,"context_pct":0}})"});
  v.push_back({"suggested", Suggested{"t1", "m1", {"네", "아니요"}},
               R"({"type":"suggested","thread_id":"t1","message_id":"m1","items":["네","아니요"]})"});
  v.push_back({"prefs_updated", PrefsUpdated{"tabs", R"(["개발","공모전"])", -1},
               R"({"type":"prefs_updated","key":"tabs","value":"[\"개발\",\"공모전\"]","rev":-1})"});
  v.push_back({"queue_updated", QueueUpdated{"t1", {sample_queued("c1"), sample_queued(std::nullopt)}},
               R"({"type":"queue_updated","thread_id":"t1","items":[)"
               R"({"id":"q1","thread_id":"t1","text":"다음","attachments":["a1","a2"],"client_id":"c1","created_at_ms":7},)"
               R"({"id":"q1","thread_id":"t1","text":"다음","attachments":["a1","a2"],"created_at_ms":7}]})"});
  v.push_back({"queue_emptied", QueueUpdated{"t1", {}}, R"({"type":"queue_updated","thread_id":"t1","items":[]})"});
  v.push_back({"surface_open", chat_event::Surface{"t1", domain::Surface{browser_command::Open{"https://a.kr/"}}},
               R"({"type":"surface","thread_id":"t1","surface":{"kind":"browser","action":"open","url":"https://a.kr/"}})"});
  v.push_back({"surface_back", chat_event::Surface{"t1", domain::Surface{browser_command::Back{}}},
               R"({"type":"surface","thread_id":"t1","surface":{"kind":"browser","action":"back"}})"});
  v.push_back({"surface_query_ask",
               chat_event::SurfaceQuery{"r1", "t1", domain::SurfaceQuery{surface_query::Browser{BrowserAsk::shot}}},
               R"({"type":"surface_query","request_id":"r1","thread_id":"t1","query":{"kind":"browser","ask":"shot"}})"});
  v.push_back({"surface_query_act",
               chat_event::SurfaceQuery{
                   "r2", "t1",
                   domain::SurfaceQuery{surface_query::BrowserAct{browser_act::Type{Target{"#q", {}, {}, {}}, "검색", false, true}}}},
               R"({"type":"surface_query","request_id":"r2","thread_id":"t1","query":{"kind":"browser_act",)"
               R"("act":{"op":"type","selector":"#q","value":"검색","append":false,"submit":true}}})"});
  v.push_back({"cards_updated", CardsUpdated{18446744073709551615u, 3, 1},
               R"({"type":"cards_updated","rev":18446744073709551615,"count":3,"running":1})"});
  v.push_back({"fleet_updated", FleetUpdated{1700000000300}, R"({"type":"fleet_updated","at_ms":1700000000300})"});
  v.push_back({"heartbeat", Heartbeat{-5}, R"({"type":"heartbeat","at_ms":-5})"});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Every, ChatEventText, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ChatEvent, ThreadOfNamesTheConcernedThread) {
  for (const auto& c : cases()) {
    auto t = thread_of(c.event);
    bool threadless = std::holds_alternative<chat_event::PrefsUpdated>(c.event) ||
                      std::holds_alternative<chat_event::CardsUpdated>(c.event) ||
                      std::holds_alternative<chat_event::FleetUpdated>(c.event) ||
                      std::holds_alternative<chat_event::Heartbeat>(c.event);
    if (threadless) {
      EXPECT_FALSE(t) << c.name;
    } else if (std::holds_alternative<chat_event::ThreadOpened>(c.event) ||
               std::holds_alternative<chat_event::ThreadUpdated>(c.event)) {
      EXPECT_EQ(t, std::optional<std::string_view>("0190c1de-0000-7000-8000-000000000001")) << c.name;
    } else {
      EXPECT_EQ(t, std::optional<std::string_view>("t1")) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavrel::domain
