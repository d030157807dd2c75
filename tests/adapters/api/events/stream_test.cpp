// The chat event stream over a real chat service: what a client reads while a message is answered, and what a
// reconnecting client is sent.
#include "adapters/api/events/routes.hpp"

#include <gtest/gtest.h>

#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/events/stream.hpp"

namespace tavrel::adapters::http_events {
namespace {

using testing::Answer;
using testing::ChatHub;

struct Frame {
  std::string event;
  std::string data;
  std::string id;
};

// One event as the stream writes it ("event: …\ndata: …\nid: …\n\n"; the JSON data is one line).
Frame parse_frame(const std::string& chunk) {
  Frame f;
  std::size_t at = 0;
  while (at < chunk.size()) {
    std::size_t end = chunk.find('\n', at);
    if (end == std::string::npos || end == at) break;
    std::string line = chunk.substr(at, end - at);
    if (line.starts_with("event: ")) f.event = line.substr(7);
    if (line.starts_with("data: ")) f.data = line.substr(6);
    if (line.starts_with("id: ")) f.id = line.substr(4);
    at = end + 1;
  }
  return f;
}

class EventStreamRoute : public ::testing::Test {
 protected:
  // Opens GET /api/events with the given headers and query.
  std::shared_ptr<http::EventStream> open(std::string query = "",
                                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    Answer a = hub.call("GET", "/api/events" + query, {}, std::move(headers));
    EXPECT_EQ(a.status, 200u) << a.body;
    auto* body = a.response.body.stream();
    if (!body) return nullptr;
    EXPECT_EQ(body->keep_alive, hub.state.event_keep_alive);
    EXPECT_EQ(body->keep_alive_chunk, ": keep-alive\n\n");
    streams_.push_back(body->source);
    return body->source;
  }

  // Reads frames until the end of the message `id` has come (included); stops early when the stream goes quiet.
  // A read brings every event that waited, so one chunk may hold several frames.
  std::vector<Frame> read_until_ended(http::EventStream& stream, const std::string& id) {
    std::vector<Frame> out;
    while (auto chunk = hub.next_chunk(stream)) {
      std::string_view rest = *chunk;
      while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        const auto len = end == std::string_view::npos ? rest.size() : end + 2;
        out.push_back(parse_frame(std::string(rest.substr(0, len))));
        rest.remove_prefix(len);
        if (out.back().event == "message_ended" &&
            out.back().data.find("\"message_id\":\"" + id + "\"") != std::string::npos)
          return out;
      }
    }
    return out;
  }

  void TearDown() override {
    for (auto& s : streams_) s->close();
    hub.settle();
  }

  ChatHub hub;
  std::vector<std::shared_ptr<http::EventStream>> streams_;
};

TEST_F(EventStreamRoute, TheAnswerOfASentMessageArrivesOnTheStream) {
  hub.state.event_keep_alive = std::chrono::milliseconds(20);
  auto stream = open();
  ASSERT_TRUE(stream);
  auto first = hub.next_chunk(*stream);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "event: reset\ndata: {}\nid: " + hub.bus->boot_id() + "-0\n\n");

  Answer sent = hub.send_json("POST", "/api/threads", R"({"text":"스트림으로 받을 말"})");
  ASSERT_EQ(sent.status, 200u);
  const std::string agent_id = sent.json.get("agent_message").get("id").as_string();
  hub.finish_turns();

  std::vector<Frame> frames = read_until_ended(*stream, agent_id);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().event, "thread_opened");
  EXPECT_EQ(frames.back().event, "message_ended");
  EXPECT_NE(frames.back().data.find("\"ok\":true"), std::string::npos);
  std::string streamed;
  std::uint64_t last_seq = 0;
  for (const auto& f : frames) {
    auto id = events::parse_event_id(f.id);
    ASSERT_TRUE(id.has_value()) << f.id;
    EXPECT_EQ(id->first, hub.bus->boot_id());
    EXPECT_GT(id->second, last_seq);  // every event once, in order
    last_seq = id->second;
    auto data = json::parse(f.data);
    ASSERT_TRUE(data.has_value()) << f.data;
    EXPECT_EQ(data->get("type").as_string(), f.event);
    if (f.event == "message_delta" && data->get("message_id").as_string() == agent_id)
      streamed += data->get("delta").as_string();
  }
  // What the stream carried is what GET messages reads back.
  Answer messages = hub.call("GET", "/api/threads/" + sent.json.get("thread").get("id").as_string() + "/messages");
  EXPECT_EQ(streamed, "받았습니다: 스트림으로 받을 말");
  EXPECT_EQ(messages.json.get("messages").at(1).get("text").as_string(), streamed);
}

TEST_F(EventStreamRoute, AReconnectingClientGetsWhatItMissedOfItsThread) {
  Answer one = hub.send_json("POST", "/api/threads", R"({"text":"첫 갈래"})");
  hub.finish_turns();
  Answer two = hub.send_json("POST", "/api/threads", R"({"text":"둘째 갈래"})");
  hub.finish_turns();
  const std::string boot = hub.bus->boot_id();
  const std::string second_thread = two.json.get("thread").get("id").as_string();

  // From the start of this run, only the second thread's events (and those of no thread).
  auto stream = open("?thread=" + second_thread, {{"last-event-id", boot + "-0"}});
  std::vector<Frame> frames = read_until_ended(*stream, two.json.get("agent_message").get("id").as_string());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().event, "thread_opened");  // replayed, no reset
  EXPECT_EQ(frames.back().event, "message_ended");
  for (const auto& f : frames) {
    auto data = json::parse(f.data);
    ASSERT_TRUE(data.has_value());
    const std::string thread = f.event == "thread_opened" || f.event == "thread_updated"
                                   ? data->get("thread").get("id").as_string()
                                   : f.event == "message_started" ? data->get("message").get("thread_id").as_string()
                                                                  : data->get("thread_id").as_string();
    EXPECT_EQ(thread, second_thread) << f.event;
  }
  (void)one;

  // Another run's id, or one ahead of the bus, gets a reset with the current position.
  for (const std::string& last : std::vector<std::string>{"1-1", boot + "-999999", "garbage"}) {
    auto again = open("?last=" + last);
    auto chunk = hub.next_chunk(*again);
    ASSERT_TRUE(chunk.has_value()) << last;
    EXPECT_EQ(parse_frame(*chunk).event, "reset") << last;
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_events
